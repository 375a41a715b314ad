"""How the functions bind positional and keyword arguments."""

import math

import numpy as np
import polars as pl
import pytest

from formula_oracle import bounds
from support import (C7H16OS2, GLUCOSE, VARIANTS, WORKED_BOUNDS, WORKED_MASS, FloatLike, IndexLike, StrKey, bounds_rows,
                     run_variant)

MASSES = pl.Series([WORKED_MASS])
LO, HI = bounds(**WORKED_BOUNDS)
LO_ROWS, HI_ROWS = bounds_rows(LO, 1), bounds_rows(HI, 1)

# name -> (second and third parameter names, their values)
MASS_LIST_FUNCTIONS = {
    "decompose_mass_parallel": (("min_bounds", "max_bounds"), (LO, HI)),
    "decompose_mass_parallel_verbose": (("min_bounds", "max_bounds"), (LO, HI)),
    "decompose_mass_parallel_per_bounds": (("min_bounds_per_mass", "max_bounds_per_mass"), (LO_ROWS, HI_ROWS)),
    "decompose_mass_parallel_per_bounds_verbose": (
        ("min_bounds_per_mass", "max_bounds_per_mass"), (LO_ROWS, HI_ROWS)),
}


def interpreter_error(value):
    """The exception the interpreter's own float conversion raises for value."""
    try:
        math.sqrt(value)  # converts its argument exactly like the binder does
    except Exception as exc:  # noqa: BLE001
        return type(exc), str(exc)
    raise AssertionError(f"{value!r} converts to float")


def assert_raises_exactly(call, exc_type, message):
    with pytest.raises(Exception) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == message



class FloatSub(float):
    pass


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("conversion refused")


# ------------------------------------------------------------ failures shared by the four functions

def _generic_cases():
    """(args, kwargs, message template) with {f} the function name and
    {p1}/{p2} its second and third parameter names."""
    at_least = "{f}() takes at least 3 positional arguments ({n} given)"
    at_most = "{f}() takes at most 7 positional arguments (8 given)"
    return [
        ("no-arguments", (), {}, at_least.replace("{n}", "0")),
        ("one-positional", ("S",), {}, at_least.replace("{n}", "1")),
        ("two-positional", ("S", "B1"), {}, at_least.replace("{n}", "2")),
        ("eight-positional", ("S", "B1", "B2", 5.0, 0.0, 40.0, 100.0, 1.0), {}, at_most),
        ("eight-positional-with-keyword", ("S", "B1", "B2", 5.0, 0.0, 40.0, 100.0, 1.0),
         {"tolerance_ppm": 5.0}, at_most),
        # The first unbound required parameter is reported with its position.
        ("keyword-skips-second", ("S",), {"{p2}": "B2"}, at_least.replace("{n}", "1")),
        ("keyword-skips-third", ("S",), {"{p1}": "B1", "tolerance_ppm": 5.0}, at_least.replace("{n}", "2")),
        ("keywords-skip-first", (), {"{p1}": "B1", "{p2}": "B2"}, at_least.replace("{n}", "0")),
        ("keywords-skip-second", (), {"target_masses": "S", "{p2}": "B2", "min_dbe": 0.0},
         at_least.replace("{n}", "1")),
        ("repeated-first", ("S", "B1", "B2"), {"target_masses": "S"},
         "{f}() got multiple values for keyword argument 'target_masses'"),
        ("repeated-float", ("S", "B1", "B2", 5.0), {"tolerance_ppm": 5.0},
         "{f}() got multiple values for keyword argument 'tolerance_ppm'"),
        ("unexpected", ("S", "B1", "B2"), {"tolerance": 5.0},
         "{f}() got an unexpected keyword argument 'tolerance'"),
        ("unexpected-case", ("S", "B1", "B2"), {"Tolerance_ppm": 5.0},
         "{f}() got an unexpected keyword argument 'Tolerance_ppm'"),
        # Keywords are bound before any float is converted.
        ("unexpected-before-bad-float", ("S", "B1", "B2"), {"tolerance_ppm": "x", "bogus": 1},
         "{f}() got an unexpected keyword argument 'bogus'"),
        ("non-string-keyword", ("S", "B1", "B2"), {1: 2}, "keywords must be strings"),
    ]


def _materialise(fn_name, args, kwargs):
    (p1, p2), (b1, b2) = MASS_LIST_FUNCTIONS[fn_name]
    values = {"S": MASSES, "B1": b1, "B2": b2}
    args = tuple(values.get(a, a) if isinstance(a, str) else a for a in args)
    kwargs = {(k.format(p1=p1, p2=p2) if isinstance(k, str) else k): (values.get(v, v) if isinstance(v, str) else v)
              for k, v in kwargs.items()}
    return args, kwargs, p1, p2


@pytest.mark.parametrize("fn_name", list(MASS_LIST_FUNCTIONS))
@pytest.mark.parametrize("args, kwargs, template", [pytest.param(*c[1:], id=c[0]) for c in _generic_cases()])
def test_binding_errors(mod, fn_name, args, kwargs, template):
    args, kwargs, p1, p2 = _materialise(fn_name, args, kwargs)
    message = template.format(f=fn_name, p1=p1, p2=p2)
    assert_raises_exactly(lambda: getattr(mod, fn_name)(*args, **kwargs), TypeError, message)


@pytest.mark.parametrize("fn_name", list(MASS_LIST_FUNCTIONS))
@pytest.mark.parametrize("parameter", ["tolerance_ppm", "min_dbe", "max_dbe", "max_hetero_ratio"])
@pytest.mark.parametrize("value", ["x", None, [1.0], 10 ** 400], ids=["str", "None", "list", "huge-int"])
def test_float_conversion_errors_are_the_interpreters(mod, fn_name, parameter, value):
    args, _, _, _ = _materialise(fn_name, ("S", "B1", "B2"), {})
    exc_type, message = interpreter_error(value)
    assert_raises_exactly(lambda: getattr(mod, fn_name)(*args, **{parameter: value}), exc_type, message)


@pytest.mark.parametrize("fn_name", list(MASS_LIST_FUNCTIONS))
def test_float_conversion_method_error_propagates(mod, fn_name):
    args, _, _, _ = _materialise(fn_name, ("S", "B1", "B2"), {})
    assert_raises_exactly(lambda: getattr(mod, fn_name)(*args, min_dbe=BadFloat()), ZeroDivisionError,
                          "conversion refused")


# ------------------------------------------------------------ typed array parameters

_WRONG_TYPE = "Argument '{}' has incorrect type (expected numpy.ndarray, got {})"


@pytest.mark.parametrize("fn_name", ["decompose_mass_parallel", "decompose_mass_parallel_verbose"])
@pytest.mark.parametrize("args, kwargs, exc_type, message", [
    pytest.param((MASSES, None, HI), {}, TypeError, _WRONG_TYPE.format("min_bounds", "NoneType"), id="min-None"),
    pytest.param((MASSES, LO, None), {}, TypeError, _WRONG_TYPE.format("max_bounds", "NoneType"), id="max-None"),
    pytest.param((MASSES, LO, list(HI)), {}, TypeError, _WRONG_TYPE.format("max_bounds", "list"), id="max-list"),
    pytest.param((MASSES, LO), {"max_bounds": (1, 2)}, TypeError, _WRONG_TYPE.format("max_bounds", "tuple"),
                 id="max-tuple-keyword"),
    pytest.param((MASSES, None, None), {}, TypeError, _WRONG_TYPE.format("min_bounds", "NoneType"),
                 id="both-None-min-first"),
    # Arrays are tested before the masses are read.
    pytest.param((object(), None, HI), {}, TypeError, _WRONG_TYPE.format("min_bounds", "NoneType"),
                 id="min-None-before-masses"),
    # Floats are converted before arrays are tested.
    pytest.param((MASSES, None, HI), {"min_dbe": "x"}, *interpreter_error("x"), id="float-error-before-array"),
])
def test_array_parameter_type(mod, fn_name, args, kwargs, exc_type, message):
    assert_raises_exactly(lambda: getattr(mod, fn_name)(*args, **kwargs), exc_type, message)


def test_ndarray_subclass_binds(mod):
    class Sub(np.ndarray):
        pass

    result = mod.decompose_mass_parallel(MASSES, LO.view(Sub), HI.view(Sub))
    assert result.to_list() == [[GLUCOSE, C7H16OS2]]


@pytest.mark.parametrize("fn_name", ["decompose_mass_parallel_per_bounds", "decompose_mass_parallel_per_bounds_verbose"])
def test_per_bounds_parameters_are_untyped(mod, fn_name):
    # None binds; the failure comes from using it as a Series.
    with pytest.raises(AttributeError, match="to_numpy"):
        getattr(mod, fn_name)(MASSES, None, None)


# ------------------------------------------------------------ successful float conversion

# Of the worked example's two formulas, C6H12O6 has DBE 1 and C7H16OS2 DBE 0;
# at 3 ppm (0.0006 Da) only C6H12O6 stays within the mass window.
BOTH, ONLY_GLUCOSE, ONLY_C7, NONE = [GLUCOSE, C7H16OS2], [GLUCOSE], [C7H16OS2], []


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("args, kwargs, expected", [
    pytest.param((), {}, BOTH, id="defaults"),
    pytest.param((), {"tolerance_ppm": 3}, ONLY_GLUCOSE, id="int-tolerance"),
    pytest.param((3,), {}, ONLY_GLUCOSE, id="positional-int-tolerance"),
    pytest.param((), {"tolerance_ppm": IndexLike(3)}, ONLY_GLUCOSE, id="index-tolerance"),
    pytest.param((), {"tolerance_ppm": -1}, NONE, id="minus-one-tolerance"),
    pytest.param((), {"tolerance_ppm": float("nan")}, NONE, id="nan-tolerance"),
    pytest.param((), {"min_dbe": 1}, ONLY_GLUCOSE, id="int-min-dbe"),
    pytest.param((), {"min_dbe": True}, ONLY_GLUCOSE, id="true-min-dbe"),
    pytest.param((), {"min_dbe": FloatLike(1.0)}, ONLY_GLUCOSE, id="float-method-min-dbe"),
    pytest.param((), {"min_dbe": FloatSub(1.0)}, ONLY_GLUCOSE, id="float-subclass-min-dbe"),
    pytest.param((), {"min_dbe": -1.0}, BOTH, id="minus-one-min-dbe"),
    pytest.param((), {"min_dbe": float("nan")}, NONE, id="nan-min-dbe"),
    pytest.param((), {"min_dbe": 2, "max_dbe": 1}, NONE, id="min-dbe-above-max"),
    pytest.param((5.0, 0.0, 0), {}, ONLY_C7, id="positional-int-max-dbe"),
    pytest.param((), {"max_dbe": False}, ONLY_C7, id="false-max-dbe"),
    pytest.param((), {"max_dbe": IndexLike(0)}, ONLY_C7, id="index-max-dbe"),
    pytest.param((), {"max_dbe": float("nan")}, BOTH, id="nan-max-dbe"),
    pytest.param((), {"max_dbe": float("inf")}, BOTH, id="inf-max-dbe"),
    pytest.param((), {StrKey("min_dbe"): 1}, ONLY_GLUCOSE, id="str-subclass-keyword"),
    pytest.param((), {"max_hetero_ratio": -1}, BOTH, id="hetero-minus-one"),
    pytest.param((), {"max_hetero_ratio": 0.0}, BOTH, id="hetero-zero"),
    pytest.param((), {"max_hetero_ratio": float("nan")}, BOTH, id="hetero-nan"),
    pytest.param((5.0, 0.0, 40.0, 10 ** 300), {}, BOTH, id="hetero-huge-positional"),
    pytest.param((), {"max_hetero_ratio": True}, BOTH, id="hetero-true"),
])
def test_float_arguments_convert(mod, variant, args, kwargs, expected):
    formulas, _ = run_variant(mod, variant, [WORKED_MASS], LO, HI, *args, **kwargs)
    assert formulas == [expected]


# ------------------------------------------------------------ functions without arguments

@pytest.mark.parametrize("fn_name", ["get_num_elements", "get_element_info"])
@pytest.mark.parametrize("args, kwargs, template", [
    pytest.param((1,), {}, "{f}() takes no arguments (1 given)", id="one-positional"),
    pytest.param((1, 2), {}, "{f}() takes no arguments (2 given)", id="two-positional"),
    pytest.param((), {"x": 1}, "{f}() takes no keyword arguments", id="keyword"),
    pytest.param((1,), {"x": 1}, "{f}() takes no keyword arguments", id="positional-and-keyword"),
    pytest.param((), {1: 2}, "keywords must be strings", id="non-string-keyword"),
])
def test_no_argument_functions_reject_arguments(mod, fn_name, args, kwargs, template):
    assert_raises_exactly(lambda: getattr(mod, fn_name)(*args, **kwargs), TypeError, template.format(f=fn_name))


def test_no_argument_functions_accept_empty_keywords(mod):
    assert mod.get_num_elements(**{}) == 15
    assert mod.get_element_info(**{})["count"] == 15
