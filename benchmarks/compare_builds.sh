#!/usr/bin/env bash
# Runs the engine benchmark of an earlier revision and of the working tree in
# one run, on the same workloads, and prints the ratio of every figure.
#
# usage: benchmarks/compare_builds.sh [REV] [REPEATS]
#   REV      the earlier revision (default aad9067, the engine before the
#            window walk); its tree is exported into build/before-REV
#   REPEATS  runs per measurement, the best one is reported (default 1)
# Measures and prints; never fails on a number.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:-aad9067}
repeats=${2:-1}
source scripts/common.sh

mkdir -p build/bench
bash benchmarks/run_engine_benchmark.sh "$repeats" > build/bench/after.txt
before_dir=build/before-$rev
if [ ! -x "$before_dir/build/engine_benchmark" ]; then
    log "building the engine benchmark of $rev in $before_dir"
    rm -rf "$before_dir" && mkdir -p "$before_dir"
    git archive "$rev" | tar -x -C "$before_dir"
    cmake -S "$before_dir" -B "$before_dir/build" -DCMAKE_BUILD_TYPE=Release -DMASSDEC_BUILD_TESTS=OFF \
        -DMASSDEC_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build "$before_dir/build" -j "$(nproc)" --target engine_benchmark >/dev/null
fi
"$before_dir/build/engine_benchmark" build/bench/workloads "$repeats" > build/bench/before.txt

python3 - build/bench/before.txt build/bench/after.txt "$rev" <<'EOF'
import re, sys

def figures(path):
    """(label, figure index) -> value for every rate the benchmark prints."""
    out = {}
    for line in open(path):
        label = line[2:54].strip() if line.startswith("  ") else None
        if not label:
            continue
        for i, value in enumerate(re.findall(r"([\d.]+) (?:masses|spectra|formulas)/s", line)):
            out[(label, i)] = float(value)
    return out

before, after = figures(sys.argv[1]), figures(sys.argv[2])
print(open(sys.argv[2]).read())
print(f"ratios against {sys.argv[3]} (this build / that build):")
for key in after:
    if key in before and before[key] > 0:
        label, i = key
        print(f"  {label:55s} figure {i + 1}: {after[key] / before[key]:6.2f}x")
EOF
