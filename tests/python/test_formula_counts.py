"""Precursor formulas and per-mass bounds given as Series of 15-wide arrays:
counts that a signed 32-bit integer cannot hold exactly are refused with the
argument and the row, before anything is decomposed; counts that it can hold
give the results of an Int32 Series, whatever the Series' dtype."""

import importlib
import math
import warnings

import polars as pl
import pytest

from formula_oracle import NUM_ELEMENTS, bounds
from support import GLUCOSE, MODULE_NAME, WORKED_BOUNDS, WORKED_MASS, float_lists, in_child, outcome

TOO_LARGE = 1e16  # fails in the engine: a refusal must come before it


def _rows(first, second, dtype):
    return pl.Series([first, second], dtype=pl.Array(dtype, NUM_ELEMENTS))


def _with_count(count, element=2):
    row = list(GLUCOSE)
    row[element] = count
    return row


# The calls that read such a Series: name -> (argument, call with a two-row
# Series); the second mass, or fragment mass, is `second_mass`.
def _readers(second_mass=TOO_LARGE):
    lo, hi = bounds(**WORKED_BOUNDS)
    lo, hi = [int(v) for v in lo], [int(v) for v in hi]
    masses = pl.Series([WORKED_MASS, second_mass])
    fragments = float_lists([[WORKED_MASS], [second_mass]])
    intensities = float_lists([[1.0], [1.0]])
    precursor_masses = pl.Series([WORKED_MASS, WORKED_MASS])

    def per_bounds(name, bad_side):
        def call(mod, rows):
            other = _rows(hi if bad_side == "min" else lo, hi if bad_side == "min" else lo, pl.Int32)
            min_rows, max_rows = (rows, other) if bad_side == "min" else (other, rows)
            return getattr(mod, name)(masses, min_rows, max_rows)
        return call

    def known_precursor(name, *rest):
        return lambda mod, rows: getattr(mod, name)(rows, *rest)

    return {
        "per_bounds min": ("min_bounds_per_mass", per_bounds("decompose_mass_parallel_per_bounds", "min")),
        "per_bounds max": ("max_bounds_per_mass", per_bounds("decompose_mass_parallel_per_bounds", "max")),
        "per_bounds_verbose max": ("max_bounds_per_mass",
                                   per_bounds("decompose_mass_parallel_per_bounds_verbose", "max")),
        "known precursor": ("precursor_formula_series",
                            known_precursor("decompose_spectra_known_precursor_parallel", fragments)),
        "known precursor verbose": ("precursor_formula_series",
                                    known_precursor("decompose_spectra_known_precursor_parallel_verbose", fragments)),
        "cleaning": ("precursor_formula_series",
                     known_precursor("clean_spectra_known_precursor_parallel", fragments, intensities)),
        "cleaning verbose": ("precursor_formula_series",
                             known_precursor("clean_spectra_known_precursor_parallel_verbose", fragments,
                                             intensities)),
        "clean and normalize": ("precursor_formula_series",
                                known_precursor("clean_and_normalize_spectra_known_precursor_parallel",
                                                precursor_masses, fragments, intensities)),
        "clean and normalize verbose": ("precursor_formula_series",
                                        known_precursor("clean_and_normalize_spectra_known_precursor_parallel_verbose",
                                                        precursor_masses, fragments, intensities)),
    }


# Row 1 of each Series is bad: (dtype, row, the end of the message after "<argument> row 1 ").
BAD_COUNTS = {
    "Int64 above int32": (pl.Int64, _with_count(2 ** 32 + 6), "has a count that is not a 32-bit integer: 4294967302"),
    "Int64 below int32": (pl.Int64, _with_count(-2 ** 31 - 1),
                          "has a count that is not a 32-bit integer: -2147483649"),
    "UInt32 above int32": (pl.UInt32, _with_count(2 ** 31), "has a count that is not a 32-bit integer: 2147483648"),
    "Float64 fraction": (pl.Float64, _with_count(6.5), "has a count that is not a 32-bit integer: 6.5"),
    "Float64 infinity": (pl.Float64, _with_count(math.inf), "has a count that is not a 32-bit integer: inf"),
    "Float64 NaN": (pl.Float64, _with_count(math.nan), "has a null or NaN count"),
    "null count": (pl.Int64, _with_count(None), "has a null or NaN count"),
    "null row": (pl.Int32, None, "has a null or NaN count"),
}

# Counts int32 holds, in other dtypes; the extremes go into the per-mass bounds.
GOOD_DTYPES = (pl.Int8, pl.Int16, pl.Int64, pl.UInt8, pl.UInt32, pl.UInt64, pl.Float32, pl.Float64)
EXTREMES = (_with_count(-2 ** 31, element=0), _with_count(2 ** 31 - 1, element=0))


def _as_lists(result):
    return [part.to_list() for part in result] if isinstance(result, tuple) else result.to_list()


def _count_outcomes():
    """Runs in a child, with NumPy's cast warnings as errors: the outcome of
    every reader for every bad count, and for counts int32 holds in other
    dtypes, whether every reader gives the results of an Int32 Series."""
    warnings.simplefilter("error")
    mod = importlib.import_module(MODULE_NAME)
    refused = {}
    for case, (dtype, row, _) in BAD_COUNTS.items():
        for reader, (_, call) in _readers().items():
            refused[f"{case} | {reader}"] = outcome(call, mod, _rows(GLUCOSE, row, dtype))
    same = {}
    for reader, (argument, call) in _readers(second_mass=WORKED_MASS).items():
        precursors = argument == "precursor_formula_series"
        rows = (GLUCOSE, GLUCOSE) if precursors else EXTREMES
        expected = _as_lists(call(mod, _rows(*rows, pl.Int32)))
        # The extremes fit no narrower type, nor float32.
        for dtype in GOOD_DTYPES if precursors else (pl.Int64, pl.Float64):
            same[f"{dtype} | {reader}"] = _as_lists(call(mod, _rows(*rows, dtype))) == expected
    return {"refused": refused, "same": same}


@pytest.fixture(scope="module")
def count_outcomes():
    return in_child(_count_outcomes)


@pytest.mark.parametrize("case", BAD_COUNTS)
def test_counts_int32_cannot_hold_are_refused_with_argument_and_row(count_outcomes, case):
    tail = BAD_COUNTS[case][2]
    for reader, (argument, _) in _readers().items():
        assert count_outcomes["refused"][f"{case} | {reader}"] == ["ValueError", f"{argument} row 1 {tail}"], reader


def test_counts_int32_holds_give_the_int32_results_in_any_dtype(count_outcomes):
    same = count_outcomes["same"]
    assert len(same) == 3 * 2 + 6 * len(GOOD_DTYPES)
    assert [key for key, equal in same.items() if not equal] == []
