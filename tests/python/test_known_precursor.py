"""Fragment decomposition within a known precursor formula: the plain function
(nested formula column) and the verbose one (nested formula and text
columns over shared offsets)."""

import functools
import random

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from formula_oracle import ATOMIC_MASSES, NUM_ELEMENTS, formula, formula_text
from support import (GLUCOSE, assert_no_nulls, exact_mass, random_fragment_masses, random_precursor,
                     thread_workload_result)

PLAIN = "decompose_spectra_known_precursor_parallel"
VERBOSE = "decompose_spectra_known_precursor_parallel_verbose"
VARIANTS = (PLAIN, VERBOSE)

FORMULA_LISTS = pl.List(pl.List(pl.Array(pl.Int32, NUM_ELEMENTS)))
TEXT_LISTS = pl.List(pl.List(pl.String))
ZERO = [0] * NUM_ELEMENTS
MAX_DBE = 30.0

TOO_LARGE = "Mass too large for 64-bit integer space."
LENGTH_MESSAGE = "fragment_masses_series length must match precursor_formula_series length."
WORKED_FRAGMENTS = [180.063388, 162.0528, 60.0211, 100.0]


def width_message(width):
    return f"Each precursor formula must have length 15 (got {width})."


def precursors(rows, width=NUM_ELEMENTS, dtype=pl.Int32):
    return pl.Series([list(map(int, r)) for r in rows], dtype=pl.Array(dtype, width))


def fragments(rows):
    return pl.Series(rows, dtype=pl.List(pl.Float64))


def unpack(variant, result):
    """(formula rows, text rows or None), checking names and dtypes."""
    if variant == VERBOSE:
        assert type(result) is tuple and len(result) == 2
        formulas, texts = result
        assert (formulas.name, formulas.dtype) == ("fragment_formulas", FORMULA_LISTS)
        assert (texts.name, texts.dtype) == ("fragment_formulas_str", TEXT_LISTS)
        return formulas.to_list(), texts.to_list()
    assert (result.name, result.dtype) == ("fragment_formulas", FORMULA_LISTS)
    return result.to_list(), None


def run(mod, variant, precursor_rows, fragment_rows, *args, **kwargs):
    return unpack(variant, getattr(mod, variant)(precursors(precursor_rows), fragments(fragment_rows), *args,
                                                  **kwargs))


def texts_of(formula_rows):
    return [[[formula_text(f) for f in frag] for frag in row] for row in formula_rows]


def assert_texts_match(formula_rows, text_rows):
    if text_rows is not None:
        assert text_rows == texts_of(formula_rows)


GLUCOSE_MASS = exact_mass(GLUCOSE)


# ------------------------------------------------------------ worked example and metadata

@pytest.mark.parametrize("variant", VARIANTS)
def test_worked_example(mod, variant):
    formulas, texts = run(mod, variant, [GLUCOSE], [WORKED_FRAGMENTS])
    assert formulas == [[[GLUCOSE], [formula(C=6, H=10, O=5)], [formula(C=2, H=4, O=2)], []]]
    if texts is not None:
        assert texts == [[["C6H12O6"], ["C6H10O5"], ["C2H4O2"], []]]


@pytest.mark.parametrize("variant", VARIANTS)
def test_tolerance_binds_by_position_and_keyword(mod, variant):
    # 100 ppm takes in C6H12O6 for a mass 50 ppm off; the default 5 ppm does not.
    off = GLUCOSE_MASS * (1 + 50e-6)
    assert run(mod, variant, [GLUCOSE], [[off]])[0] == [[[]]]
    assert run(mod, variant, [GLUCOSE], [[off]], 100.0)[0] == [[[GLUCOSE]]]
    fn = getattr(mod, variant)
    result = fn(fragment_masses_series=fragments([[off]]), tolerance_ppm=100, precursor_formula_series=precursors(
        [GLUCOSE]))
    assert unpack(variant, result)[0] == [[[GLUCOSE]]]

@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("args, kwargs, message", [
    pytest.param(1, {}, "{}() takes at least 2 positional arguments (1 given)", id="too-few"),
    pytest.param(4, {}, "{}() takes at most 3 positional arguments (4 given)", id="too-many"),
    pytest.param(2, {"bogus": 1}, "{}() got an unexpected keyword argument 'bogus'", id="unknown-keyword"),
    pytest.param(2, {"fragment_masses_series": 1}, "{}() got multiple values for keyword argument "
                 "'fragment_masses_series'", id="repeated"),
    pytest.param(2, {"tolerance_ppm": "5"}, "must be real number, not str", id="tolerance-not-a-number"),
])
def test_binding_errors(mod, variant, args, kwargs, message):
    values = [precursors([GLUCOSE]), fragments([[1.0]]), 5.0, 5.0][:args]
    with pytest.raises(TypeError) as info:
        getattr(mod, variant)(*values, **kwargs)
    assert str(info.value) == message.format(variant)


# ------------------------------------------------------------ exhaustive reference on random spectra

@functools.lru_cache(maxsize=None)
def _random_case(seed, make_oracle):
    rng = random.Random(seed)
    tolerance = rng.choice([5.0, 50.0, 300.0, 1000.0])
    rows, frag_rows, expected = [], [], []
    for _ in range(12):
        precursor = random_precursor(rng)
        reference = make_oracle(ZERO, precursor)
        masses = random_fragment_masses(rng, reference, tolerance)
        rows.append(precursor)
        frag_rows.append(masses)
        expected.append([reference.decompose(m, tolerance, 0.0, MAX_DBE) for m in masses])
    return rows, frag_rows, tolerance, expected


SEEDS = range(6)


@pytest.fixture(scope="module")
def random_case(oracle):
    return lambda seed: _random_case(seed, oracle)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("seed", SEEDS)
def test_random_spectra_match_reference(mod, random_case, variant, seed):
    rows, frag_rows, tolerance, expected = random_case(seed)
    formulas, texts = run(mod, variant, rows, frag_rows, tolerance)
    assert formulas == expected
    assert_texts_match(formulas, texts)


def test_random_cases_have_substance(random_case):
    # The comparison above is only worth something if it finds formulas,
    # several per fragment mass, and empty rows and lists as well.
    lists = [frag for seed in SEEDS for row in random_case(seed)[3] for frag in row]
    rows = [row for seed in SEEDS for row in random_case(seed)[3]]
    assert sum(map(len, lists)) >= 100
    assert sum(len(frag) > 1 for frag in lists) >= 10
    assert any(len(frag) == 0 for frag in lists) and any(len(row) == 0 for row in rows)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("precursor, masses, expected", [
    # Carbon alone: C_n has DBE n + 1, so C29 (30) is in and C30 (31) is out.
    pytest.param(formula(C=40), [12.0 * 29, 12.0 * 30], [[formula(C=29)], []], id="dbe-above-30"),
    # CH4 has DBE 0 and is in; H4 (DBE -1) is out, H2 (DBE 0) is in.
    pytest.param(formula(C=1, H=10), [exact_mass(formula(C=1, H=4)), exact_mass(formula(H=4)),
                                       exact_mass(formula(H=2))],
                 [[formula(C=1, H=4)], [], [formula(H=2)]], id="dbe-below-0"),
    # Counts stop at the precursor's: C7 needs more carbon than C6H12O6 has.
    pytest.param(GLUCOSE, [84.0], [[]], id="count-above-precursor"),
    # A fragment mass of 0.0 is the all-zero formula (DBE 1), whose text is empty.
    pytest.param(GLUCOSE, [0.0, 180.063388], [[ZERO], [GLUCOSE]], id="zero-mass"),
    # No element allowed: nothing fits, not even the empty formula.
    pytest.param(ZERO, [0.0, 12.0], [[], []], id="all-zero-precursor"),
    pytest.param(formula(C=-6, H=12, O=6), [exact_mass(formula(H=2, O=1))], [[formula(H=2, O=1)]],
                 id="negative-count-excludes-element"),
    pytest.param(GLUCOSE, [float("nan"), -50.0, float("-inf")], [[], [], []], id="unreachable"),
])
def test_fragment_cases(mod, variant, precursor, masses, expected):
    formulas, texts = run(mod, variant, [precursor], [masses])
    assert formulas == [expected]
    assert_texts_match(formulas, texts)


# ------------------------------------------------------------ rows, nulls and empty input

@pytest.mark.parametrize("variant", VARIANTS)
def test_null_empty_and_missing_fragments(mod, variant):
    frag_rows = [[60.0211, None, 180.063388], None, [], [100.0]]
    formulas, texts = run(mod, variant, [GLUCOSE] * 4, frag_rows)
    # A null inside a row reaches the engine as NaN: an empty list in its place.
    assert formulas == [[[formula(C=2, H=4, O=2)], [], [GLUCOSE]], [], [], [[]]]
    assert_texts_match(formulas, texts)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("frag_rows", [
    pytest.param([[], []], id="no-fragments"),
    pytest.param([[100.0], [100.0, 100.0]], id="no-candidates"),
    pytest.param([None, [100.0]], id="null-and-no-candidates"),
])
def test_results_without_formulas_keep_names_and_dtypes(mod, variant, frag_rows):
    # unpack checks names and dtypes; these inputs give no formula anywhere.
    formulas, texts = run(mod, variant, [GLUCOSE, GLUCOSE], frag_rows)
    assert formulas == [[[] for _ in row or []] for row in frag_rows]
    assert_texts_match(formulas, texts)


def _empty_precursors(width):
    return pl.Series([], dtype=pl.Array(pl.Int32, width))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("precursor_series, fragment_series", [
    pytest.param(_empty_precursors(15), fragments([]), id="no-rows"),
    pytest.param(_empty_precursors(15), fragments([[1.0], [2.0]]), id="fragment-rows-differ"),
    pytest.param(_empty_precursors(14), fragments([[1.0]]), id="width-differs"),
    # The fragment argument is not looked at.
    pytest.param(_empty_precursors(15), object(), id="fragments-untouched"),
])
def test_zero_spectra_give_typed_empty_result(mod, variant, precursor_series, fragment_series):
    formulas, texts = unpack(variant, getattr(mod, variant)(precursor_series, fragment_series, float("nan")))
    assert formulas == [] and texts in (None, [])


# ------------------------------------------------------------ malformed input

def _one_dimensional(n):
    return pl.Series([1] * n, dtype=pl.Int32)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("precursor_series, fragment_series, message", [
    pytest.param(precursors([ZERO[:14]] * 2, 14), fragments([[1.0]] * 2), width_message(14), id="width-14"),
    pytest.param(precursors([ZERO + [0]] * 2, 16), fragments([[1.0]] * 2), width_message(16), id="width-16"),
    pytest.param(precursors([GLUCOSE] * 2), fragments([[1.0]]), LENGTH_MESSAGE, id="fragments-shorter"),
    pytest.param(precursors([GLUCOSE] * 2), fragments([[1.0]] * 3), LENGTH_MESSAGE, id="fragments-longer"),
    pytest.param(precursors([ZERO[:14]] * 2, 14), fragments([[1.0]] * 3), width_message(14),
                 id="width-wins-over-length"),
    pytest.param(_one_dimensional(2), fragments([[1.0]] * 2),
                 "Buffer has wrong number of dimensions (expected 2, got 1)", id="precursors-one-dimensional"),
    pytest.param(_one_dimensional(0), fragments([]),
                 "Buffer has wrong number of dimensions (expected 2, got 1)", id="empty-precursors-one-dimensional"),
    pytest.param(precursors([GLUCOSE]), pl.Series([[[180.0, 60.0]]], dtype=pl.List(pl.List(pl.Float64))),
                 "Buffer has wrong number of dimensions (expected 1, got 2)", id="fragment-row-two-dimensional"),
])
def test_malformed_input(mod, variant, precursor_series, fragment_series, message):
    with pytest.raises(ValueError) as info:
        getattr(mod, variant)(precursor_series, fragment_series)
    assert str(info.value) == message


@pytest.mark.parametrize("variant", VARIANTS)
def test_unconvertible_fragment_row_raises_numpys_error(mod, variant):
    with pytest.raises(ValueError) as expected:
        np.ascontiguousarray(["x"], dtype=np.float64)
    series = pl.Series([["180.0"], ["x"]], dtype=pl.List(pl.String))
    with pytest.raises(ValueError) as info:
        getattr(mod, variant)(precursors([GLUCOSE] * 2), series)
    assert str(info.value) == str(expected.value)


class _Disagreeing:
    """Reports more rows through len() than to_list() holds."""

    def len(self):
        return 2

    def to_list(self):
        return [[180.063388]]


@pytest.mark.parametrize("variant", VARIANTS)
def test_short_row_list_raises_instead_of_reading_past_it(mod, variant):
    with pytest.raises(IndexError):
        getattr(mod, variant)(precursors([GLUCOSE] * 2), _Disagreeing())


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("huge", [1e16, float("inf")])
def test_mass_too_large_fails_the_call(mod, variant, huge):
    with pytest.raises(RuntimeError) as info:
        run(mod, variant, [GLUCOSE] * 3, [[180.063388], [60.0, huge], [1e17]])
    assert str(info.value) == TOO_LARGE


@pytest.mark.parametrize("variant", VARIANTS)
def test_other_integer_and_float_types_are_converted(mod, variant):
    wide = pl.Series([GLUCOSE], dtype=pl.Array(pl.Int64, NUM_ELEMENTS))
    fn = getattr(mod, variant)
    from_ints = unpack(variant, fn(wide, pl.Series([[180, 60]], dtype=pl.List(pl.Int64)), 1000.0))
    from_floats = run(mod, variant, [GLUCOSE], [[180.0, 60.0]], 1000.0)
    assert from_ints == from_floats and from_floats[0][0][0] == [GLUCOSE]


# ------------------------------------------------------------ verbose layout

def test_verbose_columns_share_their_offsets(mod):
    precursor_rows = [GLUCOSE, formula(C=8, H=10, N=4, O=2), ZERO, GLUCOSE]
    frag_rows = [[60.0211, 0.0, 90.0], [], [12.0, 0.0], [180.063388, 162.0528]]
    formulas, texts = mod.decompose_spectra_known_precursor_parallel_verbose(
        precursors(precursor_rows), fragments(frag_rows), 3000.0)
    f_outer, t_outer = formulas.to_arrow(), texts.to_arrow()
    f_inner, t_inner = f_outer.values, t_outer.values
    assert f_outer.offsets.to_pylist() == t_outer.offsets.to_pylist() == [0, 3, 3, 5, 7]
    assert f_inner.offsets.to_pylist() == t_inner.offsets.to_pylist()
    assert f_inner.offsets.to_pylist()[-1] == len(f_inner.values) == len(t_inner.values)
    flat_texts = t_inner.values.to_pylist()
    assert flat_texts == [formula_text(f) for f in f_inner.values.to_pylist()]
    # The empty formula of mass 0.0 is an empty string, never a null.
    assert "" in flat_texts
    for column in (formulas, texts):
        assert column.null_count() == 0
        assert_no_nulls(column)


# ------------------------------------------------------------ plain and verbose

def _w3_sized_batch(spectra=5000, seed=3):
    """Precursors C 5-40, H 5-80, N 0-6, O 0-12, P 0-1, S 0-2 with 20 sub-formula
    fragments each, measured 3 ppm heavy, and 5 noise peaks; every 50th row
    null and every 50th (shifted) empty."""
    rng = np.random.default_rng(seed)
    masses = np.array(ATOMIC_MASSES)
    lows = np.array(formula(C=5, H=5))
    highs = np.array(formula(C=40, H=80, N=6, O=12, P=1, S=2))
    rows = rng.integers(lows, highs, endpoint=True, size=(spectra, NUM_ELEMENTS)).astype(np.int32)
    subs = rng.integers(0, rows[:, None, :], endpoint=True, size=(spectra, 20, NUM_ELEMENTS))
    fragment_masses = np.concatenate([(subs @ masses) * (1 + 3e-6), rng.uniform(50.0, 900.0, (spectra, 5))], axis=1)
    frag_rows = [None if i % 50 == 0 else [] if i % 50 == 25 else row.tolist() for i, row in enumerate(fragment_masses)]
    return pl.Series(rows, dtype=pl.Array(pl.Int32, NUM_ELEMENTS)), pl.Series(frag_rows, dtype=pl.List(pl.Float64))


# Formulas per task of the parallel text passes: a batch must cross several.
TEXT_CHUNK_FORMULAS = 16384


def _known_precursor_texts(mod, precursor_series, fragment_series):
    return getattr(mod, VERBOSE)(precursor_series, fragment_series, 10.0)


def _cleaning_texts(mod, precursor_series, fragment_series):
    result = mod.clean_spectra_known_precursor_parallel_verbose(
        precursor_series, fragment_series, fragment_series.list.eval(pl.element() * 0.5 + 1.0), 10.0)
    return result.struct.field("fragment_formulas"), result.struct.field("fragment_formulas_str")


def _normalize_texts(mod, precursor_series, fragment_series):
    masses = pl.Series([exact_mass(row) for row in precursor_series.to_list()])
    result = mod.clean_and_normalize_spectra_known_precursor_parallel_verbose(
        precursor_series, masses, fragment_series, fragment_series.list.eval(pl.element() * 0.5 + 1.0),
        tolerance_ppm=10.0, max_allowed_normalized_mass_error_ppm=10.0)
    return result.struct.field("fragment_formulas"), result.struct.field("fragment_formulas_str")


@pytest.mark.parametrize("texts_of, spectra", [(_known_precursor_texts, 2000), (_cleaning_texts, 2000),
                                               (_normalize_texts, 6000)],
                         ids=["known-precursor", "cleaning", "clean-and-normalize"])
def test_verbose_texts_spell_their_formulas_on_a_w3_sized_batch(mod, texts_of, spectra):
    # Thousands of rows, their texts sized from the engine's rows and spelled
    # in parallel chunks from the flat formula buffer: each text must line up
    # with its own formula, and both columns with the same offsets, whichever
    # thread sized or spelled them.
    formulas, texts = texts_of(mod, *_w3_sized_batch(spectra=spectra, seed=5))
    f_array, t_array = formulas.to_arrow(), texts.to_arrow()
    # Every list level, down to the formulas and their texts.
    while pa.types.is_list(f_array.type) or pa.types.is_large_list(f_array.type):
        assert f_array.offsets.to_pylist() == t_array.offsets.to_pylist()
        f_array, t_array = f_array.values, t_array.values
    flat_formulas = f_array.to_pylist()
    flat_texts = t_array.to_pylist()
    assert len(flat_texts) == len(flat_formulas) > 2 * TEXT_CHUNK_FORMULAS
    assert flat_texts == [formula_text(f) for f in flat_formulas]


def test_plain_column_is_the_list_built_column_on_a_w3_sized_batch(mod):
    # The plain column is made from buffers; it must be the very column that
    # one NumPy array per formula handed to pl.Series with the full dtype
    # gives, and hold the verbose twin's formulas.
    precursor_series, fragment_series = _w3_sized_batch()
    result = getattr(mod, PLAIN)(precursor_series, fragment_series, 10.0)
    formulas, _ = getattr(mod, VERBOSE)(precursor_series, fragment_series, 10.0)
    rows = formulas.to_list()
    list_built = pl.Series("fragment_formulas",
                           [[[np.array(f, dtype=np.int32) for f in frag] for frag in row] for row in rows],
                           dtype=FORMULA_LISTS)
    for expected in (formulas, list_built):
        assert result.equals(expected, check_dtypes=True, check_names=True)
        assert (result.name, result.dtype, result.len()) == (expected.name, expected.dtype, expected.len())
    assert result.to_list() == rows
    assert sum(len(frag) for row in rows for frag in row) > 50_000
    assert rows[0] == [] and rows[25] == []


def test_verbose_formulas_equal_the_plain_ones_on_the_thread_count_workload(mod):
    plain = thread_workload_result(mod, PLAIN)
    assert plain == thread_workload_result(mod, VERBOSE)[0]
    assert sum(len(frag) for row in plain for frag in row) > 200
