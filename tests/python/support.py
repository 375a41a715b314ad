"""Shared constants and call helpers of the module's tests."""

import contextlib
import inspect
import json
import math
import os
import random
import signal
import subprocess
import sys
import types

import numpy as np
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


class NumpyWith:
    """NumPy, with some of its names bound to stand-ins."""

    def __init__(self, **replaced):
        self._replaced = replaced

    def __getattr__(self, name):
        return self._replaced[name] if name in self._replaced else getattr(np, name)


def outputs_per_thread_count(script, cwd, thread_counts=("1", "2", "8")):
    """Runs `script` (which prints JSON) once per OpenMP thread count; the
    count is fixed when the runtime starts, hence one process each."""
    outputs = []
    for threads in thread_counts:
        env = {**os.environ, "OMP_NUM_THREADS": threads}
        done = subprocess.run([sys.executable, "-c", script], env=env, cwd=cwd, capture_output=True, text=True,
                              check=True)
        outputs.append(json.loads(done.stdout))
    return outputs


def _tracked_inputs(args, kwargs):
    """The arguments, and for a list of spectrum dicts also each dict and its
    values, which the spectrum functions read one by one."""
    out = []
    for arg in [*args, *kwargs.values()]:
        out.append(arg)
        if isinstance(arg, list):
            for d in arg:
                out.append(d)
                out.extend(d.values())
    return out


def assert_reference_counts_unchanged(fn, args, kwargs, exc_type):
    """Calls `fn` a few times (expecting `exc_type`, or success for None) and
    checks that no input gained or lost a reference."""
    inputs = _tracked_inputs(args, kwargs)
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

# ------------------------------------------------------------ metadata of every function

_P = inspect.Parameter
_POK, _KW = _P.POSITIONAL_OR_KEYWORD, _P.KEYWORD_ONLY


def _mass_list_parameters(second, third, array_annotation):
    return [
        _P("target_masses", _POK, annotation="pl.Series"),
        _P(second, _POK, annotation=array_annotation),
        _P(third, _POK, annotation=array_annotation),
        _P("tolerance_ppm", _POK, default=5.0, annotation="float"),
        _P("min_dbe", _POK, default=0.0, annotation="float"),
        _P("max_dbe", _POK, default=40.0, annotation="float"),
        _P("max_hetero_ratio", _POK, default=100.0, annotation="float"),
    ]


def _series_parameters(*names):
    return [_P(name, _POK, annotation="pl.Series") for name in names]


_SHARED_PARAMETERS = _mass_list_parameters("min_bounds", "max_bounds", "np.ndarray")
_PER_MASS_PARAMETERS = _mass_list_parameters("min_bounds_per_mass", "max_bounds_per_mass", "pl.Series")
_SPECTRA_NUMBERS = [
    _P("tolerance_ppm", _POK, default=5.0, annotation="float"),
    _P("min_dbe", _POK, default=0.0, annotation="float"),
    _P("max_dbe", _POK, default=40.0, annotation="float"),
]
_TOLERANCE = _P("tolerance_ppm", _POK, default=5.0, annotation="float")
_KNOWN_PARAMETERS = [*_series_parameters("precursor_formula_series", "fragment_masses_series"), _TOLERANCE]
_CLEAN_PARAMETERS = [*_series_parameters("precursor_formula_series", "fragment_masses_series",
                                         "fragment_intensities_series"), _TOLERANCE]
_NORMALIZE_SERIES = _series_parameters("precursor_formula_series", "precursor_masses_series", "fragment_masses_series",
                                       "fragment_intensities_series")
_NORMALIZE_NUMBERS = ("tolerance_ppm", "max_allowed_normalized_mass_error_ppm")


def _mass_list_doc(name, second, third, array_type):
    return (f"{name}(target_masses: pl.Series, {array_type}{second}: {'np.ndarray' if array_type else 'pl.Series'}, "
            f"{array_type}{third}: {'np.ndarray' if array_type else 'pl.Series'}, double tolerance_ppm: float = 5.0, "
            "double min_dbe: float = 0.0, double max_dbe: float = 40.0, double max_hetero_ratio: float = 100.0) "
            "-> pl.Series")


_KNOWN_SIGNATURE = ("(precursor_formula_series: pl.Series, fragment_masses_series: pl.Series, "
                    "double tolerance_ppm: float = 5.0)")
_CLEAN_SIGNATURE = ("(precursor_formula_series: pl.Series, fragment_masses_series: pl.Series, "
                    "fragment_intensities_series: pl.Series, double tolerance_ppm: float = 5.0) -> pl.Series")
_NORMALIZE_SERIES_DOC = ("(precursor_formula_series: pl.Series, precursor_masses_series: pl.Series, "
                         "fragment_masses_series: pl.Series, fragment_intensities_series: pl.Series, ")
_NORMALIZE_NUMBERS_DOC = ("double tolerance_ppm: float = 5.0, double max_allowed_normalized_mass_error_ppm: float = "
                          "5.0) -> pl.Series")

# name -> (parameters, return annotation, docstring) of every function.
FUNCTION_METADATA = {
    "get_num_elements": ([], inspect.Signature.empty, "get_num_elements()"),
    "get_element_info": ([], "dict", "get_element_info() -> dict\n\nReturns a dictionary with element information."),
    **{name: (_SHARED_PARAMETERS, "pl.Series", _mass_list_doc(name, "min_bounds", "max_bounds", "ndarray "))
       for name in ("decompose_mass_parallel", "decompose_mass_parallel_verbose")},
    **{name: (_PER_MASS_PARAMETERS, "pl.Series", _mass_list_doc(name, "min_bounds_per_mass", "max_bounds_per_mass", ""))
       for name in ("decompose_mass_parallel_per_bounds", "decompose_mass_parallel_per_bounds_verbose")},
    "decompose_spectra_parallel": (
        [_P("spectra_data", _POK, annotation="Iterable[dict]"), _P("min_bounds", _POK, annotation="np.ndarray"),
         _P("max_bounds", _POK, annotation="np.ndarray"), *_SPECTRA_NUMBERS], "list",
        "decompose_spectra_parallel(spectra_data: Iterable[dict], ndarray min_bounds: np.ndarray, ndarray "
        "max_bounds: np.ndarray, double tolerance_ppm: float = 5.0, double min_dbe: float = 0.0, double max_dbe: "
        "float = 40.0) -> list"),
    "decompose_spectra_parallel_per_bounds": (
        [_P("spectra_data", _POK, annotation="Iterable[dict]"), *_SPECTRA_NUMBERS], "list",
        "decompose_spectra_parallel_per_bounds(spectra_data: Iterable[dict], double tolerance_ppm: float = 5.0, "
        "double min_dbe: float = 0.0, double max_dbe: float = 40.0) -> list"),
    "decompose_spectra_known_precursor_parallel": (
        _KNOWN_PARAMETERS, "pl.Series",
        f"decompose_spectra_known_precursor_parallel{_KNOWN_SIGNATURE} -> pl.Series\n"
        "\n"
        "Converts the Polars Series to contiguous buffers and passes them to the parallel routine.\n"
        "- precursor_formula_series: pl.Series of fixed-size arrays (NUM_ELEMENTS) of int32.\n"
        "- fragment_masses_series: pl.Series of Python lists (variable length).\n"
        "Returns a Polars Series of List(List(Array(int32, NUM_ELEMENTS))) matching\n"
        "[spectrum][fragment][formula[NUM_ELEMENTS]] structure."),
    "decompose_spectra_known_precursor_parallel_verbose": (
        _KNOWN_PARAMETERS, "tuple[pl.Series, pl.Series]",
        f"decompose_spectra_known_precursor_parallel_verbose{_KNOWN_SIGNATURE} -> tuple[pl.Series, pl.Series]"),
    "clean_spectra_known_precursor_parallel": (
        _CLEAN_PARAMETERS, "pl.Series",
        f"clean_spectra_known_precursor_parallel{_CLEAN_SIGNATURE}\n"
        "\n"
        "Parallel cleaner with known precursor.\n"
        "Returns a Series[Struct] with fields:\n"
        "  - normalized_masses: List[Float64]\n"
        "  - cleaned_intensities: List[Float64]\n"
        "  - fragment_formulas: List[List[Array(Int32, NUM_ELEMENTS)]]\n"
        "  - fragment_errors_ppm: List[List[Float64]]\n"
        "Arrow-backed construction avoids per-row Python lists."),
    "clean_spectra_known_precursor_parallel_verbose": (
        _CLEAN_PARAMETERS, "pl.Series", f"clean_spectra_known_precursor_parallel_verbose{_CLEAN_SIGNATURE}"),
    "clean_and_normalize_spectra_known_precursor_parallel": (
        [*_NORMALIZE_SERIES, *(_P(name, _POK, default=5.0, annotation="float") for name in _NORMALIZE_NUMBERS)],
        "pl.Series",
        f"clean_and_normalize_spectra_known_precursor_parallel{_NORMALIZE_SERIES_DOC}{_NORMALIZE_NUMBERS_DOC}\n"
        "\n"
        "Normalizes fragment masses using a spectrum-level linear error model augmented by the precursor point.\n"
        "After normalization, drops fragments whose abs(normalized error ppm) > "
        "max_allowed_normalized_mass_error_ppm.\n"
        "Arrow-backed construction avoids per-row Python lists."),
    "clean_and_normalize_spectra_known_precursor_parallel_verbose": (
        [*_NORMALIZE_SERIES, *(_P(name, _KW, default=5.0, annotation="float") for name in _NORMALIZE_NUMBERS)],
        "pl.Series",
        f"clean_and_normalize_spectra_known_precursor_parallel_verbose{_NORMALIZE_SERIES_DOC}*, "
        f"{_NORMALIZE_NUMBERS_DOC}\n"
        "\n"
        "Verbose variant returning both numeric outputs and string representations for kept fragment formulas."),
}


# ------------------------------------------------------------ thread-count workloads

def _mass_list_workload(name, element_masses):
    lo, hi = bounds(C=(0, 12), H=(0, 30), N=(0, 4), O=(0, 8), S=(0, 2))
    rng = random.Random(7)
    masses = pl.Series([rng.uniform(0.0, 400.0) for _ in range(1000)])
    if "per_bounds" in name:
        lo, hi = bounds_rows(lo, len(masses)), bounds_rows(hi, len(masses))
    return (masses, lo, hi, 10.0), {}


def _spectra_workload(name, element_masses):
    lo, hi = bounds(C=(0, 12), H=(0, 30), N=(0, 4), O=(0, 8), S=(0, 2))
    rng = random.Random(11)

    def small_formula_mass():
        return (12.0 * rng.randint(0, 5) + 1.007825 * rng.randint(0, 10) + 15.994915 * rng.randint(0, 4)
                + 14.003074 * rng.randint(0, 1))

    spectra = [{"precursor_mass": rng.uniform(100.0, 300.0),
                "fragment_masses": [small_formula_mass() for _ in range(6)] + [rng.uniform(20.0, 200.0)]}
               for _ in range(300)]
    if name.endswith("per_bounds"):
        return ([dict(s, min_bounds=lo, max_bounds=hi) for s in spectra], 20.0), {}
    return (spectra, lo, hi, 20.0), {}


def _precursor_rows(rng):
    return [rng.randint(0, 14), 0, rng.randint(1, 10), rng.randint(0, 3), rng.randint(0, 6)] + [0] * 10


def _fragments_of(rng, row, element_masses):
    """Fragment masses near a part of the precursor formula `row`, or anywhere."""
    parts = [[rng.randint(0, c) for c in row] for _ in range(rng.randint(0, 12))]
    return [sum(c * w for c, w in zip(part, element_masses)) + rng.uniform(-0.004, 0.004)
            if rng.random() < 0.8 else rng.uniform(0.0, 250.0) for part in parts]


def _known_precursor_workload(name, element_masses):
    rng = random.Random(11)
    rows, frags = [], []
    for _ in range(300):
        rows.append(_precursor_rows(rng))
        frags.append(_fragments_of(rng, rows[-1], element_masses))
    return (precursor_series(rows), float_lists(frags), 20.0), {}


def _cleaning_workload(name, element_masses):
    rng = random.Random(5)
    rows, frags, intens = [], [], []
    for _ in range(300):
        rows.append(_precursor_rows(rng))
        frags.append(_fragments_of(rng, rows[-1], element_masses))
        intens.append([rng.uniform(0.0, 100.0) for _ in range(len(frags[-1]) - rng.randint(0, 1))])
    return (precursor_series(rows), float_lists(frags), float_lists(intens), 20.0), {}


def _normalize_workload(name, element_masses):
    rng = random.Random(9)
    rows, precursor_masses, frags, intens = [], [], [], []
    for _ in range(300):
        row = _precursor_rows(rng)
        rows.append(row)
        exact = sum(c * w for c, w in zip(row, element_masses))
        precursor_masses.append(exact + rng.uniform(-0.001, 0.001) if rng.random() < 0.8 else None)
        parts = [[rng.randint(0, c) for c in row] for _ in range(rng.randint(0, 12))]
        frags.append([sum(c * w for c, w in zip(part, element_masses)) + rng.uniform(-0.002, 0.002) for part in parts])
        intens.append([rng.uniform(0.0, 100.0) for _ in parts])
    args = (precursor_series(rows), pl.Series(precursor_masses, dtype=pl.Float64), float_lists(frags),
            float_lists(intens))
    return args, dict(tolerance_ppm=20.0, max_allowed_normalized_mass_error_ppm=10.0)


def _spectra_as_json(result):
    return [[[d["precursor"].tolist(), d["precursor_mass"], d["precursor_error_ppm"],
              [[a.tolist() for a in row] for row in d["fragments"]], d["fragment_masses"],
              d["fragment_errors_ppm"]] for d in per] for per in result]


def as_json(result):
    """Any function's result in a form that compares with ==."""
    if isinstance(result, pl.Series):
        return result.to_list()
    if isinstance(result, tuple):
        return [series.to_list() for series in result]
    if isinstance(result, list):
        return _spectra_as_json(result)
    return result


def _formulas_per_mass(rows):
    return sum(map(len, rows))


def _kept_fragments(rows):
    return sum(len(row["fragment_formulas"]) for row in rows)


def _fragment_formulas(rows):
    return sum(len(frag) for row in rows for frag in row)


def _spectra_sizes(per_spectrum):
    return min(sum(map(len, per_spectrum)), sum(len(row) for per in per_spectrum for d in per for row in d[3]))


# name -> (builder of (args, kwargs) from the element masses, size of the
# JSON result, the size it must exceed): calls large enough to be split over
# threads, and the size shows that they found enough to tell a difference.
THREAD_WORKLOADS = {
    "get_num_elements": (lambda name, masses: ((), {}), lambda n: n, 14),
    "get_element_info": (lambda name, masses: ((), {}), lambda info: len(info["masses"]), 14),
    "decompose_mass_parallel": (_mass_list_workload, _formulas_per_mass, 100),
    "decompose_mass_parallel_verbose": (
        _mass_list_workload, lambda rows: _formulas_per_mass([r["decomposed_formulas"] for r in rows]), 100),
    "decompose_mass_parallel_per_bounds": (_mass_list_workload, _formulas_per_mass, 100),
    "decompose_mass_parallel_per_bounds_verbose": (
        _mass_list_workload, lambda rows: _formulas_per_mass([r["decomposed_formulas"] for r in rows]), 100),
    "decompose_spectra_parallel": (_spectra_workload, _spectra_sizes, 100),
    "decompose_spectra_parallel_per_bounds": (_spectra_workload, _spectra_sizes, 100),
    "decompose_spectra_known_precursor_parallel": (_known_precursor_workload, _fragment_formulas, 200),
    "decompose_spectra_known_precursor_parallel_verbose": (
        _known_precursor_workload, lambda pair: _fragment_formulas(pair[0]), 200),
    "clean_spectra_known_precursor_parallel": (_cleaning_workload, _kept_fragments, 500),
    "clean_spectra_known_precursor_parallel_verbose": (_cleaning_workload, _kept_fragments, 500),
    "clean_and_normalize_spectra_known_precursor_parallel": (_normalize_workload, _kept_fragments, 500),
    "clean_and_normalize_spectra_known_precursor_parallel_verbose": (_normalize_workload, _kept_fragments, 500),
}


def thread_workload_result(mod, name):
    """The JSON form of the result of `name` on its thread-count workload."""
    build = THREAD_WORKLOADS[name][0]
    args, kwargs = build(name, mod.get_element_info()["masses"])
    return as_json(getattr(mod, name)(*args, **kwargs))


# ------------------------------------------------------------ reference-count calls

_MISSING = object()


def _spectrum(precursor_mass, fragment_masses, per_bounds=False, **extra):
    lo, hi = bounds(**WORKED_BOUNDS)
    d = {"precursor_mass": precursor_mass, "fragment_masses": fragment_masses}
    if per_bounds:
        d.update(min_bounds=lo, max_bounds=hi)
    d.update(extra)
    return {k: v for k, v in d.items() if v is not _MISSING}


def _width_precursors(width, rows=2):
    return precursor_series([[1] * width] * rows, width)


def reference_count_calls():
    """(function name, args, kwargs, expected exception or None): calls that
    succeed and calls that fail at each kind of check of each function."""
    lo, hi = bounds(**WORKED_BOUNDS)
    masses = pl.Series([WORKED_MASS, 0.0])
    rows_lo, rows_hi = bounds_rows(lo, 2), bounds_rows(hi, 2)
    empty = pl.Series([], dtype=pl.Float64)
    # The worked call of each function that takes arguments; the two element
    # functions take none, so only a refused argument can show a leak there.
    calls = [(name, args, {}, None) for name, args in worked_calls().items() if args]
    for name in ("get_num_elements", "get_element_info"):
        calls += [(name, (object(),), {}, TypeError), (name, (), {"extra": object()}, TypeError)]
    calls += [
        ("decompose_mass_parallel", (masses, lo, hi), {}, None),
        ("decompose_mass_parallel_verbose", (masses, lo, hi), {}, None),
        ("decompose_mass_parallel_per_bounds", (masses, rows_lo, rows_hi), {}, None),
        ("decompose_mass_parallel_per_bounds_verbose", (masses, rows_lo, rows_hi), {}, None),
        ("decompose_mass_parallel_verbose", (empty, lo[:14], hi), {}, None),
        ("decompose_mass_parallel", (masses, lo[:14], hi), {}, ValueError),
        ("decompose_mass_parallel", (masses, lo, hi.astype(np.float64)), {}, TypeError),
        ("decompose_mass_parallel", (pl.Series([1e16]), lo, hi), {}, RuntimeError),
        ("decompose_mass_parallel_verbose", (pl.Series([1e16]), lo, hi), {}, RuntimeError),
        ("decompose_mass_parallel", (masses, lo, hi), {"bogus": masses}, TypeError),
        ("decompose_mass_parallel", (masses, lo, hi), {"min_dbe": lo}, TypeError),
        ("decompose_mass_parallel_per_bounds", (masses, rows_lo, bounds_rows(hi, 3)), {}, ValueError),
        ("decompose_mass_parallel_per_bounds_verbose", (pl.Series([1e16, 1.0]), rows_lo, rows_hi), {}, RuntimeError),
    ]

    frags = [60.0211, 100.0]
    frag_array = np.array(frags)
    shared = [_spectrum(WORKED_MASS, frags), _spectrum(1.0, frag_array)]
    per = [_spectrum(WORKED_MASS, frags, True), _spectrum(WORKED_MASS, frag_array, True)]
    spectra, spectra_per_bounds = "decompose_spectra_parallel", "decompose_spectra_parallel_per_bounds"
    calls += [
        (spectra, (shared, lo, hi), {}, None),
        (spectra_per_bounds, (per,), {}, None),
        (spectra, ([], lo[:14], hi), {}, None),
        (spectra, (shared + [_spectrum(WORKED_MASS, _MISSING)], lo, hi), {}, KeyError),
        (spectra, (shared + [_spectrum(WORKED_MASS, [1.0, "x"])], lo, hi), {}, TypeError),
        (spectra, (shared, lo, hi[:14]), {}, ValueError),
        (spectra, (shared + [_spectrum(1e16, frags)], lo, hi), {}, RuntimeError),
        (spectra_per_bounds, ([_spectrum(WORKED_MASS, frags, True, min_bounds=lo[:14])],), {}, ValueError),
        (spectra_per_bounds, (per + [_spectrum(WORKED_MASS, frags, True, max_bounds=None)],), {}, TypeError),
        (spectra_per_bounds, (per + [_spectrum(WORKED_MASS, frags, True, min_bounds=hi.astype(np.int64))],), {},
         TypeError),
        (spectra_per_bounds, (per + [_spectrum(1e16, frags, True)],), {}, RuntimeError),
    ]

    known_fragments = [180.063388, 162.0528, 60.0211, 100.0]
    p, f = precursor_series([GLUCOSE, GLUCOSE]), float_lists([known_fragments, None])
    for name in ("decompose_spectra_known_precursor_parallel", "decompose_spectra_known_precursor_parallel_verbose"):
        calls += [
            (name, (p, f), {}, None),
            (name, (p, f), {"tolerance_ppm": 7.5}, None),
            (name, (precursor_series([]), f), {}, None),
            (name, (precursor_series([[0] * 14] * 2, 14), f), {}, ValueError),
            (name, (p, float_lists([[1.0]])), {}, ValueError),
            (name, (p, float_lists([[1e16], [1.0]])), {}, RuntimeError),
            (name, (p, f), {"tolerance_ppm": p}, TypeError),
            (name, (p, Disagreeing([[180.063388]])), {}, IndexError),
        ]

    m, i = float_lists([known_fragments, None]), float_lists([[1.0] * 4, []])
    for name in ("clean_spectra_known_precursor_parallel", "clean_spectra_known_precursor_parallel_verbose"):
        calls += [
            (name, (p, m, i), {}, None),
            (name, (p, m, i), {"tolerance_ppm": 7.5}, None),
            (name, (precursor_series([]), float_lists([]), float_lists([])), {}, None),
            (name, (_width_precursors(14), m, i), {}, ValueError),
            (name, (p, float_lists([[1.0]]), i), {}, ValueError),
            (name, (p, float_lists([[1e16], [1.0]]), i), {}, RuntimeError),
            (name, (p, m, i), {"tolerance_ppm": p}, TypeError),
            (name, (p, Disagreeing([[1.0]]), i), {}, IndexError),
        ]

    q = pl.Series([180.0634, None])
    m, i = float_lists([[162.0528, 60.0211], None]), float_lists([[1.0, 2.0], []])
    for name in ("clean_and_normalize_spectra_known_precursor_parallel",
                 "clean_and_normalize_spectra_known_precursor_parallel_verbose"):
        calls += [
            (name, (p, q, m, i), {}, None),
            (name, (p, q, m, i), {"tolerance_ppm": 7.5, "max_allowed_normalized_mass_error_ppm": 1.0}, None),
            (name, (precursor_series([]), pl.Series([], dtype=pl.Float64), float_lists([]), float_lists([])), {},
             None),
            (name, (_width_precursors(14), q, m, i), {}, ValueError),
            (name, (p, q[:1], m, i), {}, ValueError),
            (name, (p, q, float_lists([[1e16], [1.0]]), i), {}, RuntimeError),
            (name, (p, q, m, i), {"tolerance_ppm": p}, TypeError),
            (name, (p, pl.Series(["x", "y"]), m, i), {}, TypeError),
            (name, (p, q, Disagreeing([[1.0]]), i), {}, IndexError),
        ]
    return calls


class ArrowSpy:
    """Stands in for pyarrow in the module namespace and records what the
    column builders hand to Array.from_buffers and ListArray.from_arrays."""

    def __init__(self, real):
        self._real = real
        self.from_buffers_calls = []  # (type, length, buffers)
        self.list_offsets = []  # the offsets argument of every ListArray.from_arrays call

    def __getattr__(self, name):
        real = getattr(self._real, name)
        if name == "Array":
            return types.SimpleNamespace(from_buffers=self._from_buffers)
        if name == "ListArray":
            return types.SimpleNamespace(from_arrays=self._from_arrays)
        return real

    def _from_buffers(self, type_, length, buffers):
        self.from_buffers_calls.append((type_, length, buffers))
        return self._real.Array.from_buffers(type_, length, buffers)

    def text_buffers(self):
        """(length, buffers) of every text array made."""
        return [(length, buffers) for type_, length, buffers in self.from_buffers_calls if type_ == self._real.utf8()]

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


def child_outcome(code, timeout=120, env=None):
    """Runs Python `code` in a child interpreter started in the tests folder,
    so that a crash or a hang fails the calling test and not the suite;
    returns its exit status (minus the signal that ended it), standard output
    and standard error. A timeout (the child's whole process group is then
    killed, forked grandchildren included) fails the test with its output."""
    child = subprocess.Popen([sys.executable, "-c", code], cwd=TESTS_DIR, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"child still running after {timeout} s\n--- stdout\n{out[-3000:]}\n--- stderr\n{err[-3000:]}")
    return child.returncode, out, err


def run_child(code, timeout=120, env=None):
    """Runs Python `code` as child_outcome does and returns its standard
    output; any exit status but 0, or a signal, fails the test with the
    child's output."""
    status, out, err = child_outcome(code, timeout, env)
    if status != 0:
        ending = f"signal {-status}" if status < 0 else f"exit status {status}"
        pytest.fail(f"child ended with {ending}\n--- stdout\n{out[-3000:]}\n--- stderr\n{err[-3000:]}")
    return out


def in_forked_child(function):
    """function(), called in a process forked from this one; its result
    travels back as JSON. The child ends with os._exit, running nothing of
    the parent's at exit."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        with os.fdopen(write_end, "w") as out:
            out.write(json.dumps(function()))
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as received:
        result = json.loads(received.read())
    os.waitpid(pid, 0)
    return result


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
