"""Peak memory of mass-list calls against the size of their results.

Each case runs in a fresh process: the interpreter imports the module and
makes its inputs, then makes the one call. Printed per case: the process's
peak resident memory (ru_maxrss), its growth during the call over the peak
before it, the result's own size (formulas x 60 bytes + 4-byte offsets) and
the call's seconds.

Cases:
  w1-large      W1's draw (uniform in [100, 1000) Da, default_rng(1)) of
                300,000 masses, CHNOPS bounds, 5 ppm, DBE 0-40
  w1-verbose    the same draw of 500,000 masses through the verbose function;
                its result counts the formula texts and their offsets too
  heavy-pair    K 0-30, As 0-30; 20,000 masses uniform in [200, 2000) Da; 50 ppm
  no-hydrogen   C 0-20, F 0-41, O 0-6, S 0-2; 200,000 masses in [100, 1000) Da;
                50 ppm (no-hydrogen-20ppm: 20 ppm)
  rows-32-sets  per-mass bounds, 20,000 rows cycling through 32 sets of two
                or three of P, S, Cl, K, As, Br, I at 0-6; masses in
                [100, 1500) Da; 5 ppm (rows-40-sets: 40 sets)

usage: memory_benchmark.py [--threads T] [CASE ...]
Measures and prints; never fails on a number.
"""

import argparse
import itertools
import json
import os
import resource
import subprocess
import sys
import time

from bench_common import CHNOPS, SYMBOLS, bounds_arrays

HEAVY = ["P", "S", "Cl", "K", "As", "Br", "I"]
CASES = ["w1-large", "w1-verbose", "heavy-pair", "no-hydrogen", "no-hydrogen-20ppm", "rows-32-sets", "rows-40-sets"]


def rows_cycling(n_sets, rows=20_000):
    """Per-mass bounds cycling through sets of two or three heavy elements."""
    import numpy as np
    import polars as pl

    sets = (list(itertools.combinations(HEAVY, 2)) + list(itertools.combinations(HEAVY, 3)))[:n_sets]
    mins = np.zeros((rows, 15), dtype=np.int32)
    maxs = np.zeros((rows, 15), dtype=np.int32)
    for i in range(rows):
        for symbol in sets[i % n_sets]:
            maxs[i, SYMBOLS.index(symbol)] = 6
    masses = pl.Series(np.random.default_rng(13).uniform(100.0, 1500.0, rows))
    return masses, pl.Series(mins), pl.Series(maxs)


def prepare(case):
    """The call of `case` as (function, arguments), its inputs made."""
    import numpy as np
    import polars as pl
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    if case == "w1-large":
        lo, hi = bounds_arrays(CHNOPS)
        masses = pl.Series(np.random.default_rng(1).uniform(100.0, 1000.0, 300_000))
        return md.decompose_mass_parallel, (masses, lo, hi, 5.0, 0.0, 40.0)
    if case == "w1-verbose":
        lo, hi = bounds_arrays(CHNOPS)
        masses = pl.Series(np.random.default_rng(1).uniform(100.0, 1000.0, 500_000))
        return md.decompose_mass_parallel_verbose, (masses, lo, hi, 5.0, 0.0, 40.0)
    if case == "heavy-pair":
        lo, hi = bounds_arrays({"K": 30, "As": 30})
        masses = pl.Series(np.random.default_rng(11).uniform(200.0, 2000.0, 20_000))
        return md.decompose_mass_parallel, (masses, lo, hi, 50.0)
    if case.startswith("no-hydrogen"):
        lo, hi = bounds_arrays({"C": 20, "F": 41, "O": 6, "S": 2})
        masses = pl.Series(np.random.default_rng(12).uniform(100.0, 1000.0, 200_000))
        return md.decompose_mass_parallel, (masses, lo, hi, 20.0 if case.endswith("20ppm") else 50.0)
    if case.startswith("rows-"):
        masses, mins, maxs = rows_cycling(int(case.split("-")[1]))
        return md.decompose_mass_parallel_per_bounds, (masses, mins, maxs, 5.0)
    raise ValueError(case)


def formulas_of(struct_result):
    return int(struct_result.struct.field("decomposed_formulas").list.len().sum())


def child(case):
    import polars as pl

    fn, args = prepare(case)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    start = time.perf_counter()
    result = fn(*args)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    held = result.estimated_size()
    result_bytes = 4 * (len(result) + 1)
    if result.dtype == pl.Struct:
        texts = result.struct.field("decomposed_formulas_str")
        result_bytes += int(texts.list.eval(pl.element().str.len_bytes()).list.sum().sum()) + 4 * formulas_of(result)
        result = result.struct.field("decomposed_formulas")
    formulas = int(result.list.len().sum())
    result_bytes += formulas * 60
    print(json.dumps({"formulas": formulas, "result_bytes": result_bytes, "held": held,
                      "peak": peak, "growth": peak - before, "seconds": seconds}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--child")
    parser.add_argument("cases", nargs="*", default=CASES)
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return
    print(f"machine cores: {os.cpu_count()}; OMP_NUM_THREADS={args.threads}; one fresh process per case")
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    mib = 2 ** 20
    for case in args.cases:
        out = subprocess.run([sys.executable, __file__, "--child", case], env=env, check=True,
                             capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        print(f"{case:18s} {r['formulas']:>10,} formulas, result {r['result_bytes'] / mib:8.1f} MiB; "
              f"peak RSS {r['peak'] / mib:7.0f} MiB, growth in the call {r['growth'] / mib:7.0f} MiB "
              f"({r['growth'] / max(r['result_bytes'], 1):.2f}x the result, {r['growth'] / max(r['held'], 1):.2f}x what "
              f"the returned Series holds); {r['seconds']:.2f} s")


if __name__ == "__main__":
    main()
