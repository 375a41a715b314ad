#include "calls_at_exit.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>

namespace pyext {
namespace {

struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t under_way = 0;
    bool exiting = false;
    std::thread::id exiting_thread;
};

// Calls on this thread's stack: a call that a call makes (through a rebound
// `np`, say) is part of the outer one.
thread_local std::size_t calls_on_this_thread = 0;

Calls& calls_state();

Calls* make_calls() {
    // Never destroyed: a thread may end a call while the process exits.
    auto* calls = new Calls;
    // A child forked while other threads were in calls has only the calls
    // of the thread that forked, and nobody who holds the lock or waits.
    pthread_atfork([] { calls_state().mutex.lock(); }, [] { calls_state().mutex.unlock(); },
                   [] {
                       Calls& forked = calls_state();
                       new (&forked.changed) std::condition_variable();
                       forked.under_way = calls_on_this_thread;
                       forked.mutex.unlock();
                   });
    return calls;
}

Calls& calls_state() {
    static Calls* const calls = make_calls();
    return *calls;
}

[[noreturn]] void wait_for_the_process_to_end(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    // The thread state stays detached: the interpreter deletes it as it
    // finalizes, and nothing here touches it again.
    PyEval_SaveThread();
    lock.lock();
    for (;;) calls_state().changed.wait(lock);
}

PyObject* wait_for_other_threads_calls(PyObject*, PyObject*) {
    Calls& calls = calls_state();
    {
        const std::lock_guard<std::mutex> lock(calls.mutex);
        calls.exiting = true;
        calls.exiting_thread = std::this_thread::get_id();
    }
    Py_BEGIN_ALLOW_THREADS;
    {
        std::unique_lock<std::mutex> lock(calls.mutex);
        calls.changed.wait(lock, [&] { return calls.under_way == calls_on_this_thread; });
    }
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

PyMethodDef wait_def = {"_wait_for_calls_under_way", wait_for_other_threads_calls, METH_NOARGS, nullptr};

}  // namespace

CallUnderWay::CallUnderWay() {
    Calls& calls = calls_state();
    std::unique_lock<std::mutex> lock(calls.mutex);
    if (calls.exiting && calls_on_this_thread == 0 && calls.exiting_thread != std::this_thread::get_id()) {
        wait_for_the_process_to_end(lock);
    }
    ++calls.under_way;
    ++calls_on_this_thread;
}

CallUnderWay::~CallUnderWay() {
    Calls& calls = calls_state();
    const std::lock_guard<std::mutex> lock(calls.mutex);
    --calls.under_way;
    --calls_on_this_thread;
    if (calls.exiting) calls.changed.notify_all();
}

void wait_for_calls_at_exit() {
    calls_state();
    PyRef wait = PyRef::steal(PyCFunction_New(&wait_def, nullptr));
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", wait.get()));
}

}  // namespace pyext
