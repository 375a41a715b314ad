// The one translation of native exceptions into Python exceptions.
#pragma once

#include "py_ref.hpp"

namespace pyext {

// Call inside a catch block: sets the Python exception that matches the
// exception being handled, unless a Python exception is already set (that one
// wins and the native one is dropped).
void set_python_error_from_current_exception() noexcept;

// Returns `step()`, or `on_failure` with the matching Python exception set if
// it throws: for the C API slots (module set-up), which must not let a C++
// exception reach the interpreter.
template <class Result, class Step>
Result call_translated(Step&& step, Result on_failure) noexcept {
    try {
        return step();
    } catch (...) {
        set_python_error_from_current_exception();
        return on_failure;
    }
}

}  // namespace pyext
