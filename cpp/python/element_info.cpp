// The element table as Python sees it.
#include "conversions.hpp"
#include "registry.hpp"

#include <cstring>

namespace pyext {
namespace {

using FormulaAnnotation::ATOMIC_MASSES;
using FormulaAnnotation::NUM_ELEMENTS;

// Takes no arguments, because it is built with the parameterless function_def, so bind refuses any
// positional or keyword argument; the result is the same count as the "COUNT" entry of
// get_element_info.
PyRef get_num_elements_impl(const CallContext&, const BoundArgs&) { return py_int(NUM_ELEMENTS); }

// Index i of the ORDER list and of the MASSES list describes the same element, because both loops
// run i from 0 to NUM_ELEMENTS in the same order; a caller can zip the two lists.
PyRef get_element_info_impl(const CallContext&, const BoundArgs&) {
    PyRef info = PyRef::steal(PyDict_New());
    PyRef order = PyRef::steal(PyList_New(0));
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        const char* symbol = FormulaAnnotation::element_symbol_at(i);
        // The length is passed explicitly from strlen, so each symbol must be a nul-terminated
        // UTF-8 string.
        PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(symbol, static_cast<Py_ssize_t>(std::strlen(symbol)), nullptr));
        check(PyList_Append(order.get(), text.get()));
    }
    check(PyDict_SetItem(info.get(), name(Name::ORDER), order.get()));
    PyRef masses = PyRef::steal(PyList_New(0));
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        PyRef mass = PyRef::steal(PyFloat_FromDouble(ATOMIC_MASSES[static_cast<std::size_t>(i)]));
        check(PyList_Append(masses.get(), mass.get()));
    }
    check(PyDict_SetItem(info.get(), name(Name::MASSES), masses.get()));
    PyRef count = py_int(NUM_ELEMENTS);
    check(PyDict_SetItem(info.get(), name(Name::COUNT), count.get()));
    return info;
}

}  // namespace

// The no-parameter overload leaves no return annotation, so __annotations__ stays an empty dict.
constexpr FunctionDef GET_NUM_ELEMENTS =
    function_def("get_num_elements", "get_num_elements()", nullptr, get_num_elements_impl);

constexpr FunctionDef GET_ELEMENT_INFO =
    function_def("get_element_info", "get_element_info() -> dict\n\nReturns a dictionary with element information.",
                 "dict", get_element_info_impl);

}  // namespace pyext
