#!/usr/bin/env bash
# bench/save.sh [CORPUS_DIR] [ROUNDS]
# Times saving a 5120 x 3200 mosaic of real-looking photos as PNG, on 15 and on 2 cores: Qt's
# writer, the program's own and `vips pngsave`, side by side, and the program's Deep Zoom
# pyramid. The runs are interleaved, ROUNDS of each (default 5), and the medians are shown, as
# other work on the machine comes and goes. Needs libvips-tools for the vips column.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=${1:-build/bench-corpus-300}
rounds=${2:-5}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [CORPUS_DIR] [ROUNDS]" >&2; exit 2; }

source bench/build.sh
build_targets mosark-batch mosark-makedemo mosark-savebench
if [ "$(cat "$corpus/.complete" 2>/dev/null)" != 300 ]; then
    echo "Drawing 300 photos into $corpus..."
    build/tools/mosark-makedemo --bench 300 "$corpus" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The main picture at 3.2 times its size is 5120 pixels wide; the tool cuts it to 3200 high.
build/src/batch/mosark-batch --yes --quiet --no-cache --seed 1 --size 3.2 \
    --main "$corpus/main.jpg" --sources "$corpus/source" --output-file "$work/mosaic.bmp" \
    >/dev/null 2>&1
have_vips=false
if command -v vips >/dev/null; then
    have_vips=true
    # vips reads its own format straight from the disk, so its time is the saving's.
    build/bench/mosark-savebench "$work/mosaic.bmp" "$work/cut.png" png 1 >/dev/null
    vips copy "$work/cut.png" "$work/mosaic.v"
fi

# One timing: seconds and bytes.
timed() {
    local cores=$1 writer=$2 pin=(taskset -c "0-$(($1 - 1))")
    case $writer in
    vips)
        local start end
        start=$(date +%s.%N)
        "${pin[@]}" env VIPS_CONCURRENCY="$cores" vips pngsave "$work/mosaic.v" "$work/vips.png"
        end=$(date +%s.%N)
        printf '%.3f %s\n' "$(echo "$end - $start" | bc)" "$(stat -c %s "$work/vips.png")"
        ;;
    dzi) "${pin[@]}" build/bench/mosark-savebench "$work/mosaic.bmp" "$work/pyramid.dzi" dzi "$cores" ;;
    *) "${pin[@]}" build/bench/mosark-savebench "$work/mosaic.bmp" "$work/$writer.png" "$writer" "$cores" ;;
    esac
}

writers=(qt png dzi)
$have_vips && writers+=(vips)
declare -A seconds bytes
for ((round = 1; round <= rounds; round++)); do
    for cores in 15 2; do
        for writer in "${writers[@]}"; do
            read -r s b < <(timed "$cores" "$writer")
            seconds[$cores,$writer]+="$s "
            bytes[$writer]=$b
        done
    done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "Saving a 5120 x 3200 mosaic, median of $rounds interleaved runs (seconds):"
printf '%-28s %8s %8s %12s\n' "" "15 cores" "2 cores" "bytes"
declare -A titles=([qt]="PNG, Qt's writer" [png]="PNG, mosark" [vips]="PNG, vips pngsave"
                   [dzi]="Deep Zoom pyramid, mosark")
for writer in qt png vips dzi; do
    [ -n "${bytes[$writer]:-}" ] || continue
    printf '%-28s %8s %8s %12s\n' "${titles[$writer]}" \
        "$(median <<<"${seconds[15,$writer]}")" "$(median <<<"${seconds[2,$writer]}")" \
        "${bytes[$writer]}"
done
echo "(vips: the whole command, its own file format read from the disk; the others: the save"
echo " alone; a pyramid's bytes are those of all its files)"
