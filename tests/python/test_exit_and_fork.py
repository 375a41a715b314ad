"""Programs that exit, or fork, while calls are under way: an exit ends with
the program's own status however many daemon threads are in calls, and a
process forked during a call neither waits for threads it does not have nor
hangs."""

import json
import os
import textwrap

import pytest

from support import child_outcome

PRELUDE = textwrap.dedent("""\
    import atexit, os, signal, sys, threading, time, warnings
    import numpy as np, polars as pl
    from support import MODULE_NAME, THREAD_WORKLOADS
    import importlib
    md = importlib.import_module(MODULE_NAME)
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
    lo = np.zeros(15, np.int32); hi = np.zeros(15, np.int32); hi[[0, 2, 4]] = [30, 12, 8]

    class HeldNumpy:
        \"\"\"NumPy as the module sees it, but for ascontiguousarray, which
        lets go of the interpreter lock until `release` is set.\"\"\"
        def __init__(self):
            self.entered, self.release = threading.Event(), threading.Event()
        def __getattr__(self, name):
            return getattr(np, name)
        def ascontiguousarray(self, *args, **kwargs):
            self.entered.set()
            self.release.wait()
            return np.ascontiguousarray(*args, **kwargs)
    """)


def outcome_of(body, env=None, timeout=120):
    return child_outcome(PRELUDE + textwrap.dedent(body), timeout=timeout, env=env)


def test_exit_waits_for_a_daemon_threads_call_that_let_go_of_the_lock():
    # The exit would end the daemon thread as it takes the lock back inside
    # the call, and the call's frames would let go of Python objects once the
    # interpreter is gone (SIGSEGV). The call ends first.
    status, out, err = outcome_of("""
        held = md.np = HeldNumpy()
        atexit.register(held.release.set)  # runs as the program exits, before the module's wait
        threading.Thread(target=md.decompose_mass_parallel, args=(pl.Series([180.063388]), lo, hi),
                         daemon=True).start()
        held.entered.wait()
        sys.exit(3)
    """)
    assert (status, err) == (3, "")


@pytest.mark.parametrize("threads", ["1", "4"])
def test_exit_with_daemon_threads_looping_calls_of_every_function(threads):
    # One daemon thread per function, each calling it over and over: as the
    # program exits, some are in Polars', PyArrow's or NumPy's steps, which
    # let go of the lock, and the others about to start a call.
    env = {**os.environ, "OMP_NUM_THREADS": threads}
    for _ in range(3):
        status, out, err = outcome_of("""
            def loop(name):
                args, kwargs = THREAD_WORKLOADS[name][0](name, md.get_element_info()["masses"])
                fn = getattr(md, name)
                while True:
                    fn(*args, **kwargs)
                    calls[name] += 1

            calls = dict.fromkeys(THREAD_WORKLOADS, 0)
            for name in THREAD_WORKLOADS:
                threading.Thread(target=loop, args=(name,), daemon=True).start()
            deadline = time.monotonic() + 60
            while min(calls.values()) == 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            print("every function called:", min(calls.values()) > 0, flush=True)
            sys.exit(5)
        """, env=env)
        assert (status, err) == (5, ""), out
        assert "every function called: True" in out


def test_forked_child_does_not_wait_for_a_call_of_another_thread():
    # The child has the calls of the thread that forked only: its exit must
    # not wait for the parent's other threads.
    status, out, err = outcome_of("""
        held = md.np = HeldNumpy()
        caller = threading.Thread(target=md.decompose_mass_parallel, args=(pl.Series([180.063388]), lo, hi))
        caller.start()
        held.entered.wait()
        pid = os.fork()
        if pid == 0:
            sys.exit(7)  # through the interpreter's exit, and the module's wait
        _, wait_status = os.waitpid(pid, 0)
        held.release.set()
        caller.join()
        print("child status:", os.waitstatus_to_exitcode(wait_status))
    """, timeout=60)
    assert (status, err) == (0, "")
    assert "child status: 7" in out


@pytest.mark.parametrize("threads", ["1", "4"])
def test_fork_from_a_signal_handler_during_a_call(threads, tmp_path):
    # The module runs Python's signal handlers between its items. A child
    # forked there at several threads cannot finish the batch (the rest of
    # the team stayed in the parent): it ends with status 70 and says why,
    # instead of waiting forever. At one thread it finishes the call, and so
    # does a child forked before or after the batch.
    env = {**os.environ, "OMP_NUM_THREADS": threads, "CHILD_RESULTS": str(tmp_path)}
    status, out, err = outcome_of("""
        import json
        masses = pl.Series(np.random.default_rng(1).uniform(100.0, 1000.0, 100_000))
        hi[[0, 2, 3, 4, 8, 9]] = [120, 60, 10, 20, 4, 4]
        parent, children = os.getpid(), []

        def fork_once(*_):
            if len(children) < 6:
                pid = os.fork()
                if pid:
                    children.append(pid)

        signal.signal(signal.SIGALRM, fork_once)
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        counts = md.decompose_mass_parallel(masses, lo, hi).list.len().to_list()
        result_file = os.path.join(os.environ["CHILD_RESULTS"], "{}.json")
        if os.getpid() != parent:
            # A child that finished the call: its result, for the parent to compare.
            with open(result_file.format(os.getpid()), "w") as out:
                json.dump(counts, out)
            os._exit(0)
        signal.setitimer(signal.ITIMER_REAL, 0)
        outcomes = []
        for pid in children:
            _, wait_status = os.waitpid(pid, 0)
            finished = os.path.exists(result_file.format(pid))
            same = finished and json.load(open(result_file.format(pid))) == counts
            outcomes.append([os.waitstatus_to_exitcode(wait_status), finished, same])
        print("outcomes:", json.dumps(outcomes))
    """, env=env)
    assert status == 0, err
    outcomes = json.loads(out.rpartition("outcomes: ")[2])
    assert outcomes, "no child was forked"
    for outcome in outcomes:
        assert outcome in ([0, True, True], [70, False, False])
    ended = sum(code == 70 for code, _, _ in outcomes)
    if threads == "1":
        assert ended == 0
    else:
        assert ended > 0
        assert err.count("a process forked inside a batch that runs on several threads cannot finish it") == ended
