// Integer weights, common divisor, precision, error range and residue table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "bounds_helpers.hpp"
#include "mass_decomposer_common.hpp"
#include "test_support.hpp"

using namespace FormulaAnnotation;
using Access = MassDecomposerTestAccess;

namespace {

constexpr int64_t INF = std::numeric_limits<int64_t>::max();
constexpr double CONSTRUCTOR_PRECISION = 1.0 / 5963.337687;

// Integer mass of every element at the constructor's precision, index order.
constexpr int64_t kIntegerMass[NUM_ELEMENTS] = {6010,   65652,  71560,  83505,  95383,  113293, 137095, 166835,
                                                184707, 190660, 208531, 232353, 446782, 470616, 756774};

// Relative discretisation error of every element alone, to five digits.
constexpr double kElementError[NUM_ELEMENTS] = {-1.3384e-07, -3.0984e-06, -7.3007e-07, -7.0556e-07, -8.3264e-07,
                                                -7.8786e-06, -5.5571e-06, -5.1557e-06, -1.2142e-08, -1.3423e-06,
                                                -3.7038e-07, -3.1950e-06, -1.7391e-06, -1.4857e-06, -2.5988e-07};

// Each listed element 0..5, everything else excluded.
Bounds allowing(const std::vector<int>& elements) {
    Bounds b;
    for (int e : elements) b.max[static_cast<std::size_t>(e)] = 5;
    return b;
}

std::vector<int> all_elements() {
    std::vector<int> all;
    for (int i = 0; i < NUM_ELEMENTS; ++i) all.push_back(i);
    return all;
}

std::string element_names(const std::vector<int>& elements) {
    std::string name;
    for (int e : elements) name += element_symbol_at(e);
    return name;
}

TEST(EngineConstruction, StartsUninitialisedAtConstructorPrecision) {
    const Bounds b = allowing({C, H});
    MassDecomposer engine(b.min, b.max);
    EXPECT_FALSE(Access::is_initialized(engine));
    EXPECT_EQ(Access::precision(engine), 1.6769132530931248e-4);
    EXPECT_TRUE(Access::weights(engine).empty());
    EXPECT_TRUE(Access::ert(engine).empty());
}

// The first decomposition builds the tables; the bounds decide which.
TEST(EngineConstruction, FirstQueryBuildsTables) {
    const Bounds b = allowing({C, H});
    MassDecomposer engine(b.min, b.max);
    engine.decompose(16.0, search(5.0, 0.0, 40.0));
    EXPECT_TRUE(Access::is_initialized(engine));
    EXPECT_EQ(Access::weights(engine).size(), 2u);
    EXPECT_EQ(Access::ert(engine).size(), 601u);
}

struct DivisorCase {
    const char* name;
    std::vector<int> elements;  // allowed, ascending index
    int64_t divisor;
};

void PrintTo(const DivisorCase& c, std::ostream* os) { *os << c.name; }

class CommonDivisor : public ::testing::TestWithParam<DivisorCase> {};

// Weights are the allowed elements lightest first, their constructor-precision
// integer masses divided by the common divisor, and the precision scaled by it.
TEST_P(CommonDivisor, ScalesPrecisionAndIntegerMasses) {
    const DivisorCase& tc = GetParam();
    MassDecomposer engine = make_engine(allowing(tc.elements));
    Access::initialize(engine);

    std::vector<std::pair<int, int64_t>> expected;
    for (int e : tc.elements) expected.emplace_back(e, kIntegerMass[e] / tc.divisor);
    EXPECT_EQ(Access::weights(engine), expected);
    EXPECT_DOUBLE_EQ(Access::precision(engine), static_cast<double>(tc.divisor) / 5963.337687);

    const auto ert = Access::ert(engine);
    ASSERT_EQ(ert.size(), static_cast<std::size_t>(kIntegerMass[tc.elements.front()] / tc.divisor));
    for (const auto& row : ert) ASSERT_EQ(row.size(), tc.elements.size());
}

INSTANTIATE_TEST_SUITE_P(Examples, CommonDivisor,
                         ::testing::Values(DivisorCase{"CH", {H, C}, 10}, DivisorCase{"CHN", {H, C, N}, 5},
                                           DivisorCase{"CHS", {H, C, S}, 10}, DivisorCase{"CHNO", {H, C, N, O}, 1},
                                           DivisorCase{"BC", {B, C}, 4}, DivisorCase{"AllFifteen", all_elements(), 1}),
                         [](const ::testing::TestParamInfo<DivisorCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(CommonDivisor, AllFifteenGiveTheConstructorTable) {
    MassDecomposer engine = make_engine(allowing(all_elements()));
    Access::initialize(engine);
    const auto weights = Access::weights(engine);
    ASSERT_EQ(weights.size(), 15u);
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        EXPECT_EQ(weights[static_cast<std::size_t>(i)].first, i);
        EXPECT_EQ(weights[static_cast<std::size_t>(i)].second, kIntegerMass[i]) << element_symbol_at(i);
    }
    EXPECT_EQ(Access::ert(engine).size(), 6010u);
    EXPECT_NEAR(Access::min_error(engine), -7.8786e-06, 5e-11);  // fluorine
    EXPECT_EQ(Access::max_error(engine), 0.0);
}

class SingleElement : public ::testing::TestWithParam<int> {};

// One weight: no divisor, a one-column table with only residue 0 reachable,
// and the error range is that element's own discretisation error.
TEST_P(SingleElement, OneColumnTableAndOwnError) {
    const int e = GetParam();
    MassDecomposer engine = make_engine(allowing({e}));
    Access::initialize(engine);
    EXPECT_EQ(Access::precision(engine), CONSTRUCTOR_PRECISION);
    EXPECT_NEAR(Access::min_error(engine), kElementError[e], std::fabs(kElementError[e]) * 5e-5);
    EXPECT_EQ(Access::max_error(engine), 0.0);

    const auto ert = Access::ert(engine);
    ASSERT_EQ(ert.size(), static_cast<std::size_t>(kIntegerMass[e]));
    ASSERT_EQ(ert[0].size(), 1u);
    EXPECT_EQ(ert[0][0], 0);
    std::size_t finite_rows = 0;
    for (std::size_t r = 1; r < ert.size(); ++r) finite_rows += (ert[r].size() != 1 || ert[r][0] != INF);
    EXPECT_EQ(finite_rows, 0u);
}

// Light elements only: the heavy ones build tables of up to 756774 rows, which
// the all-fifteen and error-range cases already cover through their integer masses.
INSTANTIATE_TEST_SUITE_P(Elements, SingleElement, ::testing::Values(H, B, C, N, O, F, P, S),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(element_symbol_at(info.param));
                         });

TEST(SingleElementError, EveryElementAgainstHydrogen) {
    // Paired with hydrogen the range is min(own, hydrogen), still to five digits.
    for (int e = B; e < NUM_ELEMENTS; ++e) {
        SCOPED_TRACE(element_symbol_at(e));
        MassDecomposer engine = make_engine(allowing({H, e}));
        Access::initialize(engine);
        const double expected = std::min(kElementError[e], kElementError[H]);
        EXPECT_NEAR(Access::min_error(engine), expected, std::fabs(expected) * 5e-5);
        EXPECT_EQ(Access::max_error(engine), 0.0);
    }
}

TEST(NoElementAllowed, KeepsEmptyTablesAndFindsNothing) {
    // Maxima of zero or below exclude an element whatever its minimum.
    Bounds b;
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        b.min[static_cast<std::size_t>(i)] = (i % 3) - 1;
        b.max[static_cast<std::size_t>(i)] = -(i % 2);
    }
    MassDecomposer engine = make_engine(b);
    for (double mass : {0.0, 1.007825, 16.0, 180.063388}) {
        EXPECT_TRUE(engine.decompose(mass, search(5.0, -100.0, 100.0)).empty()) << mass;
    }
    EXPECT_TRUE(Access::weights(engine).empty());
    EXPECT_TRUE(Access::ert(engine).empty());
    EXPECT_EQ(Access::precision(engine), CONSTRUCTOR_PRECISION);
    EXPECT_EQ(Access::min_error(engine), 0.0);
    EXPECT_EQ(Access::max_error(engine), 0.0);
}

struct GcdCase {
    int64_t u, v, expected;
};

TEST(Gcd, EuclidOnIntegerMasses) {
    const MassDecomposer engine = make_engine(allowing({C, H}));
    const GcdCase cases[] = {
        {12, 18, 6},
        {18, 12, 6},
        {7, 0, 7},
        {0, 7, 7},
        {1, 1, 1},
        {601, 7156, 1},
        {71560, 6010, 10},
        {6010, 83505, 5},
        {INT64_MAX, 0, INT64_MAX},
        {1LL << 40, 1LL << 20, 1LL << 20},
    };
    for (const GcdCase& tc : cases) {
        EXPECT_EQ(Access::gcd(engine, tc.u, tc.v), tc.expected) << tc.u << ", " << tc.v;
    }
}

TEST(Decomposable, AnswersFromTheResidueTable) {
    // {C, H} after the divisor 10: H 601, C 7156.
    MassDecomposer engine = make_engine(allowing({C, H}));
    Access::initialize(engine);
    struct Case {
        int i;
        int64_t m;
        int64_t a1;
        bool expected;
    };
    const Case cases[] = {
        {0, 0, 601, true},
        {0, 1202, 601, true},
        {0, 602, 601, false},
        {1, 7156, 601, true},
        {1, 7156 + 3 * 601, 601, true},
        // Below one carbon and no multiple of hydrogen.
        {1, 7155, 601, false},
        // Bad modulus or negative remainder.
        {1, 7156, 0, false},
        {1, 7156, -601, false},
        {0, -601, 601, false},
        {1, -1, 601, false},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(Access::decomposable(engine, tc.i, tc.m, tc.a1), tc.expected)
            << "i=" << tc.i << " m=" << tc.m << " a1=" << tc.a1;
    }
}

// Shortest paths over residues modulo a1: entry r of column j is the least
// sum of multiples of w_0..w_j congruent to r, found independently of the
// engine's round-robin construction.
std::vector<int64_t> least_sums_by_residue(const std::vector<int64_t>& w, std::size_t last) {
    const int64_t a1 = w[0];
    std::vector<int64_t> dist(static_cast<std::size_t>(a1), INF);
    using Item = std::pair<int64_t, int64_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    dist[0] = 0;
    queue.push({0, 0});
    while (!queue.empty()) {
        const auto [d, r] = queue.top();
        queue.pop();
        if (d != dist[static_cast<std::size_t>(r)]) continue;
        for (std::size_t j = 1; j <= last; ++j) {
            const int64_t next = (r + w[j]) % a1;
            if (d + w[j] < dist[static_cast<std::size_t>(next)]) {
                dist[static_cast<std::size_t>(next)] = d + w[j];
                queue.push({d + w[j], next});
            }
        }
    }
    return dist;
}

class ResidueTable : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(ResidueTable, EntriesAreLeastSumsPerResidue) {
    MassDecomposer engine = make_engine(allowing(GetParam()));
    Access::initialize(engine);
    std::vector<int64_t> w;
    for (const auto& weight : Access::weights(engine)) w.push_back(weight.second);
    ASSERT_EQ(w.size(), GetParam().size());

    const auto ert = Access::ert(engine);
    ASSERT_EQ(ert.size(), static_cast<std::size_t>(w[0]));
    for (std::size_t j = 0; j < w.size(); ++j) {
        SCOPED_TRACE("column " + std::to_string(j));
        EXPECT_EQ(ert[0][j], 0);
        const std::vector<int64_t> expected = least_sums_by_residue(w, j);
        std::size_t mismatches = 0;
        for (std::size_t r = 0; r < ert.size() && mismatches < 5; ++r) {
            if (ert[r][j] != expected[r]) {
                ++mismatches;
                ADD_FAILURE() << "entry [" << r << "][" << j << "] is " << ert[r][j] << ", expected " << expected[r];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ElementSets, ResidueTable,
                         ::testing::Values(std::vector<int>{H, C}, std::vector<int>{H, C, N}, std::vector<int>{H, C, S},
                                           std::vector<int>{H, C, N, O, P, S},
                                           // Boron and carbon share the divisor 4; no hydrogen.
                                           std::vector<int>{B, C}, std::vector<int>{F, Cl, Br},
                                           // a1 = 6010 shares factors with several weights, so some
                                           // columns leave whole residue classes unreachable.
                                           all_elements()),
                         [](const ::testing::TestParamInfo<std::vector<int>>& info) {
                             return element_names(info.param);
                         });

}  // namespace
