// Entry point of the extension module: multi-phase initialisation with a
// create step and an exec step, one interpreter and one module per process.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include "py_ref.hpp"

#include <numpy/ndarraytypes.h>

#include <utility>

#include "arrow_export.hpp"
#include "calls_at_exit.hpp"
#include "errors.hpp"
#include "function_object.hpp"
#include "module_state.hpp"
#include "registry.hpp"

namespace pyext {

ModuleState& module_state() {
    static ModuleState state;
    return state;
}

namespace {

// The functions in the order the exec step creates them.
const FunctionDef* const REGISTRATION_TABLE[] = {
    &GET_NUM_ELEMENTS,
    &GET_ELEMENT_INFO,
    &DECOMPOSE_MASS_PARALLEL,
    &DECOMPOSE_MASS_PARALLEL_VERBOSE,
    &DECOMPOSE_MASS_PARALLEL_PER_BOUNDS,
    &DECOMPOSE_MASS_PARALLEL_PER_BOUNDS_VERBOSE,
    &DECOMPOSE_SPECTRA_PARALLEL,
    &DECOMPOSE_SPECTRA_PARALLEL_PER_BOUNDS,
    &DECOMPOSE_SPECTRA_KNOWN_PRECURSOR_PARALLEL,
    &CLEAN_SPECTRA_KNOWN_PRECURSOR_PARALLEL,
    &CLEAN_SPECTRA_KNOWN_PRECURSOR_PARALLEL_VERBOSE,
    &DECOMPOSE_SPECTRA_KNOWN_PRECURSOR_PARALLEL_VERBOSE,
    &CLEAN_AND_NORMALIZE_SPECTRA_KNOWN_PRECURSOR_PARALLEL,
    &CLEAN_AND_NORMALIZE_SPECTRA_KNOWN_PRECURSOR_PARALLEL_VERBOSE,
};

// Oldest NumPy C-API feature level and newest ABI the module works with.
constexpr unsigned int MIN_NUMPY_FEATURE_VERSION = 16;
constexpr unsigned int MAX_NUMPY_ABI_VERSION = 0x2000000;

// Every step below reports failure by throwing; the two slots run them
// through the one exception translation, so that nothing but a Python
// exception reaches the import machinery.

// ------------------------------------------------------------ create step

void copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from, const char* to, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError();
        PyErr_Clear();
        return;
    }
    PyRef owned = PyRef::steal(value);
    if (!allow_none && value == Py_None) return;
    check(PyDict_SetItemString(module_dict, to, value));
}

PyRef create_module(PyObject* spec) {
    ModuleState& state = module_state();
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) throw PythonError();
    if (state.interpreter_id == -1) {
        state.interpreter_id = id;
    } else if (state.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        throw PythonError();
    }
    if (state.singleton != nullptr) return PyRef::borrow(state.singleton);
    // Made once per process, before the exec step: an exec step that fails
    // (memory ran out, say) and runs again later reuses it.
    if (state.function_type == nullptr) state.function_type = make_function_type().release();
    if (state.arrow_export_type == nullptr) state.arrow_export_type = make_arrow_export_type().release();

    PyRef name = PyRef::steal(PyObject_GetAttrString(spec, "name"));
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    PyObject* dict = PyModule_GetDict(module.get());
    copy_spec_attribute(spec, dict, "loader", "__loader__", true);
    copy_spec_attribute(spec, dict, "origin", "__file__", true);
    copy_spec_attribute(spec, dict, "parent", "__package__", true);
    copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false);
    return module;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    return call_translated([spec] { return create_module(spec).release(); }, static_cast<PyObject*>(nullptr));
}

// -------------------------------------------------------------- exec steps

void warn_on_version_mismatch() {
    const unsigned long runtime_major = (Py_Version >> 24) & 0xFF;
    const unsigned long runtime_minor = (Py_Version >> 16) & 0xFF;
    if (runtime_major == PY_MAJOR_VERSION && runtime_minor == PY_MINOR_VERSION) return;
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                           "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                           PY_MAJOR_VERSION, PY_MINOR_VERSION, MODULE_DOTTED_NAME, "does not match",
                           static_cast<int>(runtime_major), static_cast<int>(runtime_minor)));
}

// NumPy's compiled core (new reference), or null with the error set.
PyObject* import_multiarray() {
    PyObject* multiarray = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (multiarray == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        multiarray = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    return multiarray;
}

// The installed NumPy's C-API table if it is one this module was built for;
// any failure to find out counts as no (null).
void** numpy_api_compatible() {
    PyObject* multiarray = import_multiarray();
    if (multiarray == nullptr) return nullptr;
    PyRef owned_multiarray = PyRef::steal(multiarray);
    PyObject* capsule = PyObject_GetAttrString(multiarray, "_ARRAY_API");
    if (capsule == nullptr) return nullptr;
    PyRef owned_capsule = PyRef::steal(capsule);
    if (!PyCapsule_CheckExact(capsule)) return nullptr;
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    if (table == nullptr) return nullptr;
    using VersionFn = unsigned int (*)();
    using EndiannessFn = int (*)();
    const unsigned int abi = reinterpret_cast<VersionFn>(table[NUMPY_ABI_VERSION_SLOT])();
    const unsigned int feature = reinterpret_cast<VersionFn>(table[NUMPY_FEATURE_VERSION_SLOT])();
    const int endianness = reinterpret_cast<EndiannessFn>(table[NUMPY_ENDIANNESS_SLOT])();
    const bool compatible =
        abi <= MAX_NUMPY_ABI_VERSION && feature >= MIN_NUMPY_FEATURE_VERSION && endianness == NPY_CPU_LITTLE;
    return compatible ? table : nullptr;
}

void numpy_gate() {
    module_state().numpy_api = numpy_api_compatible();
    if (module_state().numpy_api != nullptr) return;
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError,
                    "numpy.core.multiarray failed to import (NumPy is missing or its C API does not match this "
                    "module)");
    throw PythonError();
}

void register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyRef key = PyRef::steal(PyUnicode_FromString(MODULE_DOTTED_NAME));
    const int present = PyDict_Contains(modules, key.get());
    check(present);
    if (present) return;
    check(PyDict_SetItem(modules, key.get(), module));
}

// Checks that one of NumPy's type objects exists and is at least as large as
// the structure this module was compiled against; returns it.
PyRef check_numpy_type(PyObject* numpy, const char* name, Py_ssize_t min_size) {
    PyRef obj = PyRef::steal(PyObject_GetAttrString(numpy, name));
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "numpy.%s is not a type object", name);
        throw PythonError();
    }
    if (reinterpret_cast<PyTypeObject*>(obj.get())->tp_basicsize < min_size) {
        PyErr_Format(PyExc_ValueError, "numpy.%s size changed, may indicate binary incompatibility", name);
        throw PythonError();
    }
    return obj;
}

void look_up_numpy_types() {
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    check_numpy_type(numpy.get(), "dtype", sizeof(PyArray_Descr));
    PyRef ndarray = check_numpy_type(numpy.get(), "ndarray", sizeof(PyArrayObject_fields));
    check_numpy_type(numpy.get(), "generic", sizeof(PyObject));
    check_numpy_type(numpy.get(), "ufunc", sizeof(PyObject));
    // The module state holds its own references; those from an earlier,
    // failed import are let go.
    PyObject* previous = std::exchange(module_state().ndarray_type, ndarray.release());
    Py_XDECREF(previous);
    // NumPy's own empty(), taken from where it is defined rather than from
    // `numpy`, which may have been rebound by now.
    PyRef multiarray = PyRef::steal(import_multiarray());
    PyRef empty = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "empty"));
    previous = std::exchange(module_state().numpy_empty, empty.release());
    Py_XDECREF(previous);
}

void import_as(PyObject* dict, const char* module_name, const char* as) {
    PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
    check(PyDict_SetItemString(dict, as, module.get()));
}

void import_typing_names(PyObject* dict) {
    PyRef typing = PyRef::steal(PyImport_ImportModule("typing"));
    for (const char* name : {"List", "Dict", "Tuple", "Iterable"}) {
        PyObject* value = PyObject_GetAttrString(typing.get(), name);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError();
            PyErr_Clear();
            PyRef text = PyRef::steal(PyUnicode_FromString(name));
            PyErr_Format(PyExc_ImportError, "cannot import name %S", text.get());
            throw PythonError();
        }
        PyRef owned_value = PyRef::steal(value);
        check(PyDict_SetItemString(dict, name, value));
    }
}

// Made once per process; a body that failed part way makes only the rest.
void intern_names() {
    PyObject** names = module_state().names;
    for (std::size_t i = 0; i < NAME_COUNT; ++i) {
        if (names[i] == nullptr) names[i] = PyRef::steal(PyUnicode_InternFromString(NAME_TEXTS[i].text)).release();
    }
}

void register_functions(PyObject* dict) {
    PyRef module_name = PyRef::steal(PyUnicode_FromString(MODULE_DOTTED_NAME));
    for (const FunctionDef* def : REGISTRATION_TABLE) {
        PyRef function = make_function(module_state().function_type, *def, dict, module_name.get());
        check(PyDict_SetItemString(dict, def->name, function.get()));
    }
}

// The module's calls let the page pool hold pages spare between them
// (page_pool.hpp); the engine by itself holds none.
void allow_spare_pages() {
    FormulaAnnotation::detail::PagePool::process().set_cap(FormulaAnnotation::tuning::SPARE_PAGES_CAP);
}

void bind_test_dict(PyObject* dict) {
    PyRef test = PyRef::steal(PyDict_New());
    check(PyDict_SetItemString(dict, "__test__", test.get()));
}

// Runs one exec step: 0, or -1 with the Python exception set.
template <class Step, class... Args>
int run_step(Step step, Args... args) {
    return call_translated(
        [&] {
            step(args...);
            return 0;
        },
        -1);
}

// A failed body leaves no singleton, so that a later import starts afresh.
int fail_exec() {
    Py_CLEAR(module_state().singleton);
    return -1;
}

int module_exec(PyObject* module) {
    ModuleState& state = module_state();
    if (state.singleton != nullptr) {
        if (state.singleton == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'mass_decomposer_cpp' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    state.singleton = PyRef::borrow(module).release();
    PyObject* dict = PyModule_GetDict(module);
    if (run_step(import_as, dict, "builtins", "__builtins__") < 0) return fail_exec();
    if (run_step(intern_names) < 0) return fail_exec();
    if (run_step(warn_on_version_mismatch) < 0) return fail_exec();
    if (run_step(numpy_gate) < 0) return fail_exec();
    if (run_step(register_in_sys_modules, module) < 0) return fail_exec();
    if (run_step(look_up_numpy_types) < 0) return fail_exec();
    if (run_step(import_as, dict, "pyarrow", "pa") < 0) return fail_exec();
    if (run_step(import_as, dict, "polars", "pl") < 0) return fail_exec();
    if (run_step(import_typing_names, dict) < 0) return fail_exec();
    if (run_step(import_as, dict, "numpy", "np") < 0) return fail_exec();
    if (run_step(register_functions, dict) < 0) return fail_exec();
    if (run_step(bind_test_dict, dict) < 0) return fail_exec();
    if (run_step(allow_spare_pages) < 0) return fail_exec();
    if (run_step(wait_for_calls_at_exit) < 0) return fail_exec();
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    MODULE_NAME,
    "\nWrapper of the mass decomposition implementation, running its batch\noperations with OpenMP "
    "parallelization.\n",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace pyext

PyMODINIT_FUNC PyInit_mass_decomposer_cpp() { return PyModuleDef_Init(&pyext::module_def); }
