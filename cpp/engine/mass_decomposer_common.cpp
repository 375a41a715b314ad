// The engine: construction, the batch engines' set-up, formula text, the DBE
// test and the single-mass query, which hands the integer window to the
// window walk. Its initialisation (weights, the walk, the error range) is in
// mass_decomposer_money_changing.cpp.
#include "mass_decomposer_common.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "batch_control.hpp"
#include "formula_sink.hpp"
#include "tuning.hpp"
#include "window_walk.hpp"

using namespace FormulaAnnotation;

namespace {

// Units per dalton of the integer mass space before any common divisor.
constexpr double INITIAL_PRECISION = 1.0 / 5963.337687;

// Relative amount by which the integer window's start is lowered before it
// is rounded up (see integer_bound).
constexpr double WINDOW_START_MARGIN = 1e-12;

// 2^63: the first double that no longer fits a signed 64-bit integer.
constexpr double INT64_LIMIT_AS_DOUBLE = 9223372036854775808.0;

}  // namespace

MassDecomposer::MassDecomposer(const Formula& min_bounds, const Formula& max_bounds)
    : min_bounds_(min_bounds),
      max_bounds_(max_bounds),
      precision_(INITIAL_PRECISION),
      min_error_(0.0),
      max_error_(0.0),
      is_initialized_(false) {}

MassDecomposer::MassDecomposer(MassDecomposer&&) noexcept = default;
MassDecomposer& MassDecomposer::operator=(MassDecomposer&&) noexcept = default;
MassDecomposer::~MassDecomposer() = default;

std::string MassDecomposer::formula_to_string(const Formula& formula) {
    std::string text(formula_text_size(formula), '\0');
    write_formula_text(formula, text.data());
    return text;
}

bool MassDecomposer::check_dbe(const Formula& formula, double min_dbe, double max_dbe) const {
    return dbe_passes(dbe_twice(formula), min_dbe, max_dbe);
}

MassDecomposer MassDecomposer::for_batch(const Formula& min_bounds, const Formula& max_bounds, std::size_t queries) {
    MassDecomposer engine(min_bounds, max_bounds);
    engine.expected_queries_ = queries;
    if (queries > 0) engine.ensure_initialized();
    return engine;
}

MassDecomposer MassDecomposer::sibling() const {
    MassDecomposer engine(min_bounds_, max_bounds_);
    engine.expected_queries_ = expected_queries_;
    if (!is_initialized_) return engine;
    engine.weights_ = weights_;
    engine.walk_ = walk_ != nullptr ? walk_->sibling() : nullptr;
    engine.precision_ = precision_;
    engine.min_error_ = min_error_;
    engine.max_error_ = max_error_;
    engine.is_initialized_ = true;
    return engine;
}

std::pair<int64_t, int64_t> MassDecomposer::integer_bound(double mass_from, double mass_to) const {
    // A formula made only of the element with the largest discretisation error
    // has its integer mass exactly at the widened lower end; rounding can land
    // this quotient a hair above that integer, and ceil would then drop an
    // exact match (H2 at 2.01565 Da and 0 ppm, say). Lowering it by a relative
    // WINDOW_START_MARGIN, far above the rounding error, keeps such formulas; the exact
    // recheck in decompose removes whatever else the slightly wider window admits.
    const double from_d = std::ceil(mass_from * (1.0 + min_error_) / precision_ * (1.0 - WINDOW_START_MARGIN));
    const double to_d = std::floor(mass_to * (1.0 + max_error_) / precision_);
    if (from_d >= INT64_LIMIT_AS_DOUBLE || to_d >= INT64_LIMIT_AS_DOUBLE) {
        throw std::runtime_error("Mass too large for 64-bit integer space.");
    }
    // Decide NaN and negative values in double: converting them is undefined.
    const int64_t start = (from_d > 0.0) ? static_cast<int64_t>(from_d) : 0;
    if (std::isnan(to_d)) return {start, start - 1};
    const int64_t end = (to_d > static_cast<double>(start)) ? static_cast<int64_t>(to_d) : start;
    return {start, end};
}

std::pair<int64_t, int64_t> MassDecomposer::reachable_integer_masses() const {
    if (walk_ == nullptr) return {0, 0};
    return {walk_->lowest(), walk_->highest()};
}

void MassDecomposer::decompose_into(double target_mass, const DecompositionParams& params, std::vector<Formula>& out) {
    VectorSink sink(out);
    decompose_into(target_mass, params, sink);
}

void MassDecomposer::decompose_into(double target_mass, const DecompositionParams& params, FormulaSink& out) {
    ensure_initialized();
    const double tolerance = params.tolerance_ppm * (std::max(target_mass, PPM_MASS_FLOOR) * 1e-6);
    const auto [start, end] = integer_bound(target_mass - tolerance, target_mass + tolerance);
    if (walk_ == nullptr) return;
    // Integer masses the bounds cannot reach have no valid formula; skipping
    // them keeps mistyped huge masses from walking practically forever.
    const int64_t first = std::max(start, walk_->lowest());
    const int64_t last = std::min(end, walk_->highest());
    if (first > last) return;
    walk_->decompose(first, last, {target_mass, tolerance, params.min_dbe, params.max_dbe}, out);
}

std::vector<Formula> MassDecomposer::decompose(double target_mass, const DecompositionParams& params) {
    std::vector<Formula> results;
    decompose_into(target_mass, params, results);
    return results;
}

namespace {

// make(formula) for every formula, in order. Millions of texts take a
// second or more, so the running batch is asked whether to stop before the
// first and every tuning::STOP_CHECK_INTERVAL formulas.
template <class Make>
auto each_formula(const std::vector<Formula>& formulas, Make make) {
    std::vector<decltype(make(Formula{}))> results;
    results.reserve(formulas.size());
    for (std::size_t i = 0; i < formulas.size(); ++i) {
        if (i % tuning::STOP_CHECK_INTERVAL == 0) throw_if_batch_stopped();
        results.push_back(make(formulas[i]));
    }
    return results;
}

}  // namespace

std::vector<FormulaWithString> with_formula_texts(const std::vector<Formula>& formulas) {
    return each_formula(formulas, [](const Formula& f) {
        return FormulaWithString{f, MassDecomposer::formula_to_string(f)};
    });
}

std::vector<std::string> formula_texts(const std::vector<Formula>& formulas) {
    return each_formula(formulas, MassDecomposer::formula_to_string);
}

std::vector<FormulaWithString> MassDecomposer::decompose_verbose(double target_mass,
                                                                 const DecompositionParams& params) {
    return with_formula_texts(decompose(target_mass, params));
}
