"""Result buffers whose data comes from the module's page pool, which holds
their pages spare for the next call: the pages of a result go back to the
pool only once nothing holds the result, later calls never write over a
result still held, only the mass lists' large arrays take this path, NumPy's
allocator is the caller's own again after every call, and a forked child
starts with nothing spare and gets the same results."""

import contextvars
import gc
import hashlib
import os
import signal
import threading
import warnings

import numpy as np
import polars as pl
import pytest
from numpy._core.multiarray import get_handler_name

from formula_oracle import bounds
from support import FUNCTION_OF_VARIANT, THREAD_WORKLOADS, VARIANTS, bounds_rows, in_child, in_forked_child

# CHNOPS at W1's bounds: a few thousand masses give results of megabytes,
# well above the size from which result buffers come from the module's pool.
CHNOPS = dict(C=(0, 60), H=(0, 120), N=(0, 10), O=(0, 20), P=(0, 4), S=(0, 4))
SIZES = (3000, 400, 6000, 3000)

POOL = "velkarotix_page_pool"
POOLED_BYTES = 256 << 10  # arrays from this size up take their data from the pool


def masses(n, seed=1):
    return pl.Series(np.random.default_rng(seed).uniform(100, 1000, n))


def call(mod, variant, n, seed=1):
    lo, hi = bounds(**CHNOPS)
    target = masses(n, seed)
    function = getattr(mod, FUNCTION_OF_VARIANT[variant])
    if variant.startswith("per_bounds"):
        return function(target, bounds_rows(lo, n), bounds_rows(hi, n), 5.0, 0.0, 40.0)
    return function(target, lo, hi, 5.0, 0.0, 40.0)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("held_as", ["series", "arrow"])
def test_a_held_result_outlives_the_calls_after_it(mod, variant, held_as):
    first = call(mod, variant, SIZES[0])
    expected = first.to_list()
    assert sum(len(row["decomposed_formulas"] if isinstance(row, dict) else row) for row in expected) > 100_000
    held = first if held_as == "series" else first.to_arrow()
    del first
    # Calls smaller, larger and of the same size, their results dropped at
    # once and later, take and give back pages while `held` lives.
    later = [call(mod, variant, n, seed=2 + k) for k, n in enumerate(SIZES)]
    del later
    for k, n in enumerate(SIZES):
        call(mod, variant, n, seed=10 + k)
    gc.collect()
    rows = held.to_pylist() if held_as == "arrow" else held.to_list()
    assert rows == expected


class NumpyWithoutRoom:
    """NumPy, but for an empty() that fails."""

    def __getattr__(self, name):
        return getattr(np, name)

    @staticmethod
    def empty(*args, **kwargs):
        raise MemoryError("no room")


def test_numpy_allocates_as_before_after_every_call(mod, restore_module_attrs):
    before = get_handler_name()
    for variant in VARIANTS:
        call(mod, variant, 2000)
        assert get_handler_name() == before
    assert get_handler_name(np.empty(1 << 20)) == before
    restore_module_attrs.np = NumpyWithoutRoom()
    with pytest.raises(MemoryError, match="no room"):
        call(restore_module_attrs, "plain", 2000)
    assert get_handler_name() == before


class NumpyWatchingEmpty:
    """NumPy, with an empty() that notes the handler in force, the size and
    the handler of the data of each array it makes; given `error`, it raises
    that instead while the pool's handler is in force."""

    def __init__(self, error=None):
        self.error = error
        self.made = []  # (handler in force, bytes, handler of the data)
        self.raised = []

    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, *args, **kwargs):
        in_force = get_handler_name()
        if self.error is not None and in_force == POOL:
            self.raised.append(self.error)
            raise self.error
        array = np.empty(*args, **kwargs)
        self.made.append((in_force, array.nbytes, get_handler_name(array)))
        return array


@pytest.mark.parametrize("variant", VARIANTS)
def test_numpy_allocates_as_before_after_a_failure_under_the_pool(restore_module_attrs, variant):
    """An np.empty that fails while the pool's handler is set: the error
    reaches the caller as it was raised, and the handler is the caller's
    again. In a context of its own, so that a handler left behind fails this
    test only."""

    def body():
        before = get_handler_name()
        spy = restore_module_attrs.np = NumpyWatchingEmpty(MemoryError("no room"))
        with pytest.raises(MemoryError) as failed:
            call(restore_module_attrs, variant, SIZES[0])
        assert len(spy.raised) == 1 and failed.value is spy.raised[0]
        assert failed.value.args == ("no room",)
        assert get_handler_name() == before

    contextvars.copy_context().run(body)


@pytest.mark.parametrize("variant", VARIANTS)
def test_large_mass_list_arrays_are_made_under_the_pool(restore_module_attrs, variant):
    spy = restore_module_attrs.np = NumpyWatchingEmpty()
    call(restore_module_attrs, variant, SIZES[0])
    large = {(in_force, data) for in_force, nbytes, data in spy.made if nbytes >= POOLED_BYTES}
    assert large == {(POOL, POOL)}


# name -> whether its calls below make an array as large as the pool takes.
# The spectrum-dict functions make one array per formula, of 15 counts, so
# the check there is only that none of them is made under the pool.
SPECTRUM_FUNCTIONS = {
    "decompose_spectra_parallel": False,
    "decompose_spectra_parallel_per_bounds": False,
    "decompose_spectra_known_precursor_parallel": True,
    "decompose_spectra_known_precursor_parallel_verbose": True,
    "clean_spectra_known_precursor_parallel": True,
    "clean_spectra_known_precursor_parallel_verbose": True,
    "clean_and_normalize_spectra_known_precursor_parallel": True,
    "clean_and_normalize_spectra_known_precursor_parallel_verbose": True,
}


@pytest.mark.parametrize("name, makes_large_arrays", SPECTRUM_FUNCTIONS.items())
def test_spectrum_results_keep_to_numpys_allocator(restore_module_attrs, element_masses, name, makes_large_arrays):
    args, kwargs = THREAD_WORKLOADS[name][0](name, element_masses)
    # Ten times the rows: large enough results that the pool would take them.
    args = tuple(pl.concat([arg] * 10) if isinstance(arg, pl.Series) else arg for arg in args)
    spy = restore_module_attrs.np = NumpyWatchingEmpty()
    getattr(restore_module_attrs, name)(*args, **kwargs)
    assert spy.made
    assert [made for made in spy.made if POOL in (made[0], made[2])] == []
    if makes_large_arrays:
        assert max(nbytes for _, nbytes, _ in spy.made) >= POOLED_BYTES


def test_a_new_thread_allocates_as_numpy_does(mod):
    """NumPy's handler is a context variable: a thread started after calls
    begins with NumPy's own, and a call made there leaves it so."""
    call(mod, "verbose", 2000)
    seen = []

    def in_thread():
        seen.append(get_handler_name())
        call(mod, "plain", 2000)
        seen.append(get_handler_name())
        seen.append(get_handler_name(np.empty(1 << 20)))

    thread = threading.Thread(target=in_thread)
    thread.start()
    thread.join()
    assert seen == [get_handler_name()] * 3


def _pooled_results_here_and_in_a_forked_child():
    """Runs in a child interpreter: large calls here, then the same calls in
    a process forked from here, each as a digest of its rows."""
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as mod

    def digests():
        return [hashlib.sha1(repr(call(mod, variant, 3000).to_list()).encode()).hexdigest() for variant in VARIANTS]

    held = call(mod, "verbose", 3000)  # its buffers stay the parent's
    here = digests()
    there, held_there = in_forked_child(lambda: [digests(), hashlib.sha1(repr(held.to_list()).encode()).hexdigest()])
    return [here, there, held_there == hashlib.sha1(repr(held.to_list()).encode()).hexdigest()]


def _mapped(address):
    """Whether `address` lies in a mapping of this process."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            start, end = (int(bound, 16) for bound in line.split()[0].split("-"))
            if start <= address < end:
                return True
    return False


def _formula_buffer_address(result):
    """Where the formulas of a plain mass-list result lie: Polars shares the
    module's buffer, and so does its Arrow export."""
    return result.to_arrow().values.values.buffers()[1].address


def _spare_result_pages_here_and_in_a_forked_child():
    """Runs in a child interpreter: whether the pages of a dropped result,
    which the pool holds spare, are mapped here and in a process forked from
    here."""
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as mod

    result = call(mod, "plain", 3000)
    address = _formula_buffer_address(result)
    del result
    gc.collect()
    here = _mapped(address)
    return [here, in_forked_child(lambda: _mapped(address))]


def test_a_forked_child_starts_with_nothing_spare():
    here, there = in_child(_spare_result_pages_here_and_in_a_forked_child, env={**os.environ, "OMP_NUM_THREADS": "4"})
    assert here, "the pool gave the result's pages back before the fork"
    assert not there, "the child holds the parent's spare pages"


def test_a_forked_child_gets_the_same_results_from_a_clean_pool():
    here, there, held_intact = in_child(_pooled_results_here_and_in_a_forked_child,
                                        env={**os.environ, "OMP_NUM_THREADS": "4"}, timeout=300)
    assert there == here
    assert held_intact


POOL_THREAD = "massdec-pool"


def _pool_threads_after_a_call():
    """Runs in a child interpreter: the signal masks of the threads named as
    the pool's, after one mass-list call has given the pool pages."""
    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as mod

    call(mod, "plain", 3000)
    masks = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as comm:
            if comm.read().strip() != POOL_THREAD:
                continue
        with open(f"/proc/self/task/{task}/status") as status:
            blocked = next(line for line in status if line.startswith("SigBlk:"))
        masks.append(int(blocked.split()[1], 16))
    return masks


def test_the_pools_thread_is_named_and_runs_no_signal_handler():
    """The thread that gives spare pages back bears a name of its own, and
    no signal reaches it: Python's handlers, and a program's, run only on
    the threads they expect."""
    masks = in_child(_pool_threads_after_a_call)
    assert len(masks) == 1
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM, signal.SIGUSR1, signal.SIGCHLD):
        assert masks[0] >> (sig - 1) & 1, signal.Signals(sig).name


class NumpyKeepingOneOfItsOwn:
    """NumPy, with an empty() that also makes an array of the caller's own
    while the pool's handler is in force, and keeps it."""

    def __init__(self):
        self.kept = []

    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, *args, **kwargs):
        if get_handler_name() == POOL and not self.kept:
            self.kept.append(np.empty(1 << 20, dtype=np.uint8))
        return np.empty(*args, **kwargs)


def test_numpy_reallocates_a_pooled_array_keeping_its_data(restore_module_attrs):
    spy = restore_module_attrs.np = NumpyKeepingOneOfItsOwn()
    call(restore_module_attrs, "plain", 2000)
    (own,) = spy.kept
    assert get_handler_name(own) == POOL
    own[:] = np.arange(own.size, dtype=np.uint64).astype(np.uint8)
    expected = own.copy()
    own.resize(3 << 20, refcheck=False)  # beyond its pages: moved
    assert np.array_equal(own[: 1 << 20], expected)
    own[1 << 20:] = 7
    own.resize(1000, refcheck=False)  # within them: in place, the rest no longer its own
    assert np.array_equal(own, expected[:1000])
    own.resize(5000, refcheck=False)  # within them again
    assert np.array_equal(own[:1000], expected[:1000])
    assert get_handler_name(own) == POOL
    del own
    spy.kept.clear()
    gc.collect()
    # The pool took it back and hands it out again: later calls are as ever.
    assert call(restore_module_attrs, "plain", 300).to_list() == call(restore_module_attrs, "plain", 300).to_list()


def _rss_after_a_large_call(overlapped):
    """Runs in a child interpreter, with a fresh pool: two one-mass calls,
    then a large call whose last Polars step waits until released (the
    interpreter lock let go, as Polars lets it go there); where `overlapped`,
    a one-mass call on another thread starts and ends meanwhile. Returns the
    process's anonymous memory once the large result is dropped, in KiB, and
    the large call's formula bytes."""
    import threading

    from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as mod

    entered, release = threading.Event(), threading.Event()
    held_thread = []

    class HeldPolars:
        def __getattr__(self, name):
            return getattr(pl, name)

        def Series(self, *args, **kwargs):  # noqa: N802
            if threading.current_thread() in held_thread and not entered.is_set():
                entered.set()
                release.wait()
            return pl.Series(*args, **kwargs)

    for seed in (5, 6):
        call(mod, "plain", 1, seed=seed)
    mod.pl = HeldPolars()
    results = []
    large = threading.Thread(target=lambda: results.append(call(mod, "plain", 10_000)))
    held_thread.append(large)
    large.start()
    entered.wait()
    if overlapped:
        other = threading.Thread(target=call, args=(mod, "plain", 1, 7))
        other.start()
        other.join()
    release.set()
    large.join()
    formula_bytes = int(results[0].list.len().sum()) * 60
    del results[:]
    gc.collect()
    with open("/proc/self/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("RssAnon:"))
    return [rss, formula_bytes]


def test_a_call_that_ends_during_another_leaves_its_pages_held():
    """The large call's blocks go to the pool at its drain, before its last
    Polars step; a small call that ends on another thread meanwhile must not
    give them back (it would, judged by the last two calls alone, both
    small), so that the next large call finds them warm."""
    env = {**os.environ, "OMP_NUM_THREADS": "4"}
    alone, formula_bytes = in_child(_rss_after_a_large_call, False, env=env, timeout=300)
    overlapped, _ = in_child(_rss_after_a_large_call, True, env=env, timeout=300)
    assert formula_bytes > 32 << 20
    # Given back, the blocks (about the formulas' size) would be missing.
    assert overlapped > alone - formula_bytes // 1024 // 2
