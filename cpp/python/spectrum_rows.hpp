// Spectra given as Polars Series: a precursor formula matrix and, per row, a
// list of numbers (fragment masses or intensities). The checks and the row
// reading shared by the known-precursor, cleaning and clean-and-normalize
// functions; each function decides the order in which it applies them.
#pragma once

#include <vector>

#include "columns.hpp"

namespace pyext {

// The parameters of every function that takes known-precursor spectra: the caller's tolerance, the
// fixed DBE window 0 to 30 and two separate all-zero bounds arrays (the
// fragment engines take their bounds from each precursor formula).
DecompositionParams known_precursor_params(const CallContext& ctx, double tolerance_ppm);

// ValueError "Each precursor formula must have length 15 (got <columns>)."
void require_formula_width(const FormulaMatrix& precursors);

// ValueError `message` when series.len() != rows (Python's comparison; the
// Series method, not the built-in len()).
void require_series_length(PyObject* series, Py_ssize_t rows, const char* message);

// The checks of a cleaning batch: precursor formulas 15 wide, then every
// Series of `others` as long, in order. False when there are no spectra (the
// caller returns its typed empty result, and no row is read); otherwise the
// batch size is checked and `params` set for `tolerance_ppm`.
bool start_cleaning_batch(const CallContext& ctx, const FormulaMatrix& precursors,
                          std::initializer_list<PyObject*> others, const char* message, double tolerance_ppm,
                          DecompositionParams& params);

// Item i of a to_list() result as doubles, through
// np.ascontiguousarray(item, dtype=np.float64); a None item is no values.
std::vector<double> float_row(const CallContext& ctx, PyObject* rows, Py_ssize_t i,
                              ConvertedArray accept = ConvertedArray::AnyBuffer);

// The flat buffers of a cleaning result, made in declaration order at their
// exact sizes: kept masses and intensities, the kept candidates with their
// ppm errors and, for verbose results, the candidates' texts.
struct CleanedBuffers {
    FlatDoubleWriter masses;
    FlatDoubleWriter intensities;
    FlatFormulaWriter formulas;
    FlatDoubleWriter errors;
    std::optional<TextWriter> texts;
};

// The columns of a cleaning result in field order: the masses (under the
// unit's name) and intensities one list per spectrum, the candidates, their
// texts and errors `candidate_depth` lists deep. Without `buffers`, the
// columns of the typed empty result.
std::vector<ListColumn> cleaned_columns(Name masses_name, int candidate_depth, bool verbose,
                                        const CleanedBuffers* buffers = nullptr);

}  // namespace pyext
