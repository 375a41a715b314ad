"""Side-by-side throughput against find-mfs, a single-threaded residue-table
decomposer from PyPI, on the mass lists W1 and W5.

find-mfs is optional (the `bench` extra: `pip install .[bench]`); without it
the script times this module alone and says so. Both are called as a user
would, whole Python calls: ours once per workload through
`decompose_mass_parallel` (1 thread and all cores, each in a fresh process
with OMP_NUM_THREADS set), find-mfs once per mass with the same bounds,
tolerance (5 ppm with the 200 Da floor, i.e. at least 0.001 Da) and DBE
window 0-40. Before timing, the formula counts of both are compared on the
same masses; the script prints the counts and the ratios it measured.

usage: peer_benchmark.py [--shared DIR] [--repeats N]
Measures and prints; never fails on a number.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

SYMBOLS = ["H", "B", "C", "N", "O", "F", "Na", "Si", "P", "S", "Cl", "K", "As", "Br", "I"]
CHNOPS = {"C": 60, "H": 120, "N": 10, "O": 20, "P": 4, "S": 4}


def workload(name, shared_dir):
    if name == "W1":
        return np.random.default_rng(1).uniform(100.0, 1000.0, 20_000)
    if name == "W5":
        return np.loadtxt(Path(shared_dir) / "gnps_masses_0_500.txt", dtype=np.float64)
    raise ValueError(name)


def ours_child(name, shared_dir, repeats):
    """Times decompose_mass_parallel in this process and prints JSON."""
    import polars as pl
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    masses = pl.Series(workload(name, shared_dir))
    lo = np.zeros(15, dtype=np.int32)
    hi = np.zeros(15, dtype=np.int32)
    for symbol, count in CHNOPS.items():
        hi[SYMBOLS.index(symbol)] = count
    md.decompose_mass_parallel(masses[:100], lo, hi, 5.0, 0.0, 40.0)  # warm-up
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = md.decompose_mass_parallel(masses, lo, hi, 5.0, 0.0, 40.0)
        best = min(best, time.perf_counter() - start)
    counts = result.list.len().to_list()
    print(json.dumps({"seconds": best, "counts": counts}))


def run_ours(name, threads, shared_dir, repeats):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cmd = [sys.executable, __file__, "--ours-child", name, "--shared", shared_dir, "--repeats", str(repeats)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def peer_counts(masses):
    """find-mfs formula counts per mass, and the seconds they took."""
    from find_mfs import FormulaFinder

    finder = FormulaFinder("CHNOPS")
    counts = []
    start = time.perf_counter()
    for m in masses:
        found = finder.find_formulae(mass=float(m), charge=0, error_ppm=5.0, error_da=0.001, max_counts=CHNOPS,
                                     filter_rdbe=(0, 40), check_octet=True)
        counts.append(len(found))
    return counts, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ours-child", metavar="WORKLOAD")
    parser.add_argument("--shared", default=str(Path(__file__).resolve().parents[2] / "shared" / "bench"))
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if args.ours_child:
        ours_child(args.ours_child, args.shared, args.repeats)
        return

    try:
        import find_mfs  # noqa: F401
        have_peer = True
    except ImportError:
        have_peer = False
    cores = os.cpu_count() or 1
    print(f"machine cores: {cores}; ours best of {args.repeats} calls at 1 and {cores} threads")
    if not have_peer:
        print("find-mfs is not installed (pip install .[bench]): timing this module alone")

    for name in ("W1", "W5"):
        masses = workload(name, args.shared)
        ours = {t: run_ours(name, t, args.shared, args.repeats) for t in (1, cores)}
        formulas = sum(ours[1]["counts"])
        line = [f"{name}: {len(masses)} masses, {formulas} formulas"]
        for t, r in ours.items():
            line.append(f"ours {t} thr {formulas / r['seconds']:,.0f} formulas/s")
        if have_peer:
            counts, seconds = peer_counts(masses)
            same = sum(1 for a, b in zip(counts, ours[1]["counts"]) if a == b)
            peer_rate = sum(counts) / seconds
            line.append(f"find-mfs {peer_rate:,.0f} formulas/s "
                        f"(same count on {same} of {len(masses)} masses, {sum(counts)} formulas)")
            for t, r in ours.items():
                line.append(f"ratio at {t} thr {formulas / r['seconds'] / peer_rate:.1f}x")
        print("; ".join(line))


if __name__ == "__main__":
    main()
