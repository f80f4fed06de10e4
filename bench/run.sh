#!/usr/bin/env bash
# bench/run.sh [CORPUS_DIR] [N] [-- MOSARK_BATCH_OPTIONS...]
# Builds, draws a benchmark corpus of N photos (default 1000) into CORPUS_DIR (default
# build/bench-corpus-N) unless a complete one is there, and times one mosaic job on it with the
# window's default numbers: 50 x 50 tiles, sub-grid 5, size factor 2, a 3200 x 2400 output.
# The timings of the job's phases, the total and the peak memory come on stderr.
# CORES=K runs the job on the first K cores only (taskset -c 0-(K-1)).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: $0 [CORPUS_DIR] [N] [-- MOSARK_BATCH_OPTIONS...]" >&2
    exit 2
}

positional=()
batch_options=()
while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then
        shift
        batch_options=("$@")
        break
    fi
    positional+=("$1")
    shift
done
[ ${#positional[@]} -le 2 ] || usage
count=${positional[1]:-1000}
corpus=${positional[0]:-build/bench-corpus-$count}
[[ $count =~ ^[1-9][0-9]*$ ]] || usage

pin=()
if [ -n "${CORES:-}" ]; then
    [[ $CORES =~ ^[1-9][0-9]*$ ]] && [ "$CORES" -le "$(nproc)" ] || {
        echo "CORES must be a whole number from 1 to $(nproc)" >&2
        exit 2
    }
    pin=(taskset -c "0-$((CORES - 1))")
fi

source bench/build.sh
build_targets mosark-batch mosark-makedemo

draw_corpus "$corpus" "$count"

# One file that each run replaces, rather than a dated 23 MB mosaic more every time.
mkdir -p "$corpus/out"
# A tile library of its own, empty, so that every run is a first run, and the user's is left as
# it was; bench/library.sh times the runs that find their tiles there.
library=$(mktemp -d)
trap 'rm -rf "$library"' EXIT
echo "Timing the job on $corpus with ${CORES:-all $(nproc)} cores"
"${pin[@]}" env XDG_CACHE_HOME="$library" build/src/batch/mosark-batch --yes --quiet --timings --main "$corpus/main.jpg" \
    --sources "$corpus/source" --output-file "$corpus/out/mosaic.bmp" "${batch_options[@]}"
