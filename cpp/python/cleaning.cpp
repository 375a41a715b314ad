// Cleaning of spectra with a known precursor formula: a fragment is kept when
// at least one formula within the precursor (DBE 0 to 30) explains its mass,
// and it comes back with every such candidate and each candidate's ppm error.
#include <type_traits>

#include "columns.hpp"
#include "registry.hpp"
#include "spectrum_rows.hpp"

namespace pyext {
namespace {

using CleanRecord = MassDecomposer::CleanSpectrumWithKnownPrecursor;
using CleanedPlain = MassDecomposer::CleanedSpectrumResult;
using CleanedVerbose = MassDecomposer::CleanedSpectrumResultVerbose;

template <class Result>
constexpr bool IS_VERBOSE = std::is_same_v<Result, CleanedVerbose>;

enum : int { PRECURSOR_FORMULA_SERIES, FRAGMENT_MASSES_SERIES, FRAGMENT_INTENSITIES_SERIES, TOLERANCE_PPM };

constexpr const char* LENGTH_MESSAGE =
    "fragment_masses_series and fragment_intensities_series lengths must match precursor_formula_series length.";

// The masses field is called "normalized_masses" although cleaning returns
// the measured masses unchanged; callers know the result by that name.
constexpr Name MASSES_FIELD = Name::NORMALIZED_MASSES;
constexpr Name INTENSITIES_FIELD = Name::CLEANED_INTENSITIES;
constexpr Name FORMULAS_FIELD = Name::FRAGMENT_FORMULAS;
constexpr Name TEXTS_FIELD = Name::FRAGMENT_FORMULAS_STR;
constexpr Name ERRORS_FIELD = Name::FRAGMENT_ERRORS_PPM;

// ------------------------------------------------------------------ input

struct CleaningInput {
    std::vector<CleanRecord> spectra;
    DecompositionParams params;
};

// One record per precursor row. Masses and intensities stay whole even when
// their lengths differ: the driver pairs them up to the shorter list.
void read_records(const CallContext& ctx, const BoundArgs& args, const FormulaMatrix& precursors,
                  std::vector<CleanRecord>& spectra) {
    const Py_ssize_t n = precursors.rows();
    spectra.reserve(static_cast<std::size_t>(n));
    PyRef mass_rows = call_method(args.objects[FRAGMENT_MASSES_SERIES], "to_list");
    PyRef intensity_rows = call_method(args.objects[FRAGMENT_INTENSITIES_SERIES], "to_list");
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The cleaning drivers read neither the precursor mass nor the limit.
        spectra.push_back({precursors.row(i), float_row(ctx, mass_rows.get(), i),
                           float_row(ctx, intensity_rows.get(), i), 0.0, 0.0});
    }
}

// Checks the three Series; returns false when there are no spectra (the
// caller returns its typed empty result, and no row is read).
bool read_cleaning_input(const CallContext& ctx, const BoundArgs& args, CleaningInput& in) {
    FormulaMatrix precursors(ctx, args.objects[PRECURSOR_FORMULA_SERIES], "precursor_formula_series");
    require_formula_width(precursors);
    const Py_ssize_t n = precursors.rows();
    require_series_length(args.objects[FRAGMENT_MASSES_SERIES], n, LENGTH_MESSAGE);
    require_series_length(args.objects[FRAGMENT_INTENSITIES_SERIES], n, LENGTH_MESSAGE);
    if (n == 0) return false;
    require_batch_size(static_cast<std::uint64_t>(n));

    in.params = known_precursor_params(ctx, args.doubles[TOLERANCE_PPM]);
    read_records(ctx, args, precursors, in.spectra);
    return true;
}

PyRef empty_result(const CallContext& ctx, bool verbose) {
    PyRef masses = empty_series(ctx, MASSES_FIELD, float64_list_dtype(ctx).get());
    PyRef intensities = empty_series(ctx, INTENSITIES_FIELD, float64_list_dtype(ctx).get());
    PyRef formulas = empty_series(ctx, FORMULAS_FIELD, nested_formula_list_dtype(ctx).get());
    PyRef errors_dtype = list_dtype(ctx, float64_list_dtype(ctx).get());
    if (!verbose) {
        PyRef errors = empty_series(ctx, ERRORS_FIELD, errors_dtype.get());
        return struct_series(ctx, {masses.get(), intensities.get(), formulas.get(), errors.get()});
    }
    PyRef texts = empty_series(ctx, TEXTS_FIELD, nested_string_list_dtype(ctx).get());
    PyRef errors = empty_series(ctx, ERRORS_FIELD, errors_dtype.get());
    return struct_series(ctx, {masses.get(), intensities.get(), formulas.get(), texts.get(), errors.get()});
}

// ----------------------------------------------------------------- output

struct CleanedTotals {
    std::uint64_t frags = 0;  // kept fragments
    std::uint64_t masses = 0;
    std::uint64_t intens = 0;
    std::uint64_t formulas = 0;  // candidates of all kept fragments
    std::uint64_t chars = 0;     // bytes of their texts
};

template <class Result>
CleanedTotals count_cleaned(const std::vector<Result>& all_results) {
    CleanedTotals totals;
    for (const Result& r : all_results) {
        totals.frags += r.fragment_formulas.size();
        totals.masses += r.masses.size();
        totals.intens += r.intensities.size();
        for (const auto& candidates : r.fragment_formulas) totals.formulas += candidates.size();
        if constexpr (IS_VERBOSE<Result>) {
            for (const auto& texts : r.fragment_formulas_strings) {
                for (const std::string& text : texts) totals.chars += text.size();
            }
        }
    }
    return totals;
}

// Every buffer of the result, made in declaration order at its exact size.
// Two offsets levels serve all list columns: kept fragments per spectrum and
// candidates per kept fragment.
struct CleanedColumns {
    OffsetsWriter frag_offsets;
    OffsetsWriter formula_offsets;
    FlatDoubleWriter masses;
    FlatDoubleWriter intensities;
    FlatFormulaWriter formulas;
    FlatDoubleWriter errors;
    std::optional<TextWriter> texts;
};

template <class Result>
CleanedColumns allocate_columns(const CallContext& ctx, std::uint64_t n_specs, const CleanedTotals& totals) {
    return CleanedColumns{OffsetsWriter(ctx, n_specs),
                          OffsetsWriter(ctx, totals.frags),
                          FlatDoubleWriter(ctx, totals.masses),
                          FlatDoubleWriter(ctx, totals.intens),
                          FlatFormulaWriter(ctx, totals.formulas),
                          FlatDoubleWriter(ctx, totals.formulas),
                          texts_if(IS_VERBOSE<Result>, ctx, totals.formulas, totals.chars)};
}

template <class Result>
void fill_columns(const std::vector<Result>& all_results, CleanedColumns& cols) {
    for (const Result& r : all_results) {
        cols.masses.write(r.masses.data(), r.masses.size());
        cols.intensities.write(r.intensities.data(), r.intensities.size());
        for (std::size_t j = 0; j < r.fragment_formulas.size(); ++j) {
            const std::vector<Formula>& candidates = r.fragment_formulas[j];
            for (const Formula& f : candidates) cols.formulas.write(f);
            cols.errors.write(r.fragment_errors_ppm[j].data(), candidates.size());
            if constexpr (IS_VERBOSE<Result>) {
                const std::vector<std::string>& texts = r.fragment_formulas_strings[j];
                for (std::size_t k = 0; k < candidates.size(); ++k) cols.texts->write(texts[k]);
            }
            cols.formula_offsets.end_row(candidates.size());
        }
        cols.frag_offsets.end_row(r.fragment_formulas.size());
    }
}

// The two list columns of the spectrum level; the plain and verbose results
// make their Arrow arrays in different orders.
struct SpectrumLevel {
    PyRef offsets;
    PyRef masses;
    PyRef intensities;
};

template <class Result>
SpectrumLevel spectrum_level(const CallContext& ctx, const CleanedColumns& cols) {
    SpectrumLevel level;
    PyRef value_masses = float64_array(ctx, cols.masses.array());
    if constexpr (IS_VERBOSE<Result>) {
        level.offsets = arrow_offsets(ctx, cols.frag_offsets.array());
        level.masses = list_array(ctx, level.offsets.get(), value_masses.get());
        PyRef value_intens = float64_array(ctx, cols.intensities.array());
        level.intensities = list_array(ctx, level.offsets.get(), value_intens.get());
    } else {
        PyRef value_intens = float64_array(ctx, cols.intensities.array());
        level.offsets = arrow_offsets(ctx, cols.frag_offsets.array());
        level.masses = list_array(ctx, level.offsets.get(), value_masses.get());
        level.intensities = list_array(ctx, level.offsets.get(), value_intens.get());
    }
    return level;
}

// pa.ListArray.from_arrays(<outer>, pa.ListArray.from_arrays(<inner>, <values>))
PyRef nested_list(const CallContext& ctx, PyObject* outer_offsets, PyObject* inner_offsets, PyObject* values) {
    PyRef inner = list_array(ctx, inner_offsets, values);
    return list_array(ctx, outer_offsets, inner.get());
}

template <class Result>
PyRef cleaned_result(const CallContext& ctx, const std::vector<Result>& all_results) {
    const CleanedTotals totals = count_cleaned(all_results);
    require_int32_count(totals.frags, FRAGMENTS_LIMIT_MESSAGE);
    require_int32_count(totals.formulas, FORMULAS_LIMIT_MESSAGE);
    if constexpr (IS_VERBOSE<Result>) require_int32_count(totals.chars, STRING_LENGTH_LIMIT_MESSAGE);
    CleanedColumns cols = allocate_columns<Result>(ctx, all_results.size(), totals);
    fill_columns(all_results, cols);

    const SpectrumLevel level = spectrum_level<Result>(ctx, cols);
    PyRef fixed_formulas = fixed_formula_array(ctx, cols.formulas.array());
    PyRef offs_formulas_arr = arrow_offsets(ctx, cols.formula_offsets.array());
    PyRef formulas = nested_list(ctx, level.offsets.get(), offs_formulas_arr.get(), fixed_formulas.get());
    PyRef error_values = float64_array(ctx, cols.errors.array());
    PyRef errors = nested_list(ctx, level.offsets.get(), offs_formulas_arr.get(), error_values.get());
    PyRef texts;
    if constexpr (IS_VERBOSE<Result>) {
        PyRef string_values = utf8_array(ctx, *cols.texts);
        texts = nested_list(ctx, level.offsets.get(), offs_formulas_arr.get(), string_values.get());
    }

    PyRef s_masses = named_series(ctx, MASSES_FIELD, level.masses.get());
    PyRef s_intensities = named_series(ctx, INTENSITIES_FIELD, level.intensities.get());
    PyRef s_formulas = named_series(ctx, FORMULAS_FIELD, formulas.get());
    if constexpr (!IS_VERBOSE<Result>) {
        PyRef s_errors = named_series(ctx, ERRORS_FIELD, errors.get());
        return struct_series(ctx, {s_masses.get(), s_intensities.get(), s_formulas.get(), s_errors.get()});
    } else {
        PyRef s_texts = named_series(ctx, TEXTS_FIELD, texts.get());
        PyRef s_errors = named_series(ctx, ERRORS_FIELD, errors.get());
        return struct_series(ctx,
                             {s_masses.get(), s_intensities.get(), s_formulas.get(), s_texts.get(), s_errors.get()});
    }
}

// ------------------------------------------------------------------ bodies

PyRef clean_spectra_known_precursor_parallel_impl(const CallContext& ctx, const BoundArgs& args) {
    CleaningInput in;
    if (!read_cleaning_input(ctx, args, in)) return empty_result(ctx, false);
    return cleaned_result(ctx, MassDecomposer::clean_spectra_known_precursor_parallel(in.spectra, in.params));
}

PyRef clean_spectra_known_precursor_parallel_verbose_impl(const CallContext& ctx, const BoundArgs& args) {
    CleaningInput in;
    if (!read_cleaning_input(ctx, args, in)) return empty_result(ctx, true);
    return cleaned_result(ctx,
                          MassDecomposer::clean_spectra_known_precursor_parallel_verbose(in.spectra, in.params));
}

constexpr Param CLEANING_PARAMS[] = {
    {"precursor_formula_series", ParamKind::Object, 0.0, "pl.Series"},
    {"fragment_masses_series", ParamKind::Object, 0.0, "pl.Series"},
    {"fragment_intensities_series", ParamKind::Object, 0.0, "pl.Series"},
    {"tolerance_ppm", ParamKind::Float, 5.0, "float"},
};

static_assert(TOLERANCE_PPM + 1 == std::size(CLEANING_PARAMS));
static_assert(param_at(CLEANING_PARAMS, PRECURSOR_FORMULA_SERIES, "precursor_formula_series") &&
              param_at(CLEANING_PARAMS, FRAGMENT_MASSES_SERIES, "fragment_masses_series") &&
              param_at(CLEANING_PARAMS, FRAGMENT_INTENSITIES_SERIES, "fragment_intensities_series") &&
              param_at(CLEANING_PARAMS, TOLERANCE_PPM, "tolerance_ppm"));

#define CLEANING_SIGNATURE                                                                                 \
    "(precursor_formula_series: pl.Series, fragment_masses_series: pl.Series, fragment_intensities_series: " \
    "pl.Series, double tolerance_ppm: float = 5.0) -> pl.Series"

constexpr const char* PLAIN_DOC =
    "clean_spectra_known_precursor_parallel" CLEANING_SIGNATURE "\n"
    "\n"
    "Parallel cleaner with known precursor.\n"
    "Returns a Series[Struct] with fields:\n"
    "  - normalized_masses: List[Float64]\n"
    "  - cleaned_intensities: List[Float64]\n"
    "  - fragment_formulas: List[List[Array(Int32, NUM_ELEMENTS)]]\n"
    "  - fragment_errors_ppm: List[List[Float64]]\n"
    "Arrow-backed construction avoids per-row Python lists.";

constexpr const char* VERBOSE_DOC = "clean_spectra_known_precursor_parallel_verbose" CLEANING_SIGNATURE;

#undef CLEANING_SIGNATURE

}  // namespace

constexpr FunctionDef CLEAN_SPECTRA_KNOWN_PRECURSOR_PARALLEL =
    function_def("clean_spectra_known_precursor_parallel", PLAIN_DOC, CLEANING_PARAMS, Floats::Positional, "pl.Series",
                 clean_spectra_known_precursor_parallel_impl);

constexpr FunctionDef CLEAN_SPECTRA_KNOWN_PRECURSOR_PARALLEL_VERBOSE =
    function_def("clean_spectra_known_precursor_parallel_verbose", VERBOSE_DOC, CLEANING_PARAMS, Floats::Positional,
                 "pl.Series", clean_spectra_known_precursor_parallel_verbose_impl);

}  // namespace pyext
