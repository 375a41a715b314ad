// A query's formulas handed over by integer mass: every path of the hand-over
// (a counting sort, a comparison sort or sorting by digits of the mass; into
// the destination or in place) gives the stable order by integer mass, and
// the in-place permutation puts every formula at its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "found_formulas.hpp"

using namespace FormulaAnnotation;
using FormulaAnnotation::detail::FoundFormulas;

namespace {

// A formula that says which one it is: its position in the order found.
Formula numbered(std::size_t i) {
    Formula f{};
    f[0] = static_cast<int32_t>(i & 0x7fffffff);
    f[1] = static_cast<int32_t>(i >> 31);
    f[14] = 7;
    return f;
}

struct OrderCase {
    const char* name;
    std::size_t formulas;
    int64_t span;  // integer masses of the window
};

class HandOver : public ::testing::TestWithParam<OrderCase> {};

TEST_P(HandOver, StableByIntegerMass) {
    const OrderCase& c = GetParam();
    std::mt19937_64 rng(c.formulas ^ static_cast<uint64_t>(c.span));
    const int64_t first = 1'000'003;
    const int64_t last = first + c.span - 1;
    FoundFormulas found;
    // Twice: the second query reuses (or has given back) the first's scratch.
    for (int query = 0; query < 2; ++query) {
        std::vector<std::pair<int64_t, Formula>> expected;
        found.clear();
        for (std::size_t i = 0; i < c.formulas; ++i) {
            const int64_t mass = first + static_cast<int64_t>(rng() % static_cast<uint64_t>(c.span));
            found.add(numbered(i), mass);
            expected.emplace_back(mass, numbered(i));
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Formula> out;
        VectorSink sink(out);
        found.hand_over(first, last, sink);
        ASSERT_EQ(out.size(), expected.size()) << "query " << query;
        for (std::size_t r = 0; r < out.size(); ++r) {
            ASSERT_EQ(out[r], expected[r].second) << "position " << r << ", query " << query;
        }
    }
}

// A result beyond 8 MiB (139,810 formulas) is sorted in place; a window
// wider than about eight masses a formula is ordered by a comparison sort, or
// by digits of the mass beyond 65,536 formulas.
INSTANTIATE_TEST_SUITE_P(Paths, HandOver,
                         ::testing::Values(OrderCase{"Nothing", 0, 10}, OrderCase{"OneMass", 5000, 1},
                                           OrderCase{"CountingSort", 20'000, 3'000},
                                           OrderCase{"ComparisonSort", 20'000, 5'000'000},
                                           OrderCase{"DigitsOfTheMass", 100'000, int64_t{1} << 40},
                                           OrderCase{"InPlaceCountingSort", 400'000, 30'000},
                                           OrderCase{"InPlaceOneMass", 200'000, 1},
                                           OrderCase{"InPlaceDigitsOfTheMass", 300'000, 9'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

class PermuteToPlaces : public ::testing::TestWithParam<std::size_t> {};

// Sizes at and around a cache-sized leaf (2,048), one bucket pass and several.
TEST_P(PermuteToPlaces, EveryFormulaLandsAtItsPlace) {
    const std::size_t n = GetParam();
    std::vector<int64_t> place(n);
    std::iota(place.begin(), place.end(), int64_t{0});
    std::shuffle(place.begin(), place.end(), std::mt19937_64(n));
    std::vector<Formula> formulas(n);
    for (std::size_t i = 0; i < n; ++i) formulas[i] = numbered(static_cast<std::size_t>(place[i]));
    detail::permute_to_places(formulas.data(), place.data(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(formulas[i], numbered(i)) << "position " << i << " of " << n;
}

INSTANTIATE_TEST_SUITE_P(Sizes, PermuteToPlaces, ::testing::Values(1, 2, 2048, 2049, 5000, 70'001, 1'000'003));

}  // namespace
