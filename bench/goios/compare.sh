#!/usr/bin/env bash
# Whole-process times of a game copy's command line next to go-ios (an independent Go client, npm package go-ios)
# doing the same file work on the same emulated iPhone, in one run, paired and interleaved.
#
#   install, one 50 MiB file      copy --install --yes        vs  ios fsync push (one file)
#   backup, one 50 MiB file       copy --backup --yes         vs  ios fsync pull (one file)
#   install, a 3-byte save        copy --install --yes        vs  ios fsync push (one file)
#   install, 1,000 files / 50 MiB copy --install --yes        vs  ios fsync push per file (a sample, scaled)
#
# Each pair runs both commands back to back, the order alternating from pair to pair; the table gives the medians
# and go-ios time / our time. Every install starts with no backup in the media area (the copy answers its
# "no backup" question with --yes); the backups replace the one before (--yes again).
# Environment: BUILD (build folder with corvane, corvane-pack and corvane-emulator; default ./build, built if
# missing), PAIRS (default 5), SAMPLE (files pushed one by one by go-ios for the 1,000-file row, default 100),
# BASELINE (a folder with an earlier build's corvane and corvane-pack: its copies run in the same pairs, in a third
# column, so that a change is measured before and after in one run).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source scripts/emulator-session.sh
build=${BUILD:-$root/build}
pairs=${PAIRS:-5}
sample=${SAMPLE:-100}
files=1000
total=$((50 * 1024 * 1024))

for target in app/corvane tools/corvane-pack emulator/core/corvane-emulator; do
    if [ ! -x "$build/$target" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$build" --target corvane corvane-pack corvane-emulator
        break
    fi
done

# go-ios from its npm package; the binary ships in the package, its install script (which copies it elsewhere)
# is not needed.
(
    cd bench/goios
    if ! cmp -s package-lock.json node_modules/.corvane-lock 2>/dev/null; then
        npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
        cp package-lock.json node_modules/.corvane-lock
    fi
)
case $(uname -m) in
x86_64) goios="$root/bench/goios/node_modules/go-ios/dist/go-ios-linux-amd64_linux_amd64/ios" ;;
aarch64) goios="$root/bench/goios/node_modules/go-ios/dist/go-ios-linux-arm64_linux_arm64/ios" ;;
*) echo "compare: no go-ios binary for $(uname -m)" >&2; exit 1 ;;
esac

work=$(mktemp -d /tmp/corvane-goios.XXXXXX)
emulator_pid=""
cleanup() {
    if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then
        kill "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# ---- the saves and their copies ----
game=com.example.game
mkdir -p "$work/big/Documents" "$work/tiny/Documents" "$work/many/Documents/many"
head -c "$total" /dev/urandom > "$work/big/Documents/big.bin"
printf 'abc' > "$work/tiny/Documents/s.sav"
head -c "$total" /dev/urandom > "$work/many.bin"
split -a 4 -d -n "$files" "$work/many.bin" "$work/many/Documents/many/f"
rm "$work/many.bin"
[ "$(ls "$work/many/Documents/many" | wc -l)" -eq "$files" ] || { echo "compare: split made the wrong count" >&2; exit 1; }
convert -size 64x64 xc:steelblue "$work/icon.png"
cat > "$work/AreaMsg.json" <<JSON
{"GAME":{"NAME":"Bench","VERSION":"1","ICON":"icon.png","MESSAGE":"bench","TANHKS":"","CONTACT":"","URL":{"TANHKS":"","MORE":"","RAIDERS":""}},"ZIP":"$game","APPNUM":"1"}
JSON
pack() { # program, packer, copy prefix
    strip -o "$work/program" "$1"
    for save in big tiny many; do
        "$2" --program "$work/program" --config "$work/AreaMsg.json" --icon "$work/icon.png" \
            --save "$work/$save" -o "$work/$3-$save" >/dev/null
    done
}
pack "$build/app/corvane" "$build/tools/corvane-pack" copy
baseline=${BASELINE:-}
[ -z "$baseline" ] || pack "$baseline/corvane" "$baseline/corvane-pack" before

# ---- the emulated iPhone ----
start_emulator "$build/emulator/core/corvane-emulator" "$work/emu" || { echo "compare: the emulator did not start" >&2; exit 1; }
udid=$(ls "$work/emu/devices" | head -n 1)
container="$work/emu/devices/$udid/system/private/var/mobile/Containers/Data/Application/$game"
media="$work/emu/devices/$udid/system/private/var/mobile/Media"
ours_env=(env "USBMUXD_SOCKET_ADDRESS=UNIX:$work/emu/usbmuxd.sock")
# go-ios wants a scheme://address form of the same socket.
goios_env=(env "USBMUXD_SOCKET_ADDRESS=unix://$work/emu/usbmuxd.sock")

# Runs a command, fails the benchmark when it fails, prints its whole-process time in milliseconds.
timed() {
    local start end
    start=$EPOCHREALTIME
    if ! "$@" > "$work/last.log" 2>&1; then
        cat "$work/last.log" >&2
        echo "compare: failed: $*" >&2
        exit 1
    fi
    end=$EPOCHREALTIME
    echo $(((${end/./} - ${start/./}) / 1000))
}

# The copies keep their backup in the media area under the game's bundle identifier.
no_backup() { rm -f "$media/$game"; }

ours_install() { no_backup; timed "${ours_env[@]}" "$work/copy-$1" --install --yes; }
ours_backup() { timed "${ours_env[@]}" "$work/copy-$1" --backup --yes; }
before_install() { no_backup; timed "${ours_env[@]}" "$work/before-$1" --install --yes; }
before_backup() { timed "${ours_env[@]}" "$work/before-$1" --backup --yes; }
goios_push() { timed "${goios_env[@]}" "$goios" fsync --app=$game push --srcPath="$1" --dstPath="$2"; }
goios_pull() { timed "${goios_env[@]}" "$goios" fsync --app=$game pull --srcPath="$1" --dstPath="$2"; }
goios_push_many() { # scaled from the sample to all files
    local sum=0 ms name
    for name in $(ls "$work/many/Documents/many" | head -n "$sample"); do
        ms=$(goios_push "$work/many/Documents/many/$name" "/Documents/many/$name")
        sum=$((sum + ms))
    done
    echo $((sum * files / sample))
}

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

declare -A ours goios before
# pair WORK OURS-COMMAND... -- GOIOS-COMMAND... [-- BASELINE-COMMAND...]
pair() {
    local work_name=$1 i a b c=""
    shift
    local -a first=() second=() third=()
    while [ "$1" != "--" ]; do first+=("$1"); shift; done
    shift
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do second+=("$1"); shift; done
    [ $# -eq 0 ] || { shift; third=("$@"); }
    [ -n "$baseline" ] || third=()
    for i in $(seq 1 "$pairs"); do
        if [ $((i % 2)) -eq 1 ]; then
            a=$("${first[@]}")
            b=$("${second[@]}")
            [ ${#third[@]} -eq 0 ] || c=$("${third[@]}")
        else
            [ ${#third[@]} -eq 0 ] || c=$("${third[@]}")
            b=$("${second[@]}")
            a=$("${first[@]}")
        fi
        ours[$work_name]+="$a "
        goios[$work_name]+="$b "
        before[$work_name]+="$c "
        echo "  $work_name pair $i: ours ${a} ms, go-ios ${b} ms${c:+, before $c ms}" >&2
    done
}

echo "compare: $pairs pairs per row, go-ios 1.2.0, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"${goios_env[@]}" "$goios" fsync --app=$game mkdir --path=/Documents/many > /dev/null 2>&1 || true
mkdir -p "$container/Documents/many"
pair "install 3-byte save" ours_install tiny -- goios_push "$work/tiny/Documents/s.sav" /Documents/s.sav \
    -- before_install tiny
pair "install one 50 MiB file" ours_install big -- goios_push "$work/big/Documents/big.bin" /Documents/big.bin \
    -- before_install big
pair "install 1,000 files / 50 MiB" ours_install many -- goios_push_many -- before_install many
pair "backup one 50 MiB file" ours_backup big -- goios_pull /Documents/big.bin "$work/pulled" -- before_backup big
echo "compare: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo
if [ -n "$baseline" ]; then
    echo "| Work | before (ms) | go-ios / before | ours (ms) | go-ios (ms) | go-ios / ours |"
    echo "|---|---|---|---|---|---|"
else
    echo "| Work | ours (ms) | go-ios (ms) | go-ios / ours |"
    echo "|---|---|---|---|"
fi
for row in "install one 50 MiB file" "backup one 50 MiB file" "install 1,000 files / 50 MiB" "install 3-byte save"; do
    o=$(echo "${ours[$row]}" | median)
    g=$(echo "${goios[$row]}" | median)
    if [ -n "$baseline" ]; then
        p=$(echo "${before[$row]}" | median)
        echo "| $row | $p | $(ratio "$g" "$p") | $o | $g | $(ratio "$g" "$o") |"
    else
        echo "| $row | $o | $g | $(ratio "$g" "$o") |"
    fi
done
echo "(medians of $pairs pairs; the 1,000-file go-ios figure is $sample single-file pushes scaled to $files)"
