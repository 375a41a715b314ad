// Mass lists: one Series of masses, with shared bounds or bounds per mass.
#include "columns.hpp"
#include "registry.hpp"

namespace pyext {
namespace {

using FormulaAnnotation::FormulaBlocks;

enum : int { TARGET_MASSES, MIN_BOUNDS, MAX_BOUNDS, TOLERANCE_PPM, MIN_DBE, MAX_DBE, MAX_HETERO_RATIO };

constexpr Name PLAIN_NAME = Name::DECOMPOSED_FORMULA;
constexpr Name FORMULAS_FIELD = Name::DECOMPOSED_FORMULAS;
constexpr Name TEXTS_FIELD = Name::DECOMPOSED_FORMULAS_STR;

// Formulas over every item of a batch.
FormulaTotals totals_of(const FormulaBlocks& blocks) {
    FormulaTotals totals;
    totals.lists = blocks.items();
    for (std::size_t i = 0; i < blocks.items(); ++i) totals.formulas += blocks.span(i).count;
    return totals;
}

// The fields of a verbose result, over the row offsets; without `cols`, those
// of the typed empty result.
std::vector<ListColumn> verbose_columns(const FormulaRowColumns* cols) {
    return {
        {FORMULAS_FIELD, Values::Formula, 1, true, cols ? cols->formulas.array() : nullptr},
        {TEXTS_FIELD, Values::Text, 1, true, nullptr, cols ? &*cols->texts : nullptr},
    };
}

// One row per mass: the row offsets, then the formulas moved out of the
// batch's blocks (which are released on the way) and, for verbose rows, their
// texts written from the flat buffer on the OpenMP threads. The plain result
// is the Series "decomposed_formula", List(Array(Int32, 15)); the verbose one
// a struct of the formula list and the formula texts, both over the same row
// offsets. The large buffers take their data from the page pool, all of them
// before the drain, which sends to the pool as many blocks as it holds beside
// them; the pool hears what the buffers take before the first is taken, so
// that it judges each by the whole result (a verbose call whose texts take it
// past the cap was judged by its formula buffer alone, and mapped it afresh
// every call).
PyRef formula_rows_result(const CallContext& call, FormulaBlocks blocks, bool verbose) {
    CallContext ctx = call;
    ctx.results_pooled = true;
    const FormulaTotals totals = totals_of(blocks);
    require_int32_count(totals.formulas, FORMULAS_LIMIT_MESSAGE);
    std::optional<TextSizes> text_sizes = text_sizes_if(verbose, blocks);
    ctx.memory->will_take(OffsetsWriter::pooled_bytes(blocks.items()) +
                          FlatFormulaWriter::pooled_bytes(totals.formulas) +
                          (text_sizes ? TextWriter::pooled_bytes(*text_sizes) : 0));
    FormulaRowColumns cols{OffsetsWriter(ctx, blocks.items()), FlatFormulaWriter(ctx, totals.formulas),
                           texts_if(ctx, std::move(text_sizes))};
    for (std::size_t i = 0; i < blocks.items(); ++i) cols.offsets.end_row(blocks.span(i).count);
    cols.formulas.drain(blocks, totals.formulas);
    if (!verbose) {
        PyRef formula_array = formula_list_array(ctx, cols.offsets.array(), cols.formulas.array());
        return named_series(ctx, PLAIN_NAME, formula_array.get());
    }
    cols.texts->write_formulas(cols.formulas.data());
    return struct_of_lists(ctx, {cols.offsets.array()}, verbose_columns(&cols));
}

PyRef empty_verbose_result(const CallContext& ctx) { return empty_struct_of_lists(ctx, verbose_columns(nullptr)); }

DecompositionParams shared_params(const CallContext& ctx, const BoundArgs& args) {
    return convert_params(ctx, args.doubles[TOLERANCE_PPM], args.doubles[MIN_DBE], args.doubles[MAX_DBE],
                          args.objects[MIN_BOUNDS], args.objects[MAX_BOUNDS]);
}

PyRef decompose_mass_parallel_impl(const CallContext& ctx, const BoundArgs& args) {
    MassArray masses(ctx, args.objects[TARGET_MASSES]);
    require_batch_size(static_cast<std::uint64_t>(masses.buffer.length()));
    const std::vector<double> masses_vec = masses.to_vector();
    const DecompositionParams params = shared_params(ctx, args);
    return formula_rows_result(ctx, MassDecomposer::decompose_parallel_blocks(masses_vec, params), false);
}

PyRef decompose_mass_parallel_verbose_impl(const CallContext& ctx, const BoundArgs& args) {
    MassArray masses(ctx, args.objects[TARGET_MASSES]);
    if (masses.buffer.length() == 0) return empty_verbose_result(ctx);
    require_batch_size(static_cast<std::uint64_t>(masses.buffer.length()));
    const std::vector<double> masses_vec = masses.to_vector();
    const DecompositionParams params = shared_params(ctx, args);
    return formula_rows_result(ctx, MassDecomposer::decompose_parallel_blocks(masses_vec, params, true), true);
}

// Masses and their bounds rows, checked against each other.
struct PerMassInput {
    std::vector<double> masses;
    per_mass_bounds bounds;
    DecompositionParams params;
};

// Returns false for zero masses (the caller returns its typed empty result).
bool read_per_mass_input(const CallContext& ctx, const BoundArgs& args, PerMassInput& in) {
    MassArray masses(ctx, args.objects[TARGET_MASSES]);
    FormulaMatrix min_bounds(ctx, args.objects[MIN_BOUNDS], "min_bounds_per_mass");
    FormulaMatrix max_bounds(ctx, args.objects[MAX_BOUNDS], "max_bounds_per_mass");
    const Py_ssize_t n = masses.buffer.length();
    if (n == 0) return false;
    if (min_bounds.rows() != n || max_bounds.rows() != n) {
        throw std::invalid_argument(
            "Number of rows in min_bounds_per_mass and max_bounds_per_mass must match the number of target "
            "masses.");
    }
    if (min_bounds.columns() != FormulaAnnotation::NUM_ELEMENTS ||
        max_bounds.columns() != FormulaAnnotation::NUM_ELEMENTS) {
        throw std::invalid_argument("Number of columns in bounds arrays must be " +
                                    std::to_string(FormulaAnnotation::NUM_ELEMENTS) + ".");
    }
    require_batch_size(static_cast<std::uint64_t>(n));
    PyRef zeros = dummy_bounds(ctx);
    in.params = convert_params(ctx, args.doubles[TOLERANCE_PPM], args.doubles[MIN_DBE], args.doubles[MAX_DBE],
                               zeros.get(), zeros.get());
    in.masses = masses.to_vector();
    in.bounds.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) in.bounds.emplace_back(min_bounds.row(i), max_bounds.row(i));
    return true;
}

PyRef decompose_mass_parallel_per_bounds_impl(const CallContext& ctx, const BoundArgs& args) {
    PerMassInput in;
    if (!read_per_mass_input(ctx, args, in)) return empty_series(ctx, PLAIN_NAME, formula_list_dtype(ctx).get());
    return formula_rows_result(
        ctx, MassDecomposer::decompose_masses_parallel_per_bounds_blocks(in.masses, in.bounds, in.params), false);
}

PyRef decompose_mass_parallel_per_bounds_verbose_impl(const CallContext& ctx, const BoundArgs& args) {
    PerMassInput in;
    if (!read_per_mass_input(ctx, args, in)) return empty_verbose_result(ctx);
    return formula_rows_result(
        ctx, MassDecomposer::decompose_masses_parallel_per_bounds_blocks(in.masses, in.bounds, in.params, true), true);
}

// Unformatted: clang-format reads the macro's last brace as the end of a block.
// clang-format off
#define TAIL_PARAMS                                                                        \
    {"tolerance_ppm", ParamKind::Float, 5.0, "float"}, {"min_dbe", ParamKind::Float, 0.0, "float"}, \
        {"max_dbe", ParamKind::Float, 40.0, "float"}, {"max_hetero_ratio", ParamKind::Float, 100.0, "float"}
// clang-format on

constexpr Param SHARED_BOUNDS_PARAMS[] = {
    {"target_masses", ParamKind::Object, 0.0, "pl.Series"},
    {"min_bounds", ParamKind::Array, 0.0, "np.ndarray"},
    {"max_bounds", ParamKind::Array, 0.0, "np.ndarray"},
    TAIL_PARAMS,
};

constexpr Param PER_MASS_BOUNDS_PARAMS[] = {
    {"target_masses", ParamKind::Object, 0.0, "pl.Series"},
    {"min_bounds_per_mass", ParamKind::Object, 0.0, "pl.Series"},
    {"max_bounds_per_mass", ParamKind::Object, 0.0, "pl.Series"},
    TAIL_PARAMS,
};

#undef TAIL_PARAMS

// The argument positions are those of both tables.
static_assert(MAX_HETERO_RATIO + 1 == std::size(SHARED_BOUNDS_PARAMS));
static_assert(MAX_HETERO_RATIO + 1 == std::size(PER_MASS_BOUNDS_PARAMS));
static_assert(param_at(SHARED_BOUNDS_PARAMS, TARGET_MASSES, "target_masses") &&
              param_at(SHARED_BOUNDS_PARAMS, MIN_BOUNDS, "min_bounds") &&
              param_at(SHARED_BOUNDS_PARAMS, MAX_BOUNDS, "max_bounds") &&
              param_at(SHARED_BOUNDS_PARAMS, TOLERANCE_PPM, "tolerance_ppm") &&
              param_at(SHARED_BOUNDS_PARAMS, MIN_DBE, "min_dbe") && param_at(SHARED_BOUNDS_PARAMS, MAX_DBE, "max_dbe"));
static_assert(param_at(PER_MASS_BOUNDS_PARAMS, TARGET_MASSES, "target_masses") &&
              param_at(PER_MASS_BOUNDS_PARAMS, MIN_BOUNDS, "min_bounds_per_mass") &&
              param_at(PER_MASS_BOUNDS_PARAMS, MAX_BOUNDS, "max_bounds_per_mass") &&
              param_at(PER_MASS_BOUNDS_PARAMS, TOLERANCE_PPM, "tolerance_ppm") &&
              param_at(PER_MASS_BOUNDS_PARAMS, MIN_DBE, "min_dbe") &&
              param_at(PER_MASS_BOUNDS_PARAMS, MAX_DBE, "max_dbe"));

#define TAIL_DOC                                                                                            \
    "double tolerance_ppm: float = 5.0, double min_dbe: float = 0.0, double max_dbe: float = 40.0, double " \
    "max_hetero_ratio: float = 100.0) -> pl.Series"
#define SHARED_DOC \
    "(target_masses: pl.Series, ndarray min_bounds: np.ndarray, ndarray max_bounds: np.ndarray, " TAIL_DOC
#define PER_MASS_DOC \
    "(target_masses: pl.Series, min_bounds_per_mass: pl.Series, max_bounds_per_mass: pl.Series, " TAIL_DOC

}  // namespace

constexpr FunctionDef DECOMPOSE_MASS_PARALLEL =
    function_def("decompose_mass_parallel", "decompose_mass_parallel" SHARED_DOC, SHARED_BOUNDS_PARAMS,
                 Floats::Positional, "pl.Series", decompose_mass_parallel_impl);

constexpr FunctionDef DECOMPOSE_MASS_PARALLEL_VERBOSE =
    function_def("decompose_mass_parallel_verbose", "decompose_mass_parallel_verbose" SHARED_DOC, SHARED_BOUNDS_PARAMS,
                 Floats::Positional, "pl.Series", decompose_mass_parallel_verbose_impl);

constexpr FunctionDef DECOMPOSE_MASS_PARALLEL_PER_BOUNDS =
    function_def("decompose_mass_parallel_per_bounds", "decompose_mass_parallel_per_bounds" PER_MASS_DOC,
                 PER_MASS_BOUNDS_PARAMS, Floats::Positional, "pl.Series", decompose_mass_parallel_per_bounds_impl);

constexpr FunctionDef DECOMPOSE_MASS_PARALLEL_PER_BOUNDS_VERBOSE = function_def(
    "decompose_mass_parallel_per_bounds_verbose", "decompose_mass_parallel_per_bounds_verbose" PER_MASS_DOC,
    PER_MASS_BOUNDS_PARAMS, Floats::Positional, "pl.Series", decompose_mass_parallel_per_bounds_verbose_impl);

}  // namespace pyext
