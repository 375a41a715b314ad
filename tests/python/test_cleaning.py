"""Cleaning of spectra with a known precursor formula: every fragment that a
formula within the precursor explains is kept with all its candidates and
their ppm errors, as a struct of list columns built from Arrow buffers."""

import functools
import random

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from formula_oracle import NUM_ELEMENTS, formula, formula_text
from support import (GLUCOSE, ArrowSpy, Disagreeing, FloatLike, IndexLike, StrKey, Untouchable, assert_no_nulls,
                     exact_mass, float_conversion_error, float_lists, precursor_series, random_fragment_masses,
                     random_precursor)

PLAIN = "clean_spectra_known_precursor_parallel"
VERBOSE = "clean_spectra_known_precursor_parallel_verbose"
VARIANTS = (PLAIN, VERBOSE)

FLOATS = pl.List(pl.Float64)
FORMULA_LISTS = pl.List(pl.List(pl.Array(pl.Int32, NUM_ELEMENTS)))
DTYPES = {
    PLAIN: pl.Struct({"normalized_masses": FLOATS, "cleaned_intensities": FLOATS,
                      "fragment_formulas": FORMULA_LISTS, "fragment_errors_ppm": pl.List(FLOATS)}),
    VERBOSE: pl.Struct({"normalized_masses": FLOATS, "cleaned_intensities": FLOATS,
                        "fragment_formulas": FORMULA_LISTS, "fragment_formulas_str": pl.List(pl.List(pl.String)),
                        "fragment_errors_ppm": pl.List(FLOATS)}),
}
SHARED_FIELDS = ("normalized_masses", "cleaned_intensities", "fragment_formulas", "fragment_errors_ppm")

ZERO = [0] * NUM_ELEMENTS
MAX_DBE = 30.0
TOO_LARGE = "Mass too large for 64-bit integer space."
LENGTH_MESSAGE = ("fragment_masses_series and fragment_intensities_series lengths must match "
                  "precursor_formula_series length.")
DIMENSIONS = "Buffer has wrong number of dimensions (expected {}, got {})"

C6H10O5 = formula(C=6, H=10, O=5)
C2H4O2 = formula(C=2, H=4, O=2)
WORKED_MASSES = [180.063388, 162.0528, 60.0211, 100.0]
WORKED_INTENSITIES = [10.0, 20.0, 30.0, 40.0]


def width_message(width):
    return f"Each precursor formula must have length 15 (got {width})."


def rows_of(variant, result):
    """Result rows as dicts of the four shared fields, after checking the
    dtype and, for the verbose function, that every text is its formula's."""
    assert result.dtype == DTYPES[variant]
    rows = result.to_list()
    if variant == VERBOSE:
        for row in rows:
            texts = row.pop("fragment_formulas_str")
            assert texts == [[formula_text(f) for f in frag] for frag in row["fragment_formulas"]]
    return rows


def clean(mod, variant, precursor_rows, mass_rows, intensity_rows, *args, **kwargs):
    result = getattr(mod, variant)(precursor_series(precursor_rows), float_lists(mass_rows),
                                   float_lists(intensity_rows), *args, **kwargs)
    return rows_of(variant, result)


def ppm_of_measured(formula_counts, mass):
    """Cleaning's error: relative to the measured mass itself, 200 Da for 0."""
    return (exact_mass(formula_counts) - mass) * 1e6 / (mass if mass != 0.0 else 200.0)


def expected_row(reference, masses, intensities, tolerance):
    """The cleaned row from exhaustive candidates: fragments paired with
    intensities up to the shorter list, kept when anything fits."""
    row = {field: [] for field in SHARED_FIELDS}
    for mass, intensity in zip(masses or [], intensities or []):
        found = reference.decompose(mass, tolerance, 0.0, MAX_DBE)
        if found:
            row["normalized_masses"].append(mass)
            row["cleaned_intensities"].append(intensity)
            row["fragment_formulas"].append(found)
            row["fragment_errors_ppm"].append([ppm_of_measured(f, mass) for f in found])
    return row


def assert_rows_match(actual, expected):
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        for field in ("normalized_masses", "cleaned_intensities", "fragment_formulas"):
            assert got[field] == want[field]
        assert got["fragment_errors_ppm"] == [pytest.approx(errors, rel=1e-12, abs=1e-9)
                                              for errors in want["fragment_errors_ppm"]]


# ------------------------------------------------------------ binding

def _series_args():
    return {"P": precursor_series([GLUCOSE]), "M": float_lists([[60.0211]]), "I": float_lists([[1.0]])}


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("args, kwargs, template", [
    pytest.param("PM", {}, "{f}() takes at least 3 positional arguments (2 given)", id="two-positional"),
    pytest.param("", {}, "{f}() takes at least 3 positional arguments (0 given)", id="none"),
    pytest.param("PMI55", {}, "{f}() takes at most 4 positional arguments (5 given)", id="five-positional"),
    pytest.param("PMI55", {"tolerance_ppm": 5.0}, "{f}() takes at most 4 positional arguments (5 given)",
                 id="five-positional-with-keyword"),
    # The first unbound required parameter is reported by its position.
    pytest.param("P", {"fragment_intensities_series": "I"}, "{f}() takes at least 3 positional arguments (1 given)",
                 id="second-missing"),
    pytest.param("", {"precursor_formula_series": "P", "fragment_intensities_series": "I"},
                 "{f}() takes at least 3 positional arguments (1 given)", id="second-missing-all-keywords"),
    pytest.param("", {"fragment_masses_series": "M", "fragment_intensities_series": "I"},
                 "{f}() takes at least 3 positional arguments (0 given)", id="first-missing"),
    pytest.param("PM", {"tolerance_ppm": 5.0}, "{f}() takes at least 3 positional arguments (2 given)",
                 id="third-missing"),
    pytest.param("PMI", {"precursor_formula_series": "P"},
                 "{f}() got multiple values for keyword argument 'precursor_formula_series'", id="repeated-series"),
    pytest.param("PMI5", {"tolerance_ppm": 5.0}, "{f}() got multiple values for keyword argument 'tolerance_ppm'",
                 id="repeated-tolerance"),
    # Keywords are examined before the missing-argument check.
    pytest.param("P", {"tolerance": 5.0}, "{f}() got an unexpected keyword argument 'tolerance'",
                 id="unexpected-before-missing"),
    pytest.param("PMI", {"Tolerance_ppm": 5.0}, "{f}() got an unexpected keyword argument 'Tolerance_ppm'",
                 id="unexpected-case"),
    pytest.param("PMI", {1: 2}, "keywords must be strings", id="non-string-keyword"),
])
def test_binding_errors(mod, variant, args, kwargs, template):
    values = {**_series_args(), "5": 5.0}
    positional = [values[a] for a in args]
    keywords = {k: values.get(v, v) if isinstance(v, str) else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as info:
        getattr(mod, variant)(*positional, **keywords)
    assert str(info.value) == template.format(f=variant)



class FloatSub(float):
    pass


GLUCOSE_2PPM = exact_mass(GLUCOSE) * (1 + 2e-6)  # 0.00036 Da off: inside 3 ppm of 200 Da, outside 1 ppm


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("args, kwargs, found", [
    pytest.param((), {}, True, id="default"),
    pytest.param((1.0,), {}, False, id="positional"),
    pytest.param((), {"tolerance_ppm": 3}, True, id="int"),
    pytest.param((), {"tolerance_ppm": True}, False, id="true-is-one"),
    pytest.param((), {"tolerance_ppm": np.float64(3.0)}, True, id="numpy-float"),
    pytest.param((), {"tolerance_ppm": FloatSub(1.0)}, False, id="float-subclass"),
    pytest.param((), {"tolerance_ppm": FloatLike(3.0)}, True, id="float-method"),
    pytest.param((), {"tolerance_ppm": IndexLike(1)}, False, id="index-method"),
    pytest.param((), {"tolerance_ppm": -1}, False, id="minus-one-is-a-value"),
    pytest.param((), {"tolerance_ppm": float("nan")}, False, id="nan"),
    pytest.param((), {StrKey("tolerance_ppm"): 1.0}, False, id="str-subclass-keyword"),
])
def test_tolerance_conversion(mod, variant, args, kwargs, found):
    rows = clean(mod, variant, [GLUCOSE], [[GLUCOSE_2PPM]], [[1.0]], *args, **kwargs)
    assert rows[0]["fragment_formulas"] == ([[GLUCOSE]] if found else [])


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("value", [None, "5.0", [5.0], 10 ** 400], ids=["None", "str", "list", "huge-int"])
def test_tolerance_conversion_errors_are_the_interpreters(mod, variant, value):
    exc_type, message = float_conversion_error(value)
    with pytest.raises(exc_type) as info:
        getattr(mod, variant)(Untouchable(), Untouchable(), Untouchable(), tolerance_ppm=value)
    assert str(info.value) == message


@pytest.mark.parametrize("variant", VARIANTS)
def test_rebinding_defaults_changes_nothing(mod, variant, monkeypatch):
    monkeypatch.setattr(getattr(mod, variant), "__defaults__", (1.0,))
    assert clean(mod, variant, [GLUCOSE], [[GLUCOSE_2PPM]], [[1.0]])[0]["fragment_formulas"] == [[GLUCOSE]]


@pytest.mark.parametrize("variant", VARIANTS)
def test_all_arguments_by_keyword_in_any_order(mod, variant):
    values = _series_args()
    result = getattr(mod, variant)(tolerance_ppm=5.0, fragment_intensities_series=values["I"],
                                   precursor_formula_series=values["P"], fragment_masses_series=values["M"])
    assert rows_of(variant, result)[0]["fragment_formulas"] == [[C2H4O2]]


# ------------------------------------------------------------ what is kept

@pytest.mark.parametrize("variant", VARIANTS)
def test_worked_example(mod, variant):
    rows = clean(mod, variant, [GLUCOSE], [WORKED_MASSES], [WORKED_INTENSITIES])
    kept = [(GLUCOSE, 180.063388), (C6H10O5, 162.0528), (C2H4O2, 60.0211)]
    assert_rows_match(rows, [{
        "normalized_masses": [m for _, m in kept],
        "cleaned_intensities": [10.0, 20.0, 30.0],
        "fragment_formulas": [[f] for f, _ in kept],
        "fragment_errors_ppm": [[(exact_mass(f) - m) * 1e6 / m] for f, m in kept],
    }])


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("mass, found, error_ppm", [
    # Below 200 Da the window is floored at 200 Da, the reported error is not:
    # 0.0002 Da off at 16 Da is 12.5 ppm of the measured mass.
    pytest.param(16.0315, formula(C=1, H=4), (exact_mass(formula(C=1, H=4)) - 16.0315) * 1e6 / 16.0315,
                 id="small-mass"),
    pytest.param(-0.0001, ZERO, -1e6, id="negative-mass"),
    # A measured mass of exactly 0 takes 200 Da as its denominator: no NaN.
    pytest.param(0.0, ZERO, 0.0, id="zero-mass"),
])
def test_error_is_relative_to_the_measured_mass(mod, variant, mass, found, error_ppm):
    row = clean(mod, variant, [GLUCOSE], [[mass]], [[7.0]])[0]
    assert row["fragment_formulas"] == [[found]]
    assert row["fragment_errors_ppm"] == [[pytest.approx(error_ppm, rel=1e-12)]]
    assert row["normalized_masses"] == [mass]


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("precursor, masses, kept", [
    # Carbon alone: C_n has DBE n + 1, so C29 (30) is kept and C30 (31) is not.
    pytest.param(formula(C=40), [12.0 * 29, 12.0 * 30], [formula(C=29)], id="dbe-window"),
    pytest.param(formula(C=1, H=10), [exact_mass(formula(H=4)), exact_mass(formula(H=2))], [formula(H=2)],
                 id="dbe-below-zero"),
    # Counts stop at the precursor's, and a negative count excludes its element.
    pytest.param(GLUCOSE, [84.0], [], id="count-above-precursor"),
    pytest.param(formula(C=-6, H=12, O=6), [exact_mass(formula(H=2, O=1)), exact_mass(formula(C=1, H=4))],
                 [formula(H=2, O=1)], id="negative-count"),
    pytest.param(GLUCOSE, [float("nan"), -50.0, float("-inf")], [], id="unreachable-masses"),
])
def test_fragment_candidates(mod, variant, precursor, masses, kept):
    row = clean(mod, variant, [precursor], [masses], [[1.0] * len(masses)])[0]
    assert row["fragment_formulas"] == [[f] for f in kept]


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("masses, intensities, expected_masses, expected_intensities", [
    # Masses and intensities pair up to the shorter list.
    pytest.param([180.063388, 162.0528, 60.0211], [1.0, 2.0], [180.063388, 162.0528], [1.0, 2.0],
                 id="fewer-intensities"),
    pytest.param([60.0211, 100.0], [1.0, 2.0, 3.0], [60.0211], [1.0], id="more-intensities"),
    pytest.param([60.0211], [], [], [], id="no-intensities"),
    pytest.param([], [1.0], [], [], id="no-masses"),
    pytest.param(None, [1.0], [], [], id="null-masses"),
    pytest.param([60.0211], None, [], [], id="null-intensities"),
    # A null inside a row is NaN: no candidate, while its neighbours pair as given.
    pytest.param([None, 60.0211], [1.0, 2.0], [60.0211], [2.0], id="null-mass-value"),
    pytest.param([60.0211], [None], [60.0211], [float("nan")], id="null-intensity-value"),
])
def test_masses_pair_with_intensities(mod, variant, masses, intensities, expected_masses, expected_intensities):
    rows = clean(mod, variant, [GLUCOSE, GLUCOSE], [masses, [162.0528]], [intensities, [5.0]])
    assert rows[0]["normalized_masses"] == expected_masses
    got = rows[0]["cleaned_intensities"]
    assert len(got) == len(expected_intensities)
    assert all(g == e or (np.isnan(g) and np.isnan(e)) for g, e in zip(got, expected_intensities))
    # The second spectrum is untouched by the first.
    assert rows[1]["normalized_masses"] == [162.0528] and rows[1]["cleaned_intensities"] == [5.0]


@pytest.mark.parametrize("variant", VARIANTS)
def test_rows_follow_the_spectra(mod, variant):
    # An empty spectrum after a full one stays empty; rows keep their order.
    precursor_rows = [GLUCOSE, GLUCOSE, formula(C=2, H=4, O=2), ZERO]
    mass_rows = [WORKED_MASSES, [], [60.0211, 180.063388], [0.0, 12.0]]
    intensity_rows = [WORKED_INTENSITIES, [], [3.0, 4.0], [5.0, 6.0]]
    rows = clean(mod, variant, precursor_rows, mass_rows, intensity_rows)
    assert [r["normalized_masses"] for r in rows] == [[180.063388, 162.0528, 60.0211], [], [60.0211], []]
    assert [r["cleaned_intensities"] for r in rows] == [[10.0, 20.0, 30.0], [], [3.0], []]


# ------------------------------------------------------------ random spectra against exhaustive enumeration

@functools.lru_cache(maxsize=None)
def _random_case(seed, make_oracle):
    rng = random.Random(seed)
    tolerance = rng.choice([5.0, 50.0, 300.0, 1000.0])
    rows, mass_rows, intensity_rows, expected = [], [], [], []
    for _ in range(12):
        precursor = random_precursor(rng)
        reference = make_oracle(ZERO, precursor)
        masses = random_fragment_masses(rng, reference, tolerance)
        intensities = [round(rng.uniform(0.0, 1e4), 3) for _ in range(max(0, len(masses) + rng.choice(
            [0, 0, 0, -3, 2])))]
        if rng.random() < 0.1:
            masses, intensities = rng.choice([(None, intensities), (masses, None)])
        rows.append(precursor)
        mass_rows.append(masses)
        intensity_rows.append(intensities)
        expected.append(expected_row(reference, masses, intensities, tolerance))
    return rows, mass_rows, intensity_rows, tolerance, expected


SEEDS = range(8)


@pytest.fixture(scope="module")
def random_case(oracle):
    return lambda seed: _random_case(seed, oracle)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("seed", SEEDS)
def test_random_spectra_match_reference(mod, random_case, variant, seed):
    rows, mass_rows, intensity_rows, tolerance, expected = random_case(seed)
    assert_rows_match(clean(mod, variant, rows, mass_rows, intensity_rows, tolerance), expected)


def test_random_cases_have_substance(random_case):
    # The comparison above is only worth something when it keeps many
    # fragments, several with more than one candidate, drops fragments that
    # lack an intensity, and meets empty rows and null rows.
    cases = [random_case(seed) for seed in SEEDS]
    kept = [frag for case in cases for row in case[4] for frag in row["fragment_formulas"]]
    assert len(kept) >= 100
    assert sum(len(frag) > 1 for frag in kept) >= 10
    assert any(not row["fragment_formulas"] for case in cases for row in case[4])
    assert any(None in (case[1][i], case[2][i]) for case in cases for i in range(12))
    unpaired = [m for case in cases for masses, intensities in zip(case[1], case[2])
                if masses and intensities is not None for m in masses[len(intensities):]]
    assert len(unpaired) >= 5


# ------------------------------------------------------------ empty input and input checks

@pytest.mark.parametrize("variant", VARIANTS)
def test_no_spectra_give_the_typed_empty_result(mod, variant):
    # Neither row list is read, and the tolerance is not used.
    empty = pl.Series([], dtype=pl.Array(pl.Int32, NUM_ELEMENTS))
    result = getattr(mod, variant)(empty, Untouchable(0), Untouchable(0), float("nan"))
    assert result.dtype == DTYPES[variant] and len(result) == 0


def _precursors_of_width(width, rows=2):
    return precursor_series([[1] * width] * rows, width)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("precursors, masses, intensities, message", [
    pytest.param(_precursors_of_width(14), float_lists([[1.0]] * 2), float_lists([[1.0]] * 2), width_message(14),
                 id="width-14"),
    pytest.param(_precursors_of_width(16), float_lists([[1.0]] * 2), float_lists([[1.0]] * 2), width_message(16),
                 id="width-16"),
    pytest.param(_precursors_of_width(14), Untouchable(), Untouchable(), width_message(14),
                 id="width-before-lengths"),
    pytest.param(_precursors_of_width(14, 0), float_lists([]), float_lists([]), width_message(14),
                 id="width-without-rows"),
    pytest.param(precursor_series([GLUCOSE] * 2), float_lists([[1.0]]), Untouchable(), LENGTH_MESSAGE,
                 id="masses-short-intensities-never-asked"),
    pytest.param(precursor_series([GLUCOSE] * 2), float_lists([[1.0]] * 2), float_lists([[1.0]] * 3),
                 LENGTH_MESSAGE, id="intensities-long"),
    pytest.param(precursor_series([]), float_lists([[1.0]]), float_lists([[1.0]]), LENGTH_MESSAGE,
                 id="no-precursors-with-rows"),
    pytest.param(pl.Series([1, 2], dtype=pl.Int32), Untouchable(), Untouchable(), DIMENSIONS.format(2, 1),
                 id="precursors-one-dimensional"),
    pytest.param(precursor_series([GLUCOSE]), pl.Series([[[60.0]]], dtype=pl.List(pl.List(pl.Float64))),
                 float_lists([[1.0]]), DIMENSIONS.format(1, 2), id="mass-row-two-dimensional"),
    pytest.param(precursor_series([GLUCOSE]), float_lists([[60.0]]),
                 pl.Series([[[1.0]]], dtype=pl.List(pl.List(pl.Float64))), DIMENSIONS.format(1, 2),
                 id="intensity-row-two-dimensional"),
])
def test_input_checks(mod, variant, precursors, masses, intensities, message):
    with pytest.raises(ValueError) as info:
        getattr(mod, variant)(precursors, masses, intensities)
    assert str(info.value) == message


@pytest.mark.parametrize("variant", VARIANTS)
def test_unconvertible_row_raises_numpys_error(mod, variant):
    with pytest.raises(ValueError) as expected:
        np.ascontiguousarray(["x"], dtype=np.float64)
    strings = pl.Series([["1.0"], ["x"]], dtype=pl.List(pl.String))
    with pytest.raises(ValueError) as info:
        getattr(mod, variant)(precursor_series([GLUCOSE] * 2), float_lists([[1.0]] * 2), strings)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("precursors, masses, intensities, exc_type", [
    pytest.param(object(), Untouchable(), Untouchable(), AttributeError, id="no-to-numpy"),
    # A row list shorter than len() said is never read past its end.
    pytest.param(precursor_series([GLUCOSE] * 2), Disagreeing([[60.0211]]), float_lists([[1.0]] * 2), IndexError,
                 id="short-mass-rows"),
    pytest.param(precursor_series([GLUCOSE] * 2), float_lists([[1.0]] * 2), Disagreeing([[60.0211]]), IndexError,
                 id="short-intensity-rows"),
])
def test_unusable_arguments(mod, variant, precursors, masses, intensities, exc_type):
    with pytest.raises(exc_type):
        getattr(mod, variant)(precursors, masses, intensities)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("huge", [1e16, float("inf")])
def test_mass_too_large_fails_the_call(mod, variant, huge):
    with pytest.raises(RuntimeError) as info:
        clean(mod, variant, [GLUCOSE] * 3, [[180.063388], [60.0, huge], [1e17]], [[1.0], [1.0, 1.0], [1.0]])
    assert str(info.value) == TOO_LARGE


# ------------------------------------------------------------ layout of the columns

C6H6 = formula(C=6, H=6)
CH4 = formula(C=1, H=4)


@pytest.mark.parametrize("variant", VARIANTS)
def test_columns_share_two_offsets_levels(mod, restore_module_attrs, variant):
    spy = ArrowSpy(pa)
    mod.pa = spy
    masses = [exact_mass(C6H6), exact_mass(CH4), 0.0]
    result = getattr(mod, variant)(precursor_series([formula(C=7, H=10), GLUCOSE, ZERO]),
                                   float_lists([masses, [100.0], [60.0]]), float_lists([[1.0, 2.0, 3.0], [4.0], [5.0]]))
    assert rows_of(variant, result)[0]["fragment_formulas"] == [[C6H6], [CH4], [ZERO]]
    assert_no_nulls(result)
    # One offsets array per level, each handed to every list column of that level.
    # Spectrum level: masses, intensities and the outer lists of the nested
    # columns; kept-fragment level: the inner lists.
    offsets = {id(o): o for o in spy.list_offsets}
    uses = {sum(o is x for x in spy.list_offsets): o.to_pylist() for o in offsets.values()}
    assert uses == ({5: [0, 3, 3, 3], 3: [0, 1, 2, 3]} if variant == VERBOSE else {4: [0, 3, 3, 3], 2: [0, 1, 2, 3]})
    assert all(o.type == pa.int32() and o.null_count == 0 for o in offsets.values())


def test_texts_follow_each_other_without_separators(mod, restore_module_attrs):
    spy = ArrowSpy(pa)
    mod.pa = spy
    masses = [exact_mass(C6H6), exact_mass(CH4), 0.0]
    mod.clean_spectra_known_precursor_parallel_verbose(precursor_series([formula(C=7, H=10)]), float_lists([masses]),
                                                      float_lists([[1.0, 2.0, 3.0]]))
    [(length, buffers)] = spy.text_buffers()
    assert length == 3 and buffers[0] is None
    # The empty formula of mass 0.0 has the empty text: two equal offsets.
    assert np.frombuffer(buffers[1], dtype=np.int32).tolist() == [0, 4, 7, 7]
    assert buffers[2].to_pybytes() == b"C6H6CH4"


def test_verbose_adds_texts_to_the_plain_fields(mod, random_case):
    rows, mass_rows, intensity_rows, tolerance, _ = random_case(0)
    args = (precursor_series(rows), float_lists(mass_rows), float_lists(intensity_rows), tolerance)
    plain, verbose = getattr(mod, PLAIN)(*args), getattr(mod, VERBOSE)(*args)
    assert verbose.struct.unnest().drop("fragment_formulas_str").equals(plain.struct.unnest())
