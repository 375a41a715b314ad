// Construction, single-mass decomposition, DBE filter and formula text.
#include "mass_decomposer_common.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

using namespace FormulaAnnotation;

namespace {

// Units per dalton of the integer mass space before any common divisor.
constexpr double INITIAL_PRECISION = 1.0 / 5963.337687;

// A DBE counts as whole within this of an integer (DBEs are whole or half-whole).
constexpr double DBE_WHOLE_NUMBER_TOLERANCE = 1e-8;

// Relative amount by which the integer window's start is lowered before it
// is rounded up (see integer_bound).
constexpr double WINDOW_START_MARGIN = 1e-12;

// 2^63: the first double that no longer fits a signed 64-bit integer.
constexpr double INT64_LIMIT_AS_DOUBLE = 9223372036854775808.0;

}  // namespace

double compute_mass_for(const Formula& formula) {
    double mass = 0.0;
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        mass += static_cast<double>(formula[i]) * ATOMIC_MASSES[i];
    }
    return mass;
}

MassDecomposer::MassDecomposer(const Formula& min_bounds, const Formula& max_bounds)
    : min_bounds_(min_bounds),
      max_bounds_(max_bounds),
      precision_(INITIAL_PRECISION),
      min_error_(0.0),
      max_error_(0.0),
      is_initialized_(false) {}

MassDecomposer::~MassDecomposer() = default;

namespace {

// Carbon first, hydrogen second, then the rest in table order.
constexpr int TEXT_ORDER[NUM_ELEMENTS] = {C, H, B, N, O, F, Na, Si, P, S, Cl, K, As, Br, I};

int decimal_digits(int32_t count) {
    int digits = 1;
    for (int32_t v = count; v >= 10; v /= 10) ++digits;
    return digits;
}

}  // namespace

std::size_t FormulaAnnotation::formula_text_size(const Formula& formula) {
    std::size_t size = 0;
    for (int idx : TEXT_ORDER) {
        const int32_t count = formula[idx];
        if (count <= 0) continue;
        size += std::char_traits<char>::length(ELEMENT_SYMBOLS[idx]);
        if (count != 1) size += static_cast<std::size_t>(decimal_digits(count));
    }
    return size;
}

char* FormulaAnnotation::write_formula_text(const Formula& formula, char* out) {
    for (int idx : TEXT_ORDER) {
        const int32_t count = formula[idx];
        if (count <= 0) continue;
        for (const char* symbol = ELEMENT_SYMBOLS[idx]; *symbol != '\0'; ++symbol) *out++ = *symbol;
        if (count == 1) continue;
        const int digits = decimal_digits(count);
        int32_t v = count;
        for (int d = digits - 1; d >= 0; --d) {
            out[d] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        out += digits;
    }
    return out;
}

std::string MassDecomposer::formula_to_string(const Formula& formula) {
    std::string text(formula_text_size(formula), '\0');
    write_formula_text(formula, text.data());
    return text;
}

bool MassDecomposer::check_dbe(const Formula& formula, double min_dbe, double max_dbe) const {
    // Sums in 64 bits: bounds up to INT32_MAX per element would overflow 32.
    const int64_t c_count = int64_t{formula[C]} + formula[Si];
    const int64_t h_count = formula[H];
    const int64_t n_count = int64_t{formula[N]} + formula[B] + formula[As];
    const int64_t p_count = formula[P];
    const int64_t x_count = int64_t{formula[F]} + formula[Cl] + formula[Br] + formula[I];
    const double dbe = static_cast<double>(2 * (c_count + 1) + n_count + 3 * p_count - h_count - x_count) * 0.5;
    // Written so that a NaN min_dbe rejects and a NaN max_dbe accepts.
    if (!(dbe >= min_dbe)) return false;
    if (dbe > max_dbe) return false;
    return std::fabs(dbe - std::round(dbe)) <= DBE_WHOLE_NUMBER_TOLERANCE;
}

void MassDecomposer::make_weights() {
    init_money_changing();
    discretize_masses();
    divide_by_gcd();
}

void MassDecomposer::ensure_initialized() {
    if (is_initialized_) return;
    make_weights();
    set_up_walk();
    compute_errors();
    is_initialized_ = true;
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
    // A count is at most INT32_MAX and an integer mass below 2^20, so neither
    // a product nor the sum of fifteen of them can overflow 64 bits.
    int64_t lowest = 0;
    int64_t highest = 0;
    for (const Weight& w : weights_) {
        lowest += std::max<int64_t>(w.min_count, 0) * w.integer_mass;
        highest += int64_t{w.max_count} * w.integer_mass;
    }
    return {lowest, highest};
}

std::vector<Formula> MassDecomposer::decompose(double target_mass, const DecompositionParams& params) {
    std::vector<Formula> results;
    decompose_into(target_mass, params, results);
    return results;
}

std::vector<FormulaWithString> with_formula_texts(const std::vector<Formula>& formulas) {
    std::vector<FormulaWithString> results;
    results.reserve(formulas.size());
    for (const Formula& f : formulas) results.push_back({f, MassDecomposer::formula_to_string(f)});
    return results;
}

std::vector<FormulaWithString> MassDecomposer::decompose_verbose(double target_mass,
                                                                 const DecompositionParams& params) {
    return with_formula_texts(decompose(target_mass, params));
}
