// Cleaning of spectra with a known precursor formula: a fragment is kept when
// at least one formula within the precursor (DBE 0 to 30) explains its mass,
// and it comes back with every such candidate and each candidate's ppm error.
#include "columns.hpp"
#include "registry.hpp"
#include "signal_poll.hpp"
#include "spectrum_rows.hpp"

namespace pyext {
namespace {

using CleanRecord = MassDecomposer::CleanSpectrumWithKnownPrecursor;
using Cleaned = MassDecomposer::CleanedSpectrumResult;

// Positions of the parameters in CLEANING_PARAMS, used to index args.objects for the Series and
// args.doubles for tolerance_ppm. The static_asserts below check both the order and the count.
enum : int { PRECURSOR_FORMULA_SERIES, FRAGMENT_MASSES_SERIES, FRAGMENT_INTENSITIES_SERIES, TOLERANCE_PPM };

// Used as the error text when the mass and intensity Series are checked against the precursor
// Series' length.
constexpr const char* LENGTH_MESSAGE =
    "fragment_masses_series and fragment_intensities_series lengths must match precursor_formula_series length.";

// The masses field is called "normalized_masses" although cleaning returns
// the measured masses unchanged; callers know the result by that name.
constexpr Name MASSES_FIELD = Name::NORMALIZED_MASSES;

// ------------------------------------------------------------------ input

struct CleaningInput {
    // One record per precursor row, in row order.
    std::vector<CleanRecord> spectra;
    // Filled by start_cleaning_batch from tolerance_ppm.
    DecompositionParams params;
};

// One record per precursor row. Masses and intensities stay whole even when
// their lengths differ: the driver pairs them up to the shorter list.
void read_records(const CallContext& ctx, const BoundArgs& args, const FormulaMatrix& precursors,
                  std::vector<CleanRecord>& spectra) {
    const Py_ssize_t n = precursors.rows();
    // The row count was already checked against the other Series before this function runs.
    spectra.reserve(static_cast<std::size_t>(n));
    // Each Series is turned into a Python list once, instead of a Polars call per row.
    PyRef mass_rows = call_method(args.objects[FRAGMENT_MASSES_SERIES], "to_list");
    PyRef intensity_rows = call_method(args.objects[FRAGMENT_INTENSITIES_SERIES], "to_list");
    SignalPoll signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Each row is one step of the signal check. float_row is called here without ARRAYS, so
        // its default conversion rule applies, unlike in clean_normalize.cpp.
        signals.step();
        // The cleaning drivers read neither the precursor mass nor the limit.
        spectra.push_back(
            {precursors.row(i), float_row(ctx, mass_rows.get(), i), float_row(ctx, intensity_rows.get(), i), 0.0, 0.0});
    }
}

// Checks the three Series; false when there are no spectra.
bool read_cleaning_input(const CallContext& ctx, const BoundArgs& args, CleaningInput& in) {
    // No ARRAYS argument is given here either, so the matrix uses its default conversion rule.
    FormulaMatrix precursors(ctx, args.objects[PRECURSOR_FORMULA_SERIES], "precursor_formula_series");
    // Two Series are checked against the precursor count here; the normalizing path also checks a
    // precursor-mass Series.
    const auto others = {args.objects[FRAGMENT_MASSES_SERIES], args.objects[FRAGMENT_INTENSITIES_SERIES]};
    if (!start_cleaning_batch(ctx, precursors, others, LENGTH_MESSAGE, args.doubles[TOLERANCE_PPM], in.params)) {
        return false;
    }
    read_records(ctx, args, precursors, in.spectra);
    return true;
}

// ----------------------------------------------------------------- output

struct CleanedTotals {
    // The count of kept fragments gives the row count of the inner offsets level.
    std::uint64_t frags = 0;  // kept fragments
    // Masses and intensities are counted from their own lists, because fill_columns copies them by
    // their own sizes rather than by the fragment count.
    std::uint64_t masses = 0;
    std::uint64_t intens = 0;
    // The candidate count sizes both the formula buffer and the error buffer, with one ppm error
    // per candidate.
    std::uint64_t formulas = 0;  // candidates of all kept fragments
};

CleanedTotals count_cleaned(const std::vector<Cleaned>& all_results) {
    CleanedTotals totals;
    for (const Cleaned& r : all_results) {
        totals.frags += r.fragment_formulas.size();
        totals.masses += r.masses.size();
        totals.intens += r.intensities.size();
        // Each kept fragment adds the number of its candidate formulas.
        for (const auto& candidates : r.fragment_formulas) totals.formulas += candidates.size();
    }
    return totals;
}

// Two offsets levels serve all list columns: kept fragments per spectrum and
// candidates per kept fragment.
struct CleanedColumns {
    // One row per spectrum, counting its kept fragments.
    OffsetsWriter frag_offsets;
    // One row per kept fragment, counting its candidates.
    OffsetsWriter formula_offsets;
    CleanedBuffers buffers;
};

void fill_columns(std::vector<Cleaned>&& all_results, CleanedColumns& cols) {
    CleanedBuffers& out = cols.buffers;
    for (Cleaned& r : all_results) {
        out.masses.write(r.masses.data(), r.masses.size());
        out.intensities.write(r.intensities.data(), r.intensities.size());
        for (std::size_t j = 0; j < r.fragment_formulas.size(); ++j) {
            const std::vector<Formula>& candidates = r.fragment_formulas[j];
            for (const Formula& f : candidates) out.formulas.write(f);
            // The error list is read with the candidate count, so fragment_errors_ppm[j] must hold
            // at least that many values.
            out.errors.write(r.fragment_errors_ppm[j].data(), candidates.size());
            cols.formula_offsets.end_row(candidates.size());
        }
        cols.frag_offsets.end_row(r.fragment_formulas.size());
        r = Cleaned{};  // freed once copied, as in fill_nested_formula_rows
    }
}

PyRef cleaned_result(const CallContext& ctx, std::vector<Cleaned>&& all_results, bool verbose) {
    const CleanedTotals totals = count_cleaned(all_results);
    // Both offsets levels are checked against the int32 range before any buffer is made.
    require_int32_count(totals.frags, FRAGMENTS_LIMIT_MESSAGE);
    require_int32_count(totals.formulas, FORMULAS_LIMIT_MESSAGE);
    std::optional<TextSizes> text_sizes = text_sizes_if(
        verbose, all_results, [](const Cleaned& r) -> const auto& { return r.fragment_formulas; });
    // The outer level has a row per spectrum and the inner level a row per kept fragment. The
    // masses and intensities buffers take their own totals, and the formula and error buffers both
    // take the candidate total.
    CleanedColumns cols{OffsetsWriter(ctx, all_results.size()),
                        OffsetsWriter(ctx, totals.frags),
                        {FlatDoubleWriter(ctx, totals.masses), FlatDoubleWriter(ctx, totals.intens),
                         FlatFormulaWriter(ctx, totals.formulas), FlatDoubleWriter(ctx, totals.formulas),
                         texts_if(ctx, std::move(text_sizes))}};
    ctx.memory->will_free(totals.formulas);
    fill_columns(std::move(all_results), cols);
    // The texts are spelled only after fill_columns has filled the flat formula buffer they read.
    if (verbose) cols.buffers.texts->write_formulas(cols.buffers.formulas.data());
    // The two levels are passed outermost first; a column of depth d is wrapped in the first d of
    // them.
    return struct_of_lists(ctx, {cols.frag_offsets.array(), cols.formula_offsets.array()},
                           cleaned_columns(MASSES_FIELD, 2, verbose, &cols.buffers));
}

PyRef empty_result(const CallContext& ctx, bool verbose) {
    // Zero rows, with the same fields and dtypes as a filled cleaning result.
    return empty_struct_of_lists(ctx, cleaned_columns(MASSES_FIELD, 2, verbose));
}

// ------------------------------------------------------------------ bodies

PyRef clean_spectra_known_precursor_parallel_impl(const CallContext& ctx, const BoundArgs& args) {
    CleaningInput in;
    // The plain and verbose bodies differ only in the verbose flag.
    if (!read_cleaning_input(ctx, args, in)) return empty_result(ctx, false);
    return cleaned_result(ctx, MassDecomposer::clean_spectra_known_precursor_parallel(in.spectra, in.params), false);
}

PyRef clean_spectra_known_precursor_parallel_verbose_impl(const CallContext& ctx, const BoundArgs& args) {
    CleaningInput in;
    if (!read_cleaning_input(ctx, args, in)) return empty_result(ctx, true);
    return cleaned_result(ctx, MassDecomposer::clean_spectra_known_precursor_parallel(in.spectra, in.params), true);
}

// Name, kind, default and type text per parameter; tolerance_ppm defaults to 5.0.
constexpr Param CLEANING_PARAMS[] = {
    {"precursor_formula_series", ParamKind::Object, 0.0, "pl.Series"},
    {"fragment_masses_series", ParamKind::Object, 0.0, "pl.Series"},
    {"fragment_intensities_series", ParamKind::Object, 0.0, "pl.Series"},
    {"tolerance_ppm", ParamKind::Float, 5.0, "float"},
};

// This keeps the enum and the table the same size.
static_assert(TOLERANCE_PPM + 1 == std::size(CLEANING_PARAMS));
static_assert(param_at(CLEANING_PARAMS, PRECURSOR_FORMULA_SERIES, "precursor_formula_series") &&
              param_at(CLEANING_PARAMS, FRAGMENT_MASSES_SERIES, "fragment_masses_series") &&
              param_at(CLEANING_PARAMS, FRAGMENT_INTENSITIES_SERIES, "fragment_intensities_series") &&
              param_at(CLEANING_PARAMS, TOLERANCE_PPM, "tolerance_ppm"));

// The signature text shared by both docstrings.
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

// The verbose docstring is the signature alone, with no description after it.
constexpr const char* VERBOSE_DOC = "clean_spectra_known_precursor_parallel_verbose" CLEANING_SIGNATURE;

#undef CLEANING_SIGNATURE

}  // namespace

constexpr FunctionDef CLEAN_SPECTRA_KNOWN_PRECURSOR_PARALLEL =
    function_def("clean_spectra_known_precursor_parallel", PLAIN_DOC, CLEANING_PARAMS, Floats::Positional, "pl.Series",
                 clean_spectra_known_precursor_parallel_impl);

// Unlike the normalizing verbose function, this one leaves tolerance_ppm positional.
constexpr FunctionDef CLEAN_SPECTRA_KNOWN_PRECURSOR_PARALLEL_VERBOSE =
    function_def("clean_spectra_known_precursor_parallel_verbose", VERBOSE_DOC, CLEANING_PARAMS, Floats::Positional,
                 "pl.Series", clean_spectra_known_precursor_parallel_verbose_impl);

}  // namespace pyext
