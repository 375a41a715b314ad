"""Shared constants and call helpers of the module's tests."""

import contextlib
import json
import math
import os
import signal
import subprocess
import sys
import types

import polars as pl
import pytest

from formula_oracle import ATOMIC_MASSES, NUM_ELEMENTS, SYMBOLS, bounds, dbe_twice, formula

MODULE_NAME = "velkarotix.formula_annotation.mass_decomposition_impl.mass_decomposer_cpp"
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# The worked example: 180.063388 Da within C 1-12, H 0-30, N 0-4, O 0-8,
# P 0-1, S 0-2 at 5 ppm and DBE 0-40 gives C6H12O6, then C7H16OS2.
WORKED_MASS = 180.063388
WORKED_BOUNDS = dict(C=(1, 12), H=(0, 30), N=(0, 4), O=(0, 8), P=(0, 1), S=(0, 2))
GLUCOSE = formula(C=6, H=12, O=6)
C7H16OS2 = formula(C=7, H=16, O=1, S=2)

VARIANTS = ("plain", "verbose", "per_bounds", "per_bounds_verbose")
FUNCTION_OF_VARIANT = {
    "plain": "decompose_mass_parallel",
    "verbose": "decompose_mass_parallel_verbose",
    "per_bounds": "decompose_mass_parallel_per_bounds",
    "per_bounds_verbose": "decompose_mass_parallel_per_bounds_verbose",
}

FORMULA_LIST = pl.List(pl.Array(pl.Int32, NUM_ELEMENTS))
VERBOSE_DTYPE = pl.Struct({"decomposed_formulas": FORMULA_LIST, "decomposed_formulas_str": pl.List(pl.String)})


def bounds_rows(row, n):
    """A Series of n copies of one bounds row, as the per-bounds functions take them."""
    return pl.Series([list(map(int, row))] * n, dtype=pl.Array(pl.Int32, NUM_ELEMENTS))


def per_row_series(rows):
    return pl.Series([list(map(int, r)) for r in rows], dtype=pl.Array(pl.Int32, NUM_ELEMENTS))


def unpack(variant, result):
    """(formula rows, text rows or None) of any of the four results."""
    if variant.endswith("verbose"):
        assert result.dtype == VERBOSE_DTYPE
        return (result.struct.field("decomposed_formulas").to_list(),
                result.struct.field("decomposed_formulas_str").to_list())
    assert result.name == "decomposed_formula"
    assert result.dtype == FORMULA_LIST
    return result.to_list(), None


def run_variant(mod, variant, masses, lo, hi, *args, **kwargs):
    """Calls one of the four functions with shared bounds, repeated per row for
    the per-bounds functions, and returns the unpacked result."""
    series = masses if isinstance(masses, pl.Series) else pl.Series(masses, dtype=pl.Float64)
    fn = getattr(mod, FUNCTION_OF_VARIANT[variant])
    if variant.startswith("per_bounds"):
        lo, hi = bounds_rows(lo, len(series)), bounds_rows(hi, len(series))
    return unpack(variant, fn(series, lo, hi, *args, **kwargs))


class StrKey(str):
    """A str subclass, for keyword names that are not exact str."""


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def outputs_per_thread_count(script, cwd, thread_counts=("1", "4")):
    """Runs `script` (which prints JSON) once per OpenMP thread count; the
    count is fixed when the runtime starts, hence one process each."""
    outputs = []
    for threads in thread_counts:
        env = {**os.environ, "OMP_NUM_THREADS": threads}
        done = subprocess.run([sys.executable, "-c", script], env=env, cwd=cwd, capture_output=True, text=True,
                              check=True)
        outputs.append(json.loads(done.stdout))
    return outputs


def assert_reference_counts_unchanged(fn, args, kwargs, exc_type):
    """Calls `fn` a few times (expecting `exc_type`, or success for None) and
    checks that no input gained or lost a reference."""
    inputs = [*args, *kwargs.values()]
    before = [sys.getrefcount(obj) for obj in inputs]
    for _ in range(3):
        if exc_type is None:
            fn(*args, **kwargs)
        else:
            with pytest.raises(exc_type):
                fn(*args, **kwargs)
    assert [sys.getrefcount(obj) for obj in inputs] == before


def exact_mass(counts):
    """Monoisotopic mass of a count vector from the documented element masses."""
    return sum(c * m for c, m in zip(counts, ATOMIC_MASSES))


def precursor_series(rows, width=NUM_ELEMENTS, dtype=pl.Int32):
    """A Series of precursor formulas, Array(dtype, width)."""
    return pl.Series([list(map(int, r)) for r in rows], dtype=pl.Array(dtype, width))


def float_lists(rows):
    """A Series of per-spectrum number lists, List(Float64); None rows stay null."""
    return pl.Series(rows, dtype=pl.List(pl.Float64))


def random_precursor(rng, max_combos=4000):
    """A small precursor formula, sometimes with a negative count (never used)."""
    while True:
        counts = [0] * NUM_ELEMENTS
        if rng.random() < 0.6:
            chosen = {"C": rng.randint(1, 9), "H": rng.randint(0, 18)}
            others = rng.sample([s for s in SYMBOLS if s not in ("C", "H")], rng.randint(1, 2))
        else:
            chosen = {}
            others = rng.sample(SYMBOLS, rng.randint(2, 4))
        for symbol in others:
            chosen[symbol] = rng.randint(1, 5)
        if rng.random() < 0.2:
            chosen[rng.choice([s for s in SYMBOLS if s not in chosen])] = -rng.randint(1, 3)
        for symbol, count in chosen.items():
            counts[SYMBOLS.index(symbol)] = count
        if math.prod(max(c, 0) + 1 for c in counts) <= max_combos:
            return counts


def random_fragment_masses(rng, reference, tolerance_ppm):
    """Masses near fragment formulas inside the DBE window, and some anywhere."""
    known = [exact_mass(f) for f in reference.formulas if dbe_twice(f) % 2 == 0 and 0 <= dbe_twice(f) <= 60]
    top = max([exact_mass(f) for f in reference.formulas], default=300.0)
    masses = []
    for _ in range(rng.randint(0, 10)):
        if known and rng.random() < 0.75:
            centre = rng.choice(known)
            masses.append(centre + rng.uniform(-2.0, 2.0) * tolerance_ppm * max(centre, 200.0) * 1e-6)
        else:
            masses.append(rng.uniform(0.0, top))
    return masses


def worked_calls():
    """Positional arguments of one call per function of the module, each on
    the worked example, so that every batch function finds formulas."""
    lo, hi = bounds(**WORKED_BOUNDS)
    masses = pl.Series([WORKED_MASS])
    per_mass = (masses, bounds_rows(lo, 1), bounds_rows(hi, 1))
    spectrum = {"precursor_mass": WORKED_MASS, "fragment_masses": [WORKED_MASS], "min_bounds": lo, "max_bounds": hi}
    precursors = precursor_series([GLUCOSE])
    fragments, intensities = float_lists([[WORKED_MASS]]), float_lists([[1.0]])
    return {
        "get_num_elements": (),
        "get_element_info": (),
        "decompose_mass_parallel": (masses, lo, hi),
        "decompose_mass_parallel_verbose": (masses, lo, hi),
        "decompose_mass_parallel_per_bounds": per_mass,
        "decompose_mass_parallel_per_bounds_verbose": per_mass,
        "decompose_spectra_parallel": ([spectrum], lo, hi),
        "decompose_spectra_parallel_per_bounds": ([spectrum],),
        "decompose_spectra_known_precursor_parallel": (precursors, fragments),
        "decompose_spectra_known_precursor_parallel_verbose": (precursors, fragments),
        "clean_spectra_known_precursor_parallel": (precursors, fragments, intensities),
        "clean_spectra_known_precursor_parallel_verbose": (precursors, fragments, intensities),
        "clean_and_normalize_spectra_known_precursor_parallel": (precursors, masses, fragments, intensities),
        "clean_and_normalize_spectra_known_precursor_parallel_verbose": (precursors, masses, fragments, intensities),
    }


# The module attributes each function looks up in the module namespace on
# the calls of worked_calls(); the two element functions look up none.
NAMESPACE_LOOKUPS = {
    **{name: ("np", "pa", "pl") for name in (
        "decompose_mass_parallel", "decompose_mass_parallel_verbose", "decompose_mass_parallel_per_bounds",
        "decompose_mass_parallel_per_bounds_verbose", "decompose_spectra_known_precursor_parallel_verbose",
        "clean_spectra_known_precursor_parallel", "clean_spectra_known_precursor_parallel_verbose",
        "clean_and_normalize_spectra_known_precursor_parallel",
        "clean_and_normalize_spectra_known_precursor_parallel_verbose")},
    "decompose_spectra_parallel": ("np",),
    "decompose_spectra_parallel_per_bounds": ("np",),
    "decompose_spectra_known_precursor_parallel": ("np", "pl"),
}


class ArrowSpy:
    """Stands in for pyarrow in the module namespace and records what the
    column builders hand to Array.from_buffers and ListArray.from_arrays."""

    def __init__(self, real):
        self._real = real
        self.from_buffers_calls = []  # (length, buffers)
        self.list_offsets = []  # the offsets argument of every ListArray.from_arrays call

    def __getattr__(self, name):
        real = getattr(self._real, name)
        if name == "Array":
            return types.SimpleNamespace(from_buffers=self._from_buffers)
        if name == "ListArray":
            return types.SimpleNamespace(from_arrays=self._from_arrays)
        return real

    def _from_buffers(self, type_, length, buffers):
        self.from_buffers_calls.append((length, buffers))
        return self._real.Array.from_buffers(type_, length, buffers)

    def _from_arrays(self, offsets, values):
        self.list_offsets.append(offsets)
        return self._real.ListArray.from_arrays(offsets, values)


class Untouchable:
    """A Series stand-in whose rows must never be read: len() gives `length`
    (and must not be called at all when that is None); anything else fails
    the test."""

    def __init__(self, length=None):
        self.length = length

    def len(self):
        if self.length is None:
            raise AssertionError("len() must not be called")
        return self.length

    def __getattr__(self, name):
        raise AssertionError(f"{name} must not be used")


class Disagreeing:
    """Reports more rows through len() than to_list() holds."""

    def __init__(self, rows):
        self.rows = rows

    def len(self):
        return len(self.rows) + 1

    def to_list(self):
        return list(self.rows)


def float_conversion_error(value):
    """(type, message) of the exception the interpreter's float conversion
    raises for `value`, which the functions pass on unchanged."""
    try:
        math.sqrt(value)  # converts its argument exactly like the binder does
    except Exception as exc:  # noqa: BLE001
        return type(exc), str(exc)
    raise AssertionError(f"{value!r} converts to float")


def assert_no_nulls(result):
    """No validity bitmap reports a null at any level of a (nested) Series."""
    def walk(array):
        assert array.null_count == 0
        if hasattr(array, "values"):
            walk(array.values)
        elif hasattr(array, "field"):
            for i in range(array.type.num_fields):
                walk(array.field(i))

    walk(result.to_arrow())


@contextlib.contextmanager
def restored_namespace(mod):
    """Puts the module namespace back as it was, in its original order, after
    a block that rebinds or deletes attributes (a deleted attribute set again
    would otherwise move to the end of the namespace)."""
    saved = dict(vars(mod))
    try:
        yield mod
    finally:
        namespace = vars(mod)
        if list(namespace.items()) != list(saved.items()):
            namespace.clear()
            namespace.update(saved)


# ------------------------------------------------------------ child interpreters

_RESULT_MARK = "child result: "


def run_child(code, timeout=120, env=None):
    """Runs Python `code` in a child interpreter started in the tests folder,
    so that a crash or a hang fails the calling test and not the suite; returns
    its standard output. The child's exit status, signal or timeout (its whole
    process group is then killed, forked grandchildren included) fails the test
    with the child's output."""
    child = subprocess.Popen([sys.executable, "-c", code], cwd=TESTS_DIR, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"child still running after {timeout} s\n--- stdout\n{out[-3000:]}\n--- stderr\n{err[-3000:]}")
    if child.returncode != 0:
        ending = f"signal {-child.returncode}" if child.returncode < 0 else f"exit status {child.returncode}"
        pytest.fail(f"child ended with {ending}\n--- stdout\n{out[-3000:]}\n--- stderr\n{err[-3000:]}")
    return out


def in_child(function, *args, timeout=120, env=None):
    """function(*args), called in a child interpreter (see run_child): the
    function is a module-level function of a test module, and its arguments
    and result travel as JSON."""
    code = (f"import json, {function.__module__} as m\n"
            f"result = m.{function.__name__}(*json.loads({json.dumps(args)!r}))\n"
            f"print({_RESULT_MARK!r} + json.dumps(result))\n")
    out = run_child(code, timeout=timeout, env=env)
    return json.loads(out.rpartition(_RESULT_MARK)[2])


def outcome(fn, *args, **kwargs):
    """What a call gave, as JSON can carry it: ["result", None] when it
    returned, [exception type name, message] when it raised."""
    try:
        fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001
        return [type(exc).__name__, str(exc)]
    return ["result", None]
