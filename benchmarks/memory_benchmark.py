"""Peak memory of one large mass-list call against the size of its result.

Runs `decompose_mass_parallel` on 300,000 masses drawn as W1's (uniform in
[100, 1000) Da, default_rng(1), CHNOPS bounds, 5 ppm, DBE 0-40) in a fresh
process on all cores, and prints the growth of the process's peak resident
memory (ru_maxrss) over the warmed-up interpreter next to the result's own
size (formulas x 60 bytes + 4-byte offsets).

usage: memory_benchmark.py [--masses N] [--threads T]
Measures and prints; never fails on a number.
"""

import argparse
import json
import os
import resource
import subprocess
import sys


def child(n):
    import numpy as np
    import polars as pl
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    lo = np.zeros(15, dtype=np.int32)
    hi = np.zeros(15, dtype=np.int32)
    for index, count in ((0, 120), (2, 60), (3, 10), (4, 20), (8, 4), (9, 4)):
        hi[index] = count
    masses = pl.Series(np.random.default_rng(1).uniform(100.0, 1000.0, n))
    md.decompose_mass_parallel(masses[:1000], lo, hi, 5.0, 0.0, 40.0)  # warm-up
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    result = md.decompose_mass_parallel(masses, lo, hi, 5.0, 0.0, 40.0)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    formulas = int(result.list.len().sum())
    print(json.dumps({"formulas": formulas, "result_bytes": formulas * 60 + 4 * (n + 1),
                      "peak_growth": after - before}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--masses", type=int, default=300_000)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        child(args.masses)
        return
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    out = subprocess.run([sys.executable, __file__, "--child", "--masses", str(args.masses)], env=env,
                         check=True, capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    print(f"{args.masses} W1 masses at {args.threads} threads: {r['formulas']} formulas; "
          f"result {r['result_bytes'] / 2**20:,.0f} MiB; peak memory growth {r['peak_growth'] / 2**20:,.0f} MiB "
          f"= {r['peak_growth'] / r['result_bytes']:.2f}x the result")


if __name__ == "__main__":
    main()
