"""Ctrl-C during a long call: the batch stops within a second, the call raises
what the signal handler raised, its partial results are discarded and the
next call works; a handler that raises nothing lets the call run to its end
with the results it would have had anyway. The same holds while a call reads
millions of input rows or spectrum dictionaries before its batch, and while
it builds a large Python result after it."""

import gc
import importlib
import itertools
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import polars as pl
import pytest

from formula_oracle import NUM_ELEMENTS, SYMBOLS, bounds, formula
from support import (C7H16OS2, GLUCOSE, MODULE_NAME, TESTS_DIR, WORKED_BOUNDS, WORKED_MASS, as_json, float_lists,
                     in_child, precursor_series, worked_calls)

# Tens of microseconds of walking per mass over this many elements at 5 ppm;
# at 800.5 Da (a half-dalton mass defect) nothing is found, so a batch can run
# for many seconds, even on a fast machine, without filling the memory.
RICH = dict(C=(0, 40), H=(0, 80), N=(0, 8), O=(0, 16), P=(0, 3), S=(0, 3), Cl=(0, 3), F=(0, 3))
NO_FORMULA_MASS = 800.5
# SIGINT comes this long after the line the child prints as its cue: "calling"
# as the call begins (the batch starts at once), or the announcement of the
# phase a workload is about, which then lasts seconds. The call must end
# within REACTION_LIMIT after it (generous: a loaded machine, a sanitizer
# build).
SIGNAL_AFTER = {"calling": 1.0, "reading": 0.2, "building": 0.2}
REACTION_LIMIT = 3.0


# Several seconds on eight cores, so that SIGINT a second in finds the call
# running (400,000 masses took 1.25 s and once ended before it).
def _many_masses(count=2_000_000, mass=NO_FORMULA_MASS):
    lo, hi = bounds(**RICH)
    return "decompose_mass_parallel", (pl.Series([mass] * count), lo, hi, 5.0, 40.0, 40.0)


def _one_long_spectrum():
    # One item only, held by whichever thread takes it: the stop has to reach
    # it between its fragments.
    precursor = formula(C=40, H=80, N=8, O=16, P=3, S=3)
    fragments = 400_000
    return "clean_spectra_known_precursor_parallel", (precursor_series([precursor]),
                                                      float_lists([[NO_FORMULA_MASS] * fragments]),
                                                      float_lists([[1.0] * fragments]))


def _enormous_spectrum():
    # A legal but enormous request: a 2000 Da precursor over all fifteen
    # elements at 0-12 has millions of candidates, each with its fragments.
    lo, hi = bounds(**{symbol: (0, 12) for symbol in SYMBOLS})
    fragments = [float(m) for m in range(150, 1950, 9)]
    return {"precursor_mass": 2000.0, "fragment_masses": fragments, "min_bounds": lo, "max_bounds": hi}


def _enormous_spectrum_shared_bounds():
    spectrum = _enormous_spectrum()
    return "decompose_spectra_parallel", ([spectrum], spectrum["min_bounds"], spectrum["max_bounds"])


def _enormous_spectrum_own_bounds():
    return "decompose_spectra_parallel_per_bounds", ([_enormous_spectrum()],)


# Eight 700 Da spectra at 300 ppm, DBE -10 to 60, each with about 1,300
# precursor candidates and 25 fragments: the engine's part, spread over the
# cores, is several times shorter than building the result that follows
# (9.3 million fragment formulas, each a NumPy array and two floats in the
# dictionaries), which takes seconds.
LARGE_RESULT_BOUNDS = dict(C=(0, 40), H=(0, 80), N=(0, 6), O=(0, 12), P=(0, 2), S=(0, 3))


def _large_results(per_bounds):
    lo, hi = bounds(**LARGE_RESULT_BOUNDS)
    fragments = [270.0 + 410.0 * i / 24 for i in range(25)]
    spectra = [{"precursor_mass": 700.0 + 0.001 * i, "fragment_masses": fragments} for i in range(8)]
    if per_bounds:
        spectra = [dict(s, min_bounds=lo, max_bounds=hi) for s in spectra]
        return "decompose_spectra_parallel_per_bounds", (spectra, 300.0, -10.0, 60.0)
    return "decompose_spectra_parallel", (spectra, lo, hi, 300.0, -10.0, 60.0)


class _AnnouncingNumpy:
    """NumPy in the module namespace, printing "building" whenever `empty` is
    read: a spectrum function reads it once per call, as it starts making the
    arrays of its result, once the engine has finished."""

    def __getattr__(self, name):
        return getattr(np, name)

    @property
    def empty(self):
        print("building", flush=True)
        return np.empty


# The Series functions convert their number rows one by one (a NumPy call
# each, a microsecond or two) before the batch starts: millions of rows are
# seconds of reading. Without fragments the batch itself is short.
READ_ROWS = 5_000_000


class _AnnouncingRow:
    """A row of fragment values that prints "reading" when it is converted:
    put first, it marks the start of the reading loop."""

    def __array__(self, dtype=None, copy=None):
        print("reading", flush=True)
        return np.zeros(0, dtype=dtype)


class _Rows:
    """A Series stand-in: len() and to_list() are all the Series functions use
    of their number Series."""

    def __init__(self, rows):
        self.rows = rows

    def len(self):
        return len(self.rows)

    def to_list(self):
        return self.rows


def _many_rows(name):
    precursors = pl.Series(np.zeros((READ_ROWS, NUM_ELEMENTS), dtype=np.int32))
    masses = _Rows([_AnnouncingRow()] + [[]] * (READ_ROWS - 1))
    intensities = _Rows([[]] * READ_ROWS)
    args = {
        "decompose_spectra_known_precursor_parallel": (precursors, masses),
        "clean_spectra_known_precursor_parallel": (precursors, masses, intensities),
        "clean_and_normalize_spectra_known_precursor_parallel": (precursors, _Rows([0.0] * READ_ROWS), masses,
                                                                 intensities),
    }
    return name, args[name]


class _AnnouncingMass:
    """A precursor mass that prints "reading" when it is converted: in the
    first dictionary, it marks the start of the reading loop."""

    def __float__(self):
        print("reading", flush=True)
        return 0.5


# Two million spectrum dictionaries take many seconds to read: each of their
# 200 fragment masses is an item of a NumPy array, made into a NumPy float
# when it is iterated. A precursor of 0.5 Da has no formula, so the batch
# that would follow the reading is short.
READ_DICTS = 2_000_000


def _many_dicts(per_bounds):
    lo, hi = bounds(**WORKED_BOUNDS)
    spectrum = {"precursor_mass": 0.5, "fragment_masses": np.linspace(100.0, 300.0, 200)}
    if per_bounds:
        spectrum.update(min_bounds=lo, max_bounds=hi)
    spectra = [dict(spectrum, precursor_mass=_AnnouncingMass())] + [spectrum] * (READ_DICTS - 1)
    if per_bounds:
        return "decompose_spectra_parallel_per_bounds", (spectra,)
    return "decompose_spectra_parallel", (spectra, lo, hi)


def _announcing(first):
    print("reading", flush=True)
    yield first


def _dicts_from_an_iterator_in_c():
    # The input is gathered into a list before anything else: an iterator
    # written in C runs no bytecode between its items, so the interpreter
    # itself never gets to run the handler.
    lo, hi = bounds(**WORKED_BOUNDS)
    spectrum = {"precursor_mass": 0.5, "fragment_masses": []}
    spectra = itertools.chain(_announcing(spectrum), itertools.repeat(spectrum, 200_000_000))
    return "decompose_spectra_parallel", (spectra, lo, hi)


class HandlerRaised(Exception):
    pass


def _raise_own_exception(signum, frame):
    raise HandlerRaised("from the handler")


# workload -> (its call, the cue after which SIGINT is sent)
WORKLOADS = {
    "many masses": (_many_masses, "calling"),
    "one long spectrum": (_one_long_spectrum, "calling"),
    "enormous spectrum, shared bounds": (_enormous_spectrum_shared_bounds, "calling"),
    "enormous spectrum, own bounds": (_enormous_spectrum_own_bounds, "calling"),
    "rows read, known precursor": (lambda: _many_rows("decompose_spectra_known_precursor_parallel"), "reading"),
    "rows read, cleaning": (lambda: _many_rows("clean_spectra_known_precursor_parallel"), "reading"),
    "rows read, clean and normalize": (
        lambda: _many_rows("clean_and_normalize_spectra_known_precursor_parallel"), "reading"),
    "dictionaries read, shared bounds": (lambda: _many_dicts(per_bounds=False), "reading"),
    "dictionaries read, own bounds": (lambda: _many_dicts(per_bounds=True), "reading"),
    "dictionaries gathered from an iterator in C": (_dicts_from_an_iterator_in_c, "reading"),
    "dictionaries built, shared bounds": (lambda: _large_results(per_bounds=False), "building"),
    "dictionaries built, own bounds": (lambda: _large_results(per_bounds=True), "building"),
}
HANDLERS = {"default": signal.default_int_handler, "own exception": _raise_own_exception}


def _settled_container_count():
    """The number of objects the collector tracks once collections no longer
    change it: each one untracks only one more level of nested constant
    tuples (those of a module imported just before, say)."""
    count = None
    while True:
        gc.collect()
        previous, count = count, len(gc.get_objects())
        if count == previous:
            return count


def _interrupted_call(workload, handler):
    """Runs in a child: says when the long call begins (and the workload's
    phase, when it has one), reports when and how it ended, then whether it
    left its inputs and the collector as they were, how many live container
    objects it added (none: its partial results are freed) and whether the
    next calls work: a mass list, and the interrupted function once more on
    its worked example."""
    mod = importlib.import_module(MODULE_NAME)
    signal.signal(signal.SIGINT, HANDLERS[handler])
    make, cue = WORKLOADS[workload]
    name, args = make()
    worked = worked_calls()[name]
    worked_result = as_json(getattr(mod, name)(*worked))
    references = [sys.getrefcount(arg) for arg in args]
    containers = _settled_container_count()
    if cue == "building":
        mod.np = _AnnouncingNumpy()
    print("calling", flush=True)
    try:
        getattr(mod, name)(*args)
        ending = "returned"
    except BaseException as exc:  # noqa: BLE001
        ending = type(exc).__name__
    print(f"ended {time.monotonic()!r}", flush=True)
    mod.np = np
    left_behind = _settled_container_count() - containers
    lo, hi = bounds(**WORKED_BOUNDS)
    return {"ending": ending, "references kept": [sys.getrefcount(arg) for arg in args] == references,
            "collector on": gc.isenabled(), "containers left behind": left_behind,
            "next call": mod.decompose_mass_parallel(pl.Series([WORKED_MASS]), lo, hi).to_list(),
            "same function again": as_json(getattr(mod, name)(*worked)) == worked_result}


@pytest.mark.parametrize("workload, handler, expected", [
    ("many masses", "default", "KeyboardInterrupt"),
    ("one long spectrum", "default", "KeyboardInterrupt"),
    ("enormous spectrum, shared bounds", "default", "KeyboardInterrupt"),
    ("enormous spectrum, own bounds", "default", "KeyboardInterrupt"),
    ("many masses", "own exception", "HandlerRaised"),
    ("rows read, known precursor", "default", "KeyboardInterrupt"),
    ("rows read, cleaning", "default", "KeyboardInterrupt"),
    ("rows read, clean and normalize", "default", "KeyboardInterrupt"),
    ("dictionaries read, shared bounds", "default", "KeyboardInterrupt"),
    ("dictionaries read, own bounds", "default", "KeyboardInterrupt"),
    ("dictionaries read, own bounds", "own exception", "HandlerRaised"),
    ("dictionaries gathered from an iterator in C", "default", "KeyboardInterrupt"),
    ("dictionaries built, shared bounds", "default", "KeyboardInterrupt"),
    ("dictionaries built, own bounds", "default", "KeyboardInterrupt"),
    ("dictionaries built, shared bounds", "own exception", "HandlerRaised"),
])
def test_sigint_stops_the_call_within_a_second(workload, handler, expected):
    code = (f"import json, test_interrupt as t\n"
            f"print('result ' + json.dumps(t._interrupted_call({workload!r}, {handler!r})))\n")
    child = subprocess.Popen([sys.executable, "-c", code], cwd=TESTS_DIR, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    cue = WORKLOADS[workload][1]
    try:
        assert child.stdout.readline() == "calling\n", child.stderr.read()
        if cue != "calling":
            assert child.stdout.readline() == cue + "\n", child.stderr.read()
        time.sleep(SIGNAL_AFTER[cue])
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail("the call did not stop within 30 s of SIGINT")
    assert child.returncode == 0, err
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    assert float(lines["ended"]) - sent < REACTION_LIMIT
    report = json.loads(lines["result"])
    assert report == {"ending": expected, "references kept": True, "collector on": True, "containers left behind": 0,
                      "next call": [[GLUCOSE, C7H16OS2]], "same function again": True}


def _call_with_signals_that_raise_nothing():
    """Runs in a child: the same call with SIGALRM every 10 ms (a handler that
    only counts them) and without; the results of both, and the count."""
    mod = importlib.import_module(MODULE_NAME)
    # Long enough (a tenth of a second or more) to take several signals, and
    # with formulas to compare.
    name, args = _many_masses(count=10_000, mass=800.0)
    expected = getattr(mod, name)(*args).to_list()
    received = []
    signal.signal(signal.SIGALRM, lambda signum, frame: received.append(signum))
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    try:
        result = getattr(mod, name)(*args).to_list()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return {"same": result == expected, "formulas": sum(map(len, result)), "signals": len(received)}


def test_handler_that_raises_nothing_lets_the_call_finish():
    report = in_child(_call_with_signals_that_raise_nothing)
    assert report["same"] and report["formulas"] > 0
    assert report["signals"] > 0


def _call_in_a_thread_under_sigint():
    """Runs in a child: a long call made from another Python thread while
    SIGINT arrives a second after it starts. Python runs signal handlers in
    the main thread only, so the call must run to its end with its whole
    result, and the main thread gets the KeyboardInterrupt."""
    import threading

    mod = importlib.import_module(MODULE_NAME)
    name, args = _many_masses()
    killer = subprocess.Popen(["sh", "-c", f"sleep 1; kill -INT {os.getpid()}"])
    call = {}

    def worker():
        call["began"] = time.monotonic()
        try:
            call["rows"] = len(getattr(mod, name)(*args))
        except BaseException as exc:  # noqa: BLE001
            call["raised"] = type(exc).__name__
        call["ended"] = time.monotonic()

    thread = threading.Thread(target=worker)
    interrupted = False
    try:
        # The call may hold the lock before start() returns: the main
        # thread's next bytecode comes only when the call lets go of it.
        thread.start()
        while thread.is_alive():
            thread.join(0.01)
    except KeyboardInterrupt:
        interrupted = True
        thread.join()
    killer.wait()
    return {"rows": call.get("rows"), "raised": call.get("raised"), "main interrupted": interrupted,
            "signal came during the call": call["ended"] - call["began"] > 1.0}


def test_a_call_from_another_thread_runs_to_its_end_under_sigint():
    report = in_child(_call_in_a_thread_under_sigint)
    assert report == {"rows": len(_many_masses()[1][0]), "raised": None, "main interrupted": True,
                      "signal came during the call": True}
