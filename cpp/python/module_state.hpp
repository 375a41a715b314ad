// Process-wide state of the module: one copy, reset in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py_ref.hpp"

namespace pyext {

constexpr const char* MODULE_NAME = "mass_decomposer_cpp";
constexpr const char* MODULE_DOTTED_NAME = "velkarotix.formula_annotation.mass_decomposition_impl.mass_decomposer_cpp";

struct ModuleState {
    int64_t interpreter_id = -1;      // the one interpreter allowed to import the module
    PyObject* singleton = nullptr;    // strong reference to the one module object
    PyObject* ndarray_type = nullptr;  // strong reference to numpy.ndarray
    PyObject* function_type = nullptr;  // strong reference to the type of the module's functions
};

ModuleState& module_state();

}  // namespace pyext
