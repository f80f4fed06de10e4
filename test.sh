#!/usr/bin/env bash
# Installs what is missing, checks the code's layout, builds from scratch in build/ with GCC,
# runs every test and makes the package, then builds and tests again with Clang under the
# sanitizers. A compiler warning fails either build.
set -euo pipefail
cd "$(dirname "$0")"

tools/install-packages.sh
# Code laid out otherwise than .clang-format says fails at once; tools/format-code.sh lays it out.
tools/format-code.sh --check
rm -rf build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build --parallel "$(nproc)"
QT_QPA_PLATFORM=offscreen ctest --test-dir build --output-on-failure --parallel "$(nproc)"
# The Debian package of that build, so that its installation and dependencies stay whole.
(cd build && cpack -G DEB >/dev/null && dpkg-deb --info mosark_*.deb | grep -E '^ (Package|Depends):')
# As Debian's archive checks a package: any error or warning, pedantic ones included, fails.
lintian --pedantic --fail-on error,warning,pedantic build/mosark_*.deb

# Once more, built by Clang, under AddressSanitizer and UndefinedBehaviorSanitizer, in
# build-sanitize/: any report ends the test that made it. Failed allocations return null as
# they do without the sanitizer, so the program's own handling of them is what runs.
rm -rf build-sanitize
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DMOSARK_SANITIZE=ON
cmake --build build-sanitize --parallel "$(nproc)"
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$PWD/tests/leaks.supp" \
    QT_QPA_PLATFORM=offscreen ctest --test-dir build-sanitize --output-on-failure --parallel "$(nproc)"

# Either compiler makes the same mosaic of the same pictures and seed, to the byte.
compare=build/compiler-comparison
build/tools/mosark-makedemo "$compare" >/dev/null
for built in build build-sanitize; do
    (cd "$compare" && "../../$built/src/batch/mosark-batch" --yes --quiet --no-cache --seed 1 \
        --output-file "$built.bmp" >/dev/null)
done
cmp "$compare/build.bmp" "$compare/build-sanitize.bmp"
echo "GCC and Clang made the same mosaic."
