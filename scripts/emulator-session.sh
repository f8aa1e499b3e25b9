# Shell functions shared by the demo, the package stage and the go-ios comparison (sourced, not run): the device
# emulator, Xvfb and the copy's window. Each waits with a limit and returns non-zero when the thing did not come.
# The pids they start go into emulator_pid and xvfb_pid, for the caller's clean-up.

# start_emulator PROGRAM DIR: corvane-emulator on data folder DIR (its output in DIR.log), until its socket is up.
start_emulator() {
    "$1" --root "$2" >"$2.log" 2>&1 &
    emulator_pid=$!
    for _ in $(seq 1 300); do
        [ -S "$2/usbmuxd.sock" ] && return 0
        kill -0 "$emulator_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$2.log" >&2
    return 1
}

# start_xvfb DIR: an Xvfb display (its number and log in DIR), exported as DISPLAY.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$1/display" 2>"$1/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
        [ -s "$1/display" ] && break
        sleep 0.1
    done
    [ -s "$1/display" ] || return 1
    export DISPLAY=":$(head -n 1 "$1/display")"
}

# find_window PID: prints the id of the visible "Corvane" window, once process PID shows it (30 s at most).
find_window() {
    local id window=""
    for _ in $(seq 1 300); do
        for id in $(xdotool search --onlyvisible --name '^Corvane$' 2>/dev/null); do
            [ "$(xdotool getwindowname "$id")" = "Corvane" ] && window=$id
        done
        [ -n "$window" ] && break
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$window" ] || return 1
    echo "$window"
}

# wait_device_read LOG FROM: until the emulator's request log LOG shows, after its first FROM lines, the installed
# apps listing, the last step of reading a device (30 s at most).
wait_device_read() {
    for _ in $(seq 1 300); do
        # grep reads to the end (no -q), so that tail never meets a closed pipe
        tail -n +"$(($2 + 1))" "$1" 2>/dev/null | grep "Browse	User" >/dev/null && return 0
        sleep 0.1
    done
    return 1
}
