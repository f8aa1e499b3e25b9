#!/usr/bin/env bash
# The Wayland smoke test: weston's headless backend (software rendering) as the compositor, and on it
#   1. the window tests of the windows' own title strip (frameless panel and boxes, its controls, its close and a
#      drag) and those that maximize the panel and a message box as a compositor may (weston ends a client whose
#      fixed-size window keeps its size when maximized),
#   2. a packed copy's window against the device emulator, driven through the accessibility bus (AT-SPI, on a
#      D-Bus session of its own): the title strips' controls (minimize and close, no maximize), a screenshot that
#      must show the window, then an install answered through the question and the success box (closed with its
#      strip's close control), which must have written the save into the emulated container, and the window closed
#      with its strip's close control, which must end the program,
#   3. the same window under a real pointer (weston's X11 backend inside Xvfb, the X pointer moved by xdotool):
#      a drag on the strip moves the window, a double click on it changes nothing, a click on its close control
#      ends the program (tests/app/wayland_pointer.py).
# Needs weston, qt6-wayland, dbus, at-spi2-core, python3-pyatspi, Xvfb, xdotool and ImageMagick (scripts/setup.sh
# installs them); a missing one fails the test rather than skipping it.
# Arguments: CORVANE CORVANE_PACK CORVANE_EMULATOR APP_TESTS OUT_DIR
set -euo pipefail
corvane=$1 pack=$2 emulator=$3 app_tests=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/emulator-session.sh"
fail() {
    echo "wayland smoke: $*" >&2
    exit 1
}
for tool in weston weston-screenshooter dbus-run-session gdbus convert import Xvfb xdotool /usr/bin/python3; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
/usr/bin/python3 -c 'import pyatspi' || fail "python3-pyatspi is missing (scripts/setup.sh installs it)"
[ -e /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so ] ||
    ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so >/dev/null 2>&1 ||
    fail "Qt's Wayland platform plugin is missing (package qt6-wayland)"

work=$(mktemp -d /tmp/corvane-wayland.XXXXXX)
weston_pid=""
emulator_pid=""
xvfb_pid=""
pointer_weston_pid=""
cleanup() {
    local status=$?
    for pid in $emulator_pid $pointer_weston_pid $xvfb_pid $weston_pid; do
        if kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    if [ "$status" -ne 0 ]; then
        for log in "$work"/weston.log "$work"/app.log "$work"/emu.log "$work"/weston-x11.log "$work"/pointer-app.log; do
            [ -s "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
        done
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

# ---- the compositor ----
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -p "$HOME"
socket=wayland-corvane
# --debug lets weston-screenshooter take pictures; pixman renders without a GPU.
weston --backend=headless-backend.so --use-pixman --width=1024 --height=768 --socket="$socket" --idle-time=0 \
    --debug --log="$work/weston.log" </dev/null >/dev/null 2>&1 &
weston_pid=$!
for _ in $(seq 1 300); do
    [ -S "$XDG_RUNTIME_DIR/$socket" ] && break
    kill -0 "$weston_pid" 2>/dev/null || fail "weston ended at start"
    sleep 0.1
done
[ -S "$XDG_RUNTIME_DIR/$socket" ] || fail "weston did not open its socket"
export WAYLAND_DISPLAY="$socket" QT_QPA_PLATFORM=wayland
unset DISPLAY
# In a sanitizer build the Wayland client library and Qt's Wayland plugin (unloaded at exit, so its stacks cannot
# be named for a suppression) keep allocations until the process ends: leak checking is left to the offscreen and
# X11 runs of the same code; AddressSanitizer's other checks and UndefinedBehaviorSanitizer stay on here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# ---- 1. the title strip, and maximizing the panel and a box, on Wayland ----
echo "-- the window tests of the title strip and of maximizing on Wayland"
window_tests='PanelTest.PanelAndBoxesOfferNoMaximize*:TitleStrip*'
listed=$("$app_tests" --gtest_filter="$window_tests" --gtest_list_tests | grep -c '^  ')
[ "$listed" -ge 7 ] || fail "only $listed window tests for Wayland"
"$app_tests" --gtest_filter="$window_tests" >"$work/maximize.log" 2>&1 ||
    { cat "$work/maximize.log" >&2; fail "the window tests failed on Wayland"; }
grep -q "\[  PASSED  \] $listed tests" "$work/maximize.log" ||
    { cat "$work/maximize.log" >&2; fail "the window tests did not all run"; }

# ---- 2. a copy's window, driven through the accessibility bus ----
echo "-- a copy's window on Wayland, driven through the accessibility bus"
mkdir -p "$work/save/Documents/存档"
printf 'chapter=3\n' >"$work/save/Documents/存档/进度.sav"
printf '{"music":true}' >"$work/save/Documents/设置.json"
convert -size 64x64 radial-gradient:gold-darkorange "$work/icon.png"
cat >"$work/AreaMsg.json" <<'JSON'
{"GAME":{"NAME":"星辰物语","VERSION":"v1.2 演示版","ICON":"icon.png","MESSAGE":"演示存档：第三章开始。","TANHKS":"感谢 Corvane 演示团队提供","CONTACT":"联系：demo@example.com","URL":{"TANHKS":"https://example.com/thanks","MORE":"https://example.com/more","RAIDERS":"https://example.com/guide"}},"ZIP":"com.example.game","APPNUM":"1"}
JSON
copy="$work/星辰物语存档"
"$pack" --program "$corvane" --config "$work/AreaMsg.json" --icon "$work/icon.png" --save "$work/save" \
    -o "$copy" >/dev/null 2>&1 || fail "corvane-pack failed"
start_emulator "$emulator" "$work/emu" || fail "the emulator did not start"
export USBMUXD_SOCKET_ADDRESS="UNIX:$work/emu/usbmuxd.sock" CORVANE_INFO_URL=""
udid=00008030-001A2D3C4E5F602E
container="$work/emu/devices/$udid/system/private/var/mobile/Containers/Data/Application/com.example.game"
mkdir -p "$out"
dbus-run-session -- /usr/bin/python3 "$here/wayland_smoke.py" "$copy" "$work/emu/requests.log" \
    "$out/wayland-window.png" "$work" 2>&1 | grep -v '^dbus-daemon\[' || fail "the accessibility run failed"
[ "$(cat "$container/Documents/存档/进度.sav" 2>/dev/null)" = "chapter=3" ] ||
    fail "the install through the accessibility bus did not write the save into the emulated container"

# ---- 3. the window under a real pointer ----
echo "-- a copy's window on Wayland under a real pointer (weston inside Xvfb)"
Xvfb -displayfd 3 -screen 0 1100x850x24 -nolisten tcp 3>"$work/xvfb-display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/xvfb-display" ] && break
    sleep 0.1
done
[ -s "$work/xvfb-display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/xvfb-display")"
pointer_socket=wayland-corvane-x11
weston --backend=x11-backend.so --use-pixman --width=1024 --height=768 --socket="$pointer_socket" --idle-time=0 \
    --log="$work/weston-x11.log" </dev/null >/dev/null 2>&1 &
pointer_weston_pid=$!
for _ in $(seq 1 300); do
    [ -S "$XDG_RUNTIME_DIR/$pointer_socket" ] && break
    kill -0 "$pointer_weston_pid" 2>/dev/null || fail "weston (X11 backend) ended at start"
    sleep 0.1
done
[ -S "$XDG_RUNTIME_DIR/$pointer_socket" ] || fail "weston (X11 backend) did not open its socket"
WAYLAND_DISPLAY="$pointer_socket" /usr/bin/python3 "$here/wayland_pointer.py" "$copy" "$work" \
    "$out/wayland-pointer.png" || fail "the run under a real pointer failed"
echo "wayland smoke: passed (screenshots $out/wayland-window.png, $out/wayland-question.png, $out/wayland-pointer.png)"
