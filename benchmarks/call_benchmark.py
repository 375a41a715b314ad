"""Whole Python calls of the module's batch functions, one build against another.

Times each call as a user would, from the Series (or list) passed in to the
result returned, on the fixed workloads:
  W1, W5  decompose_mass_parallel and its _verbose (CHNOPS, 5 ppm, DBE 0-40)
  W3      known-precursor decomposition (and _verbose), cleaning, and
          clean-and-normalize of 5,000 spectra at 10 ppm (normalization 5 ppm)
  W4      decompose_spectra_parallel on the first 500 W3 spectra, W1 bounds
  ONE     decompose_mass_parallel and its _verbose on one mass (180.063388
          Da, W1's bounds): a call's fixed cost, warm calls for 0.5 s
  LARGE   decompose_mass_parallel on memory_benchmark.py's w1-large masses
          (300,000 uniform in [100, 1000) Da, default_rng(1), W1's bounds):
          19.3 million formulas, a result larger than the page pool holds
  W1-N    decompose_mass_parallel and its _verbose on the first N masses of
          that draw (W1 is W1-20000): W1-28000 to W1-40000 sweep the results
          around the page pool's cap, plain calls below it, _verbose ones
          across it
  DENSE   the six known-precursor, cleaning and clean-and-normalize
          functions on memory_benchmark.py's 3,000 dense spectra (28 million
          fragment formulas at 40 ppm)

Every measurement is a fresh process with the build on PYTHONPATH,
OMP_NUM_THREADS=T and pinned to cores 0..T-1 (the same cores for every
build). The child builds its inputs untimed, then times the first call of
the process and the median of a few warm calls, and counts the minor page
faults of each call (getrusage): a warm call that faults much maps afresh
memory that it could have found warm. Rounds interleave the builds,
rotating their order, and the report gives medians over rounds, the speed of
each build against the first named one, the faults of the first call
(median over rounds) and of the warm calls (median and largest over all of
them, and how many took more than FAULTY_CALL faults), and whether their
results agree (a fingerprint of the formula count of every row). All-core
runs say how many cores were idle just before them.

--ceiling [W1,W5] sets each build's scaling against what the machine itself
reaches, in the same rounds: besides the call at one thread on core 0 (T1)
and at all N cores (TN), N one-thread processes, one pinned to each core,
make the same call at once (their warm calls start together and go on for
a second at least; Tc is the median over the processes of each one's warm
median). Printed: scaling = T1/TN; ceiling = N*T1/Tc, the throughput of N
independent one-thread processes against one alone; and scaling/ceiling.

A build's SITE_DIR comes from benchmarks/build_site.sh (REV or --tree), run
with the interpreter it prints for.

usage: call_benchmark.py --build NAME=SITE_DIR [--build ...] [--threads 1,all]
                         [--rounds R] [--warm N] [--workloads W1,W3] [--functions NAME,...]
                         [--ceiling [W1,W5]]
Measures and prints; never fails on a number.
"""

import argparse
import hashlib
import json
import resource
import statistics
import sys
import time
from pathlib import Path

from bench_common import (CHNOPS, CORES, DEFAULT_SHARED, bounds_arrays, idle_cores, median_of,
                          parse_threads, run_child, run_together, timed, w1_masses, w5_available, w5_masses)

MASS_FUNCTIONS = ["decompose_mass_parallel", "decompose_mass_parallel_verbose"]
FUNCTIONS = {
    "W1": MASS_FUNCTIONS,
    "W5": MASS_FUNCTIONS,
    "W3": ["decompose_spectra_known_precursor_parallel", "decompose_spectra_known_precursor_parallel_verbose",
           "clean_spectra_known_precursor_parallel", "clean_and_normalize_spectra_known_precursor_parallel"],
    "W4": ["decompose_spectra_parallel"],
    "ONE": MASS_FUNCTIONS,
    "LARGE": MASS_FUNCTIONS[:1],
}
FUNCTIONS["DENSE"] = [name for f in FUNCTIONS["W3"][2:] for name in (f, f + "_verbose")] + FUNCTIONS["W3"][:2]
ITEMS = {"W1": "masses", "W5": "masses", "W3": "spectra", "W4": "spectra", "DENSE": "spectra", "ONE": "masses",
         "LARGE": "masses"}
# W1-N: the first N masses of W1's draw.
SIZED_W1 = "W1-"


def sized_w1(workload):
    """N of a W1-N workload, else None."""
    return int(workload[len(SIZED_W1):]) if workload.startswith(SIZED_W1) else None


def functions_of(workload):
    return MASS_FUNCTIONS if sized_w1(workload) else FUNCTIONS[workload]


def items_of(workload):
    return "masses" if sized_w1(workload) else ITEMS[workload]
W4_SPECTRA = 500
WARM_CALLS = 3
# The thread entry of a case made by CORES one-thread processes at once.
TOGETHER = "together"
# Their warm calls go on for at least this long, so that the calls of each
# overlap the others' even where a call is short and they start a little apart.
TOGETHER_SECONDS = 1.0
# ONE's calls take microseconds: its warm calls go on for this long.
ONE_SECONDS = 0.5
# A warm W1 call finds its blocks and buffers in the page pool and faults a
# few dozen times; one that maps its blocks afresh faults a thousand times
# or more.
FAULTY_CALL = 500


def call_arguments(workload, shared_dir):
    """The arguments of every function timed on `workload`, by name."""
    import polars as pl
    from make_workloads import make_w3

    lo, hi = bounds_arrays(CHNOPS)
    if workload in ("W1", "W5", "ONE", "LARGE") or sized_w1(workload):
        import numpy as np

        def w1_draw(n):
            return lambda: np.random.default_rng(1).uniform(100.0, 1000.0, n)

        masses = pl.Series({"W1": w1_masses, "W5": lambda: w5_masses(shared_dir), "ONE": lambda: [180.063388],
                            "LARGE": w1_draw(300_000)}.get(workload, w1_draw(sized_w1(workload) or 0))())
        return dict.fromkeys(functions_of(workload), (masses, lo, hi, 5.0, 0.0, 40.0))
    if workload == "DENSE":
        from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

        from memory_benchmark import dense_spectra

        precursors, precursor_masses, masses, peaks = dense_spectra(md)
        return dense_arguments(precursors, precursor_masses, masses, peaks, 40.0)
    formulas, precursor_masses, fragment_masses, intensities = make_w3()
    if workload == "W4":
        spectra = [{"precursor_mass": float(p), "fragment_masses": row.tolist()}
                   for p, row in zip(precursor_masses[:W4_SPECTRA], fragment_masses[:W4_SPECTRA])]
        return {"decompose_spectra_parallel": (spectra, lo, hi, 5.0, 0.0, 40.0)}
    precursors = pl.Series(formulas)
    masses = pl.Series([row.tolist() for row in fragment_masses])
    peaks = pl.Series([row.tolist() for row in intensities])
    return dense_arguments(precursors, pl.Series(precursor_masses), masses, peaks, 10.0)


def dense_arguments(precursors, precursor_masses, masses, peaks, tolerance_ppm):
    """The arguments of the known-precursor functions by name; keyword
    arguments as a dict in last place."""
    known = (precursors, masses, tolerance_ppm)
    cleaning = (precursors, masses, peaks, tolerance_ppm)
    normalize = (precursors, precursor_masses, masses, peaks)
    return {
        "decompose_spectra_known_precursor_parallel": known,
        "decompose_spectra_known_precursor_parallel_verbose": known,
        "clean_spectra_known_precursor_parallel": cleaning,
        "clean_spectra_known_precursor_parallel_verbose": cleaning,
        "clean_and_normalize_spectra_known_precursor_parallel": (*normalize, tolerance_ppm, 5.0),
        # Its two numbers are keyword-only.
        "clean_and_normalize_spectra_known_precursor_parallel_verbose":
            (*normalize, {"tolerance_ppm": tolerance_ppm, "max_allowed_normalized_mass_error_ppm": 5.0}),
    }


def formulas_per_row(result):
    """Formula count of every row of any of the timed functions' results."""
    import polars as pl

    if isinstance(result, list):  # W4: precursor candidates and their fragments' formulas
        return [len(cands) + sum(len(f) for c in cands for f in c["fragments"]) for cands in result]
    column = result[0] if isinstance(result, tuple) else result
    if isinstance(column.dtype, pl.Struct):
        names = [f.name for f in column.dtype.fields]
        column = column.struct.field("decomposed_formulas" if "decomposed_formulas" in names else "fragment_formulas")
    if isinstance(column.dtype.inner, pl.List):
        column = column.list.eval(pl.element().list.len()).list.sum()
    else:
        column = column.list.len()
    return column.fill_null(0).to_list()


def text_intake(result):
    """Seconds Polars takes to make a Series of a pa.utf8 array of a verbose
    mass list's texts (median of 5): the share of a _verbose call that is
    Polars taking its texts in, which no change of the module's removes."""
    import pyarrow as pa
    import polars as pl

    texts = pa.array(result.struct.field("decomposed_formulas_str").explode().drop_nulls().to_list(), pa.utf8())
    return statistics.median(timed(pl.Series, texts)[0] for _ in range(5))


def child(workload, function, shared_dir, warm_calls, together):
    """Times the first and warm calls of `function` in this process; prints JSON.
    `together`: says it is ready after the first call and waits for a line
    on stdin before the warm calls, which last TOGETHER_SECONDS at least."""
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    args = call_arguments(workload, shared_dir)[function]
    keywords = args[-1] if isinstance(args[-1], dict) else {}
    positional = args[:-1] if keywords else args
    function_object = getattr(md, function)

    def fn(*args):
        return function_object(*args, **keywords)

    def faulted(*args):
        """(seconds, minor page faults) of one call, its result dropped."""
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        seconds, result = timed(fn, *args)
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
        del result
        return seconds, faults

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    first_faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    first, result = timed(fn, *positional)
    first_faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - first_faults
    peak_growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    counts = formulas_per_row(result)
    intake = (text_intake(result) if (workload in ("W1", "W5", "ONE") or sized_w1(workload)) and function.endswith("_verbose")
              else None)
    del result
    if together:
        print("ready", flush=True)
        sys.stdin.readline()
    seconds = TOGETHER_SECONDS if together else ONE_SECONDS if workload == "ONE" else 0.0
    warm, faults, until = [], [], time.perf_counter() + seconds
    while len(warm) < warm_calls or time.perf_counter() < until:
        seconds_of_call, faults_of_call = faulted(*positional)
        warm.append(seconds_of_call)
        faults.append(faults_of_call)
    print(json.dumps({"first": first, "warm": statistics.median(warm), "items": len(counts),
                      "formulas": sum(counts), "module": md.__file__, "peak_growth": peak_growth,
                      "text_intake": intake, "first_faults": first_faults, "warm_faults": faults,
                      "fingerprint": hashlib.sha1(str(counts).encode()).hexdigest()[:12]}))


def measure(workload, function, threads, site_dir, shared_dir, warm_calls):
    """One run of the case: a child's JSON, or for TOGETHER the medians over
    the CORES children (with the fastest and slowest warm call among them)."""
    args = [__file__, "--child", workload, function, "--shared", shared_dir, "--warm", warm_calls]
    if threads == TOGETHER:
        runs = run_together([*args, "--together"], site_dir)
    else:
        runs = [run_child(args, threads, site_dir)]
    for run in runs:
        if not Path(run["module"]).resolve().is_relative_to(Path(site_dir).resolve()):
            raise RuntimeError(f"{site_dir} was not the module imported: {run['module']}")
    warms = [run["warm"] for run in runs]
    return {**runs[0], "first": median_of(runs, "first"), "warm": statistics.median(warms),
            "warm_min": min(warms), "warm_max": max(warms), "first_faults": median_of(runs, "first_faults"),
            "warm_faults": [f for run in runs for f in run["warm_faults"]],
            "fingerprint": ",".join(sorted({run["fingerprint"] for run in runs}))}


def idle_note(idle):
    if idle is None:
        return ""
    return f"; {idle} of {CORES} cores idle, fewest over the rounds" + (
        "" if idle == CORES else " (NOT all idle: figure not reliable)")


def report(workload, function, threads, runs, idle):
    """Prints the medians of every build for one (workload, function, threads)."""
    how = f"{threads} thread(s)"
    if threads == TOGETHER:
        how = f"{CORES} one-thread processes at once, one per core (figures per process, median over them)"
    print(f"{workload} {function}, {how}{idle_note(idle)}")
    base_name, base = next(iter(runs.items()))
    for name, rs in runs.items():
        first, warm = median_of(rs, "first"), median_of(rs, "warm")
        line = (f"  {name:12s} first {first:8.3f} s  warm {warm:8.3f} s  "
                f"{rs[0]['items'] / warm:12,.0f} {items_of(workload)}/s  {rs[0]['formulas']:,} formulas  "
                f"first-call peak growth {median_of(rs, 'peak_growth') / 2 ** 20:,.0f} MiB")
        if name != base_name:
            line += (f"  warm {median_of(base, 'warm') / warm:.2f}x, first {median_of(base, 'first') / first:.2f}x"
                     f" faster than {base_name}")
        print(line)
        print("  " + " " * 12 + " " + fault_summary(rs))
    prints = {name: {r["fingerprint"] for r in rs} for name, rs in runs.items()}
    if len(set().union(*prints.values())) > 1:
        print(f"  WARNING: results differ between builds or rounds (formula-count fingerprints {prints})")
    elif len(runs) > 1:
        print("  results agree across builds")


def fault_summary(runs):
    """The minor page faults of a build's first calls and of all its warm calls."""
    warm = [f for run in runs for f in run["warm_faults"]]
    faulty = sum(f > FAULTY_CALL for f in warm)
    return (f"page faults: first call {median_of(runs, 'first_faults'):,.0f}; warm calls median "
            f"{statistics.median(warm):,.0f}, largest {max(warm):,}, {faulty} of {len(warm)} above {FAULTY_CALL}")


def report_verbose_over_plain(cases, runs):
    """Each build's mass-list _verbose call against its plain twin, warm and
    first, with Polars' share of taking the texts in."""
    for workload, function, threads in cases:
        plain = (workload, function.removesuffix("_verbose"), threads)
        if not function.endswith("_verbose") or plain not in runs or threads == TOGETHER:
            continue
        print(f"{workload} {function} over its plain twin, {threads} thread(s)")
        for name, rs in runs[(workload, function, threads)].items():
            ps = runs[plain][name]
            intake = [r["text_intake"] for r in rs if r.get("text_intake") is not None]
            note = f"  (Polars taking the texts in: {statistics.median(intake) * 1e3:.1f} ms)" if intake else ""
            print(f"  {name:12s} warm {median_of(rs, 'warm') / median_of(ps, 'warm'):.2f}x  "
                  f"first {median_of(rs, 'first') / median_of(ps, 'first'):.2f}x{note}")


def report_ceiling(workload, function, runs, idle):
    """Prints every build's scaling from one thread to all cores against the
    ceiling that CORES one-thread processes reach; `runs` by thread entry."""
    print(f"{workload} {function}: scaling against the machine's ceiling, {CORES} cores, warm calls"
          f"{idle_note(idle)}")
    for name in runs[1]:
        t1, tn, tc = (median_of(runs[t][name], "warm") for t in (1, CORES, TOGETHER))
        spread = [median_of(runs[TOGETHER][name], key) for key in ("warm_min", "warm_max")]
        scaling, ceiling = t1 / tn, CORES * t1 / tc
        print(f"  {name:12s} T1 {t1:8.4f} s  T{CORES} {tn:8.4f} s  scaling {scaling:5.2f}x  "
              f"{CORES} x one thread {tc:8.4f} s each (processes {spread[0]:.4f} to {spread[1]:.4f})  "
              f"ceiling {ceiling:5.2f}x  scaling/ceiling {scaling / ceiling:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--child", nargs=2, metavar=("WORKLOAD", "FUNCTION"))
    parser.add_argument("--shared", default=str(DEFAULT_SHARED))
    parser.add_argument("--build", action="append", default=[], metavar="NAME=SITE_DIR")
    parser.add_argument("--threads", default="1,all")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--warm", type=int, default=WARM_CALLS, help="warm calls after the first")
    parser.add_argument("--workloads", default="W1,W5,W3,W4",
                        help="W1, W5, W3, W4, ONE, LARGE, DENSE and W1-N (default: W1,W5,W3,W4)")
    parser.add_argument("--functions", help="comma-separated function names (default: all)")
    parser.add_argument("--ceiling", nargs="?", const="W1,W5", metavar="WORKLOADS",
                        help="scaling against the machine's ceiling for these workloads (default W1,W5)")
    parser.add_argument("--together", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child, args.shared, args.warm, args.together)
        return
    if not args.build:
        parser.error("name at least one --build NAME=SITE_DIR")

    builds = dict(b.split("=", 1) for b in args.build)
    threads = parse_threads(args.threads)
    wanted = set(args.functions.split(",")) if args.functions else None
    workloads = args.workloads.split(",")
    ceiling = args.ceiling.split(",") if args.ceiling else []
    if "W5" in workloads + ceiling and not w5_available(args.shared):
        workloads, ceiling = [w for w in workloads if w != "W5"], [w for w in ceiling if w != "W5"]
    cases = []
    for w in dict.fromkeys(workloads + ceiling):
        # A ceiling needs the one-thread and all-core calls of the same rounds,
        # made just before its processes.
        entries = dict.fromkeys((threads if w in workloads else []) + ([1, CORES, TOGETHER] if w in ceiling else []))
        cases += [(w, f, t) for f in functions_of(w) if wanted is None or f in wanted for t in entries]
    ceilings = [(w, f) for w, f, t in cases if t == TOGETHER]
    print(f"machine cores: {CORES}; thread counts: {threads}; rounds: {args.rounds}; "
          f"warm = median of {args.warm} calls after the first; builds: {builds}")

    runs = {case: {name: [] for name in builds} for case in cases}
    idle = {case: None for case in cases}
    for r in range(args.rounds):
        order = list(builds)[r % len(builds):] + list(builds)[:r % len(builds)]
        for case in cases:
            if case[2] in (CORES, TOGETHER):
                now = idle_cores()
                idle[case] = now if idle[case] is None else min(idle[case], now)
            for name in order:
                runs[case][name].append(measure(*case, builds[name], args.shared, args.warm))
        print(f"round {r + 1} of {args.rounds} done", flush=True)
    for case in cases:
        report(*case, runs[case], idle[case])
    report_verbose_over_plain(cases, runs)
    for w, f in ceilings:
        report_ceiling(w, f, {t: runs[(w, f, t)] for t in (1, CORES, TOGETHER)},
                       min(idle[(w, f, CORES)], idle[(w, f, TOGETHER)]))


if __name__ == "__main__":
    main()
