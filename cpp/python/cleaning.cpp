// Cleaning of spectra with a known precursor formula: a fragment is kept when
// at least one formula within the precursor (DBE 0 to 30) explains its mass,
// and it comes back with every such candidate and each candidate's ppm error.
#include <type_traits>

#include "columns.hpp"
#include "registry.hpp"
#include "signal_poll.hpp"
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
    SignalPoll signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.step();
        // The cleaning drivers read neither the precursor mass nor the limit.
        spectra.push_back(
            {precursors.row(i), float_row(ctx, mass_rows.get(), i), float_row(ctx, intensity_rows.get(), i), 0.0, 0.0});
    }
}

// Checks the three Series; false when there are no spectra.
bool read_cleaning_input(const CallContext& ctx, const BoundArgs& args, CleaningInput& in) {
    FormulaMatrix precursors(ctx, args.objects[PRECURSOR_FORMULA_SERIES], "precursor_formula_series");
    const auto others = {args.objects[FRAGMENT_MASSES_SERIES], args.objects[FRAGMENT_INTENSITIES_SERIES]};
    if (!start_cleaning_batch(ctx, precursors, others, LENGTH_MESSAGE, args.doubles[TOLERANCE_PPM], in.params)) {
        return false;
    }
    read_records(ctx, args, precursors, in.spectra);
    return true;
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

// Two offsets levels serve all list columns: kept fragments per spectrum and
// candidates per kept fragment.
struct CleanedColumns {
    OffsetsWriter frag_offsets;
    OffsetsWriter formula_offsets;
    CleanedBuffers buffers;
};

template <class Result>
CleanedColumns allocate_columns(const CallContext& ctx, std::uint64_t n_specs, const CleanedTotals& totals) {
    return CleanedColumns{OffsetsWriter(ctx, n_specs),
                          OffsetsWriter(ctx, totals.frags),
                          {FlatDoubleWriter(ctx, totals.masses), FlatDoubleWriter(ctx, totals.intens),
                           FlatFormulaWriter(ctx, totals.formulas), FlatDoubleWriter(ctx, totals.formulas),
                           texts_if(IS_VERBOSE<Result>, ctx, totals.formulas, totals.chars)}};
}

template <class Result>
void fill_columns(std::vector<Result>&& all_results, CleanedColumns& cols) {
    CleanedBuffers& out = cols.buffers;
    for (Result& r : all_results) {
        out.masses.write(r.masses.data(), r.masses.size());
        out.intensities.write(r.intensities.data(), r.intensities.size());
        for (std::size_t j = 0; j < r.fragment_formulas.size(); ++j) {
            const std::vector<Formula>& candidates = r.fragment_formulas[j];
            for (const Formula& f : candidates) out.formulas.write(f);
            out.errors.write(r.fragment_errors_ppm[j].data(), candidates.size());
            if constexpr (IS_VERBOSE<Result>) {
                const std::vector<std::string>& texts = r.fragment_formulas_strings[j];
                for (std::size_t k = 0; k < candidates.size(); ++k) out.texts->write(texts[k]);
            }
            cols.formula_offsets.end_row(candidates.size());
        }
        cols.frag_offsets.end_row(r.fragment_formulas.size());
        r = Result{};  // given back once copied, as in fill_nested_formula_rows
    }
}

template <class Result>
PyRef cleaned_result(const CallContext& ctx, std::vector<Result>&& all_results) {
    const CleanedTotals totals = count_cleaned(all_results);
    require_int32_count(totals.frags, FRAGMENTS_LIMIT_MESSAGE);
    require_int32_count(totals.formulas, FORMULAS_LIMIT_MESSAGE);
    if constexpr (IS_VERBOSE<Result>) require_int32_count(totals.chars, STRING_LENGTH_LIMIT_MESSAGE);
    CleanedColumns cols = allocate_columns<Result>(ctx, all_results.size(), totals);
    fill_columns(std::move(all_results), cols);
    return struct_of_lists(ctx, {cols.frag_offsets.array(), cols.formula_offsets.array()},
                           cleaned_columns(MASSES_FIELD, 2, IS_VERBOSE<Result>, &cols.buffers));
}

PyRef empty_result(const CallContext& ctx, bool verbose) {
    return empty_struct_of_lists(ctx, cleaned_columns(MASSES_FIELD, 2, verbose));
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
    return cleaned_result(ctx, MassDecomposer::clean_spectra_known_precursor_parallel_verbose(in.spectra, in.params));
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

#define CLEANING_SIGNATURE                                                                                   \
    "(precursor_formula_series: pl.Series, fragment_masses_series: pl.Series, fragment_intensities_series: " \
    "pl.Series, double tolerance_ppm: float = 5.0) -> pl.Series"

constexpr const char* PLAIN_DOC = "clean_spectra_known_precursor_parallel" CLEANING_SIGNATURE
                                  "\n"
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
