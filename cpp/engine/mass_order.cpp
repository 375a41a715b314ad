#include "mass_order.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace FormulaAnnotation::detail {

std::vector<std::size_t> mass_order(const std::vector<double>& masses, std::size_t run) {
    constexpr int KEY_SHIFT = 36;  // the sign, exponent and 16 top fraction bits of a double
    constexpr int DIGIT_BITS = 9;
    constexpr int DIGITS = 3;  // 27 key bits
    const std::size_t n = masses.size();
    if (n > std::numeric_limits<uint32_t>::max() || run == 0) return {};
    // Each mass's key above its index; a positive double's bits order as it does.
    std::vector<uint64_t> keyed(n);
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t key = 0;
        if (masses[i] > 0) {
            uint64_t bits;
            std::memcpy(&bits, &masses[i], sizeof bits);
            key = bits >> KEY_SHIFT;
        }
        keyed[i] = key << 32 | i;
    }
    const auto by_key = [](uint64_t a, uint64_t b) { return a >> 32 < b >> 32; };
    // A stable radix sort of each run not in order already, lowest digit
    // first (ties keep input order), between the run and `other`.
    std::vector<uint64_t> other(std::min(n, run));
    bool reordered = false;
    for (std::size_t lo = 0; lo < n; lo += run) {
        uint64_t* const first = keyed.data() + lo;
        const std::size_t size = std::min(n - lo, run);
        if (std::is_sorted(first, first + size, by_key)) continue;
        reordered = true;
        uint64_t* from = first;
        uint64_t* to = other.data();
        for (int d = 0; d < DIGITS; ++d) {
            const int shift = 32 + d * DIGIT_BITS;
            std::size_t start[(1 << DIGIT_BITS) + 1] = {};
            for (std::size_t k = 0; k < size; ++k) ++start[((from[k] >> shift) & ((1 << DIGIT_BITS) - 1)) + 1];
            for (int b = 1; b <= (1 << DIGIT_BITS); ++b) start[b] += start[b - 1];
            for (std::size_t k = 0; k < size; ++k) to[start[(from[k] >> shift) & ((1 << DIGIT_BITS) - 1)]++] = from[k];
            std::swap(from, to);
        }
        if (from != first) std::copy(from, from + size, first);
    }
    if (!reordered) return {};
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::size_t>(keyed[k] & 0xFFFFFFFFu);
    return order;
}

}  // namespace FormulaAnnotation::detail
