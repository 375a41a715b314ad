/*
 * Provides the checks and row reading shared by the known-precursor functions that take Polars
 * Series. start_cleaning_batch applies the checks in a fixed order: first the formula width, then
 * each Series' length against the precursor row count, and only then the empty-batch exit, the
 * batch-size check and the parameter conversion. cleaned_columns gives the result's column layout,
 * with null data when no buffers are passed. float_row turns one listed row into doubles.
 */
#include "spectrum_rows.hpp"

#include <stdexcept>
#include <string>

namespace pyext {

DecompositionParams known_precursor_params(const CallContext& ctx, double tolerance_ppm) {
    PyRef min_bounds = dummy_bounds(ctx);
    PyRef max_bounds = dummy_bounds(ctx);
    // The two bounds PyRefs stay alive until convert_params returns, since it only receives their
    // borrowed pointers.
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
    // A result of -1 means a Python error was raised, and it reaches check before the test, where
    // a nonzero -1 would read as a mismatch.
    const int differs = PyObject_RichCompareBool(length.get(), expected.get(), Py_NE);
    check(differs);
    if (differs) throw std::invalid_argument(message);
}

bool start_cleaning_batch(const CallContext& ctx, const FormulaMatrix& precursors,
                          std::initializer_list<PyObject*> others, const char* message, double tolerance_ppm,
                          DecompositionParams& params) {
    require_formula_width(precursors);
    const Py_ssize_t n = precursors.rows();
    for (PyObject* series : others) require_series_length(series, n, message);
    // Zero rows return before require_batch_size and before params is written, so params keeps
    // whatever the caller passed in.
    if (n == 0) return false;
    require_batch_size(static_cast<std::uint64_t>(n));
    params = known_precursor_params(ctx, tolerance_ppm);
    return true;
}

std::vector<ListColumn> cleaned_columns(Name masses_name, int candidate_depth, bool verbose,
                                        const CleanedBuffers* buffers) {
    // Each column picks its writer through a pointer-to-member; without buffers, every array is
    // nullptr.
    const auto flat = [&](const auto member) { return buffers ? (buffers->*member).array() : nullptr; };
    const TextWriter* texts = buffers && buffers->texts ? &*buffers->texts : nullptr;
    return {
        {masses_name, Values::Float64, 1, true, flat(&CleanedBuffers::masses)},
        {Name::CLEANED_INTENSITIES, Values::Float64, 1, true, flat(&CleanedBuffers::intensities)},
        {Name::FRAGMENT_FORMULAS, Values::Formula, candidate_depth, true, flat(&CleanedBuffers::formulas)},
        {Name::FRAGMENT_FORMULAS_STR, Values::Text, candidate_depth, verbose, nullptr, texts},
        {Name::FRAGMENT_ERRORS_PPM, Values::Float64, candidate_depth, true, flat(&CleanedBuffers::errors)},
    };
}

std::vector<double> float_row(const CallContext& ctx, PyObject* rows, Py_ssize_t i, ConvertedArray accept) {
    // Sequence access rather than list macros: an object whose len() and
    // to_list() disagree then raises IndexError instead of reading past the end.
    PyRef item = PyRef::steal(PySequence_GetItem(rows, i));
    // A None row becomes an empty list, so the conversion yields a zero-length array and an empty
    // vector.
    if (item.get() == Py_None) item = PyRef::steal(PyList_New(0));
    PyRef contig = np_contiguous(ctx, item.get(), "float64", accept);
    TypedBuffer values(contig.get(), Elem::Float64, 1, false);
    const double* begin = values.data<double>();
    // Copying the values lets the result outlive contig's buffer.
    return std::vector<double>(begin, begin + values.length());
}

}  // namespace pyext
