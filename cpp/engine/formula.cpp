// The rules of a formula: its mass, its double-bond equivalent and its text.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cmath>
#include <cstring>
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

// Spelling a formula reads no string and visits only the elements it holds,
// found from a mask of the present ones rather than by a test per element
// of the table: a verbose W1 call spells 1.27 million formulas twice (sized,
// then written), and with symbols measured as strings and a branch per
// element that was a quarter of its time at one thread (perf).

// The length of each element's symbol, in table order, with a 16th of 0 so
// that the counts are read as four vectors of four.
constexpr std::array<int32_t, 16> make_symbol_lengths() {
    std::array<int32_t, 16> lengths{};
    for (std::size_t i = 0; i < NUM_ELEMENTS; ++i) lengths[i] = ELEMENT_SYMBOLS[i][1] == '\0' ? 1 : 2;
    return lengths;
}

constexpr std::array<int32_t, 16> SYMBOL_LENGTHS = make_symbol_lengths();

// An element's text for a count below SHORT_COUNTS: its symbol and the
// count's digits (none for 1), at most four bytes, kept in a word.
constexpr int SHORT_COUNTS = 100;

struct ShortText {
    char bytes[4];
    int32_t length;
};

constexpr ShortText short_text(const char* symbol, int count) {
    ShortText t{{0, 0, 0, 0}, 0};
    for (const char* c = symbol; *c != '\0'; ++c) t.bytes[t.length++] = *c;
    if (count >= 10) t.bytes[t.length++] = static_cast<char>('0' + count / 10);
    if (count >= 2) t.bytes[t.length++] = static_cast<char>('0' + count % 10);
    return t;
}

struct ShortTexts {
    ShortText texts[NUM_ELEMENTS][SHORT_COUNTS];
};

constexpr ShortTexts make_short_texts() {
    ShortTexts all{};
    for (int k = 0; k < NUM_ELEMENTS; ++k) {
        const char* symbol = ELEMENT_SYMBOLS[static_cast<std::size_t>(TEXT_ORDER[k])];
        for (int count = 1; count < SHORT_COUNTS; ++count) all.texts[k][count] = short_text(symbol, count);
    }
    return all;
}

// By place in TEXT_ORDER, then count.
constexpr ShortTexts SHORT_TEXTS = make_short_texts();
static_assert(SHORT_TEXTS.texts[0][12].bytes[0] == 'C' && SHORT_TEXTS.texts[0][12].length == 3, "C12");
static_assert(SHORT_TEXTS.texts[6][1].bytes[1] == 'a' && SHORT_TEXTS.texts[6][1].length == 2, "Na");
// present_in_text_order() moves the first three bits and keeps the rest.
constexpr bool text_order_is_table_order_but_for_c_h_b() {
    if (!(H == 0 && B == 1 && C == 2 && TEXT_ORDER[0] == C && TEXT_ORDER[1] == H && TEXT_ORDER[2] == B)) return false;
    for (int k = 3; k < NUM_ELEMENTS; ++k) {
        if (TEXT_ORDER[k] != k) return false;
    }
    return true;
}
static_assert(text_order_is_table_order_but_for_c_h_b(), "text order is table order but for its first three");

int decimal_digits(int32_t count) {
    int digits = 1;
    for (int32_t v = count; v >= 10; v /= 10) ++digits;
    return digits;
}

// Bit k set where the element at place k of TEXT_ORDER is present.
unsigned present_in_text_order(const Formula& formula) {
    unsigned present = 0;
    for (int i = 0; i < NUM_ELEMENTS; ++i) present |= unsigned{formula[i] > 0} << i;
    // Table order puts H, B, C first; text order C, H, B.
    return (present & ~7u) | (present >> 2 & 1u) | (present & 3u) << 1;
}

// Writes the symbol and count of the element at place k of TEXT_ORDER; a
// short one as one four-byte word, whose bytes past its text the next
// element or formula overwrites.
char* write_element_padded(int k, int32_t count, char* out) {
    if (count < SHORT_COUNTS) {
        const ShortText& t = SHORT_TEXTS.texts[k][count];
        std::memcpy(out, t.bytes, sizeof t.bytes);
        return out + t.length;
    }
    for (const char* c = ELEMENT_SYMBOLS[static_cast<std::size_t>(TEXT_ORDER[k])]; *c != '\0'; ++c) *out++ = *c;
    const int digits = decimal_digits(count);
    for (int d = digits - 1; d >= 0; --d) {
        out[d] = static_cast<char>('0' + count % 10);
        count /= 10;
    }
    return out + digits;
}

}  // namespace

std::size_t FormulaAnnotation::formula_text_size(const Formula& formula) {
    // The order of the symbols does not change the size: the counts are
    // read in table order, four at a time, with no branch (most are 0, 1 or
    // below 100, in no pattern).
#if defined(__SSE2__)
    alignas(16) int32_t counts[16] = {};
    std::memcpy(counts, formula.data(), sizeof(Formula));
    const __m128i zero = _mm_setzero_si128();
    __m128i size = zero;
    __m128i large = zero;
    for (int v = 0; v < 16; v += 4) {
        const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(counts + v));
        const __m128i length = _mm_load_si128(reinterpret_cast<const __m128i*>(SYMBOL_LENGTHS.data() + v));
        size = _mm_add_epi32(size, _mm_and_si128(_mm_cmpgt_epi32(c, zero), length));
        // Each comparison is -1 where it holds: one digit more.
        size = _mm_sub_epi32(size, _mm_cmpgt_epi32(c, _mm_set1_epi32(1)));
        size = _mm_sub_epi32(size, _mm_cmpgt_epi32(c, _mm_set1_epi32(9)));
        size = _mm_sub_epi32(size, _mm_cmpgt_epi32(c, _mm_set1_epi32(99)));
        large = _mm_or_si128(large, _mm_cmpgt_epi32(c, _mm_set1_epi32(999)));
    }
    if (_mm_movemask_epi8(large) == 0) {
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), size);
        return static_cast<std::size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
    }
#endif
    std::size_t total = 0;
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        const int32_t count = formula[i];
        if (count <= 0) continue;
        total += static_cast<std::size_t>(SYMBOL_LENGTHS[static_cast<std::size_t>(i)]);
        if (count != 1) total += static_cast<std::size_t>(decimal_digits(count));
    }
    return total;
}

std::uint64_t FormulaAnnotation::formula_text_bytes(const Formula* formulas, std::size_t count) {
    std::uint64_t sum = 0;
    for (std::size_t f = 0; f < count; ++f) sum += formula_text_size(formulas[f]);
    return sum;
}

char* FormulaAnnotation::write_formula_text_padded(const Formula& formula, char* out) {
    // Only the elements present, found by their bits: which are is in no
    // pattern that a branch per element would predict.
    for (unsigned present = present_in_text_order(formula); present != 0; present &= present - 1) {
        const int k = __builtin_ctz(present);
        out = write_element_padded(k, formula[TEXT_ORDER[k]], out);
    }
    return out;
}

char* FormulaAnnotation::write_formula_text(const Formula& formula, char* out) {
    char text[MAX_FORMULA_TEXT + TEXT_PADDING];
    const std::size_t size = static_cast<std::size_t>(write_formula_text_padded(formula, text) - text);
    std::memcpy(out, text, size);
    return out + size;
}
