"""Shared constants and call helpers of the module's tests."""

import json
import os
import subprocess
import sys

import polars as pl
import pytest

from formula_oracle import NUM_ELEMENTS, formula

MODULE_NAME = "velkarotix.formula_annotation.mass_decomposition_impl.mass_decomposer_cpp"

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


def outputs_per_thread_count(script, cwd, thread_counts=("1", "4")):
    """Runs `script` (which prints JSON) once per OpenMP thread count; the
    count is fixed when the runtime starts, hence one process each."""
    outputs = []
    for threads in thread_counts:
        env = {**os.environ, "OMP_NUM_THREADS": threads}
        done = subprocess.run([sys.executable, "-c", script], env=env, cwd=cwd, capture_output=True, text=True,
                              check=True)
        outputs.append(json.loads(done.stdout))
    return outputs


def assert_reference_counts_unchanged(fn, args, kwargs, exc_type):
    """Calls `fn` a few times (expecting `exc_type`, or success for None) and
    checks that no input gained or lost a reference."""
    inputs = [*args, *kwargs.values()]
    before = [sys.getrefcount(obj) for obj in inputs]
    for _ in range(3):
        if exc_type is None:
            fn(*args, **kwargs)
        else:
            with pytest.raises(exc_type):
                fn(*args, **kwargs)
    assert [sys.getrefcount(obj) for obj in inputs] == before
