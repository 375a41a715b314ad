"""Peak memory of large calls against the size of their results.

Each case runs in a fresh process: the interpreter imports the module and
makes its inputs, then makes the one call. Printed per case: the process's
peak resident memory (ru_maxrss), its growth during the call over the peak
before it, the result's own size (formulas x 60 bytes + 4-byte offsets of
every list level) and the call's seconds, what the process still holds once
the result is dropped (resident memory against that before the call; with
--idle S, also S seconds later, when Polars' allocator has given back what
it keeps for a while), and the thread count it ran with.

Cases:
  w1-calls      W1 itself: 20,000 masses of its draw, CHNOPS bounds, 5 ppm,
                DBE 0-40, called three times in the process, each result
                dropped before the next call; what is kept is after the
                last call (and printed after each); the seconds, peak
                and growth are the first call's
  w1-calls-verbose
                the same through the verbose function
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
  rows-own-sets
                per-mass bounds, 6 masses of 1500 Da, each row with an
                element set of its own: Na and seven of Si, P, S, Cl, K, As,
                Br, I (row i leaves out the i-th of these eight), every present
                element 0-6; 500 ppm, DBE -50 to 50; one thread
  rows-12-own-sets
                the same with 12 rows of 1500 Da: the eight sets of Na and
                seven of the eight, then four of Na and six, leaving out the
                pairs (Si, P), (S, Cl), (K, As), (Br, I) in turn; three threads
  known-precursor-random
                known-precursor spectra: 3,000 precursors over Na, Si, P, S,
                Cl, K, As, Br, I, each element present with probability 0.6 and
                then a count uniform in 1-5; 20 fragment masses each, uniform
                between 50 Da and the precursor's formula mass (for one
                lighter than 50 Da, between its mass and 50 Da); presence,
                counts and fragments drawn in that order from default_rng(14);
                200 ppm (DBE 0-30, fixed); three threads.
                Result: formulas x 60 bytes + offsets of both list levels
  one-enormous-query
                one mass of 2500 Da, H 0-300, C 0-150, N 0-30, O 0-60, P 0-8,
                S 0-8, 1000 ppm, DBE unbounded (min_dbe -inf, max_dbe inf:
                every whole DBE passes); 8.3 million formulas, 477 MiB
  one-large-query
                the same query at 300 ppm: 2.5 million formulas, 141 MiB,
                too large to hold beside its result in the page pool
  one-pooled-query
                the same query at 250 ppm: 2.1 million formulas, 118 MiB, a
                block that the page pool holds beside the result
  one-large-spectrum
                decompose_spectra_parallel on one spectrum of 700 Da with 25
                fragment masses evenly spaced from 270 to 680 Da; C 0-40,
                H 0-80, N 0-6, O 0-12, P 0-2, S 0-3; 300 ppm, DBE -10 to 60:
                1,294 precursor candidates, 1.14 million fragment formulas.
                Result: every formula x 60 bytes (its dicts hold far more)
  two-spectra-small-first
                the same call on two spectra: first a small one (180.063388 Da,
                fragments 163.06, 145.05 and 127.04 Da), then the large one
                above; four threads, so that another thread than the caller's
                decomposes the large one
  dense-known-precursor, dense-known-precursor-verbose, dense-cleaning,
  dense-cleaning-verbose, dense-normalize, dense-normalize-verbose
                3,000 known-precursor spectra of precursor C40 H80 N8 O15 P2
                S3 Cl2 (its formula mass as the precursor mass), 100 fragment
                masses each uniform in [100, 500) Da and intensities uniform
                in [1, 1000), default_rng(30), 40 ppm (normalization 5 ppm):
                28 million fragment formulas; four threads
  half-dense-known-precursor-verbose
                the first 1,500 of those spectra through the verbose
                known-precursor function; four threads

A case runs with the thread count named above (all cores where none is
named); --threads sets one count for every case.

A case makes its call as many times as named above (once where no count is
named); --calls N makes every case call its function N times in the
process, each result dropped before the next call. The seconds, peak and
growth are the first call's; what is kept is after the last call (and
printed after each).

With --beside, a second Python thread calls decompose_mass_parallel on one
mass (180.063388 Da, C 0-12, H 0-30, O 0-8) over and over while the case's
call runs. The call holds the interpreter lock except where Polars lets go
of it (as it takes the finished columns in), so the thread's calls end only
then. Printed: the median time between the ends of two of its calls before
the case's call, how many ended inside that call, and the thread's last
wait of more than 2 ms between two of its calls that began before the call
returned, with when it began: what the call does with the lock after
Polars' last step, the end-of-call trim where there is one.

With --after-w1 N, the process makes N W1 calls (decompose_mass_parallel
over W1's masses, each result dropped) before the case's, so that the page
pool holds their pages when the case's call begins; what is kept is against
the memory held after them.

usage: memory_benchmark.py [--threads T] [--calls N] [--idle S] [--beside] [--after-w1 N] [CASE ...]
Measures and prints; never fails on a number.
"""

import argparse
import itertools
import json
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

from bench_common import CHNOPS, SYMBOLS, bounds_arrays, w1_masses

HEAVY = ["P", "S", "Cl", "K", "As", "Br", "I"]
BESIDE_NA = ["Si", "P", "S", "Cl", "K", "As", "Br", "I"]
CASES = ["w1-calls", "w1-calls-verbose", "w1-large", "w1-verbose", "heavy-pair", "no-hydrogen", "no-hydrogen-20ppm", "rows-32-sets", "rows-40-sets",
         "rows-own-sets", "rows-12-own-sets", "known-precursor-random", "one-enormous-query", "one-large-query",
         "one-pooled-query", "one-large-spectrum",
         "two-spectra-small-first"]
DENSE = {
    "dense-known-precursor": "decompose_spectra_known_precursor_parallel",
    "dense-cleaning": "clean_spectra_known_precursor_parallel",
    "dense-normalize": "clean_and_normalize_spectra_known_precursor_parallel",
}
for _case in list(DENSE):
    DENSE[_case + "-verbose"] = DENSE[_case] + "_verbose"
# Half the dense spectra through the verbose known-precursor function.
DENSE["half-dense-known-precursor-verbose"] = DENSE["dense-known-precursor-verbose"]
CASES += list(DENSE)
# The thread count a case is meant for; the others use all cores.
# A wait of the thread of small calls (--beside) longer than this is the
# case's call holding the lock, not the thread's own call.
LONG_WAIT = 0.002
CASE_THREADS = {"rows-own-sets": 1, "rows-12-own-sets": 3, "known-precursor-random": 3,
                "two-spectra-small-first": 4, **dict.fromkeys(DENSE, 4)}
# The tolerance of each case of one 2500 Da query.
QUERY_PPM = {"one-enormous-query": 1000.0, "one-large-query": 300.0, "one-pooled-query": 250.0}
# Cases made more than once in their process: what memory stays between calls.
CASE_CALLS = {"w1-calls": 3, "w1-calls-verbose": 3}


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


def rows_own_sets(rows):
    """Per-mass bounds of 1500 Da masses, each row over a set of its own:
    Na and seven of BESIDE_NA, then (rows 8-11) Na and six of them."""
    import numpy as np
    import polars as pl

    left_out = [[symbol] for symbol in BESIDE_NA] + [BESIDE_NA[k:k + 2] for k in range(0, 8, 2)]
    mins = np.zeros((rows, 15), dtype=np.int32)
    maxs = np.zeros((rows, 15), dtype=np.int32)
    for i in range(rows):
        for symbol in ["Na"] + [e for e in BESIDE_NA if e not in left_out[i]]:
            maxs[i, SYMBOLS.index(symbol)] = 6
    return pl.Series(np.full(rows, 1500.0)), pl.Series(mins), pl.Series(maxs)


def known_precursor_random(md, spectra=3_000, fragments=20):
    """Random precursors over Na..I and fragment masses below each one."""
    import numpy as np
    import polars as pl

    rng = np.random.default_rng(14)
    columns = [SYMBOLS.index(s) for s in ["Na"] + BESIDE_NA]
    present = rng.random((spectra, len(columns))) < 0.6
    counts = np.where(present, rng.integers(1, 6, (spectra, len(columns))), 0)
    precursors = np.zeros((spectra, 15), dtype=np.int32)
    precursors[:, columns] = counts
    precursor_masses = (precursors * np.array(md.get_element_info()["masses"])).sum(axis=1)
    # Generator.uniform refuses a bound below 50 Da, which the lightest precursors have.
    fragment_masses = 50.0 + (precursor_masses[:, None] - 50.0) * rng.random((spectra, fragments))
    return pl.Series(precursors), pl.Series(fragment_masses).cast(pl.List(pl.Float64))


def dense_spectra(md, spectra=3_000, fragments=100):
    """(precursor formulas, precursor masses, fragment masses, intensities) of
    the dense known-precursor cases."""
    import numpy as np
    import polars as pl

    precursor = np.zeros(15, dtype=np.int32)
    for symbol, count in {"C": 40, "H": 80, "N": 8, "O": 15, "P": 2, "S": 3, "Cl": 2}.items():
        precursor[SYMBOLS.index(symbol)] = count
    mass = float((precursor * np.array(md.get_element_info()["masses"])).sum())
    rng = np.random.default_rng(30)
    fragment_masses = rng.uniform(100.0, 500.0, (spectra, fragments))
    intensities = rng.uniform(1.0, 1000.0, (spectra, fragments))
    return (pl.Series([precursor] * spectra, dtype=pl.Array(pl.Int32, 15)), pl.Series([mass] * spectra),
            pl.Series(fragment_masses.tolist()), pl.Series(intensities.tolist()))


def prepare(case):
    """The call of `case` as (function, arguments), its inputs made."""
    import numpy as np
    import polars as pl
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    if case.startswith("w1-calls"):
        fn = md.decompose_mass_parallel_verbose if case.endswith("verbose") else md.decompose_mass_parallel
        return fn, (pl.Series(w1_masses()), *bounds_arrays(CHNOPS), 5.0, 0.0, 40.0)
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
    if case in ("rows-own-sets", "rows-12-own-sets"):
        masses, mins, maxs = rows_own_sets(12 if case == "rows-12-own-sets" else 6)
        return md.decompose_mass_parallel_per_bounds, (masses, mins, maxs, 500.0, -50.0, 50.0)
    if case.startswith("rows-"):
        masses, mins, maxs = rows_cycling(int(case.split("-")[1]))
        return md.decompose_mass_parallel_per_bounds, (masses, mins, maxs, 5.0)
    if case == "known-precursor-random":
        return md.decompose_spectra_known_precursor_parallel, (*known_precursor_random(md), 200.0)
    if case in QUERY_PPM:
        lo, hi = bounds_arrays({"H": 300, "C": 150, "N": 30, "O": 60, "P": 8, "S": 8})
        masses = pl.Series([2500.0])
        return md.decompose_mass_parallel, (masses, lo, hi, QUERY_PPM[case], float("-inf"), float("inf"))
    if case in ("one-large-spectrum", "two-spectra-small-first"):
        lo, hi = bounds_arrays({"C": 40, "H": 80, "N": 6, "O": 12, "P": 2, "S": 3})
        fragments = [270.0 + 410.0 * i / 24 for i in range(25)]
        spectra = [{"precursor_mass": 700.0, "fragment_masses": fragments}]
        if case == "two-spectra-small-first":
            spectra.insert(0, {"precursor_mass": 180.063388, "fragment_masses": [163.06, 145.05, 127.04]})
        return md.decompose_spectra_parallel, (spectra, lo, hi, 300.0, -10.0, 60.0)
    if case in DENSE:
        fn = getattr(md, DENSE[case])
        precursors, precursor_masses, fragment_masses, intensities = dense_spectra(
            md, spectra=1_500 if case.startswith("half-") else 3_000)
        if "normalize" in case:
            # The verbose twin takes its two numbers by keyword only.
            return (lambda *series: fn(*series, tolerance_ppm=40.0, max_allowed_normalized_mass_error_ppm=5.0),
                    (precursors, precursor_masses, fragment_masses, intensities))
        if "cleaning" in case:
            return fn, (precursors, fragment_masses, intensities, 40.0)
        return fn, (precursors, fragment_masses, 40.0)
    raise ValueError(case)


def list_sizes(result):
    """(formulas, bytes of the offsets of every list level) of a Series of
    lists of formulas, nested to any depth."""
    import polars as pl

    count, offset_bytes = len(result), 0
    while True:
        offset_bytes += 4 * (count + 1)
        count = int(result.list.len().sum())
        if result.dtype.inner != pl.List:
            return count, offset_bytes
        # Older Polars make an empty list a null row when exploding it.
        result = result.explode().drop_nulls()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def sizes(result):
    """(formulas, bytes of the result, bytes the returned Series holds)."""
    import polars as pl

    if isinstance(result, list):  # spectra: candidates and their fragments' formulas
        formulas = sum(len(cands) + sum(len(f) for c in cands for f in c["fragments"]) for cands in result)
        return formulas, formulas * 60, None
    if isinstance(result, tuple):  # known-precursor verbose: the formula Series and the texts
        held = sum(series.estimated_size() for series in result)
        texts = result[1].explode().drop_nulls()
        formulas, offset_bytes = list_sizes(result[0])
        text_bytes = int(texts.list.eval(pl.element().str.len_bytes()).list.sum().sum()) + 4 * formulas
        return formulas, formulas * 60 + offset_bytes + text_bytes, held
    held = result.estimated_size()
    result_bytes = 0
    if result.dtype == pl.Struct:
        fields = [f.name for f in result.dtype.fields]
        stem = "decomposed_formulas" if "decomposed_formulas" in fields else "fragment_formulas"
        for name in fields:
            column = result.struct.field(name)
            if name == stem + "_str":
                while column.dtype.inner == pl.List:
                    column = column.explode().drop_nulls()
                result_bytes += int(column.list.eval(pl.element().str.len_bytes()).list.sum().sum())
                result_bytes += 4 * int(column.list.len().sum())  # the texts' offsets
            elif name != stem:
                while column.dtype.inner == pl.List:
                    column = column.explode().drop_nulls()
                result_bytes += 8 * int(column.list.len().sum())  # masses, intensities, errors
        result = result.struct.field(stem)
    formulas, offset_bytes = list_sizes(result)
    return formulas, result_bytes + formulas * 60 + offset_bytes, held


def small_calls(stop, ends):
    """Decomposes one mass over and over until `stop` is set; the end of
    every call goes into `ends`."""
    import polars as pl
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    lo, hi = bounds_arrays({"C": 12, "H": 30, "O": 8})
    masses = pl.Series([180.063388])
    while not stop.is_set():
        md.decompose_mass_parallel(masses, lo, hi)
        ends.append(time.perf_counter())


def beside_report(ends, start, returned):
    """What the thread of small calls saw of the call from `start` to `returned`."""
    gaps = list(zip(ends, ends[1:]))
    before = [b - a for a, b in gaps if b < start]
    # The call's last step that holds the lock (the trim at its end, where it
    # trims) shows as the thread's last long wait that began before the call
    # returned; the call gives the lock up as it returns, before `returned`.
    long_waits = [(a, b) for a, b in gaps if start < b and a < returned and b - a > LONG_WAIT]
    last = long_waits[-1] if long_waits else (returned, returned)
    return {"small_calls_inside": sum(start < end < returned for end in ends),
            "small_call_gap": statistics.median(before) if before else None,
            "last_long_wait": last[1] - last[0], "last_long_wait_began": last[0] - start}


def fill_pool(w1_calls):
    """Makes `w1_calls` W1 calls, each result dropped at once."""
    import polars as pl
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

    masses, (lo, hi) = pl.Series(w1_masses()), bounds_arrays(CHNOPS)
    for _ in range(w1_calls):
        md.decompose_mass_parallel(masses, lo, hi, 5.0, 0.0, 40.0)


def child(case, idle, beside, calls, after_w1):
    import gc

    fn, args = prepare(case)
    fill_pool(after_w1)
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    resident = resident_bytes()
    if beside:
        stop, ends = threading.Event(), []
        thread = threading.Thread(target=small_calls, args=(stop, ends))
        thread.start()
        time.sleep(0.5)  # its calls under way, the first call's set-up behind it
    start = time.perf_counter()
    result = fn(*args)
    seconds = time.perf_counter() - start
    beside_seen = {}
    if beside:
        returned = time.perf_counter()
        time.sleep(0.2)  # lets the thread make its next calls
        stop.set()
        thread.join()
        beside_seen = beside_report(ends, start, returned)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    formulas, result_bytes, held = sizes(result)
    del result
    gc.collect()
    kept = [resident_bytes() - resident]
    for _ in range(calls - 1):
        fn(*args)  # the result is dropped at once
        gc.collect()
        kept.append(resident_bytes() - resident)
    time.sleep(idle)
    kept_later = resident_bytes() - resident
    print(json.dumps({"formulas": formulas, "result_bytes": result_bytes, "held": held, "peak": peak,
                      "growth": peak - before, "seconds": seconds, "kept": kept, "kept_later": kept_later,
                      **beside_seen}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int)
    parser.add_argument("--child")
    parser.add_argument("--calls", type=int, help="calls of every case in its process (default: the case's own count)")
    parser.add_argument("--idle", type=float, default=0.0)
    parser.add_argument("--beside", action="store_true", help="a second thread makes small calls meanwhile")
    parser.add_argument("--after-w1", type=int, default=0, help="W1 calls made before the case's")
    parser.add_argument("cases", nargs="*", default=CASES)
    args = parser.parse_args()
    if args.calls is not None and args.calls < 1:
        parser.error("--calls takes a count of 1 or more")
    if args.child:
        child(args.child, args.idle, args.beside, args.calls or CASE_CALLS.get(args.child, 1), args.after_w1)
        return
    threads_text = args.threads or "per case"
    print(f"machine cores: {os.cpu_count()}; OMP_NUM_THREADS={threads_text}; one fresh process per case")
    mib = 2 ** 20
    for case in args.cases:
        threads = args.threads or CASE_THREADS.get(case, os.cpu_count() or 1)
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        command = ([sys.executable, __file__, "--child", case, "--idle", str(args.idle)] + ["--beside"] * args.beside
                   + (["--calls", str(args.calls)] if args.calls else []) + ["--after-w1", str(args.after_w1)])
        out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        held = "" if r["held"] is None else f", {r['growth'] / max(r['held'], 1):.2f}x what the returned Series holds"
        print(f"{case:22s} {r['formulas']:>10,} formulas, result {r['result_bytes'] / mib:8.1f} MiB; "
              f"peak RSS {r['peak'] / mib:7.0f} MiB, growth in the call {r['growth'] / mib:7.0f} MiB "
              f"({r['growth'] / max(r['result_bytes'], 1):.2f}x the result{held}); {r['seconds']:.2f} s, "
              f"kept after the call {r['kept'][-1] / mib:6.0f} MiB"
              + (f" (after each of {len(r['kept'])} calls: {', '.join(f'{k / mib:.0f}' for k in r['kept'])})"
                 if len(r["kept"]) > 1 else "")
              + (f", {args.idle:g} s later {r['kept_later'] / mib:6.0f} MiB" if args.idle else "")
              + f"; {threads} thread{'s' * (threads != 1)}")
        if args.beside:
            gap = "?" if r["small_call_gap"] is None else f"{r['small_call_gap'] * 1e3:.2f}"
            print(f"  beside it, a thread of small calls: one ended every {gap} ms before the call, "
                  f"{r['small_calls_inside']:,} inside it; its last wait over 2 ms: "
                  f"{r['last_long_wait'] * 1e3:.1f} ms, from {r['last_long_wait_began']:.2f} s into the call")

if __name__ == "__main__":
    main()
