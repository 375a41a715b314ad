"""How late a long call answers Ctrl-C: SIGINT at points spread over the
call, and the time from the signal to the call's end.

Each case first runs twice in fresh processes to time the whole call (D,
the shorter of the two: a first touch of memory can make one run far
slower).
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

usage: interrupt_benchmark.py [--points 0.05,0.25,...] [--threads T] [CASE ...]
Measures and prints; never fails on a number.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

from bench_common import bounds_arrays

CASES = ["dense-known-precursor-verbose", "dense-cleaning-verbose", "dense-normalize-verbose", "eight-large-spectra",
         "one-enormous-query"]
POINTS = [0.05, 0.25, 0.5, 0.6, 0.7, 0.8, 0.9]
THREADS = 4


def prepare(case):
    """The call of `case` as (function, arguments)."""
    import memory_benchmark
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    if case == "eight-large-spectra":
        lo, hi = bounds_arrays({"C": 40, "H": 80, "N": 6, "O": 12, "P": 2, "S": 3})
        fragments = [270.0 + 410.0 * i / 24 for i in range(25)]
        spectra = [{"precursor_mass": 700.0 + 0.001 * i, "fragment_masses": fragments} for i in range(8)]
        return md.decompose_spectra_parallel, (spectra, lo, hi, 300.0, -10.0, 60.0)
    return memory_benchmark.prepare(case)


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
    start = time.monotonic()
    try:
        calling = True
        fn(*args)
        calling = False
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    calling = False
    end = time.monotonic()
    print(json.dumps({"outcome": outcome, "start": start, "end": end}), flush=True)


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
    parser.add_argument("cases", nargs="*", default=CASES)
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return
    points = [float(p) for p in args.points.split(",")]
    print(f"machine cores: {os.cpu_count()}; OMP_NUM_THREADS={args.threads}; one fresh process per call")
    for case in args.cases:
        duration = min(r["end"] - r["start"] for r in (run(case, args.threads) for _ in range(2)))
        print(f"{case}: the whole call {duration:.2f} s")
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
