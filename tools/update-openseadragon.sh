#!/usr/bin/env bash
# Replaces the vendored OpenSeadragon with another release from the npm registry, after checking
# its tarball against the integrity given (the registry's dist.integrity for that version, as
# `npm view openseadragon@VERSION dist.integrity` prints it). Update the README beside the files.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 VERSION INTEGRITY" >&2; exit 2; }
version=$1
integrity=$2
target="$(cd "$(dirname "$0")/.." && pwd)/third_party/openseadragon"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "openseadragon@$version" >/dev/null)
tarball="$work/openseadragon-$version.tgz"
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
    echo "The tarball's integrity is $actual, not $integrity: nothing replaced." >&2
    exit 1
fi
tar -xzf "$tarball" -C "$work"
cp "$work/package/build/openseadragon/openseadragon.min.js" "$work/package/LICENSE.txt" "$target/"
echo "OpenSeadragon $version is in $target; update its README."
