// Cleaning with mass normalization: the engine fits a linear mass-error model
// per spectrum, corrects the kept fragment masses with it and keeps one
// chosen formula per fragment whose corrected error stays within the limit.
#include "columns.hpp"
#include "registry.hpp"
#include "signal_poll.hpp"
#include "spectrum_rows.hpp"

namespace pyext {
namespace {

using CleanRecord = MassDecomposer::CleanSpectrumWithKnownPrecursor;
using Normalized = MassDecomposer::CleanedAndNormalizedSpectrumResult;

// Positions of the parameters in NORMALIZE_PARAMS. The Series use them to index args.objects and
// the two floats to index args.doubles. The static_asserts below tie each position to its name, so
// a reordering of one without the other does not compile.
enum : int {
    PRECURSOR_FORMULA_SERIES,
    PRECURSOR_MASSES_SERIES,
    FRAGMENT_MASSES_SERIES,
    FRAGMENT_INTENSITIES_SERIES,
    TOLERANCE_PPM,
    MAX_ALLOWED_NORMALIZED_MASS_ERROR_PPM,
};

// Used as the error text when the three other Series are checked against the precursor Series'
// length in start_cleaning_batch.
constexpr const char* LENGTH_MESSAGE = "All input series must have the same length.";

// The corrected masses from masses_normalized are written under this field, which is
// MASSES_NORMALIZED here but NORMALIZED_MASSES in cleaning.cpp.
constexpr Name MASSES_FIELD = Name::MASSES_NORMALIZED;

// These functions accept only NumPy arrays from their NumPy conversions.
constexpr ConvertedArray ARRAYS = ConvertedArray::NdArrayOnly;

// ------------------------------------------------------------------ input

struct NormalizeInput {
    // One record per precursor row, in row order, filled by read_records.
    std::vector<CleanRecord> spectra;
    // Filled by start_cleaning_batch from tolerance_ppm and then handed to the driver along with
    // the spectra.
    DecompositionParams params;
};

// A null precursor mass is 0.0, which also leaves the precursor out of the fit.
double precursor_mass_of_row(PyObject* precursor_masses, Py_ssize_t i) {
    // PySequence_GetItem returns a new reference, hence steal. The list comes from Series.to_list,
    // so a null row appears here as None.
    PyRef item = PyRef::steal(PySequence_GetItem(precursor_masses, i));
    return item.get() == Py_None ? 0.0 : as_double(item.get());
}

// One record per precursor row, lists kept whole. The driver takes only the
// fragments that have an intensity, so a spectrum with fewer intensities than
// masses is safe and simply has fewer candidates for keeping.
void read_records(const CallContext& ctx, const BoundArgs& args, const FormulaMatrix& precursors,
                  std::vector<CleanRecord>& spectra) {
    const Py_ssize_t n = precursors.rows();
    // The limit is one call-wide value, read once and copied into every record.
    const double max_error = args.doubles[MAX_ALLOWED_NORMALIZED_MASS_ERROR_PPM];
    spectra.reserve(static_cast<std::size_t>(n));
    // Each Series is turned into a Python list once, so that the row loop indexes plain lists
    // instead of calling into Polars for every row.
    PyRef mass_rows = call_method(args.objects[FRAGMENT_MASSES_SERIES], "to_list");
    PyRef intensity_rows = call_method(args.objects[FRAGMENT_INTENSITIES_SERIES], "to_list");
    PyRef precursor_masses = call_method(args.objects[PRECURSOR_MASSES_SERIES], "to_list");
    SignalPoll signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Each row is one step of the signal check, so a long read can stop for a pending signal.
        signals.step();
        CleanRecord record;
        record.precursor_formula = precursors.row(i);
        record.precursor_mass = precursor_mass_of_row(precursor_masses.get(), i);
        record.max_allowed_normalized_mass_error_ppm = max_error;
        // ARRAYS restricts the NumPy path to ndarrays, for both the masses and the intensities.
        record.fragment_masses = float_row(ctx, mass_rows.get(), i, ARRAYS);
        record.fragment_intensities = float_row(ctx, intensity_rows.get(), i, ARRAYS);
        spectra.push_back(std::move(record));
    }
}

// Checks the four Series; false when there are no spectra.
bool read_normalize_input(const CallContext& ctx, const BoundArgs& args, NormalizeInput& in) {
    // The precursor formulas are read first; their row count is the length the other Series are
    // checked against.
    FormulaMatrix precursors(ctx, args.objects[PRECURSOR_FORMULA_SERIES], "precursor_formula_series", ARRAYS);
    const auto others = {args.objects[FRAGMENT_MASSES_SERIES], args.objects[FRAGMENT_INTENSITIES_SERIES],
                         args.objects[PRECURSOR_MASSES_SERIES]};
    // On false, nothing is read and the caller returns the empty struct.
    if (!start_cleaning_batch(ctx, precursors, others, LENGTH_MESSAGE, args.doubles[TOLERANCE_PPM], in.params)) {
        return false;
    }
    read_records(ctx, args, precursors, in.spectra);
    return true;
}

// ----------------------------------------------------------------- output

// Kept fragments, one chosen formula each.
std::uint64_t count_kept(const std::vector<Normalized>& all_results) {
    std::uint64_t kept = 0;
    // Each chosen formula is one kept fragment. This count sizes every flat buffer, so it must
    // equal what fill_columns writes.
    for (const Normalized& r : all_results) kept += r.fragment_formulas.size();
    return kept;
}

// One offsets level (kept fragments per spectrum) serves every field.
struct NormalizedColumns {
    OffsetsWriter spec_offsets;
    CleanedBuffers buffers;
};

// The count of a spectrum comes from its formulas; the driver gives the
// other lists the same length.
void fill_columns(std::vector<Normalized>&& all_results, NormalizedColumns& cols) {
    CleanedBuffers& out = cols.buffers;
    for (Normalized& r : all_results) {
        const std::size_t cnt = r.fragment_formulas.size();
        // Every copy is bounded by cnt. For example, results with 3 and 0 kept fragments write 3
        // values per column and the offsets 0, 3, 3.
        out.masses.write(r.masses_normalized.data(), cnt);
        out.intensities.write(r.intensities.data(), cnt);
        for (const Formula& f : r.fragment_formulas) out.formulas.write(f);
        out.errors.write(r.fragment_errors_ppm.data(), cnt);
        cols.spec_offsets.end_row(cnt);
        r = Normalized{};  // freed once copied, as in fill_nested_formula_rows
    }
}

PyRef normalized_result(const CallContext& ctx, std::vector<Normalized>&& all_results, bool verbose) {
    const std::uint64_t kept = count_kept(all_results);
    // A total past the int32 offset range is rejected here, before any buffer is allocated.
    require_int32_count(kept, KEPT_FRAGMENTS_LIMIT_MESSAGE);
    // The text sizes are worked out while all_results still holds the formulas, since fill_columns
    // empties each result as it goes.
    std::optional<TextSizes> text_sizes = text_sizes_if(
        verbose, all_results, [](const Normalized& r) -> const auto& { return r.fragment_formulas; });
    // One offsets level with a row per spectrum, and four buffers of exactly `kept` values
    // (masses, intensities, formulas, errors), plus text buffers only when verbose.
    NormalizedColumns cols{OffsetsWriter(ctx, all_results.size()),
                           {FlatDoubleWriter(ctx, kept), FlatDoubleWriter(ctx, kept), FlatFormulaWriter(ctx, kept),
                            FlatDoubleWriter(ctx, kept), texts_if(ctx, std::move(text_sizes))}};
    ctx.memory->will_free(kept);
    fill_columns(std::move(all_results), cols);
    // The texts are spelled from the filled flat formula buffer, so this step must follow
    // fill_columns.
    if (verbose) cols.buffers.texts->write_formulas(cols.buffers.formulas.data());
    // Only one offsets level is passed, and every column has depth 1: one list per spectrum.
    return struct_of_lists(ctx, {cols.spec_offsets.array()}, cleaned_columns(MASSES_FIELD, 1, verbose, &cols.buffers));
}

PyRef empty_result(const CallContext& ctx, bool verbose) {
    // Zero rows but the same field names and full dtypes as a filled result.
    return empty_struct_of_lists(ctx, cleaned_columns(MASSES_FIELD, 1, verbose));
}

// ------------------------------------------------------------------ bodies

PyRef clean_and_normalize_spectra_known_precursor_parallel_impl(const CallContext& ctx, const BoundArgs& args) {
    NormalizeInput in;
    // The plain and verbose bodies differ only in the verbose flag they pass to both result
    // builders.
    if (!read_normalize_input(ctx, args, in)) return empty_result(ctx, false);
    return normalized_result(
        ctx, MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel(in.spectra, in.params), false);
}

PyRef clean_and_normalize_spectra_known_precursor_parallel_verbose_impl(const CallContext& ctx, const BoundArgs& args) {
    NormalizeInput in;
    if (!read_normalize_input(ctx, args, in)) return empty_result(ctx, true);
    return normalized_result(
        ctx, MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel(in.spectra, in.params), true);
}

// Name, kind, default and type text per parameter. Both floats default to 5.0 ppm.
constexpr Param NORMALIZE_PARAMS[] = {
    {"precursor_formula_series", ParamKind::Object, 0.0, "pl.Series"},
    {"precursor_masses_series", ParamKind::Object, 0.0, "pl.Series"},
    {"fragment_masses_series", ParamKind::Object, 0.0, "pl.Series"},
    {"fragment_intensities_series", ParamKind::Object, 0.0, "pl.Series"},
    {"tolerance_ppm", ParamKind::Float, 5.0, "float"},
    {"max_allowed_normalized_mass_error_ppm", ParamKind::Float, 5.0, "float"},
};

// This keeps the enum and the table the same size.
static_assert(MAX_ALLOWED_NORMALIZED_MASS_ERROR_PPM + 1 == std::size(NORMALIZE_PARAMS));
static_assert(param_at(NORMALIZE_PARAMS, PRECURSOR_FORMULA_SERIES, "precursor_formula_series") &&
              param_at(NORMALIZE_PARAMS, PRECURSOR_MASSES_SERIES, "precursor_masses_series") &&
              param_at(NORMALIZE_PARAMS, FRAGMENT_MASSES_SERIES, "fragment_masses_series") &&
              param_at(NORMALIZE_PARAMS, FRAGMENT_INTENSITIES_SERIES, "fragment_intensities_series") &&
              param_at(NORMALIZE_PARAMS, TOLERANCE_PPM, "tolerance_ppm") &&
              param_at(NORMALIZE_PARAMS, MAX_ALLOWED_NORMALIZED_MASS_ERROR_PPM,
                       "max_allowed_normalized_mass_error_ppm"));

// Both docstrings share this signature text. The verbose one inserts "*, " before the floats,
// matching its Floats::KeywordOnly registration.
#define SERIES_PARAMS                                                                                    \
    "(precursor_formula_series: pl.Series, precursor_masses_series: pl.Series, fragment_masses_series: " \
    "pl.Series, fragment_intensities_series: pl.Series, "
#define FLOAT_PARAMS \
    "double tolerance_ppm: float = 5.0, double max_allowed_normalized_mass_error_ppm: float = 5.0) -> pl.Series"

constexpr const char* PLAIN_DOC =
    "clean_and_normalize_spectra_known_precursor_parallel" SERIES_PARAMS FLOAT_PARAMS
    "\n"
    "\n"
    "Normalizes fragment masses using a spectrum-level linear error model augmented by the precursor point.\n"
    "After normalization, drops fragments whose abs(normalized error ppm) > max_allowed_normalized_mass_error_ppm.\n"
    "Arrow-backed construction avoids per-row Python lists.";

constexpr const char* VERBOSE_DOC =
    "clean_and_normalize_spectra_known_precursor_parallel_verbose" SERIES_PARAMS "*, " FLOAT_PARAMS
    "\n"
    "\n"
    "Verbose variant returning both numeric outputs and string representations for kept fragment formulas.";

#undef SERIES_PARAMS
#undef FLOAT_PARAMS

}  // namespace

// Registered with Floats::Positional, so the two floats may also be passed positionally here.
constexpr FunctionDef CLEAN_AND_NORMALIZE_SPECTRA_KNOWN_PRECURSOR_PARALLEL =
    function_def("clean_and_normalize_spectra_known_precursor_parallel", PLAIN_DOC, NORMALIZE_PARAMS,
                 Floats::Positional, "pl.Series", clean_and_normalize_spectra_known_precursor_parallel_impl);

// The two numeric parameters are keyword-only here.
constexpr FunctionDef CLEAN_AND_NORMALIZE_SPECTRA_KNOWN_PRECURSOR_PARALLEL_VERBOSE =
    function_def("clean_and_normalize_spectra_known_precursor_parallel_verbose", VERBOSE_DOC, NORMALIZE_PARAMS,
                 Floats::KeywordOnly, "pl.Series", clean_and_normalize_spectra_known_precursor_parallel_verbose_impl);

}  // namespace pyext
