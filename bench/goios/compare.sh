#!/usr/bin/env bash
# Whole-process times and peak memory of a game copy's command line, next to go-ios (an independent Go client, npm
# package go-ios) doing the same file work on the same emulated iPhone, in one run, paired and interleaved.
#
#   install, one 50 MiB file      copy --install --yes        vs  ios fsync push (one file)
#   backup, one 50 MiB file       copy --backup --yes         vs  ios fsync pull (one file)
#   install, a 3-byte save        copy --install --yes        vs  ios fsync push (one file)
#   install, 1,000 files / 50 MiB copy --install --yes        vs  ios fsync push per file (a sample, scaled)
#   at USB 2.0 speed (the emulator's link throttle, 37 MB/s):
#   install, one 50 MiB file, with a covering backup on the device (made by a backup before: the usual order)
#                                 copy --install --yes        vs  ios fsync push (one file)
#   backup, one 50 MiB file       copy --backup --yes         vs  ios fsync pull, and the link bound: the bytes
#                                                                 it must move (the file read, the archive
#                                                                 written) over the link's rate
#   restore, one 50 MiB file      copy --restore --yes        vs  ios fsync push, and the link bound (the archive
#                                                                 read, the file written)
#
# Each pair runs both commands back to back, the order alternating from pair to pair; the table gives the medians
# and go-ios time / our time (or link bound / our time). The unthrottled installs start with no backup in the media
# area (the copy answers its "no backup" question with --yes); the backups replace the one before (--yes again).
#
# Then peak memory (/usr/bin/time -v's maximum resident set size) of install, backup, restore and --status, one
# process each, by save: one file of each size in RSS_SIZES (MiB, default "64 256 1024 4096") and RSS_SMALL small
# files of 2 KiB (default 20000); next to the budget 64 MiB + 1.25 x the save's largest file. A save the packer
# refuses is shown as such. Last, a backup (and a save) of 0.4 MB whose central directory claims 1032 times the
# bytes each entry holds: --status, restore and install given it.
#
# Environment: BUILD (build folder with corvane, corvane-pack and corvane-emulator; default ./build, built if
# missing), PAIRS (default 5), SAMPLE (files pushed one by one by go-ios for the 1,000-file row, default 100),
# BASELINE (a folder with an earlier build's corvane and corvane-pack: its copies run in the same pairs, in a third
# column, and its memory beside ours, so that a change is measured before and after in one run), RSS_SIZES,
# RSS_SMALL (above; RSS_SIZES="" and RSS_SMALL=0 leave the memory rows out).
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
# The copies' save locks in a folder of this run's own: another session's copies of the same game on an emulated
# phone of the same identifier would otherwise take them (and a command would refuse as busy).
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"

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

# Installs that keep the backup in the media area (the install after a backup).
ours_install_kept() { timed "${ours_env[@]}" "$work/copy-$1" --install --yes; }
before_install_kept() { timed "${ours_env[@]}" "$work/before-$1" --install --yes; }
ours_restore() { timed "${ours_env[@]}" "$work/copy-$1" --restore --yes; }
before_restore() { timed "${ours_env[@]}" "$work/before-$1" --restore --yes; }
control() { python3 "$root/bench/goios/craft.py" control "$work/emu/control.sock" "$@" > /dev/null; }
# The time in ms that moving $1 bytes takes at $link_rate bytes a second.
link_bound() { awk -v b="$1" -v r="$link_rate" 'BEGIN { printf "%d", b / r * 1000 }'; }
link_rate=37000000

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

declare -A ours goios before bound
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
pair "restore one 50 MiB file" ours_restore big -- goios_push "$work/big/Documents/big.bin" /Documents/big.bin \
    -- before_restore big

# At USB 2.0 speed, after a backup of the same save (so that the backup covers the install).
timed "${ours_env[@]}" "$work/copy-big" --backup --yes > /dev/null
control link-throttle "$udid" usb2
pair "install one 50 MiB file, USB 2.0, backup present" ours_install_kept big \
    -- goios_push "$work/big/Documents/big.bin" /Documents/big.bin -- before_install_kept big
pair "backup one 50 MiB file, USB 2.0" ours_backup big -- goios_pull /Documents/big.bin "$work/pulled" \
    -- before_backup big
pair "restore one 50 MiB file, USB 2.0" ours_restore big \
    -- goios_push "$work/big/Documents/big.bin" /Documents/big.bin -- before_restore big
control link-throttle "$udid" off
archive_bytes=$(stat -c %s "$media/$game")
bound["backup one 50 MiB file, USB 2.0"]=$(link_bound $((total + archive_bytes)))
bound["restore one 50 MiB file, USB 2.0"]=$(link_bound $((total + archive_bytes)))
echo "compare: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "-" }'; }
echo
if [ -n "$baseline" ]; then
    echo "| Work | before (ms) | ours (ms) | go-ios (ms) | go-ios / before | go-ios / ours | link bound (ms) | bound / before | bound / ours |"
    echo "|---|---|---|---|---|---|---|---|---|"
else
    echo "| Work | ours (ms) | go-ios (ms) | go-ios / ours | link bound (ms) | bound / ours |"
    echo "|---|---|---|---|---|---|"
fi
for row in "install one 50 MiB file, USB 2.0, backup present" "backup one 50 MiB file, USB 2.0" \
    "restore one 50 MiB file, USB 2.0" "install one 50 MiB file" "backup one 50 MiB file" \
    "restore one 50 MiB file" "install 1,000 files / 50 MiB" "install 3-byte save"; do
    o=$(echo "${ours[$row]}" | median)
    g=$(echo "${goios[$row]}" | median)
    l=${bound[$row]:-}
    if [ -n "$baseline" ]; then
        p=$(echo "${before[$row]}" | median)
        echo "| $row | $p | $o | $g | $(ratio "$g" "$p") | $(ratio "$g" "$o") | ${l:--} | $(ratio "$l" "$p") | $(ratio "$l" "$o") |"
    else
        echo "| $row | $o | $g | $(ratio "$g" "$o") | ${l:--} | $(ratio "$l" "$o") |"
    fi
done
echo "(medians of $pairs pairs; the 1,000-file go-ios figure is $sample single-file pushes scaled to $files; the link"
echo "bound moves the file and the $archive_bytes-byte backup archive at $link_rate bytes a second)"

# ---- peak memory ----
# rss COPY ARGS...: runs the copy under /usr/bin/time, prints "MiB" of its peak RSS, with "!" when it failed.
rss() {
    local copy=$1 out
    shift
    /usr/bin/time -f "%M %x" -o "$work/rss" "${ours_env[@]}" "$copy" "$@" > "$work/last.log" 2>&1 || true
    out=$(tail -n 1 "$work/rss")
    awk -v k="${out% *}" -v x="${out#* }" 'BEGIN { printf "%d%s", k / 1024, (x == 0 ? "" : "!") }'
}
# memory_row LABEL SAVE-DIR LARGEST-BYTES: packs the save with each build and measures the four commands.
memory_row() {
    local label=$1 dir=$2 largest=$3 who copy packer program cells=""
    local budget
    budget=$(awk -v l="$largest" 'BEGIN { printf "%d", 64 + 1.25 * l / 1048576 }')
    for who in ${baseline:+before} ours; do
        if [ "$who" = before ]; then packer="$baseline/corvane-pack" program="$work/program-before"
        else packer="$build/tools/corvane-pack" program="$work/program-ours"; fi
        copy="$work/mem-$who"
        if ! "$packer" --program "$program" --config "$work/AreaMsg.json" --icon "$work/icon.png" --save "$dir" \
            -o "$copy" > "$work/pack.log" 2>&1; then
            cells+=" | packer refuses | -"
            continue
        fi
        no_backup
        cells+=" | $(rss "$copy" --install --yes) / $(rss "$copy" --backup --yes) / $(rss "$copy" --restore --yes)"
        cells+=" | $(rss "$copy" --status)"
        rm -f "$copy"
    done
    no_backup
    rm -rf "$container/Documents/mem"
    echo "| $label | $budget$cells |"
}

sizes=${RSS_SIZES-64 256 1024 4096}
small=${RSS_SMALL:-20000}
if [ -n "$sizes" ] || [ "$small" -gt 0 ]; then
    strip -o "$work/program-ours" "$build/app/corvane"
    [ -z "$baseline" ] || strip -o "$work/program-before" "$baseline/corvane"
    rm -rf "$work/big" "$work/many" "$container/Documents/big.bin" "$container/Documents/many" "$work/pulled"
    echo
    echo "Peak RSS in MiB: install / backup / restore, then --status (\"!\" marks a command that failed); load average"
    echo "before: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    if [ -n "$baseline" ]; then
        echo "| Save | budget (MiB) | before: install / backup / restore | before: --status | ours: install / backup / restore | ours: --status |"
        echo "|---|---|---|---|---|---|"
    else
        echo "| Save | budget (MiB) | ours: install / backup / restore | ours: --status |"
        echo "|---|---|---|---|"
    fi
    for mib in $sizes; do
        rm -rf "$work/mem"
        mkdir -p "$work/mem/Documents/mem"
        head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/mem/Documents/mem/one.bin"
        memory_row "one file of $mib MiB" "$work/mem" $((mib * 1024 * 1024))
    done
    if [ "$small" -gt 0 ]; then
        rm -rf "$work/mem"
        mkdir -p "$work/mem/Documents/mem"
        head -c $((small * 2048)) /dev/urandom > "$work/mem.bin"
        split -a 5 -d -b 2048 "$work/mem.bin" "$work/mem/Documents/mem/f"
        rm "$work/mem.bin"
        memory_row "$small files of 2 KiB" "$work/mem" 2048
    fi
    rm -rf "$work/mem"

    # A directory that lies: each entry claims 1032 times its 4 KiB. As the backup (--status, restore) and as the
    # save (install).
    python3 "$root/bench/goios/craft.py" lying "$work/lying.zip"
    lying_bytes=$(stat -c %s "$work/lying.zip")
    cells=""
    for who in ${baseline:+before} ours; do
        copy="$work/lie-$who"
        python3 "$root/bench/goios/craft.py" copy "$work/program-$who" "$work/AreaMsg.json" "$work/icon.png" \
            "$work/lying.zip" "$game" "$copy"
        good="$work/tiny-$who"
        [ "$who" = before ] && cp "$work/before-tiny" "$good" || cp "$work/copy-tiny" "$good"
        cp "$work/lying.zip" "$media/$game"
        cells+=" | restore $(rss "$good" --restore --yes) / install $(rss "$copy" --install --yes)"
        cells+=" | $(rss "$good" --status)"
    done
    no_backup
    echo "| $lying_bytes-byte archive whose directory lies | -$cells |"
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
