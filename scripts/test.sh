#!/usr/bin/env bash
# Builds and runs every test: the engine's GoogleTest suites, the same suites
# under AddressSanitizer and UndefinedBehaviorSanitizer, the README's C++
# example built against the engine, the page pool's suite under
# ThreadSanitizer, then pytest against the package installed into a fresh
# virtual environment, and pytest once more against the module built with
# both sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_build_tools
ensure_gtest
jobs=$(nproc)
# Every build here treats warnings as errors; pip passes this to CMake.
export SKBUILD_CMAKE_DEFINE="MASSDEC_WERROR=ON"

log "engine tests"
cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=Release -DMASSDEC_WERROR=ON >/dev/null
cmake --build build/tests -j "$jobs"
(cd build/tests && ctest --output-on-failure -j "$jobs")

log "engine tests under ASan and UBSan"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DMASSDEC_SANITIZE=ON -DMASSDEC_WERROR=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
(cd build/sanitize && ASAN_OPTIONS=halt_on_error=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs")

log "the README's C++ example, built against the engine as it says"
example=build/readme-example
rm -rf "$example" && mkdir -p "$example"
# The first block of that language only: the example is one file of each.
readme_block() { awk -v lang="$1" '$0 == "```" lang && !done { on = 1; next } on && $0 == "```" { on = 0; done = 1 } on' README.md; }
readme_block cpp >"$example/main.cpp"
readme_block cmake >"$example/CMakeLists.txt"
cmake -S "$example" -B "$example/build" -DMASS_DECOMPOSER_DIR="$PWD" -DMASSDEC_WERROR=ON >/dev/null
cmake --build "$example/build" -j "$jobs"
"$example/build/decompose_example" | tee "$example/output"
grep -qx C6H12O6 "$example/output"

log "page pool tests under ThreadSanitizer"
# Only the pool's suite: it builds without OpenMP, whose runtime the other
# suites need and ThreadSanitizer cannot see into without a sanitized build
# of its own. A forked child may start threads again.
mkdir -p build/tsan
g++ -std=c++17 -O1 -g -fsanitize=thread -Wall -Wextra -Werror -Icpp/engine -o build/tsan/test_page_pool \
    tests/cpp/test_page_pool.cpp cpp/engine/page_pool.cpp cpp/engine/mapped_pages.cpp -lgtest -lgtest_main -pthread
TSAN_OPTIONS=halt_on_error=1:die_after_fork=0 build/tsan/test_page_pool --gtest_brief=1

log "Python tests against the installed package"
make_venv build/test-venv "[test]"
(cd tests && ../build/test-venv/bin/python -m pytest python -q -p no:cacheprovider)

log "Python tests against the module built with ASan and UBSan"
build_sanitized_module build/sanitize-python build/test-venv/bin/python
# The interpreter is not instrumented: the ASan runtime goes first, with the
# C++ runtime it has to intercept; CPython's own leaks at exit are no finding.
(cd tests && PYTHONPATH="$PWD/../build/sanitize-python/site" PYTHONMALLOC=malloc \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ../build/test-venv/bin/python -m pytest python -q -p no:cacheprovider --sanitized-module)
