#!/usr/bin/env bash
# bench/decode-floor.sh [CORPUS_DIR]
# The floor below the job's "Examining source pictures": every JPEG under CORPUS_DIR/source
# (default build/bench-corpus-1000, drawn by run.sh) read and decoded once by libjpeg-turbo in
# one process, with nothing else done, by mosark-decodefloor. Prints the seconds of each run
# and the median for every scale and thread count asked for.
# SCALES (default "8 1": 1/8 size, as the job decodes 50 x 50 tiles, and full size),
# JOBS (threads, default all cores), RUNS (timed runs each, default 5).
set -euo pipefail
cd "$(dirname "$0")/.."

corpus=${1:-build/bench-corpus-1000}
[ -d "$corpus/source" ] || {
    echo "$corpus holds no source/ folder: draw one with bench/run.sh first" >&2
    exit 2
}

source bench/build.sh
build_targets mosark-decodefloor

for scale in ${SCALES:-8 1}; do
    echo "== 1/$scale scale, ${JOBS:-$(nproc)} threads"
    build/bench/mosark-decodefloor --scale "$scale" --threads "${JOBS:-$(nproc)}" \
        --runs "${RUNS:-5}" "$corpus/source"
done
