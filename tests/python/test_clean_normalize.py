"""Cleaning with mass normalization: per spectrum a mass-weighted line of the
mass error is fitted over the precursor and the single-candidate fragments,
the nearest candidate is chosen for the others, the line is refitted, the
kept masses are corrected by it and fragments beyond the limit are dropped."""

import functools
import math
import random

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from formula_oracle import NUM_ELEMENTS, formula, formula_text
from support import (GLUCOSE, ArrowSpy, Disagreeing, FloatLike, IndexLike, Untouchable, assert_no_nulls, exact_mass,
                     float_conversion_error, float_lists, precursor_series, random_fragment_masses, random_precursor)

PLAIN = "clean_and_normalize_spectra_known_precursor_parallel"
VERBOSE = "clean_and_normalize_spectra_known_precursor_parallel_verbose"
VARIANTS = (PLAIN, VERBOSE)

FLOATS = pl.List(pl.Float64)
FORMULAS = pl.List(pl.Array(pl.Int32, NUM_ELEMENTS))
DTYPES = {
    PLAIN: pl.Struct({"masses_normalized": FLOATS, "cleaned_intensities": FLOATS, "fragment_formulas": FORMULAS,
                      "fragment_errors_ppm": FLOATS}),
    VERBOSE: pl.Struct({"masses_normalized": FLOATS, "cleaned_intensities": FLOATS, "fragment_formulas": FORMULAS,
                        "fragment_formulas_str": pl.List(pl.String), "fragment_errors_ppm": FLOATS}),
}
SHARED_FIELDS = ("masses_normalized", "cleaned_intensities", "fragment_formulas", "fragment_errors_ppm")

ZERO = [0] * NUM_ELEMENTS
MAX_DBE = 30.0
TOO_LARGE = "Mass too large for 64-bit integer space."
LENGTH_MESSAGE = "All input series must have the same length."
DIMENSIONS = "Buffer has wrong number of dimensions (expected {}, got {})"
NO_LIMIT = 1e9

C6H10O5 = formula(C=6, H=10, O=5)
C3H6O3 = formula(C=3, H=6, O=3)
C2H4O2 = formula(C=2, H=4, O=2)


def width_message(width):
    return f"Each precursor formula must have length 15 (got {width})."


def rows_of(variant, result):
    """Result rows as dicts of the four shared fields, after checking the
    dtype and, for the verbose function, that every text is its formula's."""
    assert result.dtype == DTYPES[variant]
    rows = result.to_list()
    if variant == VERBOSE:
        for row in rows:
            assert row.pop("fragment_formulas_str") == [formula_text(f) for f in row["fragment_formulas"]]
    return rows


def call(mod, variant, precursor_rows, precursor_masses, mass_rows, intensity_rows, tolerance_ppm=None,
         max_error_ppm=None):
    """Calls either function; the two numbers go by keyword, the verbose
    function taking them no other way."""
    kwargs = {}
    if tolerance_ppm is not None:
        kwargs["tolerance_ppm"] = tolerance_ppm
    if max_error_ppm is not None:
        kwargs["max_allowed_normalized_mass_error_ppm"] = max_error_ppm
    result = getattr(mod, variant)(precursor_series(precursor_rows), pl.Series(precursor_masses, dtype=pl.Float64),
                                   float_lists(mass_rows), float_lists(intensity_rows), **kwargs)
    return rows_of(variant, result)


# ------------------------------------------------------------ reference computation

def fit_line(points):
    """Weighted least-squares line (intercept, slope) through (x, y, weight)
    points, from centred sums; one distinct x gives the weighted mean."""
    sw = sum(w for _, _, w in points)
    if not sw > 0.0:
        return 0.0, 0.0
    x_mean = sum(w * x for x, _, w in points) / sw
    y_mean = sum(w * y for _, y, w in points) / sw
    if all(x == points[0][0] for x, _, _ in points):
        return y_mean, 0.0
    sxx = sum(w * (x - x_mean) ** 2 for x, _, w in points)
    sxy = sum(w * (x - x_mean) * (y - y_mean) for x, y, w in points)
    slope = sxy / sxx
    return y_mean - slope * x_mean, slope


def reference_row(reference, precursor, precursor_mass, masses, intensities, tolerance, limit):
    """The documented normalization, computed from exhaustive candidates.
    Returns the expected row and the smallest distance of a kept-or-dropped
    decision to the limit (a comparison that close could round either way)."""
    pairs = list(zip(masses or [], intensities or []))
    candidates = [reference.decompose(m, tolerance, 0.0, MAX_DBE) for m, _ in pairs]
    anchor = []
    if precursor_mass is not None and precursor_mass > 0.0:
        anchor = [(precursor_mass, exact_mass(precursor) - precursor_mass, precursor_mass)]

    def points(chosen):
        return anchor + [(pairs[i][0], exact_mass(f) - pairs[i][0], pairs[i][0])
                         for i, f in sorted(chosen.items()) if pairs[i][0] > 0.0]

    chosen = {i: found[0] for i, found in enumerate(candidates) if len(found) == 1}
    a, b = fit_line(points(chosen))
    for i, found in enumerate(candidates):
        if len(found) > 1:
            mass, model = pairs[i][0], a + b * pairs[i][0]
            chosen[i] = min(found, key=lambda f: abs(exact_mass(f) - mass - model))
    a, b = fit_line(points(chosen))

    row, margin = {field: [] for field in SHARED_FIELDS}, math.inf
    for i, f in sorted(chosen.items()):
        mass, intensity = pairs[i]
        normalized = mass + (a + b * mass)
        error = (exact_mass(f) - normalized) * 1e6 / max(normalized, 200.0)
        margin = min(margin, abs(abs(error) - limit))
        if abs(error) <= limit:
            for field, value in zip(SHARED_FIELDS, (normalized, intensity, f, error)):
                row[field].append(value)
    return row, margin


def assert_rows_match(actual, expected):
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        assert got["fragment_formulas"] == want["fragment_formulas"]
        assert got["cleaned_intensities"] == want["cleaned_intensities"]
        assert got["masses_normalized"] == pytest.approx(want["masses_normalized"], rel=1e-13, abs=1e-9)
        assert got["fragment_errors_ppm"] == pytest.approx(want["fragment_errors_ppm"], rel=1e-9, abs=1e-6)


@pytest.fixture(scope="module")
def glucose_reference(oracle):
    return oracle(ZERO, GLUCOSE)


# ------------------------------------------------------------ function objects

def test_annotation_dicts_are_separate(mod):
    plain, verbose = getattr(mod, PLAIN), getattr(mod, VERBOSE)
    assert plain.__annotations__ == verbose.__annotations__
    assert plain.__annotations__ is not verbose.__annotations__


# ------------------------------------------------------------ binding

def _arguments():
    return {"P": precursor_series([GLUCOSE]), "Q": pl.Series([None], dtype=pl.Float64),
            "M": float_lists([[60.0211]]), "I": float_lists([[1.0]]), "5": 5.0}


@pytest.mark.parametrize("variant, args, kwargs, template", [
    pytest.param(PLAIN, "PQM", {}, "{f}() takes at least 4 positional arguments (3 given)", id="plain-three"),
    pytest.param(PLAIN, "", {}, "{f}() takes at least 4 positional arguments (0 given)", id="plain-none"),
    pytest.param(PLAIN, "PQMI555", {}, "{f}() takes at most 6 positional arguments (7 given)", id="plain-seven"),
    pytest.param(PLAIN, "PQMI555", {"tolerance_ppm": 5.0}, "{f}() takes at most 6 positional arguments (7 given)",
                 id="plain-seven-with-keyword"),
    # The count reported is the position of the first missing parameter.
    pytest.param(PLAIN, "PQ", {"fragment_intensities_series": "I"},
                 "{f}() takes at least 4 positional arguments (2 given)", id="plain-third-missing"),
    pytest.param(PLAIN, "P", {"precursor_masses_series": "Q", "fragment_intensities_series": "I"},
                 "{f}() takes at least 4 positional arguments (2 given)", id="plain-third-missing-one-positional"),
    pytest.param(PLAIN, "PQMI5", {"tolerance_ppm": 5.0},
                 "{f}() got multiple values for keyword argument 'tolerance_ppm'", id="plain-repeated-tolerance"),
    pytest.param(VERBOSE, "PQMI5", {}, "{f}() takes exactly 4 positional arguments (5 given)", id="verbose-five"),
    pytest.param(VERBOSE, "PQM", {}, "{f}() takes exactly 4 positional arguments (3 given)", id="verbose-three"),
    pytest.param(VERBOSE, "PQMI5", {"max_allowed_normalized_mass_error_ppm": 5.0},
                 "{f}() takes exactly 4 positional arguments (5 given)", id="verbose-five-with-keyword"),
    pytest.param(VERBOSE, "PQ", {"fragment_intensities_series": "I", "tolerance_ppm": 5.0},
                 "{f}() takes exactly 4 positional arguments (2 given)", id="verbose-third-missing"),
    pytest.param(VERBOSE, "", {"precursor_masses_series": "Q"},
                 "{f}() takes exactly 4 positional arguments (0 given)", id="verbose-first-missing"),
    *(param for variant in VARIANTS for param in [
        pytest.param(variant, "PQMI", {"precursor_formula_series": "P"},
                     "{f}() got multiple values for keyword argument 'precursor_formula_series'",
                     id=f"{variant}-repeated-series"),
        # Keywords are examined before the missing-argument check.
        pytest.param(variant, "P", {"tolerance": 5.0}, "{f}() got an unexpected keyword argument 'tolerance'",
                     id=f"{variant}-unexpected-before-missing"),
        pytest.param(variant, "PQMI", {1: 2}, "keywords must be strings", id=f"{variant}-non-string-keyword"),
    ]),
])
def test_binding_errors(mod, variant, args, kwargs, template):
    values = _arguments()
    keywords = {k: values.get(v, v) if isinstance(v, str) else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as info:
        getattr(mod, variant)(*(values[a] for a in args), **keywords)
    assert str(info.value) == template.format(f=variant)



GLUCOSE_2PPM = exact_mass(GLUCOSE) * (1 + 2e-6)  # 0.00036 Da off: inside 3 ppm of 200 Da, outside 1 ppm


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("value, found", [
    (3, True), (True, False), (np.float64(3.0), True), (FloatLike(1.0), False), (IndexLike(3), True),
    (-1, False), (float("nan"), False),
], ids=["int", "true", "numpy-float", "float-method", "index-method", "minus-one", "nan"])
def test_tolerance_conversion(mod, variant, value, found):
    # A lone fragment and no precursor mass: the line goes through the
    # fragment, so whatever is found is kept.
    row = call(mod, variant, [GLUCOSE], [None], [[GLUCOSE_2PPM]], [[1.0]], tolerance_ppm=value)[0]
    assert row["fragment_formulas"] == ([GLUCOSE] if found else [])


# A precursor mass 0.0009 Da light pulls the line away from three exact
# fragments: their corrected errors lie between 0 and about 2.2 ppm.
LIMIT_SPECTRUM = ([GLUCOSE], [exact_mass(GLUCOSE) - 0.0009], [[exact_mass(C6H10O5), exact_mass(C3H6O3),
                                                                exact_mass(C2H4O2)]], [[1.0, 2.0, 3.0]])


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("value", [True, IndexLike(2), FloatLike(0.5), 3, np.float64(1.5), -1, float("inf"),
                                   float("nan")],
                         ids=["true", "index-method", "float-method", "int", "numpy-float", "minus-one", "inf",
                              "nan"])
def test_limit_conversion(mod, variant, glucose_reference, value):
    limit = float(value.__index__() if isinstance(value, IndexLike) else value)
    precursors, precursor_masses, mass_rows, intensity_rows = LIMIT_SPECTRUM
    expected, _ = reference_row(glucose_reference, GLUCOSE, precursor_masses[0], mass_rows[0], intensity_rows[0], 5.0,
                                limit)
    rows = call(mod, variant, *LIMIT_SPECTRUM, max_error_ppm=value)
    assert_rows_match(rows, [expected])


def test_limit_spectrum_separates_the_limits(glucose_reference):
    # The conversions above are only told apart when the limits keep
    # different numbers of fragments.
    kept = [len(reference_row(glucose_reference, GLUCOSE, LIMIT_SPECTRUM[1][0], LIMIT_SPECTRUM[2][0],
                              LIMIT_SPECTRUM[3][0], 5.0, limit)[0]["fragment_formulas"]) for limit in (0.5, 1.5, 3.0)]
    assert kept == sorted(kept) and len(set(kept)) == 3


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("kwargs", [
    {"tolerance_ppm": None}, {"tolerance_ppm": "5.0"}, {"max_allowed_normalized_mass_error_ppm": [5.0]},
    {"max_allowed_normalized_mass_error_ppm": 10 ** 400},
    # Both invalid: the tolerance is converted first.
    {"max_allowed_normalized_mass_error_ppm": 10 ** 400, "tolerance_ppm": "x"},
], ids=["None", "str", "list", "huge-int", "tolerance-first"])
def test_conversion_errors_are_the_interpreters(mod, variant, kwargs):
    value = kwargs.get("tolerance_ppm", kwargs.get("max_allowed_normalized_mass_error_ppm"))
    exc_type, message = float_conversion_error(value)
    with pytest.raises(exc_type) as info:
        getattr(mod, variant)(Untouchable(), Untouchable(), Untouchable(), Untouchable(), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("variant, attribute, value", [
    (PLAIN, "__defaults__", (1.0, -1.0)),
    (VERBOSE, "__kwdefaults__", {"tolerance_ppm": 1.0, "max_allowed_normalized_mass_error_ppm": -1.0}),
])
def test_rebinding_defaults_changes_nothing(mod, monkeypatch, variant, attribute, value):
    monkeypatch.setattr(getattr(mod, variant), attribute, value)
    assert call(mod, variant, [GLUCOSE], [None], [[GLUCOSE_2PPM]], [[1.0]])[0]["fragment_formulas"] == [GLUCOSE]


@pytest.mark.parametrize("variant", VARIANTS)
def test_keywords_in_any_order_and_positional_numbers(mod, variant):
    a = _arguments()
    fn = getattr(mod, variant)
    by_keyword = fn(fragment_intensities_series=a["I"], max_allowed_normalized_mass_error_ppm=5.0,
                    precursor_masses_series=a["Q"], fragment_masses_series=a["M"], tolerance_ppm=1.0,
                    precursor_formula_series=a["P"])
    assert rows_of(variant, by_keyword)[0]["fragment_formulas"] == [C2H4O2]
    if variant == PLAIN:
        # The fifth binds the tolerance, the limit keeps its default.
        args = (a["P"], a["Q"], float_lists([[GLUCOSE_2PPM]]), a["I"])
        assert rows_of(variant, fn(*args, 1.0))[0]["fragment_formulas"] == []
        assert rows_of(variant, fn(*args, 3.0))[0]["fragment_formulas"] == [GLUCOSE]
        assert rows_of(variant, fn(*args, 3.0, -1.0))[0]["fragment_formulas"] == []


# ------------------------------------------------------------ normalization

@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("with_precursor", [True, False])
def test_proportional_error_is_removed(mod, variant, glucose_reference, with_precursor):
    # Every mass measured 2 ppm heavy: the line through the errors takes the
    # shift out, and the corrected masses are the formula masses.
    fragments = [GLUCOSE, C6H10O5, C3H6O3, C2H4O2]
    masses = [exact_mass(f) * (1 + 2e-6) for f in fragments]
    assert all(glucose_reference.decompose(m, 5.0, 0.0, MAX_DBE) == [f] for f, m in zip(fragments, masses))
    precursor_mass = exact_mass(GLUCOSE) * (1 + 2e-6) if with_precursor else None
    row = call(mod, variant, [GLUCOSE], [precursor_mass], [masses], [[1.0, 2.0, 3.0, 4.0]],
               max_error_ppm=1e-3)[0]
    assert row["fragment_formulas"] == fragments
    assert row["cleaned_intensities"] == [1.0, 2.0, 3.0, 4.0]
    assert row["masses_normalized"] == pytest.approx([exact_mass(f) for f in fragments], abs=1e-9)
    assert row["fragment_errors_ppm"] == pytest.approx([0.0] * 4, abs=1e-5)


# C26H12O7S2 holds, at 10 ppm, exactly two candidates for this mass:
# C16H10OS 0.000504 Da lighter and C12H10O6 0.002 Da heavier.
BIG_PRECURSOR = formula(C=26, H=12, O=7, S=2)
TWO_CANDIDATE_MASS = 250.04574
C16H10OS = formula(C=16, H=10, O=1, S=1)
C12H10O6 = formula(C=12, H=10, O=6)
SINGLES = [formula(C=8, H=12, O=2), formula(C=21, H=6, O=2), formula(C=25, H=10, O=5)]


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("offset, chosen", [(0.0, C16H10OS), (0.0015, C12H10O6)], ids=["exact", "light"])
def test_line_picks_among_candidates(mod, oracle, variant, offset, chosen):
    # The single-candidate fragments are measured `offset` Da light; the line
    # through their errors decides which candidate the other fragment takes.
    reference = oracle(ZERO, BIG_PRECURSOR)
    assert reference.decompose(TWO_CANDIDATE_MASS, 10.0, 0.0, MAX_DBE) == [C16H10OS, C12H10O6]
    masses = [exact_mass(f) - offset for f in SINGLES] + [TWO_CANDIDATE_MASS]
    assert all(reference.decompose(m, 10.0, 0.0, MAX_DBE) == [f] for f, m in zip(SINGLES, masses))
    intensities = [1.0, 2.0, 3.0, 4.0]
    rows = call(mod, variant, [BIG_PRECURSOR], [None], [masses], [intensities], tolerance_ppm=10.0,
                max_error_ppm=NO_LIMIT)
    assert rows[0]["fragment_formulas"] == SINGLES + [chosen]
    expected, _ = reference_row(reference, BIG_PRECURSOR, None, masses, intensities, 10.0, NO_LIMIT)
    assert_rows_match(rows, [expected])


@pytest.mark.parametrize("variant", VARIANTS)
def test_missing_precursor_mass_leaves_the_precursor_out(mod, glucose_reference, variant):
    # Fragment errors that no line fits exactly, and a precursor point far off them.
    fragments = [C6H10O5, C3H6O3, C2H4O2]
    masses = [exact_mass(f) + e for f, e in zip(fragments, (0.0004, -0.0003, 0.0005))]
    intensities = [1.0, 2.0, 3.0]
    heavy = exact_mass(GLUCOSE) - 0.0009
    results = {name: call(mod, variant, [GLUCOSE], [value], [masses], [intensities], max_error_ppm=NO_LIMIT)
               for name, value in [("null", None), ("zero", 0.0), ("negative", -180.0), ("nan", float("nan")),
                                   ("given", heavy)]}
    without, _ = reference_row(glucose_reference, GLUCOSE, None, masses, intensities, 5.0, NO_LIMIT)
    with_precursor, _ = reference_row(glucose_reference, GLUCOSE, heavy, masses, intensities, 5.0, NO_LIMIT)
    for name in ("null", "zero", "negative", "nan"):
        assert_rows_match(results[name], [without])
    assert_rows_match(results["given"], [with_precursor])
    assert results["given"][0]["masses_normalized"] != pytest.approx(results["null"][0]["masses_normalized"],
                                                                     abs=1e-5)


@pytest.mark.parametrize("variant", VARIANTS)
def test_limit_is_kept_at_equality(mod, variant):
    precursors, precursor_masses, mass_rows, intensity_rows = LIMIT_SPECTRUM
    everything = call(mod, variant, *LIMIT_SPECTRUM, max_error_ppm=NO_LIMIT)[0]
    largest = max(abs(e) for e in everything["fragment_errors_ppm"])
    at_limit = call(mod, variant, *LIMIT_SPECTRUM, max_error_ppm=largest)[0]
    below = call(mod, variant, *LIMIT_SPECTRUM, max_error_ppm=math.nextafter(largest, 0.0))[0]
    assert at_limit == everything
    assert len(below["fragment_formulas"]) == len(everything["fragment_formulas"]) - 1


@pytest.mark.parametrize("variant", VARIANTS)
def test_error_is_relative_to_the_corrected_mass_floored_at_200(mod, variant):
    # Fragments below 200 Da take 200 Da as the denominator, those above
    # their corrected mass.
    masses = [exact_mass(C2H4O2) + 0.0006, exact_mass(GLUCOSE) - 0.0004, 250.04574]
    row = call(mod, variant, [formula(C=26, H=12, O=7, S=2)], [None], [masses], [[1.0, 2.0, 3.0]],
               tolerance_ppm=10.0, max_error_ppm=NO_LIMIT)[0]
    assert row["fragment_formulas"][:2] == [C2H4O2, GLUCOSE]
    for f, normalized, error in zip(row["fragment_formulas"], row["masses_normalized"], row["fragment_errors_ppm"]):
        assert error == pytest.approx((exact_mass(f) - normalized) * 1e6 / max(normalized, 200.0), rel=1e-9)
    assert row["masses_normalized"][0] < 200.0 < row["masses_normalized"][2]


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("masses, intensities, kept", [
    # Fragments without an intensity are not considered at all.
    pytest.param([162.0528, 90.0317, 60.0211], [1.0, 2.0], [C6H10O5, C3H6O3], id="fewer-intensities"),
    pytest.param([162.0528], [1.0, 2.0, 3.0], [C6H10O5], id="more-intensities"),
    pytest.param([], [], [], id="no-fragments"),
    pytest.param(None, [1.0], [], id="null-masses"),
    pytest.param([162.0528], None, [], id="null-intensities"),
    pytest.param([100.0, 162.0528], [1.0, 2.0], [C6H10O5], id="no-candidate"),
])
def test_fragments_considered(mod, variant, glucose_reference, masses, intensities, kept):
    rows = call(mod, variant, [GLUCOSE, GLUCOSE], [180.0634, None], [masses, [60.0211]], [intensities, [7.0]],
                max_error_ppm=NO_LIMIT)
    expected, _ = reference_row(glucose_reference, GLUCOSE, 180.0634, masses, intensities, 5.0, NO_LIMIT)
    assert rows[0]["fragment_formulas"] == kept
    assert_rows_match(rows[:1], [expected])
    # The next spectrum keeps nothing of this one.
    assert rows[1]["fragment_formulas"] == [C2H4O2] and rows[1]["cleaned_intensities"] == [7.0]


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("limit", [-1.0, float("nan")], ids=["negative", "nan"])
def test_unreachable_limit_keeps_nothing(mod, variant, limit):
    rows = call(mod, variant, [GLUCOSE] * 2, [None, 180.0634], [[162.0528, 60.0211], [180.0634]], [[1.0, 2.0], [3.0]],
                max_error_ppm=limit)
    assert rows == [{field: [] for field in SHARED_FIELDS}] * 2


# ------------------------------------------------------------ random spectra against the reference

@functools.lru_cache(maxsize=None)
def _random_case(seed, make_oracle):
    rng = random.Random(seed)
    tolerance = rng.choice([10.0, 50.0, 200.0, 500.0])
    limit = rng.choice([1.0, 3.0, NO_LIMIT])
    case = {"rows": [], "precursor_masses": [], "mass_rows": [], "intensity_rows": [], "expected": [],
            "tolerance": tolerance, "limit": limit, "margin": math.inf}
    for _ in range(12):
        precursor = random_precursor(rng)
        reference = make_oracle(ZERO, precursor)
        # Masses at least half a dalton apart keep every fit well conditioned;
        # all of them drift by one proportional and one constant error.
        by_nominal = {round(2 * m): m for m in random_fragment_masses(rng, reference, tolerance)}
        scale, shift = 1 + rng.uniform(-3e-6, 3e-6), rng.uniform(-4e-4, 4e-4)
        masses = [m * scale + shift for m in by_nominal.values()]
        intensities = [round(rng.uniform(0.0, 1e4), 3) for _ in range(len(masses) + rng.choice([0, 0, 2]))]
        precursor_mass = rng.choice([exact_mass(precursor) * scale + shift] * 3 + [None, 0.0])
        expected, margin = reference_row(reference, precursor, precursor_mass, masses, intensities, tolerance, limit)
        for key, value in zip(("rows", "precursor_masses", "mass_rows", "intensity_rows", "expected"),
                              (precursor, precursor_mass, masses, intensities, expected)):
            case[key].append(value)
        case["margin"] = min(case["margin"], margin)
    return case


SEEDS = range(8)


@pytest.fixture(scope="module")
def random_case(oracle):
    return lambda seed: _random_case(seed, oracle)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("seed", SEEDS)
def test_random_spectra_match_reference(mod, random_case, variant, seed):
    case = random_case(seed)
    rows = call(mod, variant, case["rows"], case["precursor_masses"], case["mass_rows"], case["intensity_rows"],
                tolerance_ppm=case["tolerance"], max_error_ppm=case["limit"])
    assert_rows_match(rows, case["expected"])


def test_random_cases_have_substance(oracle, random_case):
    # The comparison needs many kept fragments, choices among several
    # candidates, fragments dropped by a limit, spectra without a precursor
    # point, and no decision so close to its limit that rounding could flip it.
    cases = [random_case(seed) for seed in SEEDS]
    kept = sum(len(row["fragment_formulas"]) for case in cases for row in case["expected"])
    assert kept >= 60
    several = sum(len(oracle(ZERO, p).decompose(m, case["tolerance"], 0.0, MAX_DBE)) > 1
                  for case in cases for p, masses in zip(case["rows"], case["mass_rows"]) for m in masses)
    assert several >= 5
    limited = [case for case in cases if case["limit"] != NO_LIMIT]
    assert limited and any(case["limit"] == NO_LIMIT for case in cases)
    assert sum(p is None or p <= 0.0 for case in cases for p in case["precursor_masses"]) >= 10
    assert all(case["margin"] > 1e-6 for case in cases)


@pytest.mark.parametrize("seed", SEEDS[:2])
def test_verbose_adds_texts_to_the_plain_fields(mod, random_case, seed):
    case = random_case(seed)
    args = (precursor_series(case["rows"]), pl.Series(case["precursor_masses"], dtype=pl.Float64),
            float_lists(case["mass_rows"]), float_lists(case["intensity_rows"]))
    kwargs = {"tolerance_ppm": case["tolerance"], "max_allowed_normalized_mass_error_ppm": case["limit"]}
    plain, verbose = getattr(mod, PLAIN)(*args, **kwargs), getattr(mod, VERBOSE)(*args, **kwargs)
    assert verbose.struct.unnest().drop("fragment_formulas_str").equals(plain.struct.unnest())


# ------------------------------------------------------------ empty input and input checks

@pytest.mark.parametrize("variant", VARIANTS)
def test_no_spectra_give_the_typed_empty_result(mod, variant):
    # No row list is read and neither number is used.
    empty = pl.Series([], dtype=pl.Array(pl.Int32, NUM_ELEMENTS))
    result = getattr(mod, variant)(empty, Untouchable(0), Untouchable(0), Untouchable(0), tolerance_ppm=float("nan"),
                                   max_allowed_normalized_mass_error_ppm=float("nan"))
    assert result.dtype == DTYPES[variant] and len(result) == 0


def _precursors_of_width(width, rows=2):
    return precursor_series([[1] * width] * rows, width)


def _masses(n):
    return pl.Series([180.0] * n, dtype=pl.Float64)


ROWS_2 = float_lists([[1.0]] * 2)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("args, exc_type, message", [
    pytest.param((_precursors_of_width(14), _masses(2), ROWS_2, ROWS_2), ValueError, width_message(14),
                 id="width-14"),
    pytest.param((_precursors_of_width(16), _masses(2), ROWS_2, ROWS_2), ValueError, width_message(16),
                 id="width-16"),
    pytest.param((_precursors_of_width(14, 0), Untouchable(), Untouchable(), Untouchable()), ValueError,
                 width_message(14), id="width-without-rows"),
    pytest.param((precursor_series([]), Untouchable(), float_lists([[1.0]]), Untouchable()), ValueError,
                 LENGTH_MESSAGE, id="no-precursors-with-rows"),
    # Fragment masses, then intensities, then precursor masses; later len() calls are not made.
    pytest.param((precursor_series([GLUCOSE] * 2), Untouchable(), float_lists([[1.0]]), Untouchable()), ValueError,
                 LENGTH_MESSAGE, id="masses-short"),
    pytest.param((precursor_series([GLUCOSE] * 2), Untouchable(), ROWS_2, float_lists([[1.0]] * 3)), ValueError,
                 LENGTH_MESSAGE, id="intensities-long"),
    pytest.param((precursor_series([GLUCOSE] * 2), _masses(1), ROWS_2, ROWS_2), ValueError, LENGTH_MESSAGE,
                 id="precursor-masses-short"),
    pytest.param((pl.Series([1, 2], dtype=pl.Int32), Untouchable(), Untouchable(), Untouchable()), ValueError,
                 DIMENSIONS.format(2, 1), id="precursors-one-dimensional"),
    pytest.param((precursor_series([GLUCOSE]), _masses(1), pl.Series([[[60.0]]], dtype=pl.List(pl.List(pl.Float64))),
                  float_lists([[1.0]])), ValueError, DIMENSIONS.format(1, 2), id="mass-row-two-dimensional"),
    pytest.param((precursor_series([GLUCOSE]), _masses(1), float_lists([[60.0]]),
                  pl.Series([[[1.0]]], dtype=pl.List(pl.List(pl.Float64)))), ValueError, DIMENSIONS.format(1, 2),
                 id="intensity-row-two-dimensional"),
    pytest.param((precursor_series([GLUCOSE]), pl.Series(["180.0"]), float_lists([[60.0]]), float_lists([[1.0]])),
                 TypeError, "must be real number, not str", id="precursor-mass-text"),
])
def test_input_checks(mod, variant, args, exc_type, message):
    with pytest.raises(exc_type) as info:
        getattr(mod, variant)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("args, exc_type", [
    pytest.param((object(), Untouchable(), Untouchable(), Untouchable()), AttributeError, id="no-to-numpy"),
    # Row lists shorter than len() said are never read past their end.
    pytest.param((precursor_series([GLUCOSE] * 2), _masses(2), Disagreeing([[60.0211]]), ROWS_2), IndexError,
                 id="short-mass-rows"),
    pytest.param((precursor_series([GLUCOSE] * 2), Disagreeing([180.0]), ROWS_2, ROWS_2), IndexError,
                 id="short-precursor-masses"),
])
def test_unusable_arguments(mod, variant, args, exc_type):
    with pytest.raises(exc_type):
        getattr(mod, variant)(*args)


@pytest.mark.parametrize("variant", VARIANTS)
def test_integer_precursor_masses_are_converted(mod, variant):
    args = (precursor_series([GLUCOSE]), None, float_lists([[162.0528, 90.0317]]), float_lists([[1.0, 2.0]]))
    fn = getattr(mod, variant)
    from_ints = fn(args[0], pl.Series([180], dtype=pl.Int64), *args[2:])
    from_floats = fn(args[0], pl.Series([180.0]), *args[2:])
    assert from_ints.equals(from_floats)


class _NumPyReturning:
    """NumPy with an ascontiguousarray that returns a list for one dtype."""

    def __init__(self, dtype):
        self._dtype = dtype

    def __getattr__(self, name):
        return getattr(np, name)

    def ascontiguousarray(self, obj, dtype=None):
        return list(obj) if dtype is self._dtype else np.ascontiguousarray(obj, dtype=dtype)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("dtype", [np.int32, np.float64], ids=["formula-matrix", "fragment-row"])
def test_conversions_must_give_arrays(mod, restore_module_attrs, variant, dtype):
    mod.np = _NumPyReturning(dtype)
    with pytest.raises(TypeError) as info:
        getattr(mod, variant)(precursor_series([GLUCOSE]), _masses(1), float_lists([[60.0211]]), float_lists([[1.0]]))
    assert str(info.value) == "Cannot convert list to numpy.ndarray"


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("huge", [1e16, float("inf")])
def test_mass_too_large_fails_the_call(mod, variant, huge):
    with pytest.raises(RuntimeError) as info:
        call(mod, variant, [GLUCOSE] * 3, [None] * 3, [[180.063388], [60.0, huge], [1e17]], [[1.0], [1.0, 1.0], [1.0]])
    assert str(info.value) == TOO_LARGE


# ------------------------------------------------------------ layout of the columns

C6H6 = formula(C=6, H=6)
CH4 = formula(C=1, H=4)


@pytest.mark.parametrize("variant", VARIANTS)
def test_every_column_shares_one_offsets_array(mod, restore_module_attrs, variant):
    spy = ArrowSpy(pa)
    mod.pa = spy
    masses = [exact_mass(C6H6), exact_mass(CH4), 0.0]
    result = getattr(mod, variant)(precursor_series([formula(C=7, H=10), GLUCOSE, ZERO]), _masses(3),
                                   float_lists([masses, [100.0], [60.0]]), float_lists([[1.0, 2.0, 3.0], [4.0], [5.0]]),
                                   max_allowed_normalized_mass_error_ppm=NO_LIMIT)
    assert rows_of(variant, result)[0]["fragment_formulas"] == [C6H6, CH4, ZERO]
    assert_no_nulls(result)
    [offsets] = {id(o): o for o in spy.list_offsets}.values()
    assert len(spy.list_offsets) == (5 if variant == VERBOSE else 4)
    assert offsets.to_pylist() == [0, 3, 3, 3] and offsets.type == pa.int32() and offsets.null_count == 0


def test_texts_follow_each_other_without_separators(mod, restore_module_attrs):
    spy = ArrowSpy(pa)
    mod.pa = spy
    masses = [exact_mass(C6H6), exact_mass(CH4), 0.0]
    getattr(mod, VERBOSE)(precursor_series([formula(C=7, H=10)]), pl.Series([None], dtype=pl.Float64),
                          float_lists([masses]), float_lists([[1.0, 2.0, 3.0]]),
                          max_allowed_normalized_mass_error_ppm=NO_LIMIT)
    [(length, buffers)] = spy.text_buffers()
    assert length == 3 and buffers[0] is None
    # The empty formula of mass 0.0 has the empty text: two equal offsets.
    assert np.frombuffer(buffers[1], dtype=np.int32).tolist() == [0, 4, 7, 7]
    assert buffers[2].to_pybytes() == b"C6H6CH4"
