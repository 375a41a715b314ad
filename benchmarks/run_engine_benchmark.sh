#!/usr/bin/env bash
# Builds the engine benchmark (Release, build/bench), writes workloads W1 and
# W3 into build/bench/workloads and runs it. Extra arguments go to the
# program (REPEATS). PYTHON names an interpreter with NumPy; without one a
# virtual environment with NumPy is made in build/bench-venv.
set -euo pipefail
cd "$(dirname "$0")/.."
python_with_numpy=${PYTHON:-python3}
source scripts/common.sh

ensure_build_tools
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMASSDEC_BUILD_TESTS=OFF -DMASSDEC_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target engine_benchmark

if ! "$python_with_numpy" -c 'import numpy' 2>/dev/null; then
    venv=build/bench-venv
    if ! "$venv/bin/python" -c 'import numpy' 2>/dev/null; then
        log "making $venv with NumPy"
        "$python_with_numpy" -c 'import venv' 2>/dev/null || apt_install python3-venv
        "$python_with_numpy" -m venv "$venv"
        "$venv/bin/python" -m pip install -q numpy
    fi
    python_with_numpy=$venv/bin/python
fi

"$python_with_numpy" benchmarks/make_workloads.py build/bench/workloads
build/bench/engine_benchmark build/bench/workloads "$@"
