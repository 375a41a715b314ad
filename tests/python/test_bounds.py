"""Bounds arrays: shape and dtype checks, and their conversion to counts."""

import numpy as np
import polars as pl
import pytest

from formula_oracle import bounds, formula
from support import C7H16OS2, GLUCOSE, WORKED_BOUNDS, WORKED_MASS

MASSES = pl.Series([WORKED_MASS])
LO, HI = bounds(**WORKED_BOUNDS)
SHARED_FUNCTIONS = ["decompose_mass_parallel", "decompose_mass_parallel_verbose"]


def _formulas(fn_name, result):
    if fn_name.endswith("verbose"):
        return result.struct.field("decomposed_formulas").to_list()
    return result.to_list()


def _read_only(arr):
    view = arr[...]  # keeps the strides of arr
    view.flags.writeable = False
    return view


def _strided(arr, junk=-7):
    """The same counts as arr, seen through a step-2 view of a longer array."""
    base = np.full(2 * len(arr), junk, dtype=np.int32)
    base[::2] = arr
    return base[::2]


def _byte_swapped(arr):
    return arr.astype(arr.dtype.newbyteorder())


@pytest.mark.parametrize("fn_name", SHARED_FUNCTIONS)
@pytest.mark.parametrize("lo, hi, exc_type, message", [
    pytest.param(LO.reshape(1, 15), HI, TypeError, "min_bounds must be a 1D array", id="min-2d"),
    pytest.param(LO, HI.reshape(1, 15), TypeError, "max_bounds must be a 1D array", id="max-2d"),
    pytest.param(np.array(1, dtype=np.int32), HI, TypeError, "min_bounds must be a 1D array", id="min-0d"),
    pytest.param(LO[:14], HI, ValueError, "min_bounds must have length 15", id="min-length-14"),
    pytest.param(LO, np.zeros(16, np.int32), ValueError, "max_bounds must have length 15", id="max-length-16"),
    pytest.param(LO, np.zeros(0, np.int32), ValueError, "max_bounds must have length 15", id="max-empty"),
    pytest.param(LO.astype(np.float64), HI, TypeError, "min_bounds must be of type numpy.int32", id="min-float64"),
    pytest.param(LO.astype(np.int64), HI, TypeError, "min_bounds must be of type numpy.int32", id="min-int64"),
    pytest.param(LO.astype(np.uint32), HI, TypeError, "min_bounds must be of type numpy.int32", id="min-uint32"),
    pytest.param(LO.astype(np.int16), HI, TypeError, "min_bounds must be of type numpy.int32", id="min-int16"),
    pytest.param(_byte_swapped(LO), HI, TypeError, "min_bounds must be of type numpy.int32", id="min-byte-swapped"),
    pytest.param(LO, HI.astype(np.float32), TypeError, "max_bounds must be of type numpy.int32", id="max-float32"),
    # The minimum is checked completely before the maximum is looked at.
    pytest.param(LO[:14], HI.astype(np.float64), ValueError, "min_bounds must have length 15",
                 id="both-bad-min-length-wins"),
    pytest.param(LO.astype(np.float64), HI.reshape(1, 15), TypeError, "min_bounds must be of type numpy.int32",
                 id="both-bad-min-dtype-wins"),
    # Dimension before length, length before dtype.
    pytest.param(LO.astype(np.float64).reshape(3, 5), HI, TypeError, "min_bounds must be a 1D array",
                 id="dims-before-dtype"),
    pytest.param(LO[:14].astype(np.float64), HI, ValueError, "min_bounds must have length 15",
                 id="length-before-dtype"),
])
def test_malformed_bounds(mod, fn_name, lo, hi, exc_type, message):
    with pytest.raises(Exception) as info:
        getattr(mod, fn_name)(MASSES, lo, hi)
    assert type(info.value) is exc_type
    assert str(info.value) == message


@pytest.mark.parametrize("fn_name", SHARED_FUNCTIONS)
@pytest.mark.parametrize("lo, hi", [
    pytest.param(_read_only(LO), HI, id="min"),
    pytest.param(LO, _read_only(HI), id="max"),
])
def test_read_only_contiguous_bounds_fail_with_numpys_error(mod, fn_name, lo, hi):
    with pytest.raises(ValueError, match="read-only"):
        getattr(mod, fn_name)(MASSES, lo, hi)


@pytest.mark.parametrize("fn_name", SHARED_FUNCTIONS)
@pytest.mark.parametrize("lo, hi", [
    pytest.param(_strided(LO), _strided(HI), id="strided"),
    pytest.param(_read_only(_strided(LO)), _read_only(_strided(HI)), id="read-only-strided"),
    pytest.param(_strided(LO, junk=99), HI, id="strided-min-junk-between"),
    pytest.param(LO, _strided(HI, junk=99), id="strided-max-junk-between"),
])
def test_non_contiguous_bounds_convert_correctly(mod, fn_name, lo, hi):
    assert not (lo.flags.c_contiguous and hi.flags.c_contiguous)
    result = getattr(mod, fn_name)(MASSES, lo, hi)
    assert _formulas(fn_name, result) == [[GLUCOSE, C7H16OS2]]


def test_read_only_bounds_are_not_modified(mod):
    lo, hi = _read_only(_strided(LO)), _read_only(_strided(HI))
    mod.decompose_mass_parallel(MASSES, lo, hi)
    assert lo.tolist() == LO.tolist() and hi.tolist() == HI.tolist()


@pytest.mark.parametrize("fn_name", SHARED_FUNCTIONS)
@pytest.mark.parametrize("lo, hi, kwargs, expected", [
    # A negative minimum acts as no lower limit.
    pytest.param(LO - 5, HI, {}, [GLUCOSE, C7H16OS2], id="negative-minimum"),
    # Carbon 13-12: no formula, and no error.
    pytest.param(bounds(**{**WORKED_BOUNDS, "C": (13, 12)})[0], HI, {}, [], id="min-above-max"),
    pytest.param(LO, HI, {"tolerance_ppm": float("nan")}, [], id="nan-tolerance"),
    pytest.param(LO, HI, {"tolerance_ppm": 0.0}, None, id="zero-tolerance"),
    pytest.param(LO, HI, {"min_dbe": 5.0, "max_dbe": 1.0}, [], id="min-dbe-above-max"),
    pytest.param(LO, -HI, {}, [], id="no-element-allowed"),
])
def test_unusual_values_convert_without_error(mod, oracle, fn_name, lo, hi, kwargs, expected):
    result = _formulas(fn_name, getattr(mod, fn_name)(MASSES, lo, hi, **kwargs))
    if expected is None:
        expected = oracle(lo, hi).decompose(WORKED_MASS, **kwargs)
    assert result == [expected]


def test_zero_tolerance_keeps_exact_matches_only(mod):
    # Carbon alone: 24.0 Da is exactly C2 (DBE 3).
    lo, hi = bounds(C=(0, 5))
    result = mod.decompose_mass_parallel(pl.Series([24.0, 24.0001]), lo, hi, 0.0)
    assert result.to_list() == [[formula(C=2)], []]
