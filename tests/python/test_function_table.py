"""Invariants every function of the module keeps, checked over one table of
calls (support.worked_calls) instead of once per function group."""

import importlib
import importlib.abc
import inspect
import sys

import polars as pl
import pyarrow as pa
import pytest

from support import (FORMULA_LIST, FUNCTION_METADATA, MODULE_NAME, NAMESPACE_LOOKUPS, TESTS_DIR, THREAD_WORKLOADS,
                     assert_reference_counts_unchanged, in_child, outputs_per_thread_count, reference_count_calls,
                     restored_namespace, worked_calls)

_CALLS = worked_calls()


@pytest.mark.parametrize("fn_name, attribute", [(name, attribute) for name, attributes in NAMESPACE_LOOKUPS.items()
                                                for attribute in attributes])
def test_missing_module_attribute_raises_name_error(mod, fn_name, attribute):
    with restored_namespace(mod), pytest.raises(NameError) as info:
        delattr(mod, attribute)
        getattr(mod, fn_name)(*_CALLS[fn_name])
    assert str(info.value) == f"name '{attribute}' is not defined"


# ------------------------------------------------------------ metadata

@pytest.mark.parametrize("name", list(FUNCTION_METADATA))
def test_signature(mod, name):
    parameters, return_annotation, _ = FUNCTION_METADATA[name]
    expected = inspect.Signature(parameters, return_annotation=return_annotation)
    assert inspect.signature(getattr(mod, name)) == expected


@pytest.mark.parametrize("name", list(FUNCTION_METADATA))
def test_names_and_docstring(mod, name):
    fn = getattr(mod, name)
    assert fn.__name__ == name
    assert fn.__qualname__ == name
    assert fn.__module__ == MODULE_NAME
    assert fn.__doc__ == FUNCTION_METADATA[name][2]


@pytest.mark.parametrize("name", list(FUNCTION_METADATA))
def test_defaults_and_annotations(mod, name):
    fn = getattr(mod, name)
    parameters, return_annotation, _ = FUNCTION_METADATA[name]
    defaults = tuple(p.default for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD and p.default is not p.empty)
    assert fn.__defaults__ == (defaults or None)
    if defaults:
        assert all(type(d) is float for d in fn.__defaults__)
    kwdefaults = [(p.name, p.default) for p in parameters if p.kind is p.KEYWORD_ONLY]
    if kwdefaults:
        assert list(fn.__kwdefaults__.items()) == kwdefaults
        assert all(type(v) is float for v in fn.__kwdefaults__.values())
    else:
        assert fn.__kwdefaults__ is None
    annotations = [(p.name, p.annotation) for p in parameters]
    if return_annotation is not inspect.Signature.empty:
        annotations.append(("return", return_annotation))
    assert list(fn.__annotations__.items()) == annotations


@pytest.mark.parametrize("name", list(FUNCTION_METADATA))
def test_code_object_counts_and_names(mod, name):
    code = getattr(mod, name).__code__
    parameters = FUNCTION_METADATA[name][0]
    keyword_only = sum(p.kind is p.KEYWORD_ONLY for p in parameters)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (
        len(parameters) - keyword_only, 0, keyword_only)
    assert code.co_varnames[:len(parameters)] == tuple(p.name for p in parameters)


# ------------------------------------------------------------ threads

_THREAD_SCRIPT = f"""
import json, sys
sys.path.insert(0, {TESTS_DIR!r})
import importlib, support
m = importlib.import_module(support.MODULE_NAME)
json.dump({{name: support.thread_workload_result(m, name) for name in support.THREAD_WORKLOADS}}, sys.stdout)
"""


@pytest.fixture(scope="module")
def thread_outputs(tmp_path_factory):
    # One child per thread count runs every function: the OpenMP thread count
    # is fixed when its runtime starts.
    return outputs_per_thread_count(_THREAD_SCRIPT, tmp_path_factory.mktemp("threads"))


@pytest.mark.parametrize("name", list(THREAD_WORKLOADS))
def test_results_do_not_depend_on_thread_count(thread_outputs, name):
    _, size, minimum = THREAD_WORKLOADS[name]
    one, *more = (outputs[name] for outputs in thread_outputs)
    assert all(other == one for other in more)
    assert size(one) > minimum


# ------------------------------------------------------------ references

@pytest.mark.parametrize("fn_name, args, kwargs, exc_type", [pytest.param(*c, id=f"{i}-{c[0]}")
                                                              for i, c in enumerate(reference_count_calls())])
def test_reference_counts_unchanged(mod, fn_name, args, kwargs, exc_type):
    assert_reference_counts_unchanged(getattr(mod, fn_name), args, kwargs, exc_type)


# ------------------------------------------------------------ result Series

class _ImportRecorder(importlib.abc.MetaPathFinder):
    """Records every import that is not already done: each asks sys.meta_path,
    one that fails (pandas where it is not installed) too."""

    def __init__(self):
        self.names = []

    def find_spec(self, name, path=None, target=None):
        self.names.append(name)
        return None


def _imports_of_a_first_call(name):
    """Runs in a fresh interpreter: what the first call of `name` imports."""
    mod = importlib.import_module(MODULE_NAME)
    args = worked_calls()[name]
    recorder = _ImportRecorder()
    sys.meta_path.insert(0, recorder)
    try:
        getattr(mod, name)(*args)
    finally:
        sys.meta_path.remove(recorder)
    return recorder.names


# What building results could import on first use, a cost that every new
# process (each worker of a pool) would pay on its first call: Polars
# converting a PyArrow array imports pyarrow.compute, and pa.array(<ndarray>)
# numpy.ma and pandas. (Older Polars releases import NumPy's compatibility
# modules when they read the inputs; that is theirs, not the module's.)
_RESULT_IMPORTS = ("pyarrow", "pandas", "numpy.ma")


@pytest.mark.parametrize("name", list(_CALLS))
def test_first_call_of_a_process_imports_nothing_for_its_result(name):
    imported = in_child(_imports_of_a_first_call, name)
    assert [m for m in imported if any(m == p or m.startswith(p + ".") for p in _RESULT_IMPORTS)] == []


# The columns of each function's result, in order: those of a struct, of a
# tuple, or the one Series.
_COLUMNS = {
    "decompose_mass_parallel": ["decomposed_formula"],
    "decompose_mass_parallel_verbose": ["decomposed_formulas", "decomposed_formulas_str"],
    "decompose_mass_parallel_per_bounds": ["decomposed_formula"],
    "decompose_mass_parallel_per_bounds_verbose": ["decomposed_formulas", "decomposed_formulas_str"],
    "decompose_spectra_known_precursor_parallel": ["fragment_formulas"],
    "decompose_spectra_known_precursor_parallel_verbose": ["fragment_formulas", "fragment_formulas_str"],
    "clean_spectra_known_precursor_parallel": [
        "normalized_masses", "cleaned_intensities", "fragment_formulas", "fragment_errors_ppm"],
    "clean_spectra_known_precursor_parallel_verbose": [
        "normalized_masses", "cleaned_intensities", "fragment_formulas", "fragment_formulas_str",
        "fragment_errors_ppm"],
    "clean_and_normalize_spectra_known_precursor_parallel": [
        "masses_normalized", "cleaned_intensities", "fragment_formulas", "fragment_errors_ppm"],
    "clean_and_normalize_spectra_known_precursor_parallel_verbose": [
        "masses_normalized", "cleaned_intensities", "fragment_formulas", "fragment_formulas_str",
        "fragment_errors_ppm"],
}


class _SeriesSpy:
    """Stands in for polars in the module namespace and keeps, as PyArrow
    arrays, the Arrow arrays that the column builders hand to pl.Series."""

    def __init__(self, real):
        self._real = real
        self.arrays = []

    def __getattr__(self, name):
        return getattr(self._real, name)

    def Series(self, *args, **kwargs):  # noqa: N802 (stands in for the class)
        if args and hasattr(args[-1], "__arrow_c_array__"):
            self.arrays.append(pa.array(args[-1]))
        return self._real.Series(*args, **kwargs)


def _from_pyarrow(name, column, array):
    """A column as it was built from its PyArrow array before the module
    handed Polars exported arrays: pl.from_arrow with a schema for the plain
    mass lists, pl.Series(name, array) for the rest."""
    if name in ("decompose_mass_parallel", "decompose_mass_parallel_per_bounds"):
        return pl.from_arrow(data=array, schema={column: FORMULA_LIST})
    return pl.Series(column, array)


def _innermost(array):
    while hasattr(array, "values"):
        array = array.values
    return array


def _assert_same_series(got, expected):
    assert got.equals(expected, check_dtypes=True, check_names=True)
    assert (got.name, got.dtype, got.n_chunks(), got.null_count()) == (
        expected.name, expected.dtype, expected.n_chunks(), expected.null_count())


@pytest.mark.parametrize("name", list(_COLUMNS))
def test_series_are_those_of_the_pyarrow_arrays_and_share_their_buffers(mod, restore_module_attrs, name):
    spy = _SeriesSpy(pl)
    mod.pl = spy
    args, kwargs = THREAD_WORKLOADS[name][0](name, mod.get_element_info()["masses"])
    result = getattr(mod, name)(*args, **kwargs)
    columns = _COLUMNS[name]
    assert len(spy.arrays) == len(columns)
    expected = [_from_pyarrow(name, column, array) for column, array in zip(columns, spy.arrays)]
    if isinstance(result, tuple):
        got = list(result)
    elif len(columns) > 1:
        # A struct of the columns, named after the first, as the module makes it.
        _assert_same_series(result, pl.DataFrame(expected).to_struct(columns[0]))
        got = [result.struct.field(column) for column in columns]
    else:
        got = [result]
    for series, expected_series, array in zip(got, expected, spy.arrays):
        _assert_same_series(series, expected_series)
        # Numbers reach the Series without a copy (texts Polars always converts).
        if not pa.types.is_string(_innermost(array).type):
            assert _innermost(series.to_arrow()).buffers()[1].address == _innermost(array).buffers()[1].address


# ------------------------------------------------------------ Series of other types

def _series_arguments(dtype):
    """(function, position) of every Series argument of `dtype` in worked_calls()."""
    return [pytest.param(name, i, id=f"{name}-{i}") for name, args in _CALLS.items() for i, arg in enumerate(args)
            if isinstance(arg, pl.Series) and arg.dtype == dtype]


def _call_with(mod, name, position, series):
    args = list(_CALLS[name])
    args[position] = series
    result = getattr(mod, name)(*args)
    return [part.to_list() for part in result] if isinstance(result, tuple) else result.to_list()


@pytest.mark.parametrize("name, position", _series_arguments(pl.Array(pl.Int32, 15)))
def test_rows_of_counts_as_lists_need_a_cast(mod, name, position):
    # pl.Series([[...], ...]) makes a List column even when every row holds 15
    # counts: NumPy refuses it, and the cast the README gives makes it work.
    as_lists = _CALLS[name][position].cast(pl.List(pl.Int64))
    with pytest.raises(ValueError, match="^setting an array element with a sequence.$"):
        _call_with(mod, name, position, as_lists)
    cast = as_lists.cast(pl.Array(pl.Int32, 15))
    assert _call_with(mod, name, position, cast) == _call_with(mod, name, position, _CALLS[name][position])


@pytest.mark.parametrize("name, position", _series_arguments(pl.List(pl.Float64)))
def test_a_flat_float_series_is_one_value_per_row(mod, name, position):
    lists = _CALLS[name][position]
    assert lists.list.len().to_list() == [1]
    flat = lists.list.first()
    assert flat.dtype == pl.Float64
    assert _call_with(mod, name, position, flat) == _call_with(mod, name, position, lists)
