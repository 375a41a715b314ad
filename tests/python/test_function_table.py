"""Invariants every function of the module keeps, checked over one table of
calls (support.worked_calls) instead of once per function group."""

import inspect

import pytest

from support import (FUNCTION_METADATA, MODULE_NAME, NAMESPACE_LOOKUPS, TESTS_DIR, THREAD_WORKLOADS,
                     assert_reference_counts_unchanged, outputs_per_thread_count, reference_count_calls,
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
