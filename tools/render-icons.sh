#!/usr/bin/env bash
# Draws the hicolor PNG icons in data/icons/ again from their sources: 16 and 32 pixels from
# the window's pixel-drawn icons in src/app/, every other size from data/icons/mosark.svg.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert; run it after changing either.
set -euo pipefail
cd "$(dirname "$0")/.."

icons=data/icons
convert src/app/mosark-16.xpm -strip "PNG32:$icons/mosark-16.png"
convert src/app/mosark.xpm -strip "PNG32:$icons/mosark-32.png"
for size in 22 24 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" "$icons/mosark.svg" --output "$icons/mosark-$size.png"
done
