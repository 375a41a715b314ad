"""The functions from several processes: a forked child gets the results of
its parent, and the function objects travel to process pools as Python's own
functions do (by qualified name, the same object coming back)."""

import concurrent.futures
import copy
import importlib
import inspect
import json
import multiprocessing
import os
import pickle
import pydoc
import warnings

import numpy as np
import polars as pl
import pytest

from formula_oracle import bounds
from support import C7H16OS2, GLUCOSE, MODULE_NAME, in_child, in_forked_child, worked_calls

FUNCTION_NAMES = list(worked_calls())

# A team of four in the parent, so that there is a team for a child to miss.
FOUR_THREADS = {**os.environ, "OMP_NUM_THREADS": "4"}


def plain(value):
    """A result as JSON can carry it."""
    if isinstance(value, pl.Series):
        return value.to_list()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def call_plain(name, args):
    """Calls a function of the module by name; a pool worker's task."""
    return plain(getattr(importlib.import_module(MODULE_NAME), name)(*args))


def _results_here_and_in_a_forked_child(how):
    """Runs in a child: every function on the worked example here, then in a
    process forked from here."""
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    calls = worked_calls()
    here = {name: call_plain(name, args) for name, args in calls.items()}
    if how == "os.fork":
        there = in_forked_child(lambda: {name: call_plain(name, args) for name, args in calls.items()})
    else:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            there = dict(zip(calls, pool.starmap(call_plain, calls.items())))
    return [here, there]


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing fork pool"])
def test_forked_child_gets_the_results_of_its_parent(how):
    # The child has no OpenMP team; it must neither wait for one nor differ.
    here, there = in_child(_results_here_and_in_a_forked_child, how, env=FOUR_THREADS, timeout=120)
    assert here["decompose_mass_parallel"] == [[GLUCOSE, C7H16OS2]]
    assert there == json.loads(json.dumps(here))


def _results_from_a_process_pool(method):
    """Runs in a child: every function on the worked example here and, the
    function object itself sent, in a process pool with `method`."""
    warnings.simplefilter("ignore", DeprecationWarning)
    mod = importlib.import_module(MODULE_NAME)
    calls = worked_calls()
    here = {name: plain(getattr(mod, name)(*args)) for name, args in calls.items()}
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        futures = {name: pool.submit(getattr(mod, name), *args) for name, args in calls.items()}
        there = {name: plain(future.result()) for name, future in futures.items()}
    return [here, there]


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_functions_run_in_a_process_pool(method):
    here, there = in_child(_results_from_a_process_pool, method, env=FOUR_THREADS, timeout=180)
    assert there == here


def _function_object_traits():
    """Runs in a child: per function, whether pickling and copying give the
    object itself, whether it reads as a routine and is itself when read from
    a class; and in which section of help() it is listed."""
    mod = importlib.import_module(MODULE_NAME)
    traits = {}
    for name in FUNCTION_NAMES:
        fn = getattr(mod, name)

        class Holder:
            attribute = fn

        traits[name] = {
            "pickled": [pickle.loads(pickle.dumps(fn, protocol)) is fn
                        for protocol in range(pickle.HIGHEST_PROTOCOL + 1)],
            "copied": [copy.copy(fn) is fn, copy.deepcopy(fn) is fn, copy.deepcopy({"f": [fn]})["f"][0] is fn],
            "routine": [inspect.isroutine(fn), callable(fn), not inspect.isclass(fn)],
            "read from a class": [Holder.attribute is fn, Holder().attribute is fn],
        }
    text = pydoc.render_doc(mod, renderer=pydoc.plaintext)
    functions = text.split("\nFUNCTIONS\n")[1].split("\nDATA\n")[0]
    data = text.split("\nDATA\n")[1]
    listed = {name: {"functions": f"\n    {name}(" in "\n" + functions, "data": f"\n    {name} = " in data}
              for name in FUNCTION_NAMES}
    return {"traits": traits, "help": listed}


@pytest.fixture(scope="module")
def function_object_traits():
    return in_child(_function_object_traits)


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_objects_pickle_copy_and_read_as_routines(function_object_traits, name):
    traits = function_object_traits["traits"][name]
    assert all(traits["pickled"]) and len(traits["pickled"]) == pickle.HIGHEST_PROTOCOL + 1
    assert traits["copied"] == [True, True, True]
    assert traits["routine"] == [True, True, True]
    assert traits["read from a class"] == [True, True]
    assert function_object_traits["help"][name] == {"functions": True, "data": False}


# ------------------------------------------------------------ listings kept between calls

def _batches_over_several_bounds():
    """Mass-list calls long enough to list their lightest elements, over
    bounds that differ only in their hydrogen maximum."""
    rng = np.random.default_rng(8)
    masses = pl.Series(rng.uniform(100.0, 500.0, 300))
    calls = []
    for hydrogen in (20, 28, 36, 44):
        lo, hi = bounds(C=(0, 20), H=(0, hydrogen), N=(0, 4), O=(0, 8), S=(0, 2))
        calls.append((masses, lo, hi, 50.0))
    return calls


def _formula_lists(mod, calls):
    return [mod.decompose_mass_parallel(*args).to_list() for args in calls]


def _listed_batches_here_and_in_a_forked_child():
    """Runs in a child: the batches here, which fill what the module keeps
    between calls, then in a process forked from here."""
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    mod = importlib.import_module(MODULE_NAME)
    calls = _batches_over_several_bounds()
    here = _formula_lists(mod, calls)
    return [here, in_forked_child(lambda: _formula_lists(mod, calls[::-1])[::-1])]


def test_forked_child_of_a_parent_that_kept_listings_gets_its_results():
    here, there = in_child(_listed_batches_here_and_in_a_forked_child, env=FOUR_THREADS, timeout=120)
    assert there == here
    assert all(sum(map(len, rows)) > 100 for rows in here)


def _listed_batches_from_several_threads():
    """Runs in a child: the batches one after the other, then each four
    times over from four Python threads at once."""
    mod = importlib.import_module(MODULE_NAME)
    calls = _batches_over_several_bounds()
    serial = _formula_lists(mod, calls)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        futures = [pool.submit(mod.decompose_mass_parallel, *calls[i % len(calls)]) for i in range(4 * len(calls))]
        concurrent_rows = [future.result().to_list() for future in futures]
    return [serial, concurrent_rows]


def test_calls_from_several_threads_give_their_serial_results():
    serial, concurrent_rows = in_child(_listed_batches_from_several_threads, env=FOUR_THREADS, timeout=120)
    assert concurrent_rows == [serial[i % len(serial)] for i in range(len(concurrent_rows))]
