"""Generated bad arguments for every function: wrong types, dtypes and
shapes, nulls, NaN and infinities, objects whose __len__, len(), to_list(),
to_numpy() or __float__ lie or fail, and calls with missing, surplus or
unknown arguments. Every call must end in a result or a Python exception,
never in a crash. Each function is fuzzed in a child interpreter of its own,
so that a crash (in the sanitizer run: any sanitizer finding) fails that
function's test; the child's output then ends with the call that crashed."""

import collections
import importlib
import inspect
import math
import sys
import zlib

import numpy as np
import polars as pl
import pytest
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

from formula_oracle import NUM_ELEMENTS
from support import MODULE_NAME, FloatLike, IndexLike, in_child, worked_calls

EXAMPLES = 40
INT32_MIN, INT32_MAX = -2 ** 31, 2 ** 31 - 1

# ------------------------------------------------------------ hostile objects


class Liar:
    """A Series stand-in whose methods give what they were told: a value, or
    an exception they raise."""

    def __init__(self, **answers):
        self.answers = answers

    def __getattr__(self, name):
        if name not in self.answers:
            raise AttributeError(name)
        answer = self.answers[name]

        def method(*args, **kwargs):
            if isinstance(answer, Exception):
                raise answer
            return answer
        return method

    def __repr__(self):
        return f"Liar({self.answers!r})"


class LyingLength(list):
    """A list whose len() is not the number of its items."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


class FailingFloat:
    def __float__(self):
        raise ArithmeticError("no float")


class EmptyingFloat:
    """Empties the list it sits in while it is being converted."""

    def __init__(self, home):
        self.home = home

    def __float__(self):
        self.home.clear()
        return 1.0


class FailingIterable:
    def __iter__(self):
        yield 100.0
        raise LookupError("iteration failed")


class StrictMapping(dict):
    """A dict subclass whose every lookup fails."""

    def __getitem__(self, key):
        raise KeyError(f"no {key}")


def _emptying_list(values):
    home = list(values)
    home.append(EmptyingFloat(home))
    return home


# ------------------------------------------------------------ strategies

# Finite numbers stay small or leave the engine's integer mass space: a
# tolerance of 1e16 ppm is a legal request for every formula within the
# bounds (and their fragments), which takes hours, not a bad argument.
special_floats = st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, 1e300, -1.0])
numbers = st.one_of(
    st.floats(-1e3, 1e3), st.integers(-2 ** 90, 2 ** 90).filter(lambda v: abs(v) < 1e3 or abs(v) > 1e22),
    special_floats,
    st.sampled_from([None, "5", b"5", [5.0], FloatLike(5.0), FloatLike(math.nan), FailingFloat(), IndexLike(3),
                     np.float32(2.5), np.int64(7), np.array(1.0), np.array([1.0, 2.0]), True]))
masses = st.one_of(st.floats(0.0, 1000.0), special_floats, st.just(1e16), st.none())
mass_lists = st.lists(masses, max_size=5)
# Small counts on a few elements keep every decomposition quick, whatever the
# tolerance; the extremes only make formulas impossible.
counts = st.sampled_from([0, 1, 2, 5, -1, INT32_MIN])
min_counts = st.sampled_from([0, 1, -1, INT32_MIN, INT32_MAX])
bad_counts = st.sampled_from([None, 2 ** 32 + 6, -2 ** 40, 6.5, math.nan, math.inf])


@st.composite
def count_rows(draw, values=counts, width=NUM_ELEMENTS):
    row = [0] * width
    for i in draw(st.lists(st.sampled_from([0, 2, 3, 4]), max_size=3)):
        if i < width:
            row[i] = draw(values)
    return row


@st.composite
def bounds_arrays(draw):
    dtype = draw(st.sampled_from([np.int32, np.int64, np.float64, np.uint32, np.int16, ">i4", object, bool]))
    shape = draw(st.sampled_from([(15,), (15,), (14,), (16,), (0,), (), (1, 15), (15, 2)]))
    size = int(np.prod(shape))
    values = (draw(count_rows(min_counts if draw(st.booleans()) else counts)) * 2)[:size]
    array = np.array(values, dtype=np.int64).astype(dtype).reshape(shape)
    layout = draw(st.sampled_from(["plain", "read-only", "strided", "fortran"]))
    if layout == "read-only":
        array.flags.writeable = False
    elif layout == "strided" and array.ndim == 1:
        wide = np.zeros(2 * array.size, dtype=array.dtype)
        wide[::2] = array
        array = wide[::2]
    elif layout == "fortran":
        array = np.asfortranarray(array)
    return array


def _series(rows, dtype):
    try:
        return pl.Series(rows, dtype=dtype)
    except Exception:  # noqa: BLE001  (a combination Polars refuses)
        return pl.Series([], dtype=dtype)


@st.composite
def formula_series(draw):
    """Series of 15-wide count arrays (or not quite): bounds per mass, precursors."""
    width = draw(st.sampled_from([NUM_ELEMENTS, NUM_ELEMENTS, 14, 1]))
    dtype = draw(st.sampled_from([pl.Int32, pl.Int64, pl.UInt32, pl.Float64, pl.Int8]))
    rows = draw(st.lists(st.one_of(count_rows(width=width), count_rows(bad_counts, width=width), st.none()),
                         max_size=3))
    return _series(rows, pl.Array(dtype, width))


@st.composite
def list_series(draw):
    """Series of per-spectrum number lists."""
    dtype = draw(st.sampled_from([pl.List(pl.Float64), pl.List(pl.Int64), pl.List(pl.String), pl.Float64]))
    rows = draw(st.lists(st.one_of(mass_lists, st.none()), max_size=3))
    if dtype == pl.List(pl.String):
        rows = [None if r is None else [str(v) for v in r] for r in rows]
    elif dtype == pl.Float64:
        rows = [r[0] if r else None for r in rows]
    elif dtype == pl.List(pl.Int64):
        rows = [None if r is None else [int(v) if v is not None and math.isfinite(v) and abs(v) < 1e15 else None
                                        for v in r] for r in rows]
    return _series(rows, dtype)


mass_series = st.one_of(
    mass_lists.map(lambda v: pl.Series(v, dtype=pl.Float64)),
    st.lists(st.integers(-10, 10 ** 6), max_size=4).map(lambda v: pl.Series(v, dtype=pl.Int64)),
    st.just(pl.Series(["180.0"])), st.just(pl.Series([True])), st.just(pl.Series([[180.0]])))

# Factories, so that every example gets objects of its own.
LIES = {
    "to_numpy": [lambda: [180.0], lambda: "180", lambda: None, lambda: np.zeros(()), lambda: np.zeros((2, 2, 15)),
                 lambda: np.zeros((2, 15), np.int64), lambda: np.array([[1] * 15], dtype=object),
                 lambda: np.array([None] * 15), lambda: RuntimeError("to_numpy")],
    "to_list": [lambda: [], lambda: [None], lambda: [[180.0]], lambda: [[FloatLike(60.0)], [FailingFloat()]],
                lambda: "abc", lambda: 5, lambda: [[[1.0]]], lambda: [_emptying_list([60.0, 100.0])],
                lambda: [FailingIterable()], lambda: ValueError("to_list")],
    "len": [lambda: 0, lambda: 1, lambda: 2, lambda: 10 ** 20, lambda: -1, lambda: "1", lambda: None,
            lambda: TypeError("len")],
}


@st.composite
def liars(draw):
    return Liar(**{method: draw(st.sampled_from(answers))() for method, answers in LIES.items()
                   if draw(st.integers(0, 4)) > 0})


iterables = st.one_of(
    mass_lists, mass_lists.map(tuple), mass_lists.map(lambda v: LyingLength(v, 10 ** 9)),
    mass_lists.map(lambda v: LyingLength(v, 0)), mass_lists.map(_emptying_list), st.just(FailingIterable()),
    st.just(np.array([[1.0, 2.0]])), st.sampled_from([None, 5, "abc", {1.0: 2.0}]))


@st.composite
def spectrum_dicts(draw):
    spectrum = {}
    for key, values in [("precursor_mass", numbers), ("fragment_masses", iterables),
                        ("min_bounds", st.one_of(bounds_arrays(), st.none())),
                        ("max_bounds", st.one_of(bounds_arrays(), st.none()))]:
        if draw(st.integers(0, 5)) > 0:
            spectrum[key] = draw(values)
    return StrictMapping(spectrum) if draw(st.integers(0, 9)) == 0 else spectrum


spectra = st.one_of(st.lists(spectrum_dicts(), max_size=3), st.lists(spectrum_dicts(), max_size=2).map(iter),
                    st.just(FailingIterable()), st.sampled_from([None, 5, {"precursor_mass": 180.0}]))
anything = st.one_of(numbers, bounds_arrays(), mass_series, liars(), st.sampled_from([object(), int, print]))

# What each parameter takes, by the annotation and name of the parameter.
HOSTILE = {
    "float": numbers,
    "np.ndarray": bounds_arrays(),
    "Iterable[dict]": spectra,
    "target_masses": st.one_of(mass_series, liars()),
    "precursor_masses_series": st.one_of(mass_series, liars()),
    "min_bounds_per_mass": st.one_of(formula_series(), liars()),
    "max_bounds_per_mass": st.one_of(formula_series(), liars()),
    "precursor_formula_series": st.one_of(formula_series(), liars()),
    "fragment_masses_series": st.one_of(list_series(), liars()),
    "fragment_intensities_series": st.one_of(list_series(), liars()),
}


def _hostile(parameter):
    return HOSTILE[parameter.name if parameter.name in HOSTILE else parameter.annotation]


@st.composite
def calls(draw, fn, worked_args):
    """(positional arguments, keyword arguments): each parameter its worked
    value or, one time in four, a hostile one; passed by position or by
    keyword; and one call in four misshapen (arguments missing, surplus or
    under unknown keywords)."""
    parameters = list(inspect.signature(fn).parameters.values())
    values = [worked_args[i] if i < len(worked_args) and draw(st.integers(0, 3)) > 0 else draw(_hostile(p))
              for i, p in enumerate(parameters)]
    positional_max = sum(p.kind == p.POSITIONAL_OR_KEYWORD for p in parameters)
    required = sum(p.default is p.empty for p in parameters)
    if draw(st.integers(0, 3)) > 0:
        n = draw(st.integers(min(required, positional_max), positional_max))
        kwargs = {p.name: v for i, (p, v) in enumerate(zip(parameters[n:], values[n:]), n)
                  if i < required or draw(st.booleans())}
        return values[:n], kwargs
    n = draw(st.integers(0, positional_max + 1))
    args = values[:n] + [draw(anything) for _ in range(n - len(values))]
    kwargs = {p.name: v for p, v in zip(parameters[n:], values[n:]) if draw(st.booleans())}
    if draw(st.booleans()):
        kwargs[draw(st.sampled_from(["tolerance", "masses", "min_bounds"]))] = draw(anything)
    return args, kwargs


# ------------------------------------------------------------ the fuzz


def _fuzz(name, examples):
    """Runs in a child: `examples` generated calls of one function; returns how
    many ended in a result and in each exception type."""
    fn = getattr(importlib.import_module(MODULE_NAME), name)
    endings = collections.Counter()

    # A fixed seed per function: the same calls in every run.
    @seed(zlib.crc32(name.encode()))
    @settings(max_examples=examples, database=None, deadline=None, suppress_health_check=list(HealthCheck))
    @given(st.data())
    def run(data):
        args, kwargs = data.draw(calls(fn, worked_calls()[name]))
        # The last line written names the call that crashed, if one does.
        print(f"{name}(*{[f'{a!r:.200}' for a in args]}, **{kwargs!r:.400})", file=sys.stderr, flush=True)
        try:
            fn(*args, **kwargs)
            endings["result"] += 1
        except Exception as exc:  # noqa: BLE001
            endings[type(exc).__name__] += 1

    run()
    return endings


@pytest.mark.parametrize("name", list(worked_calls()))
def test_bad_arguments_give_an_exception_or_a_result(name):
    endings = in_child(_fuzz, name, EXAMPLES, timeout=300)
    assert sum(endings.values()) >= EXAMPLES
    # Both kinds of ending occur, so the arguments were neither all refused
    # at binding nor all harmless.
    assert endings.get("result", 0) > 0 and len(endings) > 1, endings
