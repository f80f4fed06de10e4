#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
set -euo pipefail

# One package a line, so that additions do not touch each other.
packages=(
    cmake
    g++
    make
    pkg-config
    qt6-base-dev
    libgl-dev
    libturbojpeg0-dev
    # libjpeg's own interface, for decoding a progressive JPEG from some of its scans.
    libjpeg62-turbo-dev
    libsqlite3-dev
    libxxhash-dev
    # The PNG writer deflates with zlib; WebP files are written by libwebp, and decoded by it at
    # a reduced scale.
    zlib1g-dev
    libwebp-dev
    # PNG pictures, decoded row by row.
    libpng-dev
    # TIFF pictures, decoded strip by strip or tile by tile.
    libtiff-dev
    # HEIC and AVIF pictures, with the HEVC and AV1 decoders (and, for the tests, encoders)
    # that Debian builds libheif with.
    libheif-dev
    # HEVC decoded with worker threads whose start is checked, for libheif.
    libde265-dev
    # AV1 decoded by dav1d with worker threads whose start is checked, for libheif.
    libdav1d-dev
    # Qt's writer of TIFF pictures.
    qt6-image-formats-plugins
    # The window's captions are drawn in Liberation Sans.
    fonts-liberation
    # Clang and its sanitizer runtime build the sanitizer pass of ./test.sh.
    clang
    libclang-rt-14-dev
    # The layout check of ./test.sh, at the version every Debian 12 machine has.
    clang-format-14
    # The manual page, the checks of the desktop entry and the metainfo, and the package.
    help2man
    appstream
    desktop-file-utils
    dpkg-dev
    file
    # A real browser opens the Deep Zoom page in the tests.
    chromium
    # ./test.sh checks the package as Debian's archive does.
    lintian
)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
        || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_prefix=()
[ "$(id -u)" -eq 0 ] || sudo_prefix=(sudo)
# Waits for another package manager that holds the lock instead of failing at once.
wait_for_lock=(-o DPkg::Lock::Timeout=600)
"${sudo_prefix[@]}" apt-get "${wait_for_lock[@]}" update
DEBIAN_FRONTEND=noninteractive "${sudo_prefix[@]}" apt-get "${wait_for_lock[@]}" install -y "${missing[@]}"
