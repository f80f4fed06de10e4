#!/usr/bin/env bash
# bench/rerun.sh [CORPUS_DIR] [N]
# Times a re-run against the first run on the benchmark corpus of N photos (default 1000, drawn
# by mosark-makedemo --bench N into CORPUS_DIR, default build/bench-corpus-N, unless a complete
# one is there), at 2 cores and at all cores: the first run with an empty tile library, which it
# fills, then the re-run with that library, the same seeded job replacing the same mosaic file.
# Each pair runs ROUNDS times (default 5), and the medians count: the wall-clock seconds of the
# whole process as a user waits for it, start and exit included, and the job's own total.
# It prints both with the ratios re-run/first, and fails when the runs wrote other mosaics.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${2:-1000}
corpus=${1:-build/bench-corpus-$count}
[[ $count =~ ^[1-9][0-9]*$ ]] || {
    echo "usage: $0 [CORPUS_DIR] [N]" >&2
    exit 2
}
rounds=${ROUNDS:-5}

source bench/build.sh
build_targets mosark-batch mosark-makedemo

draw_corpus "$corpus" "$count"
# Read once, so that every run finds the files in the page cache.
find "$corpus/source" -type f -exec cat {} + >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME CORES: one job; prints "wall total" and keeps its mosaic as NAME-CORES.bmp.
run() {
    local name=$1 cores=$2 start end
    # Microseconds, whatever the locale's decimal point.
    start=${EPOCHREALTIME/[^0-9]/}
    # run's output is read through a pipe, so a failed job says so here before the script ends.
    taskset -c "0-$((cores - 1))" env XDG_CACHE_HOME="$work/cache-$cores" \
        build/src/batch/mosark-batch --yes --quiet --timings --seed 3 --main "$corpus/main.jpg" \
        --sources "$corpus/source" --extensions bmp,jpg,gif --output-file "$work/mosaic.bmp" \
        2>"$work/timings" >/dev/null || {
        echo "the $name run at $cores cores failed:" >&2
        cat "$work/timings" >&2
        exit 1
    }
    end=${EPOCHREALTIME/[^0-9]/}
    cp "$work/mosaic.bmp" "$work/$name-$cores.bmp"
    awk -v wall=$((end - start)) '/^Total / { total = $(NF - 1) }
        END { printf "%.3f %s\n", wall / 1e6, total }' "$work/timings"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-6s %-7s %8s %8s\n' cores run "wall s" "total s"
for cores in 2 "$(nproc)"; do
    firstWalls=() firstTotals=() rerunWalls=() rerunTotals=()
    for ((round = 0; round < rounds; ++round)); do
        rm -rf "$work/cache-$cores"
        read -r wall total < <(run first "$cores")
        firstWalls+=("$wall") firstTotals+=("$total")
        read -r wall total < <(run re-run "$cores")
        rerunWalls+=("$wall") rerunTotals+=("$total")
    done
    firstWall=$(printf '%s\n' "${firstWalls[@]}" | median)
    firstTotal=$(printf '%s\n' "${firstTotals[@]}" | median)
    rerunWall=$(printf '%s\n' "${rerunWalls[@]}" | median)
    rerunTotal=$(printf '%s\n' "${rerunTotals[@]}" | median)
    printf '%-6s %-7s %8s %8s\n' "$cores" first "$firstWall" "$firstTotal" \
        "$cores" re-run "$rerunWall" "$rerunTotal"
    awk -v fw="$firstWall" -v ft="$firstTotal" -v rw="$rerunWall" -v rt="$rerunTotal" \
        'BEGIN { printf "       re-run/first %.3f (wall)   %.3f (total)\n", rw / fw, rt / ft }'
    cmp -s "$work/first-$cores.bmp" "$work/re-run-$cores.bmp" || {
        echo "the re-run at $cores cores wrote another mosaic" >&2
        exit 1
    }
done
