"""Module object, attributes, function metadata and the element table."""

import builtins
import collections
import importlib
import importlib.util
import os
import re
import sys
import typing
import warnings

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from formula_oracle import ATOMIC_MASSES, SYMBOLS, bounds
from support import (C7H16OS2, FUNCTION_OF_VARIANT, GLUCOSE, MODULE_NAME, VARIANTS, WORKED_BOUNDS, WORKED_MASS,
                     NumpyWith, in_child, outcome, run_variant, worked_calls)

EXEC_STEP_ATTRIBUTES = [
    "pa", "pl", "List", "Dict", "Tuple", "Iterable", "np",
    "get_num_elements", "get_element_info",
    "decompose_mass_parallel", "decompose_mass_parallel_verbose",
    "decompose_mass_parallel_per_bounds", "decompose_mass_parallel_per_bounds_verbose",
    "decompose_spectra_parallel", "decompose_spectra_parallel_per_bounds",
    "decompose_spectra_known_precursor_parallel",
    "clean_spectra_known_precursor_parallel", "clean_spectra_known_precursor_parallel_verbose",
    "decompose_spectra_known_precursor_parallel_verbose",
    "clean_and_normalize_spectra_known_precursor_parallel",
    "clean_and_normalize_spectra_known_precursor_parallel_verbose",
    "__test__",
]

# ------------------------------------------------------------ module object

def test_importing_again_gives_the_same_module(mod):
    assert importlib.import_module(MODULE_NAME) is mod
    assert sys.modules[MODULE_NAME] is mod


def test_import_after_removal_from_sys_modules_returns_the_singleton(mod, monkeypatch, restore_module_attrs):
    marker = object()
    mod.caller_marker = marker
    before = {name: vars(mod)[name] for name in EXEC_STEP_ATTRIBUTES}
    monkeypatch.delitem(sys.modules, MODULE_NAME)
    again = importlib.import_module(MODULE_NAME)
    assert again is mod
    # The exec step did not run again: nothing was rebound and the caller's change survives.
    assert all(vars(mod)[name] is value for name, value in before.items())
    assert again.caller_marker is marker


def test_reload_runs_nothing_and_keeps_attributes(mod, restore_module_attrs):
    marker = object()
    mod.caller_marker = marker
    mod.__test__["probe"] = marker
    before = {name: vars(mod)[name] for name in EXEC_STEP_ATTRIBUTES}
    try:
        reloaded = importlib.reload(mod)
        assert reloaded is mod
        # A rerun exec step would bind new function objects and a fresh __test__.
        assert all(vars(mod)[name] is value for name, value in before.items())
        assert mod.caller_marker is marker
        assert mod.__test__ == {"probe": marker}
    finally:
        mod.__test__.clear()


def test_second_interpreter_is_refused(mod):
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create("legacy")
    try:
        failure = interpreters.run_string(interp, f"import {MODULE_NAME}")
    finally:
        interpreters.destroy(interp)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert failure.msg == ("Interpreter change detected - this module can only be loaded into one interpreter "
                           "per process.")


def test_attributes_in_exec_step_order(mod):
    names = [name for name in vars(mod) if name in EXEC_STEP_ATTRIBUTES]
    assert names == EXEC_STEP_ATTRIBUTES


def test_attribute_values(mod):
    assert mod.pa is pa
    assert mod.pl is pl
    assert mod.np is np
    assert mod.List is typing.List
    assert mod.Dict is typing.Dict
    assert mod.Tuple is typing.Tuple
    assert mod.Iterable is typing.Iterable
    assert type(mod.__test__) is dict and mod.__test__ == {}
    assert not hasattr(mod, "FORMULA_NBYTES_C")
    assert mod.__name__ == MODULE_NAME
    assert vars(mod)["__builtins__"] is builtins


# ------------------------------------------------------------ function metadata

def _exec_step_under_allocation_failures():
    """Runs in a child: runs the exec step in one forked process after
    another, the k-th allocation of the step failing in the k-th, until 50
    steps in a row run through. Returns how the runs ended."""
    testcapi = importlib.import_module("_testcapi")
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    spec = importlib.util.find_spec(MODULE_NAME)
    endings = collections.Counter()
    k = clean_runs = 0
    while clean_runs < 50:
        pid = os.fork()
        if pid == 0:
            module = importlib.util.module_from_spec(spec)  # the create step
            testcapi.set_nomemory(k, k + 1)
            try:
                spec.loader.exec_module(module)
            except MemoryError:
                os._exit(1)
            except ImportError as exc:
                # The NumPy check reports every failure as an unusable NumPy.
                os._exit(2 if str(exc).startswith("numpy.core.multiarray failed to import") else 3)
            except BaseException:
                os._exit(3)
            finally:
                testcapi.remove_mem_hooks()
            os._exit(0 if module.get_num_elements() == 15 else 3)
        _, status = os.waitpid(pid, 0)
        ending = {0: "ran through", 1: "MemoryError", 2: "NumPy check"}.get(os.waitstatus_to_exitcode(status))
        endings[ending or f"status {status} at allocation {k}"] += 1
        clean_runs = clean_runs + 1 if ending == "ran through" else 0
        k += 1
    return endings


def test_allocation_failure_anywhere_in_the_exec_step_raises_memory_error():
    # Every part of the exec step reports failure through the one exception
    # translation: a native exception must never reach the import machinery
    # (that ends the process), and none becomes anything but its own error.
    pytest.importorskip("_testcapi")
    endings = in_child(_exec_step_under_allocation_failures, timeout=600)
    assert set(endings) <= {"ran through", "MemoryError", "NumPy check"}, endings
    assert endings["MemoryError"] > 100


@pytest.mark.parametrize("variant", VARIANTS)
def test_rebinding_defaults_does_not_change_the_tolerance(mod, oracle, variant, monkeypatch):
    lo, hi = bounds(**WORKED_BOUNDS)
    reference = oracle(lo, hi)
    # Glucose lies 0.005 Da below this mass: outside 5 ppm, inside 50 ppm.
    target = sum(c * m for c, m in zip(GLUCOSE, ATOMIC_MASSES)) + 0.005
    at_5, at_50 = reference.decompose(target, 5.0), reference.decompose(target, 50.0)
    assert GLUCOSE not in at_5 and GLUCOSE in at_50

    fn = getattr(mod, FUNCTION_OF_VARIANT[variant])
    monkeypatch.setattr(fn, "__defaults__", (50.0, 0.0, 40.0, 100.0))
    formulas, _ = run_variant(mod, variant, [target], lo, hi)
    assert formulas == [at_5]


# ------------------------------------------------------------ np / pa / pl looked up per call

class _Recorder:
    """Stands in for a module and records which attributes a call looks up."""

    def __init__(self, real):
        self._real = real
        self.looked_up = []

    def __getattr__(self, name):
        self.looked_up.append(name)
        return getattr(self._real, name)


@pytest.mark.parametrize("attribute, real, used", [
    ("np", np, "ascontiguousarray"),
    ("pa", pa, "ListArray"),
    ("pl", pl, "Series"),
])
def test_rebound_attribute_is_used_by_the_next_call(mod, restore_module_attrs, attribute, real, used):
    lo, hi = bounds(**WORKED_BOUNDS)
    recorder = _Recorder(real)
    setattr(mod, attribute, recorder)
    result = mod.decompose_mass_parallel(pl.Series([WORKED_MASS]), lo, hi)
    assert used in recorder.looked_up
    assert result.to_list() == [[GLUCOSE, C7H16OS2]]


def _worked_call(fn):
    lo, hi = bounds(**WORKED_BOUNDS)
    return fn(pl.Series([WORKED_MASS]), lo, hi).to_list()


@pytest.mark.parametrize("attribute, real", [("np", np), ("pa", pa), ("pl", pl)])
@pytest.mark.parametrize("place", ["builtins module", "builtins dict"])
def test_missing_attribute_comes_from_the_modules_builtins(mod, restore_module_attrs, monkeypatch, attribute,
                                                           real, place):
    # A function defined in the module would find a name it lacks in the
    # module's __builtins__, be that the builtins module or a dict.
    delattr(mod, attribute)
    if place == "builtins module":
        assert vars(mod)["__builtins__"] is builtins
        monkeypatch.setattr(builtins, attribute, real, raising=False)
    else:
        mod.__builtins__ = {attribute: real}
    assert _worked_call(mod.decompose_mass_parallel) == [[GLUCOSE, C7H16OS2]]


@pytest.mark.parametrize("attribute, real", [("np", np), ("pa", pa), ("pl", pl)])
def test_callers_builtins_do_not_decide_the_lookup(mod, restore_module_attrs, monkeypatch, attribute, real):
    lo, hi = bounds(**WORKED_BOUNDS)
    call = "result = fn(masses, lo, hi)"
    delattr(mod, attribute)

    def caller_globals(caller_builtins):
        return {"__builtins__": caller_builtins, "fn": mod.decompose_mass_parallel,
                "masses": pl.Series([WORKED_MASS]), "lo": lo, "hi": hi}

    # The caller's builtins have the name, the module's do not: NameError.
    with pytest.raises(NameError) as info:
        exec(call, caller_globals({attribute: real}))
    assert str(info.value) == f"name '{attribute}' is not defined"
    # The module's builtins have it, the caller's do not: found.
    monkeypatch.setattr(builtins, attribute, real, raising=False)
    namespace = caller_globals({})
    exec(call, namespace)
    assert namespace["result"].to_list() == [[GLUCOSE, C7H16OS2]]


class _ListZeros(_Recorder):
    """A NumPy stand-in whose zeros() returns a list instead of an array."""

    def zeros(self, *args, **kwargs):
        return [0] * 15


def test_placeholder_bounds_that_are_no_array_raise_instead_of_being_read(mod, restore_module_attrs):
    # The all-zero placeholder bounds go through the bounds checks, which read
    # an array's header; a rebound np must give an error, not a crash.
    mod.np = _ListZeros(np)
    rows = pl.Series([[0] * 15], dtype=pl.Array(pl.Int32, 15))
    with pytest.raises(TypeError, match=r"^Cannot convert list to numpy.ndarray$"):
        mod.decompose_mass_parallel_per_bounds(pl.Series([WORKED_MASS]), rows, rows)


def _read_only(array):
    array.flags.writeable = False
    return array


def _first_three_of_fifteen(obj, dtype=None):
    converted = np.ascontiguousarray(obj, dtype=dtype)
    return converted[:3] if converted.shape == (15,) else converted


_WIDER = {np.int32: np.int64, np.float64: np.complex128, np.uint8: np.uint16}

# What a rebound np may hand the module, and what every batch function then
# raises: (replaced functions, exception type, message pattern).
LIES = {
    "empty too short": (dict(empty=lambda n, dtype: np.empty(1, dtype)), ValueError,
                        r"^Buffer has wrong length \(expected \d+, got 1\)$"),
    "empty of a wider type": (dict(empty=lambda n, dtype: np.empty(n, _WIDER[dtype])), ValueError,
                              r"^Buffer dtype mismatch, expected '\w+' but got '\w+'$"),
    "empty read-only": (dict(empty=lambda n, dtype: _read_only(np.empty(n, dtype))), ValueError, "read-only"),
    "empty strided": (dict(empty=lambda n, dtype: np.empty(2 * n, dtype)[::2]), ValueError, "not C-contiguous"),
    "empty gives a list": (dict(empty=lambda n, dtype: [0] * n), TypeError,
                           r"^(a bytes-like object is required, not 'list'|Cannot convert list to numpy.ndarray)$"),
    "3 of 15 counts": (dict(ascontiguousarray=_first_three_of_fifteen), ValueError,
                       r"^Buffer has wrong length \(expected 15, got 3\)$"),
}


def _outcomes_with_lying_numpy(lie):
    """Runs in a child: every function on the worked example with `np` bound to the liar."""
    mod = importlib.import_module(MODULE_NAME)
    calls = worked_calls()
    mod.np = NumpyWith(**LIES[lie][0])
    return {name: outcome(getattr(mod, name), *args) for name, args in calls.items() if args}


@pytest.mark.parametrize("lie", LIES)
def test_buffers_from_a_rebound_numpy_are_checked_before_use(lie):
    # Every buffer the module reads or writes a fixed number of elements of
    # comes from np; a wrong one must raise, not be read or written past.
    _, exc_type, pattern = LIES[lie]
    outcomes = in_child(_outcomes_with_lying_numpy, lie)
    assert len(outcomes) == 12
    for name, (kind, message) in outcomes.items():
        assert kind == exc_type.__name__, (name, kind, message)
        assert re.search(pattern, message), (name, message)


# ------------------------------------------------------------ tracebacks

def _failing_calls():
    lo, hi = bounds(**WORKED_BOUNDS)
    return [
        ("binding", "decompose_mass_parallel", (), TypeError),
        ("bounds", "decompose_mass_parallel", (pl.Series([WORKED_MASS]), lo[:14], hi), ValueError),
        ("engine", "decompose_mass_parallel_verbose", (pl.Series([1e16]), lo, hi), RuntimeError),
        ("no arguments", "get_num_elements", (1,), TypeError),
    ]


@pytest.mark.parametrize("case, name, args, exc_type", _failing_calls(), ids=lambda v: v if isinstance(v, str) else "")
def test_failure_carries_a_traceback_entry_named_after_the_function(mod, case, name, args, exc_type):
    with pytest.raises(exc_type) as info:
        getattr(mod, name)(*args)
    innermost = info.tb
    while innermost.tb_next is not None:
        innermost = innermost.tb_next
    assert innermost.tb_frame.f_code.co_name == f"{MODULE_NAME}.{name}"
    assert innermost.tb_frame.f_globals is vars(mod)


def _innermost_entry_after(change):
    """Runs in a child: changes get_num_elements.__module__, makes a call of it
    fail and returns the message and the innermost traceback entry."""
    fn = importlib.import_module(MODULE_NAME).get_num_elements
    if change == "deleted":
        del fn.__module__
    else:
        fn.__module__ = {"int": 5, "bytes": b"elsewhere", "other name": "elsewhere"}[change]
    try:
        fn(1)
    except TypeError as exc:
        innermost = exc.__traceback__
        while innermost.tb_next is not None:
            innermost = innermost.tb_next
        return [str(exc), innermost.tb_frame.f_code.co_name]
    return None


@pytest.mark.parametrize("change", ["deleted", "int", "bytes", "other name"])
def test_traceback_entry_keeps_the_import_name_whatever_module_holds(change):
    message, entry = in_child(_innermost_entry_after, change)
    assert message == "get_num_elements() takes no arguments (1 given)"
    assert entry == f"{MODULE_NAME}.get_num_elements"


# ------------------------------------------------------------ element information

def test_get_num_elements(mod):
    assert mod.get_num_elements() == 15
    assert type(mod.get_num_elements()) is int


def test_get_element_info(mod):
    info = mod.get_element_info()
    assert list(info) == ["order", "masses", "count"]
    assert info["order"] == list(SYMBOLS)
    assert info["masses"] == list(ATOMIC_MASSES)
    assert all(type(m) is float for m in info["masses"])
    assert info["count"] == 15
    assert info["order"][2] == "C" and info["masses"][2] == 12.0
    assert all(a < b for a, b in zip(info["masses"], info["masses"][1:]))


def test_get_element_info_builds_new_objects(mod):
    first = mod.get_element_info()
    first["order"].append("X")
    first["masses"][0] = 0.0
    first["extra"] = 1
    second = mod.get_element_info()
    assert second is not first and second["order"] is not first["order"]
    assert second == {"order": list(SYMBOLS), "masses": list(ATOMIC_MASSES), "count": 15}

