// The one translation of native exceptions into Python exceptions.
#pragma once

#include <cxxabi.h>

#include "py_ref.hpp"

namespace pyext {

// Call inside a catch block: sets the Python exception that matches the
// exception being handled, unless a Python exception is already set (that one
// wins and the native one is dropped).
void set_python_error_from_current_exception() noexcept;

// Returns `step()`, or `on_failure` with the matching Python exception set if
// it throws: for the C API slots (module set-up), which must not let a C++
// exception reach the interpreter. Not noexcept: a thread that the
// interpreter ends as it finalizes unwinds through here.
template <class Result, class Step>
Result call_translated(Step&& step, Result on_failure) {
    try {
        return step();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (see interpreter_finalizing)
    } catch (...) {
        set_python_error_from_current_exception();
        return on_failure;
    }
}

}  // namespace pyext
