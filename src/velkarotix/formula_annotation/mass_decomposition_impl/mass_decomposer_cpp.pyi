# Types of the native module. Element order, result dtypes and errors are in
# the README; Polars Series carry no element type, so the struct fields of a
# returned Series are named in the comments.

from collections.abc import Mapping
from typing import Any, TypeAlias, TypedDict

# The module holds these four typing names besides its functions.
from typing import Dict as Dict, Iterable as Iterable, List as List, Tuple as Tuple

import numpy
import numpy.typing as npt
import polars
# PyArrow ships no types yet; once it does, the ignore goes unused and stays quiet.
import pyarrow  # type: ignore[import-untyped, unused-ignore]

# The modules a call looks up when it runs, so users may reach or rebind them
# (see the README's Errors). Bound here, not imported as np: a stub exports an
# import under another name to no one.
np = numpy
pl = polars
pa = pyarrow

# A formula or a bounds array: 15 int32 counts in the order of get_element_info()["order"].
_Int32Array: TypeAlias = npt.NDArray[np.int32]

class _ElementInfo(TypedDict):
    order: list[str]
    masses: list[float]
    count: int

# One candidate precursor formula of a spectrum, keys in the order they come.
# The two error fields are differences in Da despite their names.
class _PrecursorCandidate(TypedDict):
    precursor: _Int32Array
    precursor_mass: float
    precursor_error_ppm: float
    fragments: list[list[_Int32Array]]  # [fragment][candidate]
    fragment_masses: list[list[float]]
    fragment_errors_ppm: list[list[float]]

# doctest's table of extra tests; empty.
__test__: dict[str, Any]

def get_num_elements() -> int: ...
def get_element_info() -> _ElementInfo: ...

# target_masses: read through to_numpy() as float64; a Series is what the
# README promises. Results: List(Array(Int32, 15)), one row per mass.
def decompose_mass_parallel(
    target_masses: pl.Series,
    min_bounds: _Int32Array,
    max_bounds: _Int32Array,
    tolerance_ppm: float = 5.0,
    min_dbe: float = 0.0,
    max_dbe: float = 40.0,
    max_hetero_ratio: float = 100.0,
) -> pl.Series: ...

# Struct{decomposed_formulas, decomposed_formulas_str}.
def decompose_mass_parallel_verbose(
    target_masses: pl.Series,
    min_bounds: _Int32Array,
    max_bounds: _Int32Array,
    tolerance_ppm: float = 5.0,
    min_dbe: float = 0.0,
    max_dbe: float = 40.0,
    max_hetero_ratio: float = 100.0,
) -> pl.Series: ...

# Bounds per mass: two Series of Array(Int32, 15), one row per mass.
def decompose_mass_parallel_per_bounds(
    target_masses: pl.Series,
    min_bounds_per_mass: pl.Series,
    max_bounds_per_mass: pl.Series,
    tolerance_ppm: float = 5.0,
    min_dbe: float = 0.0,
    max_dbe: float = 40.0,
    max_hetero_ratio: float = 100.0,
) -> pl.Series: ...
def decompose_mass_parallel_per_bounds_verbose(
    target_masses: pl.Series,
    min_bounds_per_mass: pl.Series,
    max_bounds_per_mass: pl.Series,
    tolerance_ppm: float = 5.0,
    min_dbe: float = 0.0,
    max_dbe: float = 40.0,
    max_hetero_ratio: float = 100.0,
) -> pl.Series: ...

# spectra_data: mappings with "precursor_mass" and "fragment_masses" (and, per
# bounds, "min_bounds" and "max_bounds"); other keys are ignored. The result
# is [spectrum][candidate precursor].
def decompose_spectra_parallel(
    spectra_data: Iterable[Mapping[str, Any]],
    min_bounds: _Int32Array,
    max_bounds: _Int32Array,
    tolerance_ppm: float = 5.0,
    min_dbe: float = 0.0,
    max_dbe: float = 40.0,
) -> list[list[_PrecursorCandidate]]: ...
def decompose_spectra_parallel_per_bounds(
    spectra_data: Iterable[Mapping[str, Any]],
    tolerance_ppm: float = 5.0,
    min_dbe: float = 0.0,
    max_dbe: float = 40.0,
) -> list[list[_PrecursorCandidate]]: ...

# List(List(Array(Int32, 15))), [spectrum][fragment][candidate].
def decompose_spectra_known_precursor_parallel(
    precursor_formula_series: pl.Series,
    fragment_masses_series: pl.Series,
    tolerance_ppm: float = 5.0,
) -> pl.Series: ...

# (fragment_formulas, fragment_formulas_str): two Series, not a struct.
def decompose_spectra_known_precursor_parallel_verbose(
    precursor_formula_series: pl.Series,
    fragment_masses_series: pl.Series,
    tolerance_ppm: float = 5.0,
) -> tuple[pl.Series, pl.Series]: ...

# Struct{normalized_masses, cleaned_intensities, fragment_formulas,
# fragment_errors_ppm}; _verbose adds fragment_formulas_str.
def clean_spectra_known_precursor_parallel(
    precursor_formula_series: pl.Series,
    fragment_masses_series: pl.Series,
    fragment_intensities_series: pl.Series,
    tolerance_ppm: float = 5.0,
) -> pl.Series: ...
def clean_spectra_known_precursor_parallel_verbose(
    precursor_formula_series: pl.Series,
    fragment_masses_series: pl.Series,
    fragment_intensities_series: pl.Series,
    tolerance_ppm: float = 5.0,
) -> pl.Series: ...

# Struct{masses_normalized, cleaned_intensities, fragment_formulas,
# fragment_errors_ppm}; _verbose adds fragment_formulas_str.
def clean_and_normalize_spectra_known_precursor_parallel(
    precursor_formula_series: pl.Series,
    precursor_masses_series: pl.Series,
    fragment_masses_series: pl.Series,
    fragment_intensities_series: pl.Series,
    tolerance_ppm: float = 5.0,
    max_allowed_normalized_mass_error_ppm: float = 5.0,
) -> pl.Series: ...

# Unlike its plain twin, the two numbers are keyword-only.
def clean_and_normalize_spectra_known_precursor_parallel_verbose(
    precursor_formula_series: pl.Series,
    precursor_masses_series: pl.Series,
    fragment_masses_series: pl.Series,
    fragment_intensities_series: pl.Series,
    *,
    tolerance_ppm: float = 5.0,
    max_allowed_normalized_mass_error_ppm: float = 5.0,
) -> pl.Series: ...
