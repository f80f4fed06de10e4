#!/usr/bin/env bash
# bench/floor-ratio.sh [CORPUS_DIR] [ROUNDS]
# Sets the first run of a job (an empty tile library, seed 1, the window's numbers) beside the
# floor below it, every JPEG of the corpus decoded once at 1/8 by mosark-decodefloor, on all
# cores and on two (taskset -c 0-1), the two interleaved ROUNDS times (default 5), and prints
# the medians: seconds, the job's multiple of the floor, CPU share, peak memory and page faults
# as GNU time counts them. The row "sources" is the job's "Examining source pictures" alone
# (the figures beside it its whole process's), the part of the job that does what the floor
# does. The floor's seconds are its own timed pass, its CPU share and faults those of its
# process, which decodes the files twice. CORPUS_DIR (default build/bench-corpus-1000, drawn by
# run.sh) holds main.jpg and source/.
set -euo pipefail
cd "$(dirname "$0")/.."

corpus=${1:-build/bench-corpus-1000}
rounds=${2:-5}
[ -f "$corpus/main.jpg" ] && [ -d "$corpus/source" ] || {
    echo "$corpus holds no main.jpg and source/: draw one with bench/run.sh first" >&2
    exit 2
}
[ -x /usr/bin/time ] || {
    echo "GNU time is missing: apt-get install time" >&2
    exit 1
}
source bench/build.sh
build_targets mosark-batch mosark-decodefloor

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run under GNU time: seconds, CPU share, peak KiB and page faults, then what it printed.
measured() {
    /usr/bin/time -f '%e %P %M %R' -o "$work/time" "$@" >"$work/out" 2>&1
    cat "$work/time"
}
job() {
    rm -rf "$work/library"
    mkdir "$work/library"
    local figures
    figures=$(measured taskset -c "0-$(($1 - 1))" env XDG_CACHE_HOME="$work/library" \
        build/src/batch/mosark-batch --yes --quiet --seed 1 --timings --main "$corpus/main.jpg" \
        --sources "$corpus/source" --output-file "$work/mosaic.bmp")
    # The job's own Total, without the program's start, and its examination of the sources,
    # which does what the floor does: the rest of the Total is the job's other phases.
    local total sources
    total=$(awk '/^Total/ { print $(NF - 1) }' "$work/out")
    sources=$(awk '/^Examining source pictures/ { print $(NF - 1) }' "$work/out")
    echo "$total ${figures#* }"
    echo "$sources ${figures#* }" >>"$work/sources-$1"
}
floor() {
    local figures
    figures=$(measured taskset -c "0-$(($1 - 1))" build/bench/mosark-decodefloor --scale 8 \
        --threads "$1" --runs 1 "$corpus/source")
    echo "$(awk '/^run 1:/ { print $3 }' "$work/out") ${figures#* }"
}

cores=("$(nproc)" 2)
for ((round = 0; round < rounds; ++round)); do
    for count in "${cores[@]}"; do
        job "$count" >>"$work/job-$count"
        floor "$count" >>"$work/floor-$count"
    done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
column() { awk -v k="$2" '{ print $k }' "$1" | median; }
printf '%-5s %-7s %9s %8s %6s %9s %12s\n' cores run seconds "x floor" CPU "peak MiB" "page faults"
for count in "${cores[@]}"; do
    floorSeconds=$(column "$work/floor-$count" 1)
    for run in job sources floor; do
        file=$work/$run-$count
        seconds=$(column "$file" 1)
        printf '%-5s %-7s %9.3f %8.2f %5s%% %9d %12d\n' "$count" "$run" "$seconds" \
            "$(awk -v a="$seconds" -v b="$floorSeconds" 'BEGIN { print a / b }')" \
            "$(column "$file" 2 | tr -d %)" \
            "$(($(column "$file" 3) / 1024))" "$(column "$file" 4)"
    done
done
