#!/usr/bin/env bash
# Installs what is missing, builds, draws the demo pictures once and makes a mosaic of them
# with the window's default numbers. Further options go to mosark-batch (see --help);
# ./run.sh --gui starts the window in the demo folder instead, where START works at once.
set -euo pipefail
cd "$(dirname "$0")"

tools/install-packages.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)"

# The generator writes its marker last, so a demo cut short is drawn again.
[ -f demo/.complete ] || build/tools/mosark-makedemo demo

# Inside demo/ the defaults ./main.bmp, ./source_pictures/ and ./ point at the demo pictures.
cd demo
if [ "${1:-}" = "--gui" ]; then
    exec ../build/src/app/mosark
fi
report=$(../build/src/batch/mosark-batch --yes "$@")
echo "$report"
written=$(sed -n 's/^Output file: //p' <<<"$report")
case "$written" in
    /*) echo "The mosaic is in $written" ;;
    *) echo "The mosaic is in demo/${written#./}" ;;
esac
