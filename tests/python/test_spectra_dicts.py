"""The two spectrum-dictionary functions: decomposition dicts against an
exhaustive reference, the dictionary and value kinds they accept, their checks
in order, and the independence of the objects they hand back."""

import collections
import collections.abc
import decimal
import math
import random
import types

import numpy as np
import polars as pl
import pytest

from formula_oracle import ATOMIC_MASSES, NUM_ELEMENTS, bounds, formula
from support import (C7H16OS2, GLUCOSE, WORKED_BOUNDS, WORKED_MASS, FloatLike, IndexLike, NumpyWith,
                     thread_workload_result)

KEYS = ["precursor", "precursor_mass", "precursor_error_ppm", "fragments", "fragment_masses", "fragment_errors_ppm"]
TOO_LARGE = "Mass too large for 64-bit integer space."
LO, HI = bounds(**WORKED_BOUNDS)
ZEROS = [0] * NUM_ELEMENTS
VARIANTS = ("shared", "per_bounds")
# Glucose, one water less, acetic acid, and a mass glucose cannot explain.
WORKED_FRAGMENTS = [180.063388, 162.0528, 60.0211, 100.0]
WORKED_GLUCOSE_FRAGMENTS = [[GLUCOSE], [formula(C=6, H=10, O=5)], [formula(C=2, H=4, O=2)], []]
MISSING = object()


# ------------------------------------------------------------ helpers

def spectrum(precursor_mass, fragment_masses, variant="shared", lo=LO, hi=HI, **extra):
    """A spectrum dict; the per-bounds function also gets lo and hi in it."""
    d = {"precursor_mass": precursor_mass, "fragment_masses": fragment_masses}
    if variant == "per_bounds":
        d.update(min_bounds=lo, max_bounds=hi)
    d.update(extra)
    return {k: v for k, v in d.items() if v is not MISSING}


def run(mod, variant, spectra, lo=LO, hi=HI, **numbers):
    if variant == "shared":
        return mod.decompose_spectra_parallel(spectra, lo, hi, **numbers)
    return mod.decompose_spectra_parallel_per_bounds(spectra, **numbers)


def exact_mass(counts):
    return sum(c * m for c, m in zip(counts, ATOMIC_MASSES))


def counts_of(arr):
    assert type(arr) is np.ndarray
    assert arr.dtype == np.int32 and arr.shape == (NUM_ELEMENTS,)
    assert arr.flags.c_contiguous and arr.flags.writeable and arr.base is None
    assert arr.flags.owndata and arr.flags.aligned and arr.dtype.isnative
    return arr.tolist()


def float_rows(rows):
    assert type(rows) is list
    assert all(type(row) is list and all(type(v) is float for v in row) for row in rows)
    return rows


def plain(result):
    """The result with arrays as lists, after checking every type and key order."""
    assert type(result) is list
    out = []
    for per_spectrum in result:
        assert type(per_spectrum) is list
        rows = []
        for d in per_spectrum:
            assert type(d) is dict and list(d) == KEYS
            assert type(d["precursor_mass"]) is float and type(d["precursor_error_ppm"]) is float
            assert type(d["fragments"]) is list and all(type(row) is list for row in d["fragments"])
            rows.append({
                "precursor": counts_of(d["precursor"]),
                "precursor_mass": d["precursor_mass"],
                "precursor_error_ppm": d["precursor_error_ppm"],
                "fragments": [[counts_of(a) for a in row] for row in d["fragments"]],
                "fragment_masses": float_rows(d["fragment_masses"]),
                "fragment_errors_ppm": float_rows(d["fragment_errors_ppm"]),
            })
        out.append(rows)
    return out


def reference(oracle, lo, hi, precursor_mass, fragment_masses, tolerance_ppm=5.0, min_dbe=0.0, max_dbe=40.0):
    """The decomposition dicts of one spectrum, by exhaustive enumeration."""
    out = []
    for precursor in oracle(lo, hi).decompose(precursor_mass, tolerance_ppm, min_dbe, max_dbe):
        within = oracle(ZEROS, precursor)
        fragments = [within.decompose(m, tolerance_ppm, min_dbe, max_dbe) for m in fragment_masses]
        mass = exact_mass(precursor)
        out.append({
            "precursor": precursor,
            "precursor_mass": mass,
            "precursor_error_ppm": abs(mass - precursor_mass),
            "fragments": fragments,
            "fragment_masses": [[exact_mass(f) for f in row] for row in fragments],
            "fragment_errors_ppm": [[exact_mass(f) - m for f in row] for row, m in zip(fragments, fragment_masses)],
        })
    return out


def assert_matches(actual, expected):
    """Formulas compared exactly, masses and errors to well below any error."""
    assert [d["precursor"] for d in actual] == [d["precursor"] for d in expected]
    for a, e in zip(actual, expected):
        assert a["fragments"] == e["fragments"]
        assert a["precursor_mass"] == pytest.approx(e["precursor_mass"], rel=0, abs=1e-9)
        assert a["precursor_error_ppm"] == pytest.approx(e["precursor_error_ppm"], rel=0, abs=1e-9)
        for key in ("fragment_masses", "fragment_errors_ppm"):
            assert len(a[key]) == len(e[key])
            for row_a, row_e in zip(a[key], e[key]):
                assert row_a == pytest.approx(row_e, rel=0, abs=1e-9)


def raised_by(action):
    """(type, args) of the exception the interpreter raises for action()."""
    try:
        action()
    except Exception as exc:  # noqa: BLE001
        return type(exc), exc.args
    raise AssertionError("no exception")


def assert_raises_like(call, expected):
    with pytest.raises(Exception) as info:
        call()
    assert (type(info.value), info.value.args) == expected


class Hinted:
    """An iterable whose length hint is wrong; only its items count."""

    def __init__(self, items, hint):
        self.items, self.hint = list(items), hint

    def __iter__(self):
        return iter(self.items)

    def __length_hint__(self):
        return self.hint


class ReadOnlyMapping(collections.abc.Mapping):
    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class Recording(ReadOnlyMapping):
    """Logs (tag, key) for every lookup."""

    def __init__(self, data, log, tag):
        super().__init__(data)
        self.log, self.tag = log, tag

    def __getitem__(self, key):
        self.log.append((self.tag, key))
        return super().__getitem__(key)


class DictSub(dict):
    pass


class FillsFragments(dict):
    def __missing__(self, key):
        if key == "fragment_masses":
            return [60.0211]
        raise KeyError(key)


# ------------------------------------------------------------ numbers

@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("numbers", [{"tolerance_ppm": "5"}, {"min_dbe": None}, {"max_dbe": [1.0]}])
def test_numbers_are_converted_even_for_empty_input(mod, variant, numbers):
    with pytest.raises(TypeError, match="must be real number"):
        run(mod, variant, [], **numbers)


# ------------------------------------------------------------ results

@pytest.mark.parametrize("variant", VARIANTS)
def test_worked_example(mod, oracle, variant):
    result = plain(run(mod, variant, [spectrum(WORKED_MASS, WORKED_FRAGMENTS, variant)]))
    assert len(result) == 1
    glucose, thio = result[0]
    assert glucose["precursor"] == GLUCOSE and thio["precursor"] == C7H16OS2
    assert glucose["fragments"] == WORKED_GLUCOSE_FRAGMENTS
    # The theoretical mass, and its distance from the measured one in Da.
    assert glucose["precursor_mass"] == pytest.approx(180.06339, abs=1e-9)
    assert glucose["precursor_error_ppm"] == pytest.approx(2e-6, abs=1e-9)
    assert glucose["fragment_errors_ppm"][3] == glucose["fragment_masses"][3] == []
    assert_matches(result[0], reference(oracle, LO, HI, WORKED_MASS, WORKED_FRAGMENTS))


REFERENCE_LO, REFERENCE_HI = bounds(C=(0, 10), H=(0, 20), N=(0, 3), O=(0, 6), S=(0, 1))


def _random_spectra(oracle, seed, count):
    rng = random.Random(seed)
    candidates = [f for f in oracle(REFERENCE_LO, REFERENCE_HI).formulas if exact_mass(f) > 40.0]
    spectra = []
    for _ in range(count):
        precursor = rng.choice(candidates)
        measured = exact_mass(precursor) * (1 + rng.uniform(-4e-6, 4e-6))
        fragments = [exact_mass([rng.randint(0, c) for c in precursor]) + rng.uniform(-6e-4, 6e-4)
                     for _ in range(rng.randint(0, 5))]
        # Unexplained, zero, slightly negative and NaN masses leave empty lists.
        fragments += rng.sample([rng.uniform(10.0, 250.0), 0.0, -0.0005, math.nan], 2)
        spectra.append((measured, fragments))
    return spectra


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("numbers", [
    dict(),
    dict(tolerance_ppm=20.0, min_dbe=2.0, max_dbe=6.0),
    dict(tolerance_ppm=2.0, min_dbe=-10.0, max_dbe=0.5),
])
def test_against_exhaustive_reference(mod, oracle, variant, numbers):
    spectra = _random_spectra(oracle, seed=len(numbers) + len(variant), count=25)
    dicts = [spectrum(p, f, variant, REFERENCE_LO, REFERENCE_HI) for p, f in spectra]
    result = plain(run(mod, variant, dicts, REFERENCE_LO, REFERENCE_HI, **numbers))
    assert len(result) == len(spectra)
    for per_spectrum, (precursor_mass, fragment_masses) in zip(result, spectra):
        assert_matches(per_spectrum, reference(oracle, REFERENCE_LO, REFERENCE_HI, precursor_mass, fragment_masses,
                                               **numbers))
        for d in per_spectrum:
            assert len(d["fragments"]) == len(fragment_masses)
            for row in d["fragments"]:
                assert all(0 <= c <= p for f in row for c, p in zip(f, d["precursor"]))
    # Not vacuous: candidates, fragment candidates and both error signs occur.
    errors = [e for per in result for d in per for row in d["fragment_errors_ppm"] for e in row]
    assert min(errors) < 0 < max(errors)


@pytest.mark.parametrize("variant", VARIANTS)
def test_precursor_without_candidates_gives_empty_list_in_place(mod, variant):
    good = spectrum(WORKED_MASS, [60.0211], variant)
    result = plain(run(mod, variant, [good, spectrum(1.0, [60.0211], variant), good]))
    alone = plain(run(mod, variant, [good]))[0]
    assert result == [alone, [], alone]


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("fragment_masses", [
    [], (), np.array([], dtype=np.float64), "", iter([]), {},
], ids=["list", "tuple", "ndarray", "str", "iterator", "dict"])
def test_no_fragment_masses(mod, variant, fragment_masses):
    result = plain(run(mod, variant, [spectrum(WORKED_MASS, fragment_masses, variant)]))
    assert [d["precursor"] for d in result[0]] == [GLUCOSE, C7H16OS2]
    for d in result[0]:
        assert d["fragments"] == d["fragment_masses"] == d["fragment_errors_ppm"] == []


@pytest.mark.parametrize("variant", VARIANTS)
def test_equal_spectra_give_equal_results_in_input_order(mod, variant):
    a = spectrum(WORKED_MASS, WORKED_FRAGMENTS, variant)
    b = spectrum(194.079038, [60.0211, 150.0], variant)  # C7H14O6 within the worked bounds
    result = plain(run(mod, variant, [a, b] * 20))
    first, second = result[0], result[1]
    assert first and second and first != second
    assert result == [first, second] * 20


# ------------------------------------------------------------ release runs

# The records of a spectrum's candidates are let go in runs that close once
# they hold this many fragment formulas, the rest at the spectrum's end.
RELEASE_RUN = 4096
ONE_SET_LO, ONE_SET_HI = bounds(C=(1, 30), H=(1, 60), N=(1, 6), O=(1, 10))
MIXED_LO, MIXED_HI = bounds(C=(1, 30), H=(1, 60), N=(0, 6), O=(1, 10), P=(0, 1), S=(0, 2))


def _near(precursor, fragments, seed):
    """A spectrum measured near `precursor`, with fragment masses near random
    parts of it, so that every candidate finds formulas for most fragments."""
    rng = random.Random(seed)
    parts = [[rng.randint(0, c) for c in precursor] for _ in range(fragments)]
    return (exact_mass(precursor) * (1 + 1e-6),
            [exact_mass(part) * (1 + rng.uniform(-2e-6, 2e-6)) for part in parts])


# (bounds, tolerance in ppm, spectra as (precursor mass, fragment masses, shape)).
# Shapes: "one-set" (one element set, several candidates), "sets" (several
# element sets), "tail" (runs close and formulas are left for the end), all
# three over RELEASE_RUN; "small" (below it), "none" (no candidate). With
# 64 fragments or more a group's engine lists rather than walks.
RUN_EDGE_CASES = [
    pytest.param(ONE_SET_LO, ONE_SET_HI, 200.0,
                 [(*_near(formula(C=20, H=30, N=4, O=6), 30, seed=1), "one-set")], id="one-element-set"),
    pytest.param(MIXED_LO, MIXED_HI, 100.0,
                 [(*_near(formula(C=16, H=24, N=3, O=5, S=1), 20, seed=2), "sets")], id="several-element-sets"),
    pytest.param(MIXED_LO, MIXED_HI, 50.0, [
        (*_near(formula(C=20, H=30, N=4, O=6), 70, seed=3), "tail"),
        (*_near(GLUCOSE, 12, seed=4), "small"),
        (1.0, [0.5], "none"),
        (*_near(formula(C=12, H=20, N=2, O=4, S=1), 100, seed=5), "tail"),
        (*_near(formula(C=6, H=12, O=5), 3, seed=6), "small"),
    ], id="several-spectra"),
]


def _release_runs(per_candidate):
    """Formula totals of the runs closed within a spectrum, the index of the
    candidate closing each, and the formulas left for the spectrum's end."""
    runs, closed_at, held = [], [], 0
    for i, n in enumerate(per_candidate):
        held += n
        if held >= RELEASE_RUN:
            runs.append(held)
            closed_at.append(i)
            held = 0
    return runs, closed_at, held


@pytest.mark.parametrize("lo, hi, tolerance_ppm, spectra", RUN_EDGE_CASES)
def test_fragments_across_release_runs_match_known_precursor(mod, element_masses, lo, hi, tolerance_ppm, spectra):
    # The known-precursor functions search fragments at DBE 0 to 30, so the
    # spectrum call takes that window too; its fragments of a candidate are
    # then the known-precursor formulas of that candidate.
    numbers = dict(tolerance_ppm=tolerance_ppm, min_dbe=0.0, max_dbe=30.0)
    dicts = [{"precursor_mass": p, "fragment_masses": f} for p, f, _ in spectra]
    result = plain(mod.decompose_spectra_parallel(dicts, lo, hi, **numbers))
    assert len(result) == len(spectra)
    precursors = mod.decompose_mass_parallel(pl.Series([p for p, _, _ in spectra], dtype=pl.Float64), lo, hi,
                                             **numbers).to_list()
    assert [[d["precursor"] for d in per_spectrum] for per_spectrum in result] == precursors

    # Preconditions: each spectrum has the shape that its case claims, so
    # that the comparison below really crosses the runs' edges.
    for per_spectrum, (_, fragment_masses, shape) in zip(result, spectra):
        per_candidate = [sum(map(len, d["fragments"])) for d in per_spectrum]
        total = sum(per_candidate)
        element_sets = {tuple(c > 0 for c in d["precursor"]) for d in per_spectrum}
        runs, closed_at, held = _release_runs(per_candidate)
        print(f"{shape}: {len(per_spectrum)} candidates in {len(element_sets)} element sets, "
              f"{len(fragment_masses)} fragments, {total} fragment formulas, runs {runs}, {held} at the end")
        if shape == "none":
            assert per_spectrum == []
        elif shape == "small":
            assert 0 < total < RELEASE_RUN
        else:
            assert total > RELEASE_RUN and closed_at[0] < len(per_spectrum) - 1
        assert shape != "one-set" or (len(element_sets) == 1 and len(per_spectrum) > 1)
        assert shape != "sets" or len(element_sets) > 1
        assert shape != "tail" or held > 0

    def mass(counts):
        # The engine's sum, element by element in table order; sum() would
        # compensate its rounding (Python 3.12 on) and differ in the last bit.
        total = 0.0
        for c, m in zip(counts, element_masses):
            total += c * m
        return total

    candidates = [(d, fragment_masses) for per_spectrum, (_, fragment_masses, _) in zip(result, spectra)
                  for d in per_spectrum]
    known = mod.decompose_spectra_known_precursor_parallel(
        pl.Series([d["precursor"] for d, _ in candidates], dtype=pl.Array(pl.Int32, NUM_ELEMENTS)),
        pl.Series([f for _, f in candidates], dtype=pl.List(pl.Float64)), tolerance_ppm).to_list()
    for (d, fragment_masses), expected in zip(candidates, known, strict=True):
        assert d["precursor_mass"] == mass(d["precursor"])
        assert d["fragments"] == expected
        masses = [[mass(f) for f in row] for row in expected]
        assert d["fragment_masses"] == masses
        assert d["fragment_errors_ppm"] == [[m - measured for m in row]
                                            for row, measured in zip(masses, fragment_masses, strict=True)]


# ------------------------------------------------------------ accepted inputs

FRAGMENT_VALUES = [180.063388, 60.0211, 100.0]
FRAGMENT_KINDS = {
    "tuple": lambda: tuple(FRAGMENT_VALUES),
    "float64-array": lambda: np.array(FRAGMENT_VALUES),
    "strided-array": lambda: np.repeat(np.array(FRAGMENT_VALUES), 2)[::2],
    "generator": lambda: (m for m in FRAGMENT_VALUES),
    "deque": lambda: collections.deque(FRAGMENT_VALUES),
    "numpy-scalars": lambda: [np.float64(m) for m in FRAGMENT_VALUES],
    "float-likes": lambda: [FloatLike(m) for m in FRAGMENT_VALUES],
    "decimals": lambda: [decimal.Decimal(repr(m)) for m in FRAGMENT_VALUES],
    "hint-too-small": lambda: Hinted(FRAGMENT_VALUES, 1),
    "hint-too-large": lambda: Hinted(FRAGMENT_VALUES, 1000),
    "hint-absurd": lambda: Hinted(FRAGMENT_VALUES, 10**15),
    "dict-keys": lambda: dict.fromkeys(FRAGMENT_VALUES),
}


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("kind", list(FRAGMENT_KINDS))
def test_fragment_mass_kinds(mod, variant, kind):
    expected = plain(run(mod, variant, [spectrum(WORKED_MASS, list(FRAGMENT_VALUES), variant)]))
    assert sum(len(row) for d in expected[0] for row in d["fragments"]) > 0
    assert plain(run(mod, variant, [spectrum(WORKED_MASS, FRAGMENT_KINDS[kind](), variant)])) == expected


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("value, same_as", [
    (np.float64(WORKED_MASS), WORKED_MASS),
    (FloatLike(WORKED_MASS), WORKED_MASS),
    (decimal.Decimal("180.063388"), WORKED_MASS),
    (180, 180.0),
    (np.int64(180), 180.0),
    (IndexLike(180), 180.0),
    (True, 1.0),
], ids=["np-float64", "float-like", "decimal", "int", "np-int64", "index-like", "bool"])
def test_precursor_mass_kinds(mod, variant, value, same_as):
    fragments = [60.0211, 17.00274]
    expected = plain(run(mod, variant, [spectrum(same_as, fragments, variant)]))
    assert plain(run(mod, variant, [spectrum(value, fragments, variant)])) == expected


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("make", [
    DictSub,
    FillsFragments,
    ReadOnlyMapping,
    types.MappingProxyType,
    lambda d: {**d, "comment": "extra", "intensities": [1.0, 2.0]},
], ids=["dict-subclass", "missing-hook", "mapping", "mapping-proxy", "extra-keys"])
def test_mapping_kinds(mod, variant, make):
    d = spectrum(WORKED_MASS, [60.0211], variant)
    expected = plain(run(mod, variant, [dict(d)]))
    if make is FillsFragments:
        del d["fragment_masses"]  # the subclass's __missing__ supplies it
    mapping = make(d)
    snapshot = list(mapping.items())
    assert plain(run(mod, variant, [mapping])) == expected
    assert list(mapping.items()) == snapshot


@pytest.mark.parametrize("variant", VARIANTS)
def test_conversions_that_change_their_container(mod, variant):
    class ClearsList:
        def __init__(self, owner, value):
            self.owner, self.value = owner, value

        def __float__(self):
            self.owner.clear()
            return self.value

    fragments = []
    fragments += [ClearsList(fragments, 60.0211), 100.0, 150.0]
    result = plain(run(mod, variant, [spectrum(WORKED_MASS, fragments, variant)]))
    # Reading stops where the list now ends: one fragment mass was read.
    assert result and all(len(d["fragments"]) == 1 for d in result[0])

    class DropsFragments:
        def __float__(self):
            del d["fragment_masses"]
            return WORKED_MASS

    d = spectrum(DropsFragments(), [60.0211], variant)
    assert_raises_like(lambda: run(mod, variant, [d]), (KeyError, ("fragment_masses",)))


def test_shared_bounds_ignore_bounds_keys(mod):
    d = spectrum(WORKED_MASS, [60.0211], min_bounds=None, max_bounds="not an array")
    assert plain(mod.decompose_spectra_parallel([d], LO, HI)) == plain(
        mod.decompose_spectra_parallel([spectrum(WORKED_MASS, [60.0211])], LO, HI))


# ------------------------------------------------------------ empty input and iteration

@pytest.mark.parametrize("make_input", [
    list, tuple, iter, lambda items: (x for x in items), lambda items: dict.fromkeys(items), lambda items: "",
], ids=["list", "tuple", "iterator", "generator", "dict", "str"])
@pytest.mark.parametrize("lo, hi", [
    (LO[:14], HI), (LO, HI.astype(np.float64)), (LO.reshape(3, 5), HI.reshape(3, 5)),
], ids=["short-min", "float-max", "2d-both"])
def test_empty_input_checks_no_bounds(mod, make_input, lo, hi):
    spectra_data = make_input([])
    result = mod.decompose_spectra_parallel(spectra_data, lo, hi, math.nan, 9.0, -9.0)
    assert type(result) is list and result == [] and result is not spectra_data
    result = mod.decompose_spectra_parallel_per_bounds(make_input([]))
    assert type(result) is list and result == []


def test_empty_input_still_needs_arrays(mod):
    with pytest.raises(TypeError) as info:
        mod.decompose_spectra_parallel([], None, HI)
    assert str(info.value) == "Argument 'min_bounds' has incorrect type (expected numpy.ndarray, got NoneType)"


def _consumed(items, seen):
    for item in items:
        seen.append(item)
        yield item


@pytest.mark.parametrize("variant, bad, expected", [
    ("shared", dict(lo=LO[:14]), (ValueError, ("min_bounds must have length 15",))),
    ("shared", dict(hi=HI.astype(np.int64)), (TypeError, ("max_bounds must be of type numpy.int32",))),
    ("per_bounds", dict(first=spectrum(WORKED_MASS, [], "per_bounds", min_bounds=MISSING)),
     (KeyError, ("min_bounds",))),
])
def test_input_is_read_to_the_end_before_any_check(mod, variant, bad, expected):
    items = [bad.get("first", spectrum(WORKED_MASS, [], variant)), 5, "not a dict"]
    seen = []
    spectra_data = _consumed(items, seen)
    assert_raises_like(lambda: run(mod, variant, spectra_data, bad.get("lo", LO), bad.get("hi", HI)), expected)
    assert seen == items
    assert next(spectra_data, None) is None


@pytest.mark.parametrize("variant", VARIANTS)
def test_input_is_iterated_once(mod, variant):
    class Once:
        iterations = 0

        def __iter__(self):
            Once.iterations += 1
            return iter([spectrum(WORKED_MASS, [60.0211], variant)] * 3)

    assert len(run(mod, variant, Once())) == 3
    assert Once.iterations == 1


@pytest.mark.parametrize("variant", VARIANTS)
def test_iteration_errors_propagate(mod, variant):
    def failing():
        yield spectrum(WORKED_MASS, [], variant)
        raise LookupError("boom")

    assert_raises_like(lambda: run(mod, variant, failing()), (LookupError, ("boom",)))
    assert_raises_like(lambda: run(mod, variant, 5), raised_by(lambda: iter(5)))


# ------------------------------------------------------------ faulty spectrum dicts

def _fault_cases():
    good = dict(precursor_mass=WORKED_MASS, fragment_masses=[60.0211])

    def replace(**changes):
        return {**good, **changes}

    return [
        ("missing-precursor", replace(precursor_mass=MISSING), (KeyError, ("precursor_mass",))),
        ("missing-fragments", replace(fragment_masses=MISSING), (KeyError, ("fragment_masses",))),
        ("missing-both", replace(precursor_mass=MISSING, fragment_masses=MISSING), (KeyError, ("precursor_mass",))),
        # The precursor is converted before the fragment masses are looked up.
        ("bad-precursor-missing-fragments", replace(precursor_mass="180", fragment_masses=MISSING),
         raised_by(lambda: math.sqrt("180"))),
        ("precursor-none", replace(precursor_mass=None), raised_by(lambda: math.sqrt(None))),
        ("precursor-list", replace(precursor_mass=[180.0]), raised_by(lambda: math.sqrt([180.0]))),
        ("fragments-string", replace(fragment_masses="60.0"), raised_by(lambda: math.sqrt("6"))),
        ("fragments-int", replace(fragment_masses=60), raised_by(lambda: iter(60))),
        ("fragments-none", replace(fragment_masses=None), raised_by(lambda: iter(None))),
        ("fragment-item-none", replace(fragment_masses=[60.0, None]), raised_by(lambda: math.sqrt(None))),
        ("fragment-item-list", replace(fragment_masses=([60.0],)), raised_by(lambda: math.sqrt([60.0]))),
        ("iterable-item-str", replace(fragment_masses=Hinted([60.0, "x"], 0)), raised_by(lambda: math.sqrt("x"))),
    ]


FAULT_CASES = _fault_cases()


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("position", [0, 1])
@pytest.mark.parametrize("fields, expected", [c[1:] for c in FAULT_CASES], ids=[c[0] for c in FAULT_CASES])
def test_faulty_spectrum_dict(mod, variant, position, fields, expected):
    valid = spectrum(WORKED_MASS, [60.0211], variant)
    faulty = spectrum(fields["precursor_mass"], fields["fragment_masses"], variant)
    # A later faulty dict never hides the first one.
    spectra = [valid] * position + [faulty, spectrum(MISSING, MISSING, variant), 5]
    assert_raises_like(lambda: run(mod, variant, spectra), expected)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("element", [5, None, ["precursor_mass"], "precursor_mass"], ids=repr)
def test_element_that_cannot_be_subscripted(mod, variant, element):
    expected = raised_by(lambda: element["precursor_mass"])
    assert_raises_like(lambda: run(mod, variant, [element]), expected)
    assert_raises_like(lambda: run(mod, variant, [spectrum(WORKED_MASS, [], variant), element]), expected)


def test_mapping_lookup_errors_pass_through(mod):
    class Strict(ReadOnlyMapping):
        def __getitem__(self, key):
            raise LookupError(f"no {key} here")

    assert_raises_like(lambda: mod.decompose_spectra_parallel([Strict({})], LO, HI),
                       (LookupError, ("no precursor_mass here",)))


@pytest.mark.parametrize("variant, expected_log", [
    ("shared", [(0, "precursor_mass"), (0, "fragment_masses"), (1, "precursor_mass"), (1, "fragment_masses")]),
    ("per_bounds", [(0, "min_bounds"), (0, "max_bounds"),
                    (0, "precursor_mass"), (0, "fragment_masses"), (0, "min_bounds"), (0, "max_bounds"),
                    (1, "precursor_mass"), (1, "fragment_masses"), (1, "min_bounds"), (1, "max_bounds")]),
])
def test_key_lookup_order(mod, variant, expected_log):
    log = []
    spectra = [Recording(spectrum(WORKED_MASS, [60.0211], variant), log, i) for i in range(2)]
    run(mod, variant, spectra)
    assert log == expected_log
    # The first faulty dict ends the reading; later dicts are not looked at.
    log.clear()
    faulty = Recording(spectrum(WORKED_MASS, MISSING, variant), log, 1)
    later = Recording(spectrum(WORKED_MASS, [], variant), log, 2)
    with pytest.raises(KeyError):
        run(mod, variant, [spectra[0], faulty, later])
    assert log[-1] == (1, "fragment_masses") and all(tag != 2 for tag, _ in log)


@pytest.mark.parametrize("lo, hi, expected", [
    (LO[:14], HI.astype(np.float64), (ValueError, ("min_bounds must have length 15",))),
    (LO, HI.astype(np.float64), (TypeError, ("max_bounds must be of type numpy.int32",))),
    (LO.reshape(1, 15), HI, (TypeError, ("min_bounds must be a 1D array",))),
])
def test_shared_bounds_are_checked_before_any_dict(mod, lo, hi, expected):
    assert_raises_like(lambda: mod.decompose_spectra_parallel([5, {}], lo, hi), expected)


# ------------------------------------------------------------ per-spectrum bounds

def _read_only(arr):
    view = arr[...]
    view.flags.writeable = False
    return view


def _strided(arr):
    base = np.full(2 * len(arr), -7, dtype=np.int32)
    base[::2] = arr
    return base[::2]


class NdSub(np.ndarray):
    pass


FIRST = "{} in spectra_data[0]"
LATER = "formula/bounds"
# (id, changes to the first dict, changes to the second dict, expected)
PER_BOUNDS_FAULTS = [
    ("first-no-min-no-precursor", dict(min_bounds=MISSING, precursor_mass=MISSING), {}, (KeyError, ("min_bounds",))),
    ("first-no-max", dict(max_bounds=MISSING, precursor_mass=MISSING), {}, (KeyError, ("max_bounds",))),
    ("first-short-min-before-missing-max", dict(min_bounds=LO[:14], max_bounds=MISSING), {},
     (ValueError, (FIRST.format("min_bounds") + " must have length 15",))),
    ("first-short-min-before-precursor", dict(min_bounds=LO[:14], precursor_mass=MISSING), {},
     (ValueError, (FIRST.format("min_bounds") + " must have length 15",))),
    ("first-int64-min", dict(min_bounds=LO.astype(np.int64)), {},
     (TypeError, (FIRST.format("min_bounds") + " must be of type numpy.int32",))),
    ("first-int64-max", dict(max_bounds=HI.astype(np.int64)), {},
     (TypeError, (FIRST.format("max_bounds") + " must be of type numpy.int32",))),
    ("first-2d-max", dict(max_bounds=HI.reshape(3, 5)), {},
     (TypeError, (FIRST.format("max_bounds") + " must be a 1D array",))),
    ("first-none-min", dict(min_bounds=None), {}, (TypeError, ("Cannot convert NoneType to numpy.ndarray",))),
    ("first-list-max", dict(max_bounds=HI.tolist()), {}, (TypeError, ("Cannot convert list to numpy.ndarray",))),
    ("first-tuple-min", dict(min_bounds=tuple(LO)), {}, (TypeError, ("Cannot convert tuple to numpy.ndarray",))),
    ("first-before-second", dict(max_bounds=HI[:14]), dict(min_bounds=None),
     (ValueError, (FIRST.format("max_bounds") + " must have length 15",))),
    ("second-short-min", {}, dict(min_bounds=LO[:14]), (ValueError, (LATER + " must have length 15",))),
    ("second-int64-max", {}, dict(max_bounds=HI.astype(np.int64)),
     (TypeError, (LATER + " must be of type numpy.int32",))),
    ("second-2d-min", {}, dict(min_bounds=LO.reshape(1, 15)), (TypeError, (LATER + " must be a 1D array",))),
    ("second-none-min", {}, dict(min_bounds=None), (TypeError, ("Cannot convert NoneType to numpy.ndarray",))),
    ("second-list-max", {}, dict(max_bounds=HI.tolist()), (TypeError, ("Cannot convert list to numpy.ndarray",))),
    ("second-no-min", {}, dict(min_bounds=MISSING), (KeyError, ("min_bounds",))),
    ("second-no-max", {}, dict(max_bounds=MISSING), (KeyError, ("max_bounds",))),
    # In later dicts the masses are read before the bounds.
    ("second-precursor-before-bounds", {}, dict(precursor_mass=MISSING, min_bounds=None),
     (KeyError, ("precursor_mass",))),
    ("second-fragments-before-bounds", {}, dict(fragment_masses=5, max_bounds=None), raised_by(lambda: iter(5))),
    # The first dict's masses are read after every bounds check of the early pass.
    ("first-precursor-after-bounds", dict(precursor_mass="x"), {}, raised_by(lambda: math.sqrt("x"))),
]


@pytest.mark.parametrize("first, second, expected", [c[1:] for c in PER_BOUNDS_FAULTS],
                         ids=[c[0] for c in PER_BOUNDS_FAULTS])
def test_per_bounds_checks(mod, first, second, expected):
    spectra = [{k: v for k, v in {**spectrum(WORKED_MASS, [60.0211], "per_bounds"), **changes}.items()
                if v is not MISSING} for changes in (first, second)]
    assert_raises_like(lambda: mod.decompose_spectra_parallel_per_bounds(spectra), expected)


def test_per_bounds_read_only_contiguous_array_passes_the_early_check_only(mod):
    first = spectrum(WORKED_MASS, [], "per_bounds", min_bounds=_read_only(LO.copy()))
    with pytest.raises(ValueError, match="read-only"):
        mod.decompose_spectra_parallel_per_bounds([first])


@pytest.mark.parametrize("make", [_strided, lambda a: _read_only(_strided(a)), lambda a: a.view(NdSub)],
                         ids=["strided", "read-only-strided", "subclass"])
def test_per_bounds_array_forms(mod, make):
    expected = plain(mod.decompose_spectra_parallel_per_bounds([spectrum(WORKED_MASS, [60.0211], "per_bounds")]))
    spectra = [spectrum(WORKED_MASS, [60.0211], "per_bounds", make(LO), make(HI)) for _ in range(2)]
    assert plain(mod.decompose_spectra_parallel_per_bounds(spectra)) == expected * 2


def test_per_bounds_each_spectrum_uses_its_own_bounds(mod, oracle):
    no_sulfur = (LO, np.where(np.arange(NUM_ELEMENTS) == 9, 0, HI).astype(np.int32))
    inverted = (HI, LO)  # minimum above maximum: nothing fits, and nothing complains
    pairs = [(LO, HI), no_sulfur, inverted]
    spectra = [spectrum(WORKED_MASS, WORKED_FRAGMENTS, "per_bounds", lo, hi) for lo, hi in pairs]
    result = plain(mod.decompose_spectra_parallel_per_bounds(spectra))
    for per_spectrum, (lo, hi) in zip(result[:2], pairs):
        assert_matches(per_spectrum, reference(oracle, lo, hi, WORKED_MASS, WORKED_FRAGMENTS))
    assert [d["precursor"] for d in result[0]] == [GLUCOSE, C7H16OS2]
    assert [d["precursor"] for d in result[1]] == [GLUCOSE]
    assert result[2] == []


# ------------------------------------------------------------ numbers and engine errors

@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("numbers", [
    dict(tolerance_ppm=-1.0), dict(tolerance_ppm=math.nan), dict(min_dbe=10.0, max_dbe=0.0),
])
def test_numbers_are_not_range_checked(mod, variant, numbers):
    assert run(mod, variant, [spectrum(WORKED_MASS, [60.0211], variant)], **numbers) == [[]]


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("spectra", [
    [(1e16, [])],
    [(WORKED_MASS, [60.0211]), (1e16, [60.0211])],
    [(WORKED_MASS, [60.0211, 1e16])],
], ids=["precursor", "second-precursor", "fragment"])
def test_mass_too_large(mod, variant, spectra):
    dicts = [spectrum(p, f, variant) for p, f in spectra]
    assert_raises_like(lambda: run(mod, variant, dicts), (RuntimeError, (TOO_LARGE,)))


# ------------------------------------------------------------ returned objects

def _objects(value):
    """Every list, dict, array and float inside a result."""
    if isinstance(value, (list, dict)):
        yield value
        for item in (value.values() if isinstance(value, dict) else value):
            yield from _objects(item)
    elif isinstance(value, (np.ndarray, float)):
        yield value


@pytest.mark.parametrize("variant", VARIANTS)
def test_a_rebound_empty_is_called_for_every_array_of_the_result(mod, restore_module_attrs, variant):
    # Arrays are made without calling np.empty only while it is NumPy's own.
    d = spectrum(WORKED_MASS, WORKED_FRAGMENTS, variant)
    expected = plain(run(mod, variant, [d]))
    asked = []

    def empty(n, dtype):
        asked.append((n, dtype))
        return np.empty(n, dtype)
    mod.np = NumpyWith(empty=empty)
    result = run(mod, variant, [d])
    assert plain(result) == expected
    arrays = [o for o in _objects(result) if isinstance(o, np.ndarray)]
    assert asked == [(NUM_ELEMENTS, np.int32)] * len(arrays) and arrays


@pytest.mark.parametrize("variant", VARIANTS)
def test_returned_objects_are_independent(mod, variant):
    # Equal fragment masses and equal spectra: the same formulas come back
    # many times, each time as objects of their own.
    d = spectrum(WORKED_MASS, [60.0211, 60.0211], variant)
    result = run(mod, variant, [d, d])
    objects = list(_objects(result))
    assert len({id(o) for o in objects}) == len(objects)
    arrays = [o for o in objects if isinstance(o, np.ndarray)]
    assert len(arrays) >= 8
    assert not any(np.shares_memory(a, b) for i, a in enumerate(arrays) for b in arrays[i + 1:] + [LO, HI])

    snapshot = plain(result)
    first = result[0][0]
    first["precursor"][:] = -1
    first["fragments"][0][0][:] = -1
    first["fragments"][0].append("changed")
    first["fragment_masses"][0][0] = -1.0
    first["fragment_errors_ppm"][1].clear()
    assert plain([result[1]]) == [snapshot[1]]
    assert counts_of(first["fragments"][1][0]) == snapshot[0][0]["fragments"][1][0]
    assert first["fragment_masses"][1] == snapshot[0][0]["fragment_masses"][1]
    assert plain([result[0][1:]]) == [snapshot[0][1:]]


def test_both_functions_agree_on_the_thread_count_workload(mod):
    # The same spectra, with their bounds shared or given in each dict.
    shared = thread_workload_result(mod, "decompose_spectra_parallel")
    assert shared == thread_workload_result(mod, "decompose_spectra_parallel_per_bounds")
    assert sum(map(len, shared)) > 100
