#include "spectrum_rows.hpp"

#include <stdexcept>
#include <string>

namespace pyext {

DecompositionParams known_precursor_params(const CallContext& ctx, double tolerance_ppm) {
    PyRef min_bounds = dummy_bounds(ctx);
    PyRef max_bounds = dummy_bounds(ctx);
    return convert_params(ctx, tolerance_ppm, 0.0, FormulaAnnotation::KNOWN_PRECURSOR_MAX_DBE, min_bounds.get(),
                          max_bounds.get());
}

void require_formula_width(const FormulaMatrix& precursors) {
    if (precursors.columns() == FormulaAnnotation::NUM_ELEMENTS) return;
    throw std::invalid_argument("Each precursor formula must have length " +
                                std::to_string(FormulaAnnotation::NUM_ELEMENTS) + " (got " +
                                std::to_string(precursors.columns()) + ").");
}

void require_series_length(PyObject* series, Py_ssize_t rows, const char* message) {
    PyRef length = call_method(series, "len");
    PyRef expected = py_int(rows);
    const int differs = PyObject_RichCompareBool(length.get(), expected.get(), Py_NE);
    check(differs);
    if (differs) throw std::invalid_argument(message);
}

std::vector<double> float_row(const CallContext& ctx, PyObject* rows, Py_ssize_t i, ConvertedArray accept) {
    // Sequence access rather than list macros: an object whose len() and
    // to_list() disagree then raises IndexError instead of reading past the end.
    PyRef item = PyRef::steal(PySequence_GetItem(rows, i));
    if (item.get() == Py_None) item = PyRef::steal(PyList_New(0));
    PyRef contig = np_contiguous(ctx, item.get(), "float64", accept);
    TypedBuffer values(contig.get(), Elem::Float64, 1, false);
    const double* begin = values.data<double>();
    return std::vector<double>(begin, begin + values.length());
}

}  // namespace pyext
