"""Inputs at the edges of what the functions take, across the function
groups: arguments that are not Series, nulls, and masses given as text."""

import math

import numpy as np
import polars as pl
import pytest

from formula_oracle import bounds, formula_text
from support import (FUNCTION_OF_VARIANT, GLUCOSE, VARIANTS, WORKED_BOUNDS, WORKED_MASS, bounds_rows, float_lists,
                     precursor_series, run_variant, worked_calls)

PER_BOUNDS_VARIANTS = ("per_bounds", "per_bounds_verbose")
CAFFEINE_MASS = 194.080376


def _mass_list_call(mod, variant, masses):
    lo, hi = bounds(**WORKED_BOUNDS)
    if variant in PER_BOUNDS_VARIANTS:
        lo, hi = bounds_rows(lo, 1), bounds_rows(hi, 1)
    return getattr(mod, FUNCTION_OF_VARIANT[variant])(masses, lo, hi)


# ------------------------------------------------------------ arguments that are not Series

@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("masses, message", [
    pytest.param(np.array([WORKED_MASS]), "'numpy.ndarray' object has no attribute 'to_numpy'", id="ndarray"),
    pytest.param([WORKED_MASS], "'list' object has no attribute 'to_numpy'", id="list"),
])
def test_masses_without_to_numpy(mod, variant, masses, message):
    # Python's own error, neither wrapped nor replaced: an array is not
    # quietly taken for a Series.
    with pytest.raises(AttributeError) as info:
        _mass_list_call(mod, variant, masses)
    assert type(info.value) is AttributeError
    assert str(info.value) == message


_KNOWN = ("decompose_spectra_known_precursor_parallel", "decompose_spectra_known_precursor_parallel_verbose")
_CLEAN = ("clean_spectra_known_precursor_parallel", "clean_spectra_known_precursor_parallel_verbose")
_NORMALIZE = ("clean_and_normalize_spectra_known_precursor_parallel",
              "clean_and_normalize_spectra_known_precursor_parallel_verbose")
# The precursor formulas are read through to_numpy(), every other Series
# (fragment rows, intensity rows, precursor masses) row by row after len().
_SERIES_READ_BY = [
    *[(name, 0, "to_numpy") for name in _KNOWN + _CLEAN + _NORMALIZE],
    *[(name, 1, "len") for name in _KNOWN + _CLEAN + _NORMALIZE],
    *[(name, 2, "len") for name in _CLEAN + _NORMALIZE],
    *[(name, 3, "len") for name in _NORMALIZE],
]


@pytest.mark.parametrize("name, position, attribute", _SERIES_READ_BY,
                         ids=[f"{name}-{position}" for name, position, _ in _SERIES_READ_BY])
def test_spectrum_series_given_as_ndarray(mod, name, position, attribute):
    # The Series' own to_numpy() result, handed over in its place.
    args = list(worked_calls()[name])
    args[position] = args[position].to_numpy()
    with pytest.raises(AttributeError) as info:
        getattr(mod, name)(*args)
    assert type(info.value) is AttributeError
    assert str(info.value) == f"'numpy.ndarray' object has no attribute '{attribute}'"


# ------------------------------------------------------------ nulls and text masses

@pytest.fixture(scope="module")
def worked_reference(oracle):
    return oracle(*bounds(**WORKED_BOUNDS))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("masses, values", [
    pytest.param(pl.Series([WORKED_MASS, None, CAFFEINE_MASS]), [WORKED_MASS, None, CAFFEINE_MASS], id="float-null"),
    pytest.param(pl.Series([None, None], dtype=pl.Float64), [None, None], id="all-null"),
    # With a null, to_numpy() turns an integer column into float64 with NaN.
    pytest.param(pl.Series([None, 180], dtype=pl.Int64), [None, 180.0], id="integer-null"),
    # Text goes through NumPy's float conversion, which takes surrounding
    # blanks, exponents and "nan", and turns a null into NaN.
    pytest.param(pl.Series(["180.063388", " 194.080376 ", None, "1.8e2", "nan"]),
                 [WORKED_MASS, CAFFEINE_MASS, None, 180.0, None], id="text"),
])
def test_null_masses_give_empty_rows(mod, worked_reference, variant, masses, values):
    lo, hi = bounds(**WORKED_BOUNDS)
    formulas, texts = run_variant(mod, variant, masses, lo, hi)
    assert formulas == [[] if v is None else worked_reference.decompose(v) for v in values]
    if texts is not None:
        assert texts == [[formula_text(f) for f in row] for row in formulas]


def test_null_mass_cases_find_formulas(worked_reference):
    # The rows next to the nulls above are only worth checking if they are not empty.
    assert all(worked_reference.decompose(m) for m in (WORKED_MASS, CAFFEINE_MASS, 180.0))


@pytest.mark.parametrize("variant", VARIANTS)
def test_text_mass_that_is_not_a_number(mod, variant):
    with pytest.raises(ValueError) as expected:
        np.array(["abc"], dtype=object).astype(np.float64)
    with pytest.raises(ValueError) as info:
        _mass_list_call(mod, variant, pl.Series(["180.063388", "abc"]))
    assert type(info.value) is ValueError
    assert str(info.value) == str(expected.value)


def _cleaning_call(mod, name, intensities):
    masses = float_lists([[162.0528, 90.0317, 60.0211]])
    if name in _NORMALIZE:
        result = getattr(mod, name)(precursor_series([GLUCOSE]), pl.Series([180.0634]), masses,
                                    float_lists([intensities]))
    else:
        result = getattr(mod, name)(precursor_series([GLUCOSE]), masses, float_lists([intensities]))
    return result.to_list()[0]


@pytest.mark.parametrize("name", _CLEAN + _NORMALIZE)
def test_null_intensity_is_nan_and_changes_nothing_else(mod, name):
    # Intensities ride along: a missing one keeps its fragment, and neither
    # the candidates nor the fitted masses depend on it.
    with_null = _cleaning_call(mod, name, [1.0, None, 3.0])
    given = _cleaning_call(mod, name, [1.0, 2.0, 3.0])
    intensities = with_null.pop("cleaned_intensities")
    assert given.pop("cleaned_intensities") == [1.0, 2.0, 3.0]
    assert intensities[0] == 1.0 and math.isnan(intensities[1]) and intensities[2] == 3.0
    assert with_null == given
