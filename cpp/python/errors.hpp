// The one translation of native exceptions into Python exceptions.
#pragma once

#include "py_ref.hpp"

namespace pyext {

// Call inside a catch block: sets the Python exception that matches the
// exception being handled, unless a Python exception is already set (that one
// wins and the native one is dropped).
void set_python_error_from_current_exception() noexcept;

}  // namespace pyext
