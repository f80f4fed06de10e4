#!/usr/bin/env bash
# bench/library.sh [CORPUS_DIR] [N]
# Times the tile library. On a corpus of N camera-size photos (default 500, some 10 Mpixel each,
# drawn by mosark-makedemo --bench N --camera into CORPUS_DIR, default build/bench-camera-N,
# unless a complete one is there), at 2 cores and at all cores, it runs the same seeded job:
#   first     with an empty tile library, which the run fills;
#   second    again, every tile taken from the library;
#   no-cache  with --no-cache, neither reading nor writing it.
# It prints each run's total seconds, peak memory and tiles taken from the library side by side,
# with the ratios second/first and first/no-cache, and checks that all runs wrote the same mosaic.
# ROUNDS (default 3): first and no-cache runs alternate this many times, the median counts.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${2:-500}
corpus=${1:-build/bench-camera-$count}
[[ $count =~ ^[1-9][0-9]*$ ]] || {
    echo "usage: $0 [CORPUS_DIR] [N]" >&2
    exit 2
}
rounds=${ROUNDS:-3}

source bench/build.sh
build_targets mosark-batch mosark-makedemo

draw_corpus "$corpus" "$count" camera
# Read once, so that every run finds the files in the page cache.
find "$corpus/source" -type f -exec cat {} + >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME CORES [OPTIONS...]: one job; prints "total peak fromLibrary" and keeps its mosaic.
run() {
    local name=$1 cores=$2
    shift 2
    taskset -c "0-$((cores - 1))" env XDG_CACHE_HOME="$work/cache-$cores" \
        build/src/batch/mosark-batch --yes --quiet --timings --seed 1 --main "$corpus/main.jpg" \
        --sources "$corpus/source" --output-file "$work/$name-$cores.bmp" "$@" \
        2>"$work/timings" >/dev/null
    awk '/^Total / { total = $(NF - 1) }
         /^Peak memory / { peak = $(NF - 1) }
         /^Source pictures from the tile library / { from = $(NF - 2) }
         END { print total, peak, from }' "$work/timings"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-6s %-9s %9s %9s %13s\n' cores run "total s" "peak MiB" "from library"
for cores in 2 "$(nproc)"; do
    firsts=() nocaches=() firstPeak=0 nocachePeak=0 firstFrom=0
    for ((round = 0; round < rounds; ++round)); do
        rm -rf "$work/cache-$cores"
        read -r total peak from < <(run first "$cores")
        firsts+=("$total") firstPeak=$peak firstFrom=$from
        read -r total peak from < <(run no-cache "$cores" --no-cache)
        nocaches+=("$total") nocachePeak=$peak
    done
    first=$(printf '%s\n' "${firsts[@]}" | median)
    nocache=$(printf '%s\n' "${nocaches[@]}" | median)
    read -r second secondPeak secondFrom < <(run second "$cores")
    printf '%-6s %-9s %9s %9s %13s\n' "$cores" first "$first" "$firstPeak" "$firstFrom" \
        "$cores" second "$second" "$secondPeak" "$secondFrom" \
        "$cores" no-cache "$nocache" "$nocachePeak" 0
    awk -v f="$first" -v s="$second" -v n="$nocache" \
        'BEGIN { printf "       second/first %.3f   first/no-cache %.3f\n", s / f, f / n }'
    for name in second no-cache; do
        cmp -s "$work/first-$cores.bmp" "$work/$name-$cores.bmp" || {
            echo "the $name run at $cores cores wrote another mosaic" >&2
            exit 1
        }
    done
done
