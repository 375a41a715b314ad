// One function object type for every Python function of the module, and the
// table-driven argument binder behind it.
#pragma once

#include "py_ref.hpp"

namespace pyext {

constexpr int MAX_PARAMS = 8;

enum class ParamKind {
    Object,  // any object binds; the body decides what it can use
    Float,   // converted to a double, with a fixed default
    Array,   // must be a numpy.ndarray (or subclass)
};

struct Param {
    const char* name;
    ParamKind kind;
    double default_value;  // Float parameters only
    const char* annotation;
};

// What a body receives: the bound objects (borrowed, held by the call) and
// the float parameters as doubles, both in parameter order.
struct BoundArgs {
    PyObject* objects[MAX_PARAMS] = {};
    double doubles[MAX_PARAMS] = {};
};

// The module namespace a call runs in; `np`, `pa` and `pl` are looked up here
// at every use so that rebinding them takes effect.
struct CallContext {
    PyObject* globals;
    PyRef global(const char* name) const;
};

using Body = PyRef (*)(const CallContext& ctx, const BoundArgs& args);

struct FunctionDef {
    const char* name;
    const char* doc;
    const Param* params;
    int n_params;
    int required;        // leading parameters without a default
    int positional_max;  // the rest are keyword-only
    const char* return_annotation;  // nullptr: none
    bool takes_no_arguments;
    Body body;
};

// The interpreter's float conversion, with exact floats taken directly; used
// for float parameters and for every number read out of caller containers.
double as_double(PyObject* value);

// The type of the module's functions; made once, by the module's create step.
PyRef make_function_type();

// Creates the function object of `def`, an instance of `type`, bound to the
// module namespace, with its defaults, annotations and code object.
PyRef make_function(PyObject* type, const FunctionDef& def, PyObject* globals, PyObject* module_name);

}  // namespace pyext
