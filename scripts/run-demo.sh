#!/usr/bin/env bash
# The demo: installs what is missing, builds the program, the packer and the device emulator, makes a demo game
# copy (Chinese texts, an icon, a small save with folders and a "del" entry), starts an emulated iPhone with the
# demo game installed, and opens the copy's window connected to it.
#   With a display: the window stays open until you close it.
#   Without one (or with DEMO_HEADLESS=1): it runs on Xvfb, waits until the status line shows the connected
#   device, saves a screenshot of the window and closes it.
# Either way the emulator is stopped at the end and nothing is left running.
# Environment: BUILD (build folder, default ./build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/emulator-session.sh
build=${BUILD:-$root/build}

bash scripts/setup.sh
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target corvane corvane-pack corvane-emulator

demo="$build/demo"
work=$(mktemp -d /tmp/corvane-demo.XXXXXX)
emulator_pid=""
xvfb_pid=""
app_pid=""
cleanup() {
    for pid in $app_pid $emulator_pid $xvfb_pid; do
        if kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

# ---- the demo copy ----
mkdir -p "$demo" "$work/save/Documents/存档" "$work/save/Library/Preferences"
printf 'chapter=3\ngold=99999\n' > "$work/save/Documents/存档/进度.sav"
printf '{"music":true}' > "$work/save/Documents/设置.json"
printf '<?xml version="1.0"?><plist version="1.0"><dict/></plist>' \
    > "$work/save/Library/Preferences/com.example.game.plist"
printf 'del' > "$work/save/Documents/旧存档.sav" # a "del" entry: installing removes this file from the device
/usr/bin/convert -size 96x96 radial-gradient:gold-darkorange "$work/icon.png"
cat > "$work/AreaMsg.json" <<'JSON'
{"GAME":{"NAME":"星辰物语","VERSION":"v1.2 演示版","ICON":"icon.png","MESSAGE":"演示存档：第三章开始，金币 99999，全部角色已解锁。安装前请先在手机上运行一次游戏。","TANHKS":"感谢 Corvane 演示团队提供","CONTACT":"联系：demo@example.com","URL":{"TANHKS":"https://example.com/thanks","MORE":"https://example.com/more","RAIDERS":"https://example.com/guide"}},"ZIP":"com.example.game","APPNUM":"1"}
JSON
copy="$demo/星辰物语存档"
strip -o "$work/corvane" "$build/app/corvane" # a copy carries the program without its debugging information
"$build/tools/corvane-pack" --program "$work/corvane" --config "$work/AreaMsg.json" --icon "$work/icon.png" \
    --save "$work/save" -o "$copy"

# ---- the emulated iPhone: a fresh data folder has one trusted device with com.example.game installed ----
start_emulator "$build/emulator/core/corvane-emulator" "$work/emu" || { echo "run-demo: the emulator did not start" >&2; exit 1; }
export USBMUXD_SOCKET_ADDRESS="UNIX:$work/emu/usbmuxd.sock"
mkdir -m 700 -p "$work/runtime"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work/runtime}

if [ -n "${DISPLAY:-}" ] && [ -z "${DEMO_HEADLESS:-}" ]; then
    echo "run-demo: the window of $copy is open; close it to end the demo"
    "$copy" || true
    exit 0
fi

# ---- no display: Xvfb, wait for the connected device, screenshot, close ----
start_xvfb "$work" || { echo "run-demo: Xvfb did not start" >&2; exit 1; }

QT_QPA_PLATFORM=xcb "$copy" > "$work/app.log" 2>&1 &
app_pid=$!
window=$(find_window "$app_pid") || { cat "$work/app.log" >&2; echo "run-demo: the window did not open" >&2; exit 1; }

# The status line shows the device once its information is read (the installed-apps listing is the last step),
# a moment after the emulator has answered it; then the picture must settle.
wait_device_read "$work/emu/requests.log" 0 || echo "run-demo: the device did not connect within 30 s; taking the screenshot anyway" >&2
shot="$demo/corvane-demo.png"
previous=""
for _ in $(seq 1 40); do
    sleep 0.25
    import -window "$window" "$work/look.png"
    now=$(md5sum < "$work/look.png")
    [ "$now" = "$previous" ] && break
    previous=$now
done
cp "$work/look.png" "$shot"

xdotool windowfocus --sync "$window" key Escape
for _ in $(seq 1 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
wait "$app_pid" 2>/dev/null || true
app_pid=""
echo "run-demo: the window of the demo copy, connected to the emulated iPhone: $shot"
echo "run-demo: the demo copy itself: $copy"
