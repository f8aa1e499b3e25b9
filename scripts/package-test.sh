#!/usr/bin/env bash
# The package stage: builds the Debian packages from a Release build, checks them with lintian, installs them with
# apt, and runs what a maker and a player do with the installed tools: the emulator, a copy packed by the installed
# corvane-pack from the installed program, that copy's command line and its window under Xvfb, and a downloaded
# NAME.corvane without its executable bit opened by xdg-open through the desktop entry and the MIME type. Then it
# purges the packages (and the dependencies their installation brought in) and checks that they are gone. Whatever happens,
# nothing is left running or installed.
# Runs as root, or with sudo for apt. Environment: JOBS (parallel jobs, default nproc), CI=true makes warnings
# errors, BUILD (build folder, default ./build-release, with BUILD_SUFFIX appended when set).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/emulator-session.sh
build=${BUILD:-$root/build-release${BUILD_SUFFIX:-}}
JOBS=${JOBS:-$(nproc)}
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
apt_get() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q "$@"; }
installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
fail() {
    echo "package-test: $*" >&2
    exit 1
}
started=$(date +%s)

bash scripts/setup.sh

# ---- build and package ----
echo "-- Release build in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=$WERROR -DCORVANE_BUILD_TESTS=OFF \
    -DCORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$JOBS" --target corvane corvane-pack corvane-emulator
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >/dev/null)
debs=("$build"/packages/corvane_*.deb "$build"/packages/corvane-emulator_*.deb)
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
for deb in "${debs[@]}"; do
    [ -f "$deb" ] || fail "cpack made no $deb"
    echo "   $(basename "$deb"): $(stat -c %s "$deb") bytes"
    # Each release gets its own package, named after it, whose Depends are that release's libraries.
    case "$(dpkg-deb -f "$deb" Version)" in
    *+deb"$release") ;;
    *) fail "$(basename "$deb") does not name Debian $release in its version" ;;
    esac
done
echo "   corvane Depends: $(dpkg-deb -f "$build"/packages/corvane_*.deb Depends)"

echo "-- lintian"
lintian --fail-on error --display-info "${debs[@]}" || fail "lintian reports errors"

# ---- install; from here on everything is undone at the end ----
work=$(mktemp -d /tmp/corvane-package.XXXXXX)
chmod 755 "$work" # apt reads the packages as its own user
emulator_pid=""
xvfb_pid=""
app_pid=""
before_install=""
added=""
cleanup() {
    local status=$?
    set +e
    for pid in $app_pid $emulator_pid $xvfb_pid; do
        if kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
        fi
    done
    if [ -n "$before_install" ]; then
        # The packages and what their installation added, nothing that was there before.
        [ -n "$added" ] || added=$(comm -13 <(echo "$before_install") <(installed_packages))
        local left
        left=$(comm -12 <(echo "$added" | tr ' ' '\n' | sort) <(installed_packages) | tr '\n' ' ')
        if [ -n "${left// /}" ]; then
            apt_get purge -y $left >/dev/null
        fi
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

mkdir -p "$work/debs"
cp "${debs[@]}" "$work/debs/"
chmod 755 "$work/debs"
chmod 644 "$work"/debs/*.deb
if dpkg-query -W corvane corvane-emulator >/dev/null 2>&1; then
    apt_get purge -y corvane corvane-emulator >/dev/null # left by an earlier run cut short
fi
before_install=$(installed_packages)
echo "-- apt-get install ${debs[*]##*/}"
apt_get install -y "$work"/debs/corvane_*.deb "$work"/debs/corvane-emulator_*.deb >/dev/null
added=$(comm -13 <(echo "$before_install") <(installed_packages) | tr '\n' ' ')
echo "   installed: $added"
version=$(dpkg-query -W -f='${Version}' corvane)
for tool in /usr/bin/corvane /usr/bin/corvane-pack /usr/bin/corvane-emulator; do
    [ -x "$tool" ] || fail "$tool is not installed"
done
[ "$(dpkg-query -W -f='${Version}' corvane-emulator)" = "$version" ] || fail "the two packages differ in version"
[ "$(/usr/bin/corvane-pack --version)" = "corvane-pack $version" ] || fail "corvane-pack --version is not $version"
[ "$(/usr/bin/corvane-emulator --version)" = "corvane-emulator $version" ] ||
    fail "corvane-emulator --version is not $version"
for page in corvane corvane-pack corvane-emulator; do
    [ -f "/usr/share/man/man1/$page.1.gz" ] || fail "no manual page for $page"
done

# ---- the emulated iPhone: a fresh data folder has one trusted device with com.example.game installed ----
echo "-- the installed emulator, a copy packed by the installed corvane-pack, its command line"
start_emulator /usr/bin/corvane-emulator "$work/emu" || fail "the emulator did not start"
export USBMUXD_SOCKET_ADDRESS="UNIX:$work/emu/usbmuxd.sock"
export CORVANE_INFO_URL=""
mkdir -m 700 -p "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
udid=00008030-001A2D3C4E5F602E
container="$work/emu/devices/$udid/system/private/var/mobile/Containers/Data/Application/com.example.game"

# ---- a small copy ----
mkdir -p "$work/save/Documents/存档"
printf 'chapter=3\n' >"$work/save/Documents/存档/进度.sav"
/usr/bin/convert -size 32x32 xc:gold "$work/icon.png"
cat >"$work/AreaMsg.json" <<'JSON'
{"GAME":{"NAME":"星辰物语","VERSION":"v1.2","ICON":"icon.png","MESSAGE":"第三章","TANHKS":"感谢","CONTACT":"demo@example.com","URL":{"TANHKS":"https://example.com/t","MORE":"https://example.com/m","RAIDERS":"https://example.com/r"}},"ZIP":"com.example.game","APPNUM":"1"}
JSON
copy="$work/星辰物语存档"
/usr/bin/corvane-pack --program /usr/bin/corvane --config "$work/AreaMsg.json" --icon "$work/icon.png" \
    --save "$work/save" -o "$copy" 2>"$work/pack.err" || { cat "$work/pack.err" >&2; fail "corvane-pack failed"; }
if grep -q "debugging information" "$work/pack.err"; then
    fail "the installed program carries debugging information"
fi
echo "   the copy: $(stat -c %s "$copy") bytes (the installed program: $(stat -c %s /usr/bin/corvane) bytes)"

run_copy() { # expected exit status, arguments...
    local expected=$1 status=0
    shift
    "$copy" "$@" </dev/null >"$work/copy.out" 2>&1 || status=$?
    if [ "$status" -ne "$expected" ]; then
        cat "$work/copy.out" >&2
        fail "the copy with $* ended with status $status, not $expected"
    fi
    echo "   copy $*: status $status"
}
run_copy 0 --version
head -n 1 "$work/copy.out" | grep -qx "corvane $version" || fail "the copy's --version does not say corvane $version"
grep -qx "bundle identifier: com.example.game" "$work/copy.out" || fail "the copy's --version does not name the game"
run_copy 0 --install --yes --wait 30
[ "$(cat "$container/Documents/存档/进度.sav")" = "chapter=3" ] || fail "the install did not write the save"
run_copy 0 --backup --yes --wait 30
printf 'chapter=9\n' >"$container/Documents/存档/进度.sav" # the game plays on
run_copy 0 --restore --wait 30
[ "$(cat "$container/Documents/存档/进度.sav")" = "chapter=3" ] || fail "the restore did not bring the backup back"
if /usr/bin/corvane --help | grep -q -- '--status'; then
    run_copy 0 --status --wait 30
fi

# ---- the window under Xvfb: it opens and reads the device ----
echo "-- the copy's window under Xvfb"
start_xvfb "$work" || fail "Xvfb did not start"
requests_before=$(wc -l <"$work/emu/requests.log")
QT_QPA_PLATFORM=xcb "$copy" >"$work/app.log" 2>&1 &
app_pid=$!
window=$(find_window "$app_pid") || { cat "$work/app.log" >&2; fail "the window did not open"; }
wait_device_read "$work/emu/requests.log" "$requests_before" || { cat "$work/app.log" >&2; fail "the window did not read the device within 30 s"; }
xdotool windowfocus --sync "$window" key Escape
for _ in $(seq 1 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "the window did not close on Escape"
wait "$app_pid" 2>/dev/null || true
app_pid=""
echo "   the window opened, read the device and closed"

# ---- a downloaded NAME.corvane, opened as a file manager opens it on a double click ----
echo "-- a downloaded copy: the desktop entry, the MIME type, xdg-open"
desktop=/usr/share/applications/corvane.desktop
[ -f "$desktop" ] || fail "no desktop entry $desktop"
desktop-file-validate "$desktop" || fail "the desktop entry does not validate"
[ -f /usr/share/mime/packages/corvane.xml ] || fail "no MIME type in /usr/share/mime/packages"
mkdir -p "$work/下载"
downloaded="$work/下载/星辰物语.corvane"
cp "$copy" "$downloaded"
chmod 644 "$downloaded" # as a browser saves it: not executable
# A desktop's file manager decides by the shared MIME database (GIO reads it); xdg-utils asks GIO on GNOME.
export XDG_CURRENT_DESKTOP=GNOME
type=$(xdg-mime query filetype "$downloaded")
[ "$type" = application/x-corvane-copy ] || fail "xdg-mime query filetype says $type for $downloaded"
handler=$(xdg-mime query default application/x-corvane-copy)
[ "$handler" = corvane.desktop ] || fail "xdg-mime query default says '$handler' for application/x-corvane-copy"
echo "   $(basename "$downloaded"): $type, opened by $handler"
requests_before=$(wc -l <"$work/emu/requests.log")
QT_QPA_PLATFORM=xcb xdg-open "$downloaded" >"$work/xdg-open.log" 2>&1 || fail "xdg-open failed: $(cat "$work/xdg-open.log")"
window=""
for _ in $(seq 1 300); do
    for id in $(xdotool search --onlyvisible --name '^Corvane$' 2>/dev/null); do
        [ "$(xdotool getwindowname "$id")" = "Corvane" ] && window=$id
    done
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || fail "xdg-open opened no window: $(cat "$work/xdg-open.log")"
app_pid=$(xdotool getwindowpid "$window")
[ "$(readlink "/proc/$app_pid/exe")" = /usr/bin/corvane ] ||
    fail "the window belongs to $(readlink "/proc/$app_pid/exe"), not /usr/bin/corvane"
[ ! -x "$downloaded" ] || fail "the downloaded copy became executable"
wait_device_read "$work/emu/requests.log" "$requests_before" || fail "the opened copy did not read the device within 30 s"
shot="$build/xdg-open-copy.png"
previous=""
for _ in $(seq 1 40); do
    sleep 0.25
    import -window "$window" "$work/look.png"
    now=$(md5sum <"$work/look.png")
    [ "$now" = "$previous" ] && break
    previous=$now
done
cp "$work/look.png" "$shot"
xdotool windowfocus --sync "$window" key Escape
for _ in $(seq 1 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "the opened copy's window did not close on Escape"
app_pid=""
unset XDG_CURRENT_DESKTOP
echo "   /usr/bin/corvane opened the copy's window and read the device: $shot"

# ---- purge ----
kill "$emulator_pid"
wait "$emulator_pid" 2>/dev/null || true
emulator_pid=""
echo "-- apt-get purge corvane corvane-emulator"
apt_get purge -y corvane corvane-emulator >/dev/null
for gone in /usr/bin/corvane /usr/bin/corvane-pack /usr/bin/corvane-emulator /usr/share/doc/corvane \
    /usr/share/man/man1/corvane.1.gz /usr/share/applications/corvane.desktop /usr/share/mime/packages/corvane.xml; do
    [ ! -e "$gone" ] || fail "$gone is still there after the purge"
done
echo "-- package stage passed in $(($(date +%s) - started)) s"
