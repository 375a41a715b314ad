// Spectra with a known precursor formula: every fragment mass is decomposed
// within that formula (0 up to its count per element), DBE window 0 to 30.
#include "columns.hpp"
#include "registry.hpp"
#include "signal_poll.hpp"
#include "spectrum_rows.hpp"

namespace pyext {
namespace {

// Positions in KNOWN_PRECURSOR_PARAMS; the static_asserts below fail to compile if these and the
// table disagree. TOLERANCE_PPM is a Float parameter, so it is read from args.doubles, the others
// from args.objects.
enum : int { PRECURSOR_FORMULA_SERIES, FRAGMENT_MASSES_SERIES, TOLERANCE_PPM };

// The same names label the empty results, so an empty call and a full one give Series of the same
// name.
constexpr Name FORMULAS_NAME = Name::FRAGMENT_FORMULAS;
constexpr Name TEXTS_NAME = Name::FRAGMENT_FORMULAS_STR;

constexpr const char* LENGTH_MESSAGE = "fragment_masses_series length must match precursor_formula_series length.";

// One SpectrumWithKnownPrecursor per precursor row, all decomposed with the one shared params.
struct KnownPrecursorInput {
    std::vector<SpectrumWithKnownPrecursor> spectra;
    DecompositionParams params;
};

// Checks and reads both Series; returns false when there are no precursor
// rows (the caller returns its typed empty result, nothing else is read).
bool read_known_precursor_input(const CallContext& ctx, const BoundArgs& args, KnownPrecursorInput& in) {
    // The row count is checked for zero before anything else: an empty precursor Series returns
    // the empty result even when the fragment Series has a different length or no valid width.
    FormulaMatrix precursors(ctx, args.objects[PRECURSOR_FORMULA_SERIES], "precursor_formula_series");
    const Py_ssize_t n = precursors.rows();
    if (n == 0) return false;
    require_formula_width(precursors);
    PyObject* fragment_masses_series = args.objects[FRAGMENT_MASSES_SERIES];
    require_series_length(fragment_masses_series, n, LENGTH_MESSAGE);
    require_batch_size(static_cast<std::uint64_t>(n));

    // Holds the caller's tolerance or, when it was not given, the table default of 5.0 filled in
    // by the binder.
    in.params = known_precursor_params(ctx, args.doubles[TOLERANCE_PPM]);
    in.spectra.reserve(static_cast<std::size_t>(n));
    // to_list runs once for the whole Series; float_row then reads row i out of that one list.
    PyRef frag_lists = call_method(fragment_masses_series, "to_list");
    SignalPoll signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.step();
        // Row i of the precursor matrix is paired with fragment list i; the length check above
        // guarantees both exist.
        in.spectra.push_back({precursors.row(i), float_row(ctx, frag_lists.get(), i)});
    }
    return true;
}

// The nested formula column "fragment_formulas" and, for verbose results,
// the nested text column over the same two offsets levels: row i and
// fragment list j hold as many texts as formulas. Plain results get the
// formula Series, verbose ones the tuple of both.
PyRef nested_result(const CallContext& ctx, std::vector<std::vector<std::vector<Formula>>>&& all_results,
                    bool verbose) {
    // Both counts are checked against the int32 limit before any output buffer is made, so an
    // oversized result fails before it allocates.
    const FormulaTotals totals = count_nested_formulas(all_results);
    require_int32_count(totals.lists, FRAGMENTS_LIMIT_MESSAGE);
    require_int32_count(totals.formulas, FORMULAS_LIMIT_MESSAGE);
    // Without verbose this is empty, and texts_if then adds no text column.
    std::optional<TextSizes> text_sizes = text_sizes_if(
        verbose, all_results, [](const std::vector<std::vector<Formula>>& row) -> const auto& { return row; });
    // Two offsets levels: one entry per spectrum over fragment lists, and one per fragment list
    // over the flat formulas. Example: spectra with 3 and 1 fragment lists give row offsets 0, 3,
    // 4.
    NestedFormulaColumns cols{OffsetsWriter(ctx, all_results.size()),
                              {OffsetsWriter(ctx, totals.lists), FlatFormulaWriter(ctx, totals.formulas),
                               texts_if(ctx, std::move(text_sizes))}};
    // Counted before fill_nested_formula_rows takes the records over, so the count is in place
    // whatever the filling does.
    ctx.memory->will_free(totals.formulas);
    fill_nested_formula_rows(std::move(all_results), cols);
    // The texts are written from the flat formula buffer only after it has been filled.
    if (verbose) cols.lists.texts->write_formulas(cols.lists.formulas.data());

    PyRef offs_specs_arr = arrow_offsets(ctx, cols.rows.array());
    PyRef offs_frags_arr = arrow_offsets(ctx, cols.lists.offsets.array());
    PyRef fixed_formulas = fixed_formula_array(ctx, cols.lists.formulas.array());
    // The inner level splits formulas per fragment list, and the outer level groups those lists
    // per spectrum.
    PyRef inner_formulas = list_array(ctx, offs_frags_arr.get(), fixed_formulas.get());
    PyRef outer_formulas = list_array(ctx, offs_specs_arr.get(), inner_formulas.get());
    PyRef formula_series = named_series(ctx, FORMULAS_NAME, outer_formulas.get());
    if (!verbose) return formula_series;

    // The text column reuses both offsets arrays, so its nesting matches the formula column entry
    // for entry.
    PyRef string_values = utf8_array(ctx, *cols.lists.texts);
    PyRef inner_strings = list_array(ctx, offs_frags_arr.get(), string_values.get());
    PyRef outer_strings = list_array(ctx, offs_specs_arr.get(), inner_strings.get());
    PyRef string_series = named_series(ctx, TEXTS_NAME, outer_strings.get());
    return PyRef::steal(PyTuple_Pack(2, formula_series.get(), string_series.get()));
}

PyRef decompose_spectra_known_precursor_parallel_impl(const CallContext& ctx, const BoundArgs& args) {
    KnownPrecursorInput in;
    if (!read_known_precursor_input(ctx, args, in)) {
        // An empty result still carries the nested formula list type, so its dtype matches that of
        // a full result.
        return empty_series(ctx, FORMULAS_NAME, nested_formula_list_dtype(ctx).get());
    }
    return nested_result(ctx, MassDecomposer::decompose_spectra_known_precursor_parallel(in.spectra, in.params), false);
}

PyRef decompose_spectra_known_precursor_parallel_verbose_impl(const CallContext& ctx, const BoundArgs& args) {
    KnownPrecursorInput in;
    if (!read_known_precursor_input(ctx, args, in)) {
        PyRef empty_formulas = empty_series(ctx, FORMULAS_NAME, nested_formula_list_dtype(ctx).get());
        PyRef empty_strings = empty_series(ctx, TEXTS_NAME, nested_string_list_dtype(ctx).get());
        // The verbose empty result keeps the tuple shape, with each Series typed as its full
        // counterpart.
        return PyRef::steal(PyTuple_Pack(2, empty_formulas.get(), empty_strings.get()));
    }
    return nested_result(ctx, MassDecomposer::decompose_spectra_known_precursor_parallel(in.spectra, in.params), true);
}

// The Float parameter comes last, so leading_required gives required = 2.
constexpr Param KNOWN_PRECURSOR_PARAMS[] = {
    {"precursor_formula_series", ParamKind::Object, 0.0, "pl.Series"},
    {"fragment_masses_series", ParamKind::Object, 0.0, "pl.Series"},
    {"tolerance_ppm", ParamKind::Float, 5.0, "float"},
};

static_assert(TOLERANCE_PPM + 1 == std::size(KNOWN_PRECURSOR_PARAMS));
static_assert(param_at(KNOWN_PRECURSOR_PARAMS, PRECURSOR_FORMULA_SERIES, "precursor_formula_series") &&
              param_at(KNOWN_PRECURSOR_PARAMS, FRAGMENT_MASSES_SERIES, "fragment_masses_series") &&
              param_at(KNOWN_PRECURSOR_PARAMS, TOLERANCE_PPM, "tolerance_ppm"));

// Shared by both docs, so the plain and verbose functions advertise the same parameters.
#define KNOWN_PRECURSOR_SIGNATURE \
    "(precursor_formula_series: pl.Series, fragment_masses_series: pl.Series, double tolerance_ppm: float = 5.0)"

constexpr const char* PLAIN_DOC =
    "decompose_spectra_known_precursor_parallel" KNOWN_PRECURSOR_SIGNATURE
    " -> pl.Series\n"
    "\n"
    "Converts the Polars Series to contiguous buffers and passes them to the parallel routine.\n"
    "- precursor_formula_series: pl.Series of fixed-size arrays (NUM_ELEMENTS) of int32.\n"
    "- fragment_masses_series: pl.Series of Python lists (variable length).\n"
    "Returns a Polars Series of List(List(Array(int32, NUM_ELEMENTS))) matching\n"
    "[spectrum][fragment][formula[NUM_ELEMENTS]] structure.";

constexpr const char* VERBOSE_DOC =
    "decompose_spectra_known_precursor_parallel_verbose" KNOWN_PRECURSOR_SIGNATURE " -> tuple[pl.Series, pl.Series]";

#undef KNOWN_PRECURSOR_SIGNATURE

}  // namespace

// With Floats::Positional, positional_max is 3, so tolerance_ppm may be passed third by position,
// and __defaults__ reports (5.0,).
constexpr FunctionDef DECOMPOSE_SPECTRA_KNOWN_PRECURSOR_PARALLEL =
    function_def("decompose_spectra_known_precursor_parallel", PLAIN_DOC, KNOWN_PRECURSOR_PARAMS, Floats::Positional,
                 "pl.Series", decompose_spectra_known_precursor_parallel_impl);

constexpr FunctionDef DECOMPOSE_SPECTRA_KNOWN_PRECURSOR_PARALLEL_VERBOSE = function_def(
    "decompose_spectra_known_precursor_parallel_verbose", VERBOSE_DOC, KNOWN_PRECURSOR_PARAMS, Floats::Positional,
    "tuple[pl.Series, pl.Series]", decompose_spectra_known_precursor_parallel_verbose_impl);

}  // namespace pyext
