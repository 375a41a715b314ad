// Element table, formula record, formula text and formula mass.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "mass_decomposer_common.hpp"
#include "test_support.hpp"

using namespace FormulaAnnotation;

namespace {

struct ElementRow {
    ElementIndex index;
    const char* symbol;
    double mass;
};

// The fifteen elements with their monoisotopic masses, in index order.
constexpr ElementRow kElements[] = {
    {H, "H", 1.007825},      {B, "B", 11.009305},  {C, "C", 12.0},         {N, "N", 14.003074},   {O, "O", 15.994915},
    {F, "F", 18.998403},     {Na, "Na", 22.98977}, {Si, "Si", 27.9769265}, {P, "P", 30.973762},   {S, "S", 31.972071},
    {Cl, "Cl", 34.96885271}, {K, "K", 38.963707},  {As, "As", 74.921596},  {Br, "Br", 78.918338}, {I, "I", 126.904468},
};

TEST(ElementTable, HoldsFifteenElementsInIndexOrder) {
    ASSERT_EQ(NUM_ELEMENTS, 15);
    ASSERT_EQ(ELEMENT_SYMBOLS.size(), 15u);
    ASSERT_EQ(ATOMIC_MASSES.size(), 15u);
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        const ElementRow& row = kElements[i];
        SCOPED_TRACE(row.symbol);
        EXPECT_EQ(static_cast<int>(row.index), i);
        EXPECT_STREQ(ELEMENT_SYMBOLS[static_cast<std::size_t>(i)], row.symbol);
        EXPECT_STREQ(element_symbol_at(i), row.symbol);
        EXPECT_EQ(ATOMIC_MASSES[static_cast<std::size_t>(i)], row.mass);
    }
}

// The engine sorts its weights by mass and expects that to keep index order.
TEST(ElementTable, MassesAscendStrictlyWithIndex) {
    for (std::size_t i = 1; i < ATOMIC_MASSES.size(); ++i) {
        EXPECT_LT(ATOMIC_MASSES[i - 1], ATOMIC_MASSES[i]) << ELEMENT_SYMBOLS[i];
    }
}

// The Python side copies a formula as one block of 15 int32 counts.
TEST(FormulaRecord, IsOneBlockOfFifteenInt32Counts) {
    static_assert(sizeof(Formula) == 60, "a formula is 15 contiguous 32-bit counts");
    const Formula f = formula({{H, 12}, {C, 6}, {O, 6}, {I, -3}});
    const int32_t* data = formula_data_const(f);
    ASSERT_EQ(data, &f[0]);
    for (int i = 0; i < NUM_ELEMENTS; ++i) EXPECT_EQ(data[i], f[static_cast<std::size_t>(i)]);
}

struct TextCase {
    const char* name;
    Formula formula;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class FormulaText : public ::testing::TestWithParam<TextCase> {};

TEST_P(FormulaText, WritesCarbonHydrogenThenIndexOrder) {
    EXPECT_EQ(MassDecomposer::formula_to_string(GetParam().formula), GetParam().text);
}

Formula all_of(int32_t count) {
    Formula f{};
    f.fill(count);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, FormulaText,
    ::testing::Values(TextCase{"Glucose", formula({{C, 6}, {H, 12}, {O, 6}}), "C6H12O6"},
                      TextCase{"Methane", formula({{C, 1}, {H, 4}}), "CH4"},
                      TextCase{"Water", formula({{H, 2}, {O, 1}}), "H2O"},
                      TextCase{"SodiumChloride", formula({{Na, 1}, {Cl, 1}}), "NaCl"},
                      // Only C and H move to the front; B keeps its table place after H.
                      TextCase{"HydrogenBeforeBoron", formula({{H, 2}, {B, 1}, {Cl, 1}}), "H2BCl"},
                      TextCase{"TwoDigitCount", formula({{C, 10}}), "C10"},
                      TextCase{"LargestCount", formula({{C, INT32_MAX}}), "C2147483647"},
                      TextCase{"EveryElementOnce", all_of(1), "CHBNOFNaSiPSClKAsBrI"},
                      TextCase{"EveryElementTwice", all_of(2), "C2H2B2N2O2F2Na2Si2P2S2Cl2K2As2Br2I2"},
                      TextCase{"AllZero", Formula{}, ""}, TextCase{"AllNegative", all_of(-4), ""},
                      TextCase{"NegativeCountLeftOut", formula({{C, -2}, {H, 4}, {O, -1}, {S, 1}}), "H4S"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// The text spelled here from its rule alone: C, H, then table order, each
// present element's symbol and, above one, its decimal count.
std::string reference_text(const Formula& f) {
    std::string text;
    for (int i :
         {static_cast<int>(C), static_cast<int>(H), static_cast<int>(B), 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) {
        const int32_t count = f[static_cast<std::size_t>(i)];
        if (count <= 0) continue;
        text += ELEMENT_SYMBOLS[static_cast<std::size_t>(i)];
        if (count != 1) text += std::to_string(count);
    }
    return text;
}

// Counts at every edge of how a count is spelled: left out, bare, one to
// ten digits.
constexpr int32_t kEdgeCounts[] = {INT32_MIN, -7,  0,   1,   2,    9,     10,         11,       42,
                                   99,        100, 101, 999, 1000, 65536, 1000000000, INT32_MAX};

// Random formulas over the edge counts: the size, the exact writer and the
// padded one agree with the rule, the exact writer touches nothing past its
// text and the padded one at most TEXT_PADDING bytes.
TEST(FormulaText, EveryWriterAgreesWithTheRuleAtEveryCountEdge) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kEdgeCounts) - 1);
    std::bernoulli_distribution present(0.4);
    constexpr char kCanary = '#';
    for (int trial = 0; trial < 20000; ++trial) {
        Formula f{};
        for (int32_t& count : f) count = present(rng) ? kEdgeCounts[pick(rng)] : 0;
        const std::string expected = reference_text(f);
        SCOPED_TRACE(expected);
        ASSERT_EQ(formula_text_size(f), expected.size());
        ASSERT_EQ(MassDecomposer::formula_to_string(f), expected);
        std::string exact(MAX_FORMULA_TEXT + 8, kCanary);
        char* end = write_formula_text(f, exact.data());
        ASSERT_EQ(std::string(exact.data(), end), expected);
        ASSERT_EQ(exact.find_first_not_of(kCanary, expected.size()), std::string::npos);
        std::string padded(MAX_FORMULA_TEXT + 8, kCanary);
        end = write_formula_text_padded(f, padded.data());
        ASSERT_EQ(std::string(padded.data(), end), expected);
        ASSERT_LE(padded.find_last_not_of(kCanary) + 1, expected.size() + TEXT_PADDING);
    }
}

struct MassCase {
    const char* name;
    Formula formula;
    double mass;
};

void PrintTo(const MassCase& c, std::ostream* os) { *os << c.name; }

class FormulaMass : public ::testing::TestWithParam<MassCase> {};

TEST_P(FormulaMass, SumsCountTimesAtomicMass) {
    EXPECT_NEAR(compute_mass_for(GetParam().formula), GetParam().mass, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Examples, FormulaMass,
                         ::testing::Values(
                             // 6 x 12.0 + 12 x 1.007825 + 6 x 15.994915
                             MassCase{"Glucose", formula({{C, 6}, {H, 12}, {O, 6}}), 180.06339},
                             MassCase{"AllZero", Formula{}, 0.0},
                             MassCase{"SodiumChloride", formula({{Na, 1}, {Cl, 1}}), 57.95862271},
                             // 2 x 126.904468 + 78.918338 + 74.921596
                             MassCase{"HeavyHalogens", formula({{I, 2}, {Br, 1}, {As, 1}}), 407.64887},
                             // Negative counts contribute negative mass.
                             MassCase{"NegativeCounts", formula({{C, -1}, {H, 2}}), -9.98435}),
                         [](const ::testing::TestParamInfo<MassCase>& info) { return std::string(info.param.name); });

TEST(FormulaMass, AllZeroIsExactlyZero) { EXPECT_EQ(compute_mass_for(Formula{}), 0.0); }

}  // namespace

// The walk tests a query's DBE window as a range of twice the DBE, worked out
// once: it must agree with the rule itself for every window, NaN, infinite
// and half-whole bounds included.
TEST(DbeWindow, AgreesWithTheRuleForEveryBound) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> bounds = {nan,  -inf, -1e300, -4e18, -40.0, -2.5, -1.0, -0.5, -1e-300, 0.0,
                                        0.25, 0.5,  1.0,    1.5,   2.0,   30.0, 40.0, 4e18, 1e300,   inf};
    std::vector<int64_t> twices;
    for (int64_t t = -12; t <= 12; ++t) twices.push_back(t);
    for (int64_t t : {int64_t{-137438953472}, int64_t{137438953471}, int64_t{137438953472}}) twices.push_back(t);
    for (double lo : bounds) {
        for (double hi : bounds) {
            const DbeWindow window(lo, hi);
            for (int64_t t : twices) {
                ASSERT_EQ(window.passes(t), dbe_passes(t, lo, hi)) << "[" << lo << ", " << hi << "], twice " << t;
            }
        }
    }
}
