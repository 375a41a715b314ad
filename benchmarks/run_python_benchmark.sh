#!/usr/bin/env bash
# Builds the package and the driver timing program, then runs the Python benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_build_tools
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMASSDEC_BUILD_TESTS=OFF -DMASSDEC_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target driver_timing
make_venv build/bench-venv ""
build/bench-venv/bin/python benchmarks/python_benchmark.py --driver build/bench/driver_timing "$@"
