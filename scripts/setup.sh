#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Runs as root, or through sudo when not root. The names are the same on Debian 12 (bookworm) and 13 (trixie).
# CORVANE_NO_NODE=1 leaves out Node.js and npm (the Debian 13 root of scripts/deb13.sh runs no npm client).
set -euo pipefail

PACKAGES=(
    cmake ninja-build g++ clang libclang-rt-dev pkgconf
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-translations-l10n libfontconfig-dev
    zlib1g-dev libminizip-dev libcurl4-openssl-dev libssl-dev
    libimobiledevice-dev libplist-dev libusbmuxd-dev libimobiledevice-utils
    xvfb xauth xdotool x11-utils imagemagick fonts-wqy-microhei
    dpkg-dev file lintian unzip desktop-file-utils xdg-utils shared-mime-info libglib2.0-bin
    weston qt6-wayland dbus-bin dbus-daemon at-spi2-core python3-pyatspi
    debootstrap
)
if [ -z "${CORVANE_NO_NODE:-}" ]; then
    PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        # nodejs from another source provides npm itself
        if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${missing[@]}"
