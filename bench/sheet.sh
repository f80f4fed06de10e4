#!/usr/bin/env bash
# bench/sheet.sh [WORK_DIR] [N | SOURCE_FOLDER]
# Sets mosaics of one main picture side by side on one sheet, each labelled with its mean
# CIEDE2000 difference from the main picture, cell by cell, and the number of pairs of
# neighbouring cells that hold the same tile (bench/mosaicquality.cpp): a peer's, Debian's
# metapixel, at its defaults and with --distance 5, and this program's at its defaults, with
# --metric lab --min-distance 5 (also without blending, as the peer draws) and with
# --max-repeats. The main picture is the demo's (mosark-makedemo), the source pictures N
# photo-like JPEGs and GIFs (mosark-makedemo --bench N, default 300), or those of a folder of
# one's own (the peer reads no BMP, so neither takes them); 40 x 40 tiles and an output three
# times the main picture's size. The sheet is WORK_DIR/sheet.png (default build/bench-sheet/),
# the figures are printed too.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/build.sh

work=${1:-build/bench-sheet}
pictures=${2:-300}
sources=$work/corpus/source
if [ -d "$pictures" ]; then
    sources=$pictures
fi
command -v metapixel >/dev/null || {
    echo "metapixel is missing: apt-get install metapixel" >&2
    exit 1
}
build_targets mosark-batch mosark-makedemo mosark-mosaicquality
batch=build/src/batch/mosark-batch
tile=40
size=3
repeats=6

mkdir -p "$work"
[ -f "$work/demo/main.bmp" ] || build/tools/mosark-makedemo "$work/demo" >/dev/null
[ -d "$pictures" ] || [ -f "$work/corpus/.complete" ] ||
    build/tools/mosark-makedemo --bench "$pictures" "$work/corpus" >/dev/null
main=$work/demo/main.bmp

# The peer reads no BMP: the main picture as a PNG, which a job at size 1 with the cheat factor
# 1 draws to the pixel.
"$batch" --yes --quiet --no-cache --main "$main" --sources "$sources" --size 1 --cheat 1 \
    --output-file "$work/main.png" >/dev/null 2>&1

rm -rf "$work/library"
mkdir -p "$work/library"
metapixel-prepare -r --width=$tile --height=$tile "$sources" "$work/library" >/dev/null 2>&1
peer() {
    metapixel --library "$work/library" --width=$tile --height=$tile --scale=$size "$@" \
        >/dev/null 2>&1
}
peer --metapixel "$work/main.png" "$work/metapixel.png"
peer --distance=5 --metapixel "$work/main.png" "$work/metapixel-distance-5.png"

ours() {
    local name=$1
    shift
    "$batch" --yes --quiet --no-cache --seed 1 --main "$main" --sources "$sources" \
        --extensions jpg,gif --tile-width $tile --tile-height $tile --size $size \
        --output-file "$work/$name.png" --tiles-csv "$work/$name.csv" "$@" >/dev/null 2>&1
}
ours defaults
ours lab-distance-5 --metric lab --min-distance 5
ours lab-distance-5-unblended --metric lab --min-distance 5 --cheat 0
ours repeats --max-repeats $repeats

panels=("metapixel, defaults=$work/metapixel.png")
if cmp -s "$work/metapixel.png" "$work/metapixel-distance-5.png"; then
    panels=("metapixel, defaults (the same as --distance 5)=$work/metapixel.png")
else
    panels+=("metapixel --distance 5=$work/metapixel-distance-5.png")
fi
panels+=(
    "Mosark, defaults=$work/defaults.png,$work/defaults.csv"
    "Mosark --metric lab --min-distance 5=$work/lab-distance-5.png,$work/lab-distance-5.csv"
    "Mosark --max-repeats $repeats=$work/repeats.png,$work/repeats.csv"
    "Mosark --metric lab --min-distance 5 --cheat 0 (unblended)=$work/lab-distance-5-unblended.png,$work/lab-distance-5-unblended.csv"
)
QT_QPA_PLATFORM=offscreen build/bench/mosark-mosaicquality --main "$work/main.png" \
    --tile ${tile}x${tile} --sheet "$work/sheet.png" "${panels[@]}" 2>/dev/null
echo "Sheet: $work/sheet.png"
