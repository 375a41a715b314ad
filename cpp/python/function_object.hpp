// One function object type for every Python function of the module, and the
// table-driven argument binder behind it.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "call_memory.hpp"
#include "module_state.hpp"
#include "pooled_arrays.hpp"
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
// at every use so that rebinding them takes effect. `memory` counts the engine
// records the call frees and what it takes from the page pool, for what the
// process keeps after it.
struct CallContext {
    PyObject* globals;
    FormulaAnnotation::CallMemory* memory;
    // Whether the large result buffers made in this context take their data
    // from the page pool: those of a mass list, whose blocks the pool holds
    // too. The spectrum functions' results keep to NumPy's own allocator, so
    // that what the process keeps after their largest calls stays what it was.
    bool results_pooled = false;
    // The value of `which` in the module namespace, else in the module's own
    // builtins; NameError when neither has it.
    PyRef global(Name which) const;
};

using Body = PyRef (*)(const CallContext& ctx, const BoundArgs& args);

struct FunctionDef {
    const char* name;
    const char* doc;
    const Param* params;
    int n_params;
    int required;                   // leading parameters without a default
    int positional_max;             // the rest are keyword-only
    const char* return_annotation;  // nullptr: none
    bool takes_no_arguments;
    Body body;
};

// Whether the float parameters (the ones with defaults) may be given by position.
enum class Floats { Positional, KeywordOnly };

// Parameters without a default lead the table: `required` counts them, and a
// table that puts one after a default is refused at compile time.
template <std::size_t N>
constexpr int leading_required(const Param (&params)[N]) {
    std::size_t required = 0;
    while (required < N && params[required].kind != ParamKind::Float) ++required;
    for (std::size_t i = required; i < N; ++i) {
        if (params[i].kind != ParamKind::Float) throw "a parameter without a default follows one with a default";
    }
    return static_cast<int>(required);
}

// The record of a function with parameters; every count comes from the table,
// and the binder's fixed arrays (BoundArgs, the interned names) hold them all.
template <std::size_t N>
constexpr FunctionDef function_def(const char* name, const char* doc, const Param (&params)[N], Floats floats,
                                   const char* return_annotation, Body body) {
    static_assert(N >= 1 && N <= MAX_PARAMS, "BoundArgs and the interned names hold MAX_PARAMS parameters");
    const int required = leading_required(params);
    const int positional_max = floats == Floats::KeywordOnly ? required : static_cast<int>(N);
    return {name, doc, params, static_cast<int>(N), required, positional_max, return_annotation, false, body};
}

// The record of a function without parameters.
constexpr FunctionDef function_def(const char* name, const char* doc, const char* return_annotation, Body body) {
    return {name, doc, nullptr, 0, 0, 0, return_annotation, true, body};
}

// Whether params[index] is called `name`: ties a unit's enum of argument
// positions to its table, so that reordering one without the other fails to
// compile.
template <std::size_t N>
constexpr bool param_at(const Param (&params)[N], int index, std::string_view name) {
    return index >= 0 && static_cast<std::size_t>(index) < N && name == params[index].name;
}

// The interpreter's float conversion, with exact floats taken directly; used
// for float parameters and for every number read out of caller containers.
double as_double(PyObject* value);

// The type of the module's functions; made once, by the module's create step.
PyRef make_function_type();

// Creates the function object of `def`, an instance of `type`, bound to the
// module namespace, with its defaults, annotations and code object.
PyRef make_function(PyObject* type, const FunctionDef& def, PyObject* globals, PyObject* module_name);

}  // namespace pyext
