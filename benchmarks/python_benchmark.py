"""Throughput of the mass-list functions on the fixed workloads W1, W2 and W5.

Prints masses/s and formulas/s with one thread and with all cores, the
speed-up, and the share of each call spent outside the batch driver (the
driver alone is timed by the `driver_timing` program on the same masses).
Measures and prints; never fails on a number.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench_common import CHNOPS, bounds_arrays, w5_available, w5_masses

ALL15 = {"H": 80, "B": 2, "C": 40, "N": 8, "O": 15, "F": 6, "Na": 2, "Si": 2, "P": 3,
         "S": 3, "Cl": 4, "K": 1, "As": 1, "Br": 3, "I": 2}
REPEATS = 3
# W2 finds about 20,000 formulas per mass; one call is minutes at one thread.
REPEATS_BY_WORKLOAD = {"W2": 1}


def workload(name, shared_dir):
    if name == "W1":
        return np.random.default_rng(1).uniform(100.0, 1000.0, 20_000), CHNOPS
    if name == "W2":
        return np.random.default_rng(2).uniform(100.0, 600.0, 2_000), ALL15
    if name == "W5":
        return w5_masses(shared_dir), CHNOPS
    raise ValueError(name)


def child(name, variant, shared_dir):
    """Times the Python function in this process and prints JSON."""
    import polars as pl
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    masses, bounds = workload(name, shared_dir)
    lo, hi = bounds_arrays(bounds)
    fn = md.decompose_mass_parallel_verbose if variant == "verbose" else md.decompose_mass_parallel
    series = pl.Series(masses)
    best = float("inf")
    for _ in range(REPEATS_BY_WORKLOAD.get(name, REPEATS)):
        start = time.perf_counter()
        result = fn(series, lo, hi, 5.0, 0.0, 40.0)
        best = min(best, time.perf_counter() - start)
    column = result.struct.field("decomposed_formulas") if variant == "verbose" else result
    print(json.dumps({"seconds": best, "formulas": int(column.list.len().sum()), "masses": len(masses)}))


def run_child(name, variant, threads, shared_dir):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", name, variant, "--shared", shared_dir],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def driver_seconds(driver, name, variant, threads, shared_dir, tmp):
    masses, bounds = workload(name, shared_dir)
    lo, hi = bounds_arrays(bounds)
    masses_file = Path(tmp) / f"{name}.f64"
    bounds_file = Path(tmp) / f"{name}.bounds"
    masses.astype("<f8").tofile(masses_file)
    bounds_file.write_text(" ".join(map(str, list(lo) + list(hi))))
    args = [driver, str(masses_file), str(bounds_file), str(REPEATS_BY_WORKLOAD.get(name, REPEATS))] + (["verbose"] if variant == "verbose" else [])
    out = subprocess.run(args, env=dict(os.environ, OMP_NUM_THREADS=str(threads)),
                         check=True, capture_output=True, text=True).stdout
    return float(out.split()[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=2, metavar=("WORKLOAD", "VARIANT"))
    parser.add_argument("--shared", default=str(Path(__file__).resolve().parents[2] / "shared" / "bench"))
    parser.add_argument("--driver", help="path of the driver_timing program")
    args = parser.parse_args()
    if args.child:
        child(*args.child, args.shared)
        return

    cores = os.cpu_count() or 1
    print(f"machine cores: {cores}; thread counts: 1 and {cores}; best of {REPEATS} calls (W2: 1)")
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("W1", "W2") + (("W5",) if w5_available(args.shared) else ()):
            for variant in ("plain", "verbose"):
                runs = {t: run_child(name, variant, t, args.shared) for t in (1, cores)}
                n, f = runs[1]["masses"], runs[1]["formulas"]
                line = [f"{name} {variant:7s} masses={n} formulas={f}"]
                for t, r in runs.items():
                    line.append(f"{t} thr: {n / r['seconds']:,.0f} masses/s {f / r['seconds']:,.0f} formulas/s")
                line.append(f"speed-up {runs[1]['seconds'] / runs[cores]['seconds']:.2f}x")
                if args.driver:
                    for t in (1, cores):
                        d = driver_seconds(args.driver, name, variant, t, args.shared, tmp)
                        share = max(0.0, runs[t]["seconds"] - d) / runs[t]["seconds"]
                        line.append(f"outside driver ({t} thr) {100 * share:.1f}%")
                print("; ".join(line))


if __name__ == "__main__":
    main()
