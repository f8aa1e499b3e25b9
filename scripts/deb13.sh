#!/usr/bin/env bash
# The Debian 13 (trixie) stage: builds and tests this source tree on Debian 13 from a Debian 12 machine.
#   1. makes a Debian 13 root with debootstrap (once; later runs reuse it), or brings it up to date,
#   2. installs the build dependencies there with scripts/setup.sh (only what is missing),
#   3. builds there and runs the main test suite and the package stage (STAGES="main package" of scripts/test.sh),
#      in build folders of their own (build-deb13, build-release-deb13).
# With arguments it runs them in the root instead, in the source tree (e.g. `bash scripts/deb13.sh bash` for a shell).
# /proc, /dev and the source tree (at its own path) are mounted in a mount namespace of this script's own, so no
# mount outlives it, and they are unmounted on the way out as well. One run at a time uses the root (a lock).
# Environment: DEB13_ROOT (default /var/tmp/corvane-trixie), DEB13_MIRROR (default http://deb.debian.org/debian),
# JOBS, CI and FUZZ_SECONDS as for scripts/test.sh. Runs as root (through sudo when not root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
target=${DEB13_ROOT:-/var/tmp/corvane-trixie}
mirror=${DEB13_MIRROR:-http://deb.debian.org/debian}
[ -n "${JOBS:-}" ] || unset JOBS

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        exec sudo env JOBS="${JOBS:-}" CI="${CI:-}" FUZZ_SECONDS="${FUZZ_SECONDS:-}" DEB13_ROOT="${DEB13_ROOT:-}" \
            DEB13_MIRROR="${DEB13_MIRROR:-}" bash "$0" "$@"
    fi
    echo "deb13: needs root (debootstrap, mounts, chroot)" >&2
    exit 1
fi

if [ -z "${CORVANE_DEB13_NAMESPACE:-}" ]; then
    bash scripts/setup.sh # debootstrap
    mkdir -p "$(dirname "$target")"
    exec 9>"$target.lock"
    if ! flock -n 9; then
        echo "deb13: another run uses $target, waiting for it"
        flock 9
    fi
    if [ ! -f "$target/.corvane-root" ]; then
        # A root cut short by an earlier run is made again from the start.
        rm -rf "$target" "$target.new"
        echo "deb13: debootstrap trixie into $target"
        started=$(date +%s)
        debootstrap --variant=minbase trixie "$target.new" "$mirror" >"$target.debootstrap.log" 2>&1 || {
            tail -n 20 "$target.debootstrap.log" >&2
            echo "deb13: debootstrap failed (log: $target.debootstrap.log)" >&2
            exit 1
        }
        echo "trixie $mirror" >"$target.new/.corvane-root"
        mv "$target.new" "$target"
        echo "deb13: the root took $(($(date +%s) - started)) s"
    fi
    # The rest runs in a mount namespace of its own: its mounts end with it whatever ends it.
    CORVANE_DEB13_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -R "${mounted[$i]}" 2>/dev/null || umount -R -l "${mounted[$i]}" || true
    done
    mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount -t proc proc "$target/proc"
mounted+=("$target/proc")
mount --rbind /dev "$target/dev"
mount --make-rslave "$target/dev"
mounted+=("$target/dev")
mkdir -p "$target$root"
mount --bind "$root" "$target$root"
mounted+=("$target$root")
cp /etc/resolv.conf "$target/etc/resolv.conf"

in_root() {
    chroot "$target" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" JOBS="${JOBS:-$(nproc)}" FUZZ_SECONDS="${FUZZ_SECONDS:-20}" \
        CORVANE_NO_NODE=1 "$@"
}

echo "deb13: $(in_root sh -c '. /etc/os-release; echo "$PRETTY_NAME"') in $target"
in_root bash -c "cd '$root' && bash scripts/setup.sh"
if [ $# -gt 0 ]; then
    in_root bash -c 'cd "$1" && shift && exec "$@"' deb13 "$root" "$@"
else
    in_root bash -c "cd '$root' && STAGES='main package' BUILD_SUFFIX=-deb13 bash scripts/test.sh"
fi
