#include "function_object.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstddef>
#include <string>

#include "batch_control.hpp"
#include "calls_at_exit.hpp"
#include "errors.hpp"

#if PY_VERSION_HEX < 0x030C0000
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif
#include "module_state.hpp"

namespace pyext {

double as_double(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) throw PythonError();
    return d;
}

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* param_names[MAX_PARAMS];  // interned at import, matched by identity first
    PyObject* globals;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    // Reported for introspection only: binding applies the fixed defaults of
    // the parameter table, so rebinding these changes nothing.
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* code;
};

// ------------------------------------------------------------------ binding

[[noreturn]] void raise_count(const FunctionDef& s, bool too_many, Py_ssize_t given) {
    const bool exact = s.required == s.positional_max;
    const char* word = exact ? "exactly" : (too_many ? "at most" : "at least");
    const Py_ssize_t count = too_many ? s.positional_max : s.required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.name, word, count,
                 count == 1 ? "" : "s", given);
    throw PythonError();
}

// Index of the parameter named `key` among [first, last), or -1.
int find_param(const FunctionObject* f, PyObject* key, int first, int last) {
    for (int i = first; i < last; ++i) {
        if (f->param_names[i] == key) return i;
    }
    for (int i = first; i < last; ++i) {
        const int cmp = PyUnicode_Compare(f->param_names[i], key);
        if (cmp == -1 && PyErr_Occurred()) throw PythonError();
        if (cmp == 0) return i;
    }
    return -1;
}

void bind_keywords(const FunctionObject* f, PyObject* const* args, Py_ssize_t n, PyObject* kwnames, BoundArgs& out) {
    const FunctionDef& s = *f->def;
    const Py_ssize_t k = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < k; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name);
            throw PythonError();
        }
        const int i = find_param(f, key, static_cast<int>(n), s.n_params);
        if (i >= 0 && out.objects[i] == nullptr) {
            out.objects[i] = args[n + j];
            continue;
        }
        if (i >= 0 || find_param(f, key, 0, static_cast<int>(n)) >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.name, key);
            throw PythonError();
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name, key);
        throw PythonError();
    }
    for (int i = static_cast<int>(n); i < s.required; ++i) {
        if (out.objects[i] == nullptr) raise_count(s, false, i);
    }
}

void convert_floats(const FunctionDef& s, BoundArgs& out) {
    for (int i = 0; i < s.n_params; ++i) {
        if (s.params[i].kind != ParamKind::Float) continue;
        PyObject* value = out.objects[i];
        out.doubles[i] = value == nullptr ? s.params[i].default_value : as_double(value);
    }
}

void check_arrays(const FunctionDef& s, const BoundArgs& out) {
    auto* ndarray = reinterpret_cast<PyTypeObject*>(module_state().ndarray_type);
    for (int i = 0; i < s.n_params; ++i) {
        if (s.params[i].kind != ParamKind::Array) continue;
        PyObject* value = out.objects[i];
        if (!PyObject_TypeCheck(value, ndarray)) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         s.params[i].name, ndarray->tp_name, Py_TYPE(value)->tp_name);
            throw PythonError();
        }
    }
}

void bind(const FunctionObject* f, PyObject* const* args, Py_ssize_t n, PyObject* kwnames, BoundArgs& out) {
    const FunctionDef& s = *f->def;
    const Py_ssize_t k = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (s.takes_no_arguments) {
        if (k > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s", s.name, "takes no keyword arguments");
            throw PythonError();
        }
        if (n > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", s.name, "takes no arguments", n);
            throw PythonError();
        }
        return;
    }
    if (n > s.positional_max) raise_count(s, true, n);
    if (k == 0 && n < s.required) raise_count(s, false, n);
    for (Py_ssize_t i = 0; i < n; ++i) out.objects[i] = args[i];
    if (k > 0) bind_keywords(f, args, n, kwnames, out);
    convert_floats(s, out);
    check_arrays(s, out);
}

// Adds a traceback entry "<module>.<function>" to the exception being raised,
// so that a failure points at the module function that raised it. Failing to
// add it must not replace the exception itself. The name is the one fixed at
// import: `__module__` is writable and may hold anything by now, or nothing.
void add_traceback_entry(const FunctionObject* f) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef frame;
    try {
        const std::string name = std::string(MODULE_DOTTED_NAME) + "." + f->def->name;
        PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(MODULE_NAME, name.c_str(), 0)));
        frame = PyRef::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), f->globals, nullptr)));
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// The interrupt check of every batch a call runs: the pending signals'
// handlers run here, and one that raises (KeyboardInterrupt for Ctrl-C) stops
// the batch with its exception set.
bool signal_handler_raised() noexcept { return PyErr_CheckSignals() != 0; }

// The one exception boundary of every call.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Counted for the interpreter's exit, which waits for it to end.
    const CallUnderWay under_way;
    FormulaAnnotation::InterruptCheckScope interruptible(signal_handler_raised);
    const FormulaAnnotation::ListingCache::Scope listings(&module_state().listings);
    // Decides what the process keeps at the very end, once every record is gone.
    FormulaAnnotation::CallMemory memory;
    try {
        BoundArgs bound;
        bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound);
        return f->def->body(CallContext{f->globals, &memory}, bound).release();
    } catch (abi::__forced_unwind&) {
        // The interpreter finalized while the call had let go of its lock,
        // and the thread is being ended as it asks for it back: no Python
        // exception can be set, nor any Python object touched, any more.
        throw;
    } catch (...) {
        set_python_error_from_current_exception();
        add_traceback_entry(f);
        return nullptr;
    }
}

// ------------------------------------------------------------------ the type

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->globals);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    for (PyObject*& name : f->param_names) Py_CLEAR(name);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    PyObject_GC_Del(self);
    // Each instance holds a reference to its heap type.
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<built-in function %U>", reinterpret_cast<FunctionObject*>(self)->name);
}

// Pickled and copied by qualified name, as Python's own functions are: the
// receiver imports the module and gets the very same object back.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return PyRef::borrow(reinterpret_cast<FunctionObject*>(self)->qualname).release();
}

// A descriptor that binds nothing: the object read from a class or an
// instance is the function itself, and `inspect` and `help` count it among
// the routines.
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) { return PyRef::borrow(self).release(); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#define FUNCTION_MEMBER(pyname, field, flags) \
    { pyname, Py_T_OBJECT_EX, offsetof(FunctionObject, field), flags, nullptr }

PyMemberDef function_members[] = {
    FUNCTION_MEMBER("__name__", name, Py_READONLY),
    FUNCTION_MEMBER("__qualname__", qualname, Py_READONLY),
    FUNCTION_MEMBER("__module__", module, 0),
    FUNCTION_MEMBER("__doc__", doc, 0),
    FUNCTION_MEMBER("__defaults__", defaults, 0),
    FUNCTION_MEMBER("__kwdefaults__", kwdefaults, 0),
    FUNCTION_MEMBER("__annotations__", annotations, 0),
    FUNCTION_MEMBER("__code__", code, Py_READONLY),
    FUNCTION_MEMBER("__globals__", globals, Py_READONLY),
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#undef FUNCTION_MEMBER

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {0, nullptr},
};

// A heap type: a static type whose PyType_Ready failed (memory ran out) is
// left half made and cannot be readied by a later import, while a heap type
// that fails leaves nothing behind. Neither instantiable nor changeable from
// Python, as a static type.
PyType_Spec function_spec = {
    "mass_decomposer_cpp.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// --------------------------------------------------------- function creation

PyRef float_object(double value) { return PyRef::steal(PyFloat_FromDouble(value)); }

// Defaults of the trailing positional-or-keyword float parameters, or None.
PyRef make_defaults(const FunctionDef& s) {
    int first = s.positional_max;
    while (first > 0 && s.params[first - 1].kind == ParamKind::Float) --first;
    if (first == s.positional_max) return PyRef::borrow(Py_None);
    PyRef defaults = PyRef::steal(PyTuple_New(s.positional_max - first));
    for (int i = first; i < s.positional_max; ++i) {
        PyTuple_SET_ITEM(defaults.get(), i - first, float_object(s.params[i].default_value).release());
    }
    return defaults;
}

// Defaults of the keyword-only parameters, or None.
PyRef make_kwdefaults(const FunctionDef& s) {
    if (s.positional_max == s.n_params) return PyRef::borrow(Py_None);
    PyRef kwdefaults = PyRef::steal(PyDict_New());
    for (int i = s.positional_max; i < s.n_params; ++i) {
        check(PyDict_SetItemString(kwdefaults.get(), s.params[i].name, float_object(s.params[i].default_value).get()));
    }
    return kwdefaults;
}

PyRef make_annotations(const FunctionDef& s) {
    PyRef annotations = PyRef::steal(PyDict_New());
    for (int i = 0; i < s.n_params; ++i) {
        if (s.params[i].annotation == nullptr) continue;
        PyRef text = PyRef::steal(PyUnicode_FromString(s.params[i].annotation));
        check(PyDict_SetItemString(annotations.get(), s.params[i].name, text.get()));
    }
    if (s.return_annotation != nullptr) {
        PyRef text = PyRef::steal(PyUnicode_FromString(s.return_annotation));
        check(PyDict_SetItemString(annotations.get(), "return", text.get()));
    }
    return annotations;
}

// A code object that carries the parameter layout, so that inspect.signature
// reports every parameter.
PyRef make_code(const FunctionDef& s, PyObject* const* names) {
    PyRef empty = PyRef::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(MODULE_NAME, s.name, 0)));
    PyRef varnames = PyRef::steal(PyTuple_New(s.n_params));
    for (int i = 0; i < s.n_params; ++i) PyTuple_SET_ITEM(varnames.get(), i, PyRef::borrow(names[i]).release());
    PyRef replace = PyRef::steal(PyObject_GetAttrString(empty.get(), "replace"));
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    PyRef kwargs = PyRef::steal(PyDict_New());
    PyRef argcount = PyRef::steal(PyLong_FromLong(s.positional_max));
    PyRef kwonly = PyRef::steal(PyLong_FromLong(s.n_params - s.positional_max));
    PyRef nlocals = PyRef::steal(PyLong_FromLong(s.n_params));
    check(PyDict_SetItemString(kwargs.get(), "co_argcount", argcount.get()));
    check(PyDict_SetItemString(kwargs.get(), "co_kwonlyargcount", kwonly.get()));
    check(PyDict_SetItemString(kwargs.get(), "co_nlocals", nlocals.get()));
    check(PyDict_SetItemString(kwargs.get(), "co_varnames", varnames.get()));
    return PyRef::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

}  // namespace

namespace {

// `key` in a dict, or an empty reference.
PyRef dict_item(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) throw PythonError();
    return PyRef::borrow(value);
}

// The builtins a module function sees, as for a function defined in the
// module: its namespace's `__builtins__` (a module stands for its dict, any
// other object is used as a mapping), or the interpreter's builtins module
// when the namespace has none. Never the calling frame's builtins, which an
// `exec` with its own globals would decide.
PyRef module_builtins(PyObject* globals) {
    PyRef builtins = dict_item(globals, name(Name::BUILTINS));
    if (!builtins) {
        PyRef module = PyRef::steal(PyImport_ImportModule("builtins"));
        return PyRef::borrow(PyModule_GetDict(module.get()));
    }
    if (PyModule_Check(builtins.get())) return PyRef::borrow(PyModule_GetDict(builtins.get()));
    return builtins;
}

// `key` in a builtins mapping, or an empty reference when it has no such key.
PyRef builtin_item(PyObject* builtins, PyObject* key) {
    if (PyDict_Check(builtins)) return dict_item(builtins, key);
    PyObject* value = PyObject_GetItem(builtins, key);
    if (value != nullptr) return PyRef::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError();
    PyErr_Clear();
    return PyRef();
}

}  // namespace

PyRef CallContext::global(Name which) const {
    PyObject* key = name(which);
    if (PyRef value = dict_item(globals, key)) return value;
    PyRef builtins = module_builtins(globals);
    if (PyRef value = builtin_item(builtins.get(), key)) return value;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw PythonError();
}

PyRef make_function_type() { return PyRef::steal(PyType_FromSpec(&function_spec)); }

PyRef make_function(PyObject* type, const FunctionDef& def, PyObject* globals, PyObject* module_name) {
    PyRef defaults = def.takes_no_arguments ? PyRef::borrow(Py_None) : make_defaults(def);
    PyRef kwdefaults = def.takes_no_arguments ? PyRef::borrow(Py_None) : make_kwdefaults(def);
    PyRef annotations = make_annotations(def);

    PyRef self = PyRef::steal(
        reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(type))));
    auto* f = reinterpret_cast<FunctionObject*>(self.get());
    // Null every field first so that a failure below deallocates cleanly.
    f->vectorcall = function_vectorcall;
    f->def = &def;
    for (PyObject*& name : f->param_names) name = nullptr;
    f->globals = f->name = f->qualname = f->module = f->doc = nullptr;
    f->defaults = f->kwdefaults = f->annotations = f->code = nullptr;
    PyObject_GC_Track(self.get());

    for (int i = 0; i < def.n_params; ++i) {
        f->param_names[i] = PyRef::steal(PyUnicode_InternFromString(def.params[i].name)).release();
    }
    f->globals = PyRef::borrow(globals).release();
    f->name = PyRef::steal(PyUnicode_InternFromString(def.name)).release();
    f->qualname = PyRef::borrow(f->name).release();
    f->module = PyRef::borrow(module_name).release();
    f->doc = PyRef::steal(PyUnicode_FromString(def.doc)).release();
    f->defaults = defaults.release();
    f->kwdefaults = kwdefaults.release();
    f->annotations = annotations.release();
    f->code = make_code(def, f->param_names).release();
    return self;
}

}  // namespace pyext
