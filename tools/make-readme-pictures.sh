#!/usr/bin/env bash
# Makes the README's two pictures again, in docs/: mosaic.jpg, the mosaic that ./run.sh makes
# of the demo set (seeded, so that it comes out the same), made smaller; and window.png, the
# window after a job of the demo set, drawn under Xvfb with the window's default inputs.
# Needs Debian's xvfb, xdotool and imagemagick.
set -euo pipefail
cd "$(dirname "$0")/.."

./run.sh --quiet --seed 1 --no-cache --output-file ../build/readme-mosaic.png >/dev/null
convert build/readme-mosaic.png -resize 800x -strip -quality 82 docs/mosaic.jpg

# Settings and the tile library in a folder of their own, so that the window shows its
# defaults and leaves the user's alone.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cd demo
XDG_CONFIG_HOME=$home XDG_CACHE_HOME=$home XDG_RUNTIME_DIR=$home \
    xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24" bash -c '
    set -euo pipefail
    ../build/src/app/mosark &
    window=$(xdotool search --sync --onlyvisible --name "^Mosark ")
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # START spans the width of the window near its foot; its question is answered Yes with
    # the Return key, and the job is over when the window alone is left.
    xdotool mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT * 85 / 100)) click 1
    xdotool search --sync --onlyvisible --name "^Are you sure\?|^Info" >/dev/null || true
    sleep 1
    xdotool key Return
    for _ in $(seq 60); do
        [ "$(xdotool search --onlyvisible --name . | wc -l)" -le 1 ] && break
        sleep 1
    done
    sleep 1
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage ../docs/window.png
    kill %1'
