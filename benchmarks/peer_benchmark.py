"""Side-by-side throughput against find-mfs, a single-threaded residue-table
decomposer from PyPI, on the mass lists W1 and W5 (CHNOPS, 5 ppm, DBE 0-40).

How it is measured: each side runs in a fresh process pinned with taskset,
and the rounds interleave them (the side that goes first alternates).
  ours      one whole call of decompose_mass_parallel on the Series of all
            masses; the first call of the fresh process and the median of a
            few warm calls after it are reported apart. At 1 thread on core
            0, and at all cores (OMP_NUM_THREADS = cores, pinned to all).
  find-mfs  one find_formulae call per mass with the same bounds, tolerance
            (5 ppm with an error floor of 0.001 Da) and DBE window, on core 0,
            after 200 untimed warm-up calls on the first masses.
The report gives medians over rounds, formulas/s of both, the speed ratios
(ours over find-mfs, all against its 1-core time since it has one thread),
both formula counts and on how many masses they agree. All-core figures are
flagged when not every core was idle just before the run.

find-mfs is optional (the `bench` extra: `pip install .[bench]`); without it
this module is timed alone.

usage: peer_benchmark.py [--build SITE_DIR] [--rounds R] [--masses N] [--shared DIR]
Measures and prints; never fails on a number.
"""

import argparse
import importlib.util
import json
import statistics

from bench_common import (CHNOPS, CORES, DEFAULT_SHARED, bounds_arrays, idle_cores, median_of, run_child, timed,
                          w1_masses, w5_available, w5_masses)

WARM_CALLS = 3
PEER_WARM_UP = 200


def masses_of(workload, shared_dir, limit):
    masses = w1_masses() if workload == "W1" else w5_masses(shared_dir)
    return masses[:limit] if limit else masses


def ours_child(masses):
    """Times the first and warm calls of decompose_mass_parallel; prints JSON."""
    import polars as pl
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    lo, hi = bounds_arrays(CHNOPS)
    series = pl.Series(masses)
    first, result = timed(md.decompose_mass_parallel, series, lo, hi, 5.0, 0.0, 40.0)
    counts = result.list.len().to_list()
    del result
    warm = [timed(md.decompose_mass_parallel, series, lo, hi, 5.0, 0.0, 40.0)[0] for _ in range(WARM_CALLS)]
    print(json.dumps({"first": first, "warm": statistics.median(warm), "counts": counts}))


def peer_child(masses):
    """Times find-mfs over all masses after its untimed warm-up; prints JSON."""
    from find_mfs import FormulaFinder

    finder = FormulaFinder("CHNOPS")

    def count(m):
        return len(finder.find_formulae(mass=float(m), charge=0, error_ppm=5.0, error_da=0.001, max_counts=CHNOPS,
                                        filter_rdbe=(0, 40), check_octet=True))

    for m in masses[:PEER_WARM_UP]:
        count(m)
    seconds, counts = timed(lambda: [count(m) for m in masses])
    print(json.dumps({"seconds": seconds, "counts": counts}))


def run_side(side, workload, threads, args):
    cmd = [__file__, f"--{side}-child", workload, "--shared", args.shared, "--masses", args.masses]
    return run_child(cmd, threads, args.build)


def rounds(workload, args, have_peer):
    """Interleaved runs of both sides by key ("ours1", "ours_all", "peer"), and the fewest idle cores seen."""
    runs = {"ours1": [], "ours_all": [], "peer": []}
    one_core = [("ours1", "ours")] + ([("peer", "peer")] if have_peer else [])
    fewest_idle = CORES
    for r in range(args.rounds):
        for key, side in (one_core if r % 2 == 0 else one_core[::-1]):
            runs[key].append(run_side(side, workload, 1, args))
        fewest_idle = min(fewest_idle, idle_cores())
        runs["ours_all"].append(run_side("ours", workload, CORES, args))
    return runs, fewest_idle


def report(workload, runs, fewest_idle):
    counts = runs["ours1"][0]["counts"]
    formulas = sum(counts)
    print(f"{workload}: {len(counts):,} masses; ours {formulas:,} formulas")
    idle = f"{fewest_idle} of {CORES} cores idle, fewest over the rounds"
    if fewest_idle < CORES:
        idle += "; all-core figure not reliable"
    for key, threads, note in (("ours1", 1, ""), ("ours_all", CORES, f" [{idle}]")):
        warm, first = median_of(runs[key], "warm"), median_of(runs[key], "first")
        print(f"  ours at {threads} thread(s): warm {warm:.3f} s ({formulas / warm:,.0f} formulas/s), "
              f"first call {first:.3f} s ({formulas / first:,.0f} formulas/s){note}")
    if runs["peer"]:
        report_peer(runs, counts)


def report_peer(runs, ours_counts):
    """find-mfs's median, its formula counts against ours, and the speed ratios."""
    peer_counts = runs["peer"][0]["counts"]
    seconds = median_of(runs["peer"], "seconds")
    peer_rate = sum(peer_counts) / seconds
    same = sum(a == b for a, b in zip(ours_counts, peer_counts))
    apart = sum(abs(a - b) for a, b in zip(ours_counts, peer_counts))
    print(f"  find-mfs at 1 thread: {seconds:.3f} s ({peer_rate:,.0f} formulas/s); {sum(peer_counts):,} formulas; "
          f"same count as ours on {same:,} of {len(ours_counts):,} masses ({apart} formulas apart on the rest)")
    formulas = sum(ours_counts)
    warm, first = median_of(runs["ours1"], "warm"), median_of(runs["ours1"], "first")
    warm_all = median_of(runs["ours_all"], "warm")
    print(f"  speed ours / find-mfs (formulas/s): warm at 1 thread {formulas / warm / peer_rate:.1f}x, "
          f"first call at 1 thread {formulas / first / peer_rate:.1f}x, "
          f"warm at {CORES} threads {formulas / warm_all / peer_rate:.1f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ours-child", metavar="WORKLOAD")
    parser.add_argument("--peer-child", metavar="WORKLOAD")
    parser.add_argument("--shared", default=str(DEFAULT_SHARED))
    parser.add_argument("--build", metavar="SITE_DIR", help="module build put on PYTHONPATH of the children")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--masses", type=int, default=0, help="time only the first N masses of each workload")
    args = parser.parse_args()
    if args.ours_child or args.peer_child:
        masses = masses_of(args.ours_child or args.peer_child, args.shared, args.masses)
        (ours_child if args.ours_child else peer_child)(masses)
        return

    have_peer = importlib.util.find_spec("find_mfs") is not None
    print(f"machine cores: {CORES}; thread counts: 1 and {CORES}; rounds: {args.rounds}, interleaved, medians; "
          f"ours warm = median of {WARM_CALLS} calls after the first; find-mfs after {PEER_WARM_UP} warm-up calls")
    if not have_peer:
        print("find-mfs is not installed (pip install .[bench]): timing this module alone")
    for workload in ("W1",) + (("W5",) if w5_available(args.shared) else ()):
        report(workload, *rounds(workload, args, have_peer))


if __name__ == "__main__":
    main()
