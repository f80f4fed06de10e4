#!/usr/bin/env bash
# bench/peer.sh [CORPUS_DIR]
# Times a peer, Debian's metapixel, on the corpus with the numbers bench/run.sh gives the job:
# 50 x 50 tiles and an output twice the main picture's size (64 x 48 tiles). Its two steps are
# timed apart, each from scratch: preparing the library (one metapixel process per picture,
# each decoded and scaled to 50 x 50 once; it reads JPEG, PNG and GIF, so the corpus's BMPs are
# left out) and making the mosaic from that library (its default search, with at least five
# tiles between repeats of a picture). CORPUS_DIR defaults to build/bench-corpus-1000; the
# library and the mosaic go to build/bench-peer/.
set -euo pipefail
cd "$(dirname "$0")/.."

corpus=${1:-build/bench-corpus-1000}
[ -f "$corpus/main.jpg" ] && [ -d "$corpus/source" ] || {
    echo "$corpus is no corpus of main.jpg and source/: draw one with bench/run.sh first" >&2
    exit 2
}
command -v metapixel >/dev/null || {
    echo "metapixel is missing: apt-get install metapixel" >&2
    exit 1
}

work=build/bench-peer
rm -rf "$work"
mkdir -p "$work/library"

seconds_of() {
    local start end
    start=$(date +%s%N)
    "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; return 1; }
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f s\n", ns / 1e9 }'
}

echo "Peer on $corpus"
printf '%-10s %s\n' prepare "$(seconds_of metapixel-prepare -r --width=50 --height=50 \
    "$corpus/source" "$work/library")"
printf '%-10s %s\n' mosaic "$(seconds_of metapixel --library "$work/library" --width=50 \
    --height=50 --scale=2 --metapixel "$corpus/main.jpg" "$work/mosaic.png")"
