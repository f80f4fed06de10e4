#!/usr/bin/env bash
# bench/mixed.sh [N] [REPEATS]
# Times the first run of a job (an empty tile library) on a real folder's mix of pictures beside
# vipsthumbnail -s '50x50!' over the same files, one process per core, on all cores and on two
# (taskset), REPEATS times each (default 3), interleaved, with the median. The corpus is drawn
# by mosark-makedemo --bench N --mixed (default N 60) into build/bench-mixed-N: camera-size
# JPEGs with 5120 x 2880 PNGs, 3840 x 2160 WebPs, TIFF scans and 12 Mpixel HEICs. Prints the
# wall-clock seconds, the CPU share and the peak resident memory of each run (for
# vipsthumbnail, of its largest process).
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-60}
repeats=${2:-3}
corpus=build/bench-mixed-$count
command -v vipsthumbnail >/dev/null || {
    echo "vipsthumbnail is missing: apt-get install libvips-tools" >&2
    exit 1
}
source bench/build.sh
build_targets mosark-batch mosark-makedemo
if [ "$(cat "$corpus/.complete" 2>/dev/null)" != "$count mixed" ]; then
    echo "Drawing $count pictures into $corpus..."
    build/tools/mosark-makedemo --bench "$count" --mixed "$corpus" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find "$corpus/source" -type f >"$work/files"
mkdir -p "$work/thumbnails" "$corpus/out"

# Seconds, CPU share and peak memory of one command, as GNU time reports them.
measure() {
    /usr/bin/time -f '%e %P %M' -o "$work/time" "$@" >/dev/null 2>&1
    cat "$work/time"
}
mosark() {
    local pin=$1
    rm -rf "$work/library"
    mkdir "$work/library"
    measure taskset -c "$pin" env XDG_CACHE_HOME="$work/library" build/src/batch/mosark-batch \
        --yes --quiet --main "$corpus/main.jpg" --sources "$corpus/source" \
        --extensions jpg,png,webp,tif,heic,bmp --output-file "$corpus/out/mosaic.bmp"
}
vips() {
    local pin=$1 processes=$2
    measure taskset -c "$pin" xargs -P "$processes" -I{} \
        vipsthumbnail -s '50x50!' -o "$work/thumbnails/%s.png" {} <"$work/files"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cores=$(nproc)
printf '%-22s %8s %8s %10s\n' "run" "seconds" "cpu" "peak MiB"
for setting in "0-$((cores - 1)) $cores" "0-1 2"; do
    read -r pin processes <<<"$setting"
    : >"$work/mosark" && : >"$work/vips"
    for _ in $(seq "$repeats"); do
        mosark "$pin" >>"$work/mosark"
        vips "$pin" "$processes" >>"$work/vips"
    done
    for tool in mosark vips; do
        while read -r seconds cpu kilobytes; do
            printf '%-22s %8s %8s %10d\n' "$tool, $processes cores" "$seconds" "$cpu" \
                $((kilobytes / 1024))
        done <"$work/$tool"
        printf '%-22s %8s\n' "$tool, median" "$(cut -d' ' -f1 "$work/$tool" | median)"
    done
done
