"""How late a long call answers Ctrl-C: SIGINT at points spread over the
call, and the time from the signal to the call's end.

Each case first runs twice in fresh processes to time the whole call (D,
the shorter of the two: a first touch of memory can make one run far
slower) and, once it has returned, to drop its result (the shorter of the
two too): the part of a late answer that goes to freeing what was built.
Then, for every point p, a fresh process makes its inputs, prints a cue and
makes the call; SIGINT is sent p x D after the cue, and the child reports
when the call ended (KeyboardInterrupt, or its result if the signal came too
late). Printed per point: how long after the signal the call ended, which
covers stopping the work, freeing what was built and, in the _verbose
functions, Polars taking the texts in at the end (a step of its own that
runs no signal handler).

Cases (inputs as in memory_benchmark.py):
  dense-known-precursor-verbose, dense-cleaning-verbose,
  dense-normalize-verbose
                3,000 known-precursor spectra of C40 H80 N8 O15 P2 S3 Cl2,
                100 fragment masses each in [100, 500) Da, 40 ppm: 28
                million fragment formulas; four threads
  eight-large-spectra
                decompose_spectra_parallel on eight 700 Da spectra (700 +
                0.001 i) with the fragments and bounds of memory_benchmark's
                one-large-spectrum, 300 ppm, DBE -10 to 60: 9.1 million
                fragment formulas, most of the call spent building the
                list of dicts; four threads
  one-enormous-query
                memory_benchmark's one-enormous-query (8.3 million formulas);
                four threads
  many-rows     decompose_spectra_known_precursor_parallel on 300,000 rows of
                the precursor C6 H12 O6 with the fragment masses 60.02 and
                90.03 Da, 5 ppm: many Series rows to read, little to
                decompose (not run unless named)

With --gaps, no SIGINT: each case runs once in a fresh process with an
interval timer that raises SIGALRM every 0.1 ms, whose handler notes the
time. Inside the call the handlers run only where the module runs them
(between a batch's items, while the calling thread waits for the others,
every SignalPoll::INTERVAL steps of a loop over Python objects) and where
NumPy code that it calls does (converting a row that is a list); printed
are the gaps between two runs of the handler inside the call: their median,
90th percentile and longest, then the median and longest of those that
began in each tenth of the call.

usage: interrupt_benchmark.py [--points 0.05,0.25,...] [--threads T] [--gaps] [CASE ...]
Measures and prints; never fails on a number.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

from bench_common import bounds_arrays

CASES = ["dense-known-precursor-verbose", "dense-cleaning-verbose", "dense-normalize-verbose", "eight-large-spectra",
         "one-enormous-query"]
POINTS = [0.05, 0.25, 0.5, 0.6, 0.7, 0.8, 0.9]
THREADS = 4
GAP_TICK = 1e-4


def prepare(case):
    """The call of `case` as (function, arguments)."""
    import memory_benchmark
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    if case == "eight-large-spectra":
        lo, hi = bounds_arrays({"C": 40, "H": 80, "N": 6, "O": 12, "P": 2, "S": 3})
        fragments = [270.0 + 410.0 * i / 24 for i in range(25)]
        spectra = [{"precursor_mass": 700.0 + 0.001 * i, "fragment_masses": fragments} for i in range(8)]
        return md.decompose_spectra_parallel, (spectra, lo, hi, 300.0, -10.0, 60.0)
    if case == "many-rows":
        import polars as pl

        _, glucose = bounds_arrays({"C": 6, "H": 12, "O": 6})
        rows = 300_000
        return md.decompose_spectra_known_precursor_parallel, (
            pl.Series([glucose] * rows, dtype=pl.Array(pl.Int32, 15)), pl.Series([[60.02, 90.03]] * rows), 5.0)
    return memory_benchmark.prepare(case)


def gaps_child(case):
    """The times at which the signal handlers ran during one call."""
    fn, args = prepare(case)
    runs = []
    signal.signal(signal.SIGALRM, lambda signum, frame: runs.append(time.perf_counter()))
    signal.setitimer(signal.ITIMER_REAL, GAP_TICK, GAP_TICK)
    start = time.perf_counter()
    result = fn(*args)
    end = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, 0)
    del result
    print(json.dumps({"start": start, "end": end, "runs": [t for t in runs if start < t < end]}), flush=True)


def print_gaps(case, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child", case, "--gaps"], env=env, check=True,
                         capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    times = [r["start"], *r["runs"], r["end"]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    ms = sorted(g * 1e3 for g in gaps)
    print(f"{case}: the call {r['end'] - r['start']:.2f} s, the handlers ran {len(r['runs']):,} times in it; "
          f"gaps median {statistics.median(ms):.2f} ms, 90th percentile {ms[int(0.9 * (len(ms) - 1))]:.2f} ms, "
          f"longest {ms[-1]:.1f} ms")
    # Phases of a call differ (reading, the batch, building, Polars): the
    # gaps that began in each tenth of it.
    tenths = [[] for _ in range(10)]
    for began, gap in zip(times, gaps):
        tenths[min(9, int(10 * (began - r["start"]) / (r["end"] - r["start"])))].append(gap * 1e3)
    print("  by tenth of the call, median / longest gap (ms): "
          + "  ".join(f"{statistics.median(t):.2f}/{max(t):.1f}" if t else "-" for t in tenths))


def child(case):
    fn, args = prepare(case)
    # Ctrl-C raises only while the call runs: a signal that comes once it has
    # returned must not end the report.
    calling = False

    def handler(signum, frame):
        if calling:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    print("calling", flush=True)
    result = None
    start = time.monotonic()
    try:
        calling = True
        result = fn(*args)
        calling = False
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    calling = False
    end = time.monotonic()
    del result
    dropped = time.monotonic() - end
    print(json.dumps({"outcome": outcome, "start": start, "end": end, "dropped": dropped}), flush=True)


def run(case, threads, after=None):
    """Runs `case` in a fresh process; SIGINT `after` seconds after its cue."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    proc = subprocess.Popen([sys.executable, __file__, "--child", case], env=env, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "calling"
    sent = None
    if after is not None:
        time.sleep(after)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
    out = proc.stdout.read()
    proc.wait()
    report = json.loads(out.strip().splitlines()[-1])
    report["sent"] = sent
    return report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child")
    parser.add_argument("--points", default=",".join(map(str, POINTS)))
    parser.add_argument("--threads", type=int, default=THREADS)
    parser.add_argument("--gaps", action="store_true", help="the gaps between signal handler runs, no SIGINT")
    parser.add_argument("cases", nargs="*", default=CASES)
    args = parser.parse_args()
    if args.child:
        (gaps_child if args.gaps else child)(args.child)
        return
    points = [float(p) for p in args.points.split(",")]
    print(f"machine cores: {os.cpu_count()}; OMP_NUM_THREADS={args.threads}; one fresh process per call")
    for case in args.cases:
        if args.gaps:
            print_gaps(case, args.threads)
            continue
        whole = [run(case, args.threads) for _ in range(2)]
        duration = min(r["end"] - r["start"] for r in whole)
        print(f"{case}: the whole call {duration:.2f} s; dropping its result {min(r['dropped'] for r in whole):.2f} s")
        late = []
        for p in points:
            r = run(case, args.threads, p * duration)
            if r["outcome"] == "finished":
                print(f"  SIGINT at {p:4.0%}: the call had finished")
                continue
            late.append(r["end"] - r["sent"])
            print(f"  SIGINT at {p:4.0%} ({r['sent'] - r['start']:.2f} s in): ended {late[-1]:.3f} s later")
        if late:
            print(f"  latest: {max(late):.3f} s after SIGINT")


if __name__ == "__main__":
    main()
