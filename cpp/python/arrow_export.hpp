// Arrow arrays handed to Polars through the Arrow PyCapsule interface.
//
// Polars converts a PyArrow array only after importing pyarrow.compute,
// which a process pays for on its first conversion: 52-61 ms measured, most
// of what a first W5 call at one thread took beyond a warm one (0.144 s
// against 0.075 s). An object of any other type that offers __arrow_c_array__
// it imports straight from the C data interface, in well under a millisecond
// and without importing anything. Both share the array's buffers.
#pragma once

#include "py_ref.hpp"

namespace pyext {

// The type of the module's array exports; made once, by the module's create step.
PyRef make_arrow_export_type();

// A new object whose __arrow_c_array__(requested_schema=None) is that of
// `array` (a PyArrow array), which it keeps alive.
PyRef arrow_export(PyObject* array);

}  // namespace pyext
