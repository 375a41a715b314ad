// The rules of a formula: its mass, its double-bond equivalent and its text.
#include <cmath>
#include <limits>
#include <string>

#include "mass_decomposer_common.hpp"

using namespace FormulaAnnotation;

double compute_mass_for(const Formula& formula) {
    double mass = 0.0;
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        mass += static_cast<double>(formula[i]) * ATOMIC_MASSES[i];
    }
    return mass;
}

int64_t FormulaAnnotation::dbe_twice(const Formula& formula) {
    // Sums in 64 bits: bounds up to INT32_MAX per element would overflow 32.
    int64_t twice = 2;
    for (int i = 0; i < NUM_ELEMENTS; ++i) twice += int64_t{DBE_TWICE_PER_ATOM[i]} * formula[i];
    return twice;
}

namespace {

// Twice a DBE is far inside these for 32-bit counts (below 2^37); bounds
// beyond them are clamped here, where a double still converts exactly.
constexpr double TWICE_LIMIT = 4611686018427387904.0;  // 2^62

}  // namespace

FormulaAnnotation::DbeWindow::DbeWindow(double min_dbe, double max_dbe) {
    // Doubling a double is exact; a NaN minimum admits nothing, a NaN
    // maximum sets no upper limit, as in dbe_passes().
    const double least = std::ceil(2.0 * min_dbe);
    const double most = std::floor(2.0 * max_dbe);
    if (std::isnan(least) || least > TWICE_LIMIT) {
        least_ = std::numeric_limits<int64_t>::max();
        most_ = std::numeric_limits<int64_t>::min();
        return;
    }
    least_ = least < -TWICE_LIMIT ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(least);
    if (std::isnan(most) || most > TWICE_LIMIT) {
        most_ = std::numeric_limits<int64_t>::max();
    } else {
        most_ = most < -TWICE_LIMIT ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(most);
    }
}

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
