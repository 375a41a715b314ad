"""The four mass-list functions: results against the worked examples and an
exhaustive reference, result types, empty and malformed input."""

import functools
import hashlib
import math
import random

import numpy as np
import polars as pl
import pytest

from formula_oracle import (ATOMIC_MASSES, INTEGER_MASS_UNIT, NUM_ELEMENTS, SYMBOLS, BruteForce, bounds, dbe_twice,
                            formula, formula_text)
from support import (C7H16OS2, FORMULA_LIST, FUNCTION_OF_VARIANT, GLUCOSE, TESTS_DIR, VARIANTS, VERBOSE_DTYPE,
                     WORKED_BOUNDS, WORKED_MASS, assert_no_nulls, bounds_rows, outputs_per_thread_count, per_row_series,
                     run_variant, unpack)

PER_BOUNDS_VARIANTS = ("per_bounds", "per_bounds_verbose")
TOO_LARGE = "Mass too large for 64-bit integer space."
ROWS_MESSAGE = "Number of rows in min_bounds_per_mass and max_bounds_per_mass must match the number of target masses."
COLUMNS_MESSAGE = "Number of columns in bounds arrays must be 15."


def assert_texts_match(formulas, texts):
    if texts is not None:
        assert texts == [[formula_text(f) for f in row] for row in formulas]


def exact_mass(counts):
    return sum(c * m for c, m in zip(counts, ATOMIC_MASSES))


def integer_mass(counts):
    return sum(c * math.floor(m / INTEGER_MASS_UNIT) for c, m in zip(counts, ATOMIC_MASSES))


# ------------------------------------------------------------ worked examples

def test_glucose_layout():
    # H at index 0, C at index 2, O at index 4.
    assert GLUCOSE == [12, 0, 6, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]


@pytest.mark.parametrize("variant", VARIANTS)
def test_worked_example(mod, variant):
    lo, hi = bounds(**WORKED_BOUNDS)
    formulas, texts = run_variant(mod, variant, [WORKED_MASS], lo, hi)
    assert formulas == [[GLUCOSE, C7H16OS2]]
    if texts is not None:
        assert texts == [["C6H12O6", "C7H16OS2"]]


@pytest.mark.parametrize("variant", VARIANTS)
def test_zero_mass(mod, variant):
    lo, hi = bounds(**WORKED_BOUNDS)
    # Carbon at least 1: the all-zero formula is out.
    formulas, texts = run_variant(mod, variant, [0.0], lo, hi)
    assert formulas == [[]]
    if texts is not None:
        assert texts == [[]]
    # Every minimum 0: the all-zero formula, whose text is empty.
    lo[:] = 0
    formulas, texts = run_variant(mod, variant, [0.0, -0.0005, -0.002], lo, hi)
    assert formulas == [[[0] * NUM_ELEMENTS], [[0] * NUM_ELEMENTS], []]
    if texts is not None:
        assert texts == [[""], [""], []]


@pytest.mark.parametrize("variant", VARIANTS)
def test_order_across_integer_masses(mod, variant):
    lo, hi = bounds(C=(0, 3), H=(0, 8))
    formulas, texts = run_variant(mod, variant, [16.0], lo, hi, 100000.0, -10.0, 40.0)
    expected = ["", "H2", "H4", "H6", "H8", "C", "CH2", "CH4", "CH6", "CH8",
                "C2", "C2H2", "C2H4", "C2H6", "C2H8", "C3"]
    assert [formula_text(f) for f in formulas[0]] == expected
    assert_texts_match(formulas, texts)


@pytest.mark.parametrize("variant", VARIANTS)
def test_order_within_one_integer_mass(mod, variant):
    # Both share one integer mass; one sulfur comes before two.
    first, second = formula(C=3, H=18, O=2, P=2, S=1), formula(C=4, H=12, N=4, S=2)
    lo, hi = bounds(C=(0, 20), H=(0, 40), N=(0, 5), O=(0, 10), P=(0, 2), S=(0, 3))
    target = (exact_mass(first) + exact_mass(second)) / 2
    formulas, _ = run_variant(mod, variant, [target], lo, hi, 5.0, -10.0, 40.0)
    row = formulas[0]
    assert row.index(first) < row.index(second)


# ------------------------------------------------------------ exhaustive reference on random input

def _random_ranges(rng, max_combos):
    while True:
        if rng.random() < 0.5:
            ranges = {"C": (rng.choice([0, 1]), rng.randint(4, 10)), "H": (0, rng.randint(8, 20))}
            extra = rng.sample([s for s in SYMBOLS if s not in ("C", "H")], rng.randint(1, 3))
        else:
            # One of the five lightest elements keeps the engine's tables small.
            ranges = {}
            light = rng.choice(SYMBOLS[:5])
            extra = [light] + rng.sample([s for s in SYMBOLS if s != light], rng.randint(2, 4))
        for symbol in extra:
            high = rng.randint(1, 6)
            ranges[symbol] = (rng.choice([0, 0, 0, -2, 1, rng.randint(0, high)]), high)
        if rng.random() < 0.3:
            # An element without a positive maximum never appears, whatever its minimum.
            absent = rng.choice([s for s in SYMBOLS if s not in ranges])
            ranges[absent] = (rng.randint(1, 3), rng.choice([0, -1]))
        combos = 1
        for low, high in ranges.values():
            combos *= max(high + 1, 1)
        if combos <= max_combos:
            return ranges


def _random_masses(rng, reference, count, tolerance_ppm, min_dbe, max_dbe):
    """Masses near formulas that pass the DBE window, and some anywhere."""
    masses = []
    known = [exact_mass(f) for f in reference.formulas
             if dbe_twice(f) % 2 == 0 and min_dbe <= dbe_twice(f) / 2 <= max_dbe]
    top = max(known) if known else 500.0
    for _ in range(count):
        if known and rng.random() < 0.75:
            centre = rng.choice(known)
            window = tolerance_ppm * max(centre, 200.0) * 1e-6
            masses.append(centre + rng.uniform(-2.0, 2.0) * window)
        else:
            masses.append(rng.uniform(0.0, top))
    return masses


def _random_windows(rng):
    return rng.choice([5.0, 50.0, 300.0, 1000.0]), rng.choice([-5.0, -1.0, 0.0, 0.5, 2.0]), rng.choice([3.0, 10.0, 40.0])


@functools.lru_cache(maxsize=None)
def _shared_case(seed, count=50):
    """Seeded bounds, windows and masses, with the reference's expected rows."""
    rng = random.Random(seed)
    lo, hi = bounds(**_random_ranges(rng, 30000))
    reference = BruteForce(lo, hi)
    windows = _random_windows(rng)
    masses = _random_masses(rng, reference, count, *windows)
    expected = [reference.decompose(m, *windows) for m in masses]
    return lo, hi, windows, masses, expected


SHARED_SEEDS = range(8)
# A batch of 64 masses or more lists its lightest elements' combinations; a
# shorter one walks with the residue tables.
BATCH_SIZES = {"residue tables": 50, "listing": 100}


@pytest.mark.parametrize("seed", SHARED_SEEDS)
@pytest.mark.parametrize("count", BATCH_SIZES.values(), ids=BATCH_SIZES.keys())
def test_shared_bounds_match_reference(mod, seed, count):
    lo, hi, windows, masses, expected = _shared_case(seed, count)
    for variant in VARIANTS:
        formulas, texts = run_variant(mod, variant, masses, lo, hi, *windows)
        assert formulas == expected, variant
        assert_texts_match(formulas, texts)


def test_shared_bounds_cases_have_substance():
    # The random cases above are only worth something if they find formulas.
    rows = [row for seed in SHARED_SEEDS for row in _shared_case(seed)[4]]
    assert sum(map(len, rows)) >= 100
    assert sum(len(row) > 1 for row in rows) >= 10


@pytest.mark.parametrize("variant", VARIANTS)
def test_wide_window_order_matches_reference(mod, oracle, variant):
    # A wide window over six elements holds many formulas per mass, some of
    # them sharing one integer mass, so both levels of the order are exercised.
    lo, hi = bounds(C=(0, 12), H=(0, 24), N=(0, 4), O=(0, 6), P=(0, 2), S=(0, 3))
    reference = oracle(lo, hi)
    rng = random.Random(3)
    masses = [rng.uniform(100.0, 400.0) for _ in range(20)]
    expected = [reference.decompose(m, 1000.0, -5.0, 40.0) for m in masses]
    same_integer_mass = sum(integer_mass(a) == integer_mass(b) for row in expected for a, b in zip(row, row[1:]))
    assert same_integer_mass > 0
    formulas, texts = run_variant(mod, variant, masses, lo, hi, 1000.0, -5.0, 40.0)
    assert formulas == expected
    assert_texts_match(formulas, texts)


@pytest.mark.parametrize("variant", PER_BOUNDS_VARIANTS)
def test_bounds_per_mass_match_reference(mod, oracle, variant):
    rng = random.Random(1234)
    tolerance, min_dbe, max_dbe = 20.0, -2.0, 40.0
    masses, lows, highs, expected = [], [], [], []
    for _ in range(200):
        lo, hi = bounds(**_random_ranges(rng, 300))
        reference = oracle(lo, hi)
        mass = _random_masses(rng, reference, 1, tolerance, min_dbe, max_dbe)[0]
        masses.append(mass)
        lows.append(lo)
        highs.append(hi)
        expected.append(reference.decompose(mass, tolerance, min_dbe, max_dbe))
    assert sum(map(len, expected)) >= 50
    fn = getattr(mod, FUNCTION_OF_VARIANT[variant])
    result = fn(pl.Series(masses), per_row_series(lows), per_row_series(highs), tolerance, min_dbe, max_dbe)
    formulas, texts = unpack(variant, result)
    assert formulas == expected
    assert_texts_match(formulas, texts)


@pytest.mark.parametrize("variant", PER_BOUNDS_VARIANTS)
def test_each_mass_uses_its_own_bounds(mod, variant):
    lo, hi = bounds(**WORKED_BOUNDS)
    no_sulfur = hi.copy()
    no_sulfur[SYMBOLS.index("S")] = 0
    fn = getattr(mod, FUNCTION_OF_VARIANT[variant])
    masses = pl.Series([WORKED_MASS, WORKED_MASS])
    forward = unpack(variant, fn(masses, per_row_series([lo, lo]), per_row_series([hi, no_sulfur])))[0]
    assert forward == [[GLUCOSE, C7H16OS2], [GLUCOSE]]
    swapped = unpack(variant, fn(masses, per_row_series([lo, lo]), per_row_series([no_sulfur, hi])))[0]
    assert swapped == [[GLUCOSE], [GLUCOSE, C7H16OS2]]


@pytest.mark.parametrize("variant", PER_BOUNDS_VARIANTS)
def test_bounds_rows_of_another_integer_type_are_cast(mod, variant):
    lo, hi = bounds(**WORKED_BOUNDS)
    wide = pl.Array(pl.Int64, NUM_ELEMENTS)
    fn = getattr(mod, FUNCTION_OF_VARIANT[variant])
    result = fn(pl.Series([WORKED_MASS]), pl.Series([lo.tolist()], dtype=wide), pl.Series([hi.tolist()], dtype=wide))
    assert unpack(variant, result)[0] == [[GLUCOSE, C7H16OS2]]


# ------------------------------------------------------------ result types

@pytest.mark.parametrize("variant", VARIANTS)
def test_result_types_and_no_nulls(mod, variant):
    lo, hi = bounds(**WORKED_BOUNDS)
    masses = [WORKED_MASS, 1.0, WORKED_MASS]
    series = pl.Series(masses)
    fn = getattr(mod, FUNCTION_OF_VARIANT[variant])
    if variant in PER_BOUNDS_VARIANTS:
        lo, hi = bounds_rows(lo, 3), bounds_rows(hi, 3)
    result = fn(series, lo, hi)
    assert len(result) == 3
    if variant.endswith("verbose"):
        assert result.dtype == VERBOSE_DTYPE
        assert list(result.struct.fields) == ["decomposed_formulas", "decomposed_formulas_str"]
        columns = [result.struct.field("decomposed_formulas"), result.struct.field("decomposed_formulas_str")]
    else:
        assert result.name == "decomposed_formula"
        assert result.dtype == FORMULA_LIST
        columns = [result]
    for column in columns:
        assert column.null_count() == 0
        assert column.list.len().to_list() == [2, 0, 2]
        assert_no_nulls(column)


# ------------------------------------------------------------ empty input

@pytest.mark.parametrize("variant", VARIANTS)
def test_empty_input_gives_typed_empty_result(mod, variant):
    lo, hi = bounds(**WORKED_BOUNDS)
    formulas, texts = run_variant(mod, variant, pl.Series([], dtype=pl.Float64), lo, hi)
    assert formulas == []
    assert texts in (None, [])


def test_empty_input_still_checks_shared_bounds(mod):
    lo, hi = bounds(**WORKED_BOUNDS)
    with pytest.raises(ValueError) as info:
        mod.decompose_mass_parallel(pl.Series([], dtype=pl.Float64), lo[:14], hi)
    assert str(info.value) == "min_bounds must have length 15"


def test_empty_input_verbose_skips_bounds_checks(mod):
    lo, hi = bounds(**WORKED_BOUNDS)
    result = mod.decompose_mass_parallel_verbose(pl.Series([], dtype=pl.Float64), lo[:14], hi.astype(np.float64))
    assert result.dtype == VERBOSE_DTYPE and len(result) == 0
    # The array type is still checked when binding.
    with pytest.raises(TypeError):
        mod.decompose_mass_parallel_verbose(pl.Series([], dtype=pl.Float64), None, hi)


def _array_series(rows, width, dtype=pl.Int32):
    return pl.Series([[0] * width] * rows, dtype=pl.Array(dtype, width))


@pytest.mark.parametrize("variant", PER_BOUNDS_VARIANTS)
@pytest.mark.parametrize("lo, hi", [
    pytest.param(_array_series(0, 15), _array_series(0, 15), id="no-rows"),
    pytest.param(_array_series(2, 15), _array_series(0, 15), id="row-count-differs"),
    pytest.param(_array_series(0, 14), _array_series(3, 16), id="width-differs"),
])
def test_empty_input_per_bounds_skips_row_and_width_checks(mod, variant, lo, hi):
    fn = getattr(mod, FUNCTION_OF_VARIANT[variant])
    formulas, texts = unpack(variant, fn(pl.Series([], dtype=pl.Float64), lo, hi))
    assert formulas == [] and texts in (None, [])


# ------------------------------------------------------------ malformed per-bounds input

@pytest.mark.parametrize("variant", PER_BOUNDS_VARIANTS)
@pytest.mark.parametrize("n, lo, hi, message", [
    pytest.param(3, _array_series(2, 15), _array_series(3, 15), ROWS_MESSAGE, id="min-rows"),
    pytest.param(3, _array_series(3, 15), _array_series(4, 15), ROWS_MESSAGE, id="max-rows"),
    pytest.param(3, _array_series(3, 14), _array_series(3, 15), COLUMNS_MESSAGE, id="min-width"),
    pytest.param(3, _array_series(3, 15), _array_series(3, 16), COLUMNS_MESSAGE, id="max-width"),
    pytest.param(3, _array_series(2, 14), _array_series(3, 15), ROWS_MESSAGE, id="rows-win-over-width"),
    pytest.param(3, _array_series(3, 15), _array_series(2, 16), ROWS_MESSAGE, id="max-rows-win-over-width"),
    pytest.param(3, pl.Series([1, 2, 3], dtype=pl.Int32), _array_series(3, 15),
                 "Buffer has wrong number of dimensions (expected 2, got 1)", id="min-one-dimensional"),
    pytest.param(0, _array_series(0, 15), pl.Series([], dtype=pl.Int32),
                 "Buffer has wrong number of dimensions (expected 2, got 1)", id="empty-max-one-dimensional"),
    pytest.param(0, pl.Series([1, 2], dtype=pl.Int32), _array_series(0, 15),
                 "Buffer has wrong number of dimensions (expected 2, got 1)", id="empty-min-one-dimensional"),
])
def test_malformed_bounds_per_mass(mod, variant, n, lo, hi, message):
    fn = getattr(mod, FUNCTION_OF_VARIANT[variant])
    with pytest.raises(ValueError) as info:
        fn(pl.Series([WORKED_MASS] * n, dtype=pl.Float64), lo, hi)
    assert str(info.value) == message


@pytest.mark.parametrize("variant", VARIANTS)
def test_two_dimensional_masses(mod, variant):
    lo, hi = bounds(**WORKED_BOUNDS)
    masses = pl.Series([[WORKED_MASS, 1.0]], dtype=pl.Array(pl.Float64, 2))
    with pytest.raises(ValueError) as info:
        run_variant(mod, variant, masses, lo, hi)
    assert str(info.value) == "Buffer has wrong number of dimensions (expected 1, got 2)"


# ------------------------------------------------------------ special masses

@pytest.mark.parametrize("variant", VARIANTS)
def test_unreachable_masses_give_empty_rows(mod, variant):
    lo, hi = bounds(**WORKED_BOUNDS)
    masses = [float("nan"), WORKED_MASS, -5.0, float("-inf"), -WORKED_MASS]
    formulas, texts = run_variant(mod, variant, masses, lo, hi)
    assert formulas == [[], [GLUCOSE, C7H16OS2], [], [], []]
    assert_texts_match(formulas, texts)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("huge", [1e16, 1.6e15, float("inf")])
def test_mass_too_large_fails_the_call(mod, variant, huge):
    lo, hi = bounds(**WORKED_BOUNDS)
    with pytest.raises(RuntimeError) as info:
        run_variant(mod, variant, [WORKED_MASS, huge, 100.0], lo, hi)
    assert str(info.value) == TOO_LARGE


@pytest.mark.parametrize("variant", VARIANTS)
def test_integer_masses_equal_float_masses(mod, oracle, variant):
    lo, hi = bounds(C=(0, 12), H=(0, 30), N=(0, 4), O=(0, 8))
    ints = pl.Series([180, 16, 0, 46, 300], dtype=pl.Int64)
    floats = pl.Series([180.0, 16.0, 0.0, 46.0, 300.0])
    from_ints = run_variant(mod, variant, ints, lo, hi, 2000.0)
    assert from_ints == run_variant(mod, variant, floats, lo, hi, 2000.0)
    expected = [oracle(lo, hi).decompose(m, 2000.0) for m in floats]
    assert from_ints[0] == expected and any(expected)


class _ReadOnlyColumn:
    """Anything with to_numpy() will do; this one hands out read-only arrays."""

    def __init__(self, values, dtype):
        self.values = np.array(values, dtype=dtype)
        self.values.flags.writeable = False

    def to_numpy(self):
        return self.values


@pytest.mark.parametrize("variant", VARIANTS)
def test_read_only_inputs_are_accepted_and_kept(mod, variant):
    lo, hi = bounds(**WORKED_BOUNDS)
    masses = _ReadOnlyColumn([WORKED_MASS, 0.0], np.float64)
    fn = getattr(mod, FUNCTION_OF_VARIANT[variant])
    if variant in PER_BOUNDS_VARIANTS:
        lo, hi = _ReadOnlyColumn([lo, lo], np.int32), _ReadOnlyColumn([hi, hi], np.int32)
    formulas, _ = unpack(variant, fn(masses, lo, hi))
    assert formulas == [[GLUCOSE, C7H16OS2], []]
    assert masses.values.tolist() == [WORKED_MASS, 0.0]


# ------------------------------------------------------------ large results, any thread count

_LARGE_BATCH_SCRIPT = f"""
import json, sys
sys.path.insert(0, {TESTS_DIR!r})
import importlib, support, test_mass_lists as t
m = importlib.import_module(support.MODULE_NAME)
json.dump(t.large_batch_digests(m), sys.stdout)
"""


def _large_batch():
    """1,000 rows with their own bounds: empty rows (NaN, half-dalton masses),
    one row of 230,413 formulas (more than a 4 MiB block holds) and 292,700
    formulas in all (more than one 16 MiB drain window)."""
    narrow = bounds(C=(0, 12), H=(0, 30), N=(0, 4), O=(0, 8), S=(0, 2))
    wide = bounds(C=(0, 90), H=(0, 160), N=(0, 20), O=(0, 30), P=(0, 3), S=(0, 4))
    rng = np.random.default_rng(5)
    masses = rng.uniform(50.0, 400.0, 1000)
    masses[::97], masses[5::97] = np.nan, 100.5
    lo, hi = np.tile(narrow[0], (len(masses), 1)), np.tile(narrow[1], (len(masses), 1))
    masses[500], hi[500] = 1600.0, wide[1]
    return pl.Series(masses), pl.Series(lo), pl.Series(hi), 3000.0


def _digest(sizes, formulas, texts):
    """One hash of the row sizes, the formulas in order and their texts."""
    flat = np.asarray(formulas, dtype=np.int32).reshape(-1, NUM_ELEMENTS)
    return hashlib.sha256(repr(sizes).encode() + flat.tobytes() + "\n".join(texts).encode()).hexdigest()


def _items(column):
    """Every row's items, one after the other (empty rows explode to nulls)."""
    return column.explode().drop_nulls()


def large_batch_digests(mod):
    masses, lo, hi, ppm = _large_batch()
    plain = mod.decompose_mass_parallel_per_bounds(masses, lo, hi, ppm)
    verbose = mod.decompose_mass_parallel_per_bounds_verbose(masses, lo, hi, ppm).struct.unnest()
    return {"plain": _digest(plain.list.len().to_list(), _items(plain).to_numpy(), []),
            "verbose": _digest(verbose["decomposed_formulas"].list.len().to_list(),
                               _items(verbose["decomposed_formulas"]).to_numpy(),
                               _items(verbose["decomposed_formulas_str"]).to_list())}


def test_large_batches_drained_on_any_thread_count_give_each_row_its_own_result(mod, tmp_path):
    # Each row alone is its own batch of one item; together, at 1, 2 and 8
    # threads, the rows' formulas come out of shared blocks and windows.
    masses, lo, hi, ppm = _large_batch()
    rows = [mod.decompose_mass_parallel_per_bounds(masses[i:i + 1], lo[i:i + 1], hi[i:i + 1], ppm).to_list()[0]
            for i in range(len(masses))]
    sizes = [len(row) for row in rows]
    formulas = [f for row in rows for f in row]
    expected = {"plain": _digest(sizes, formulas, []),
                "verbose": _digest(sizes, formulas, [formula_text(f) for f in formulas])}
    assert max(sizes) > (4 << 20) // 60 and sum(sizes) > (16 << 20) // 60
    assert sizes.count(0) >= 10
    for outputs in outputs_per_thread_count(_LARGE_BATCH_SCRIPT, tmp_path):
        assert outputs == expected
