# Sourced by the bench scripts, from the top of the repository: installs what is missing, then
# builds the named targets in build/, configuring it first when it is not.
build_targets() {
    tools/install-packages.sh
    [ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build --parallel "$(nproc)" --target "$@" >/dev/null
}
