// Spectra given as Polars Series: a precursor formula matrix and, per row, a
// list of numbers (fragment masses or intensities). The checks and the row
// reading shared by the known-precursor, cleaning and clean-and-normalize
// functions; each function decides the order in which it applies them.
#pragma once

#include <vector>

#include "conversions.hpp"

namespace pyext {

// The parameters of every known-precursor road: the caller's tolerance, the
// fixed DBE window 0 to 30 and two separate all-zero bounds arrays (the
// fragment engines take their bounds from each precursor formula).
DecompositionParams known_precursor_params(const CallContext& ctx, double tolerance_ppm);

// ValueError "Each precursor formula must have length 15 (got <columns>)."
void require_formula_width(const FormulaMatrix& precursors);

// ValueError `message` when series.len() != rows (Python's comparison; the
// Series method, not the built-in len()).
void require_series_length(PyObject* series, Py_ssize_t rows, const char* message);

// Item i of a to_list() result as doubles, through
// np.ascontiguousarray(item, dtype=np.float64); a None item is no values.
std::vector<double> float_row(const CallContext& ctx, PyObject* rows, Py_ssize_t i,
                              ConvertedArray accept = ConvertedArray::AnyBuffer);

}  // namespace pyext
