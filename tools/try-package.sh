#!/usr/bin/env bash
# tools/try-package.sh DEB CHROOT_DIR
# Installs a package made by cpack -G DEB on a fresh Debian 12 in CHROOT_DIR (drawn there by
# debootstrap unless a system is there already) and runs it there: mosark-batch --version, then
# a mosaic of the demo set drawn by build/tools/mosark-makedemo. Needs root, debootstrap and
# Debian's archive; the chroot keeps its /proc mounted only while it runs.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 DEB CHROOT_DIR" >&2; exit 2; }
deb=$1
root=$2
demo_drawer="$(dirname "$0")/../build/tools/mosark-makedemo"
[ -f "$deb" ] || { echo "$deb: no such package" >&2; exit 2; }
[ -x "$demo_drawer" ] || { echo "build/tools/mosark-makedemo is missing: build first" >&2; exit 2; }

[ -x "$root/bin/sh" ] || debootstrap --variant=minbase bookworm "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
rm -rf "$root/tmp/try"
mkdir -p "$root/tmp/try"
cp "$deb" "$root/tmp/try/"
"$demo_drawer" "$root/tmp/try/demo" >/dev/null

mount --bind /proc "$root/proc"
trap 'umount "$root/proc"' EXIT
chroot "$root" /bin/sh -ec '
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/try/*.deb >/dev/null
    mosark-batch --version
    cd /tmp/try/demo
    mosark-batch --yes --quiet --seed 1 --output-file mosaic.png
'
