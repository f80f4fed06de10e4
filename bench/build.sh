# Sourced by the bench scripts, from the top of the repository: installs what is missing, then
# builds the named targets in build/, configuring it first when it is not.
build_targets() {
    tools/install-packages.sh
    [ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build --parallel "$(nproc)" --target "$@" >/dev/null
}

# draw_corpus DIR COUNT [KIND]: draws COUNT photos (mosark-makedemo --bench COUNT, with --KIND
# when given: camera) into DIR, unless a complete corpus of them is there. The corpus maker
# writes its marker, which holds what it drew, last, and refuses a folder of other files. A
# corpus drawn elsewhere whose drawer wrote corpus.txt last is timed as it is.
draw_corpus() {
    local corpus=$1 count=$2 kind=${3:-}
    [ "$(cat "$corpus/.complete" 2>/dev/null)" = "$count${kind:+ $kind}" ] ||
        [ -f "$corpus/corpus.txt" ] && return
    echo "Drawing $count ${kind:+$kind-size }photos into $corpus..."
    build/tools/mosark-makedemo --bench "$count" ${kind:+"--$kind"} "$corpus" >/dev/null
}
