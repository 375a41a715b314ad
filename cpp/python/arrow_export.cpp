#include "arrow_export.hpp"

#include "errors.hpp"
#include "module_state.hpp"

namespace pyext {
namespace {

struct ArrowExport {
    PyObject_HEAD
    PyObject* array;
};

PyObject* array_of(PyObject* self) { return reinterpret_cast<ArrowExport*>(self)->array; }

// The array holds nothing of ours, so no cycle runs through an export and
// the type needs no garbage collector support.
void export_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<ArrowExport*>(self)->array);
    PyObject_Free(self);
    // Each instance holds a reference to its heap type.
    Py_DECREF(type);
}

PyObject* export_arrow_c_array(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_translated(
        [&] {
            PyRef method = PyRef::steal(PyObject_GetAttr(array_of(self), name(Name::ARROW_C_ARRAY)));
            return PyRef::steal(PyObject_Call(method.get(), args, kwargs)).release();
        },
        static_cast<PyObject*>(nullptr));
}

PyMethodDef export_methods[] = {
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(export_arrow_c_array)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot export_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(export_dealloc)},
    {Py_tp_methods, export_methods},
    {0, nullptr},
};

// A heap type for the reason the function type is one. Its name must not
// mention pyarrow: Polars takes any type whose name does for a PyArrow one.
PyType_Spec export_spec = {
    "mass_decomposer_cpp.arrow_export",
    sizeof(ArrowExport),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    export_slots,
};

}  // namespace

PyRef make_arrow_export_type() { return PyRef::steal(PyType_FromSpec(&export_spec)); }

PyRef arrow_export(PyObject* array) {
    auto* type = reinterpret_cast<PyTypeObject*>(module_state().arrow_export_type);
    PyRef self = PyRef::steal(reinterpret_cast<PyObject*>(PyObject_New(ArrowExport, type)));
    reinterpret_cast<ArrowExport*>(self.get())->array = PyRef::borrow(array).release();
    return self;
}

}  // namespace pyext
