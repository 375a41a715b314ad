// The order a shared-bounds batch visits its masses in: ascending mass to
// within the key's precision within each run of consecutive masses, ties and
// masses without a formula in input order, and nothing to reorder where every
// run is in that order already.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "mass_order.hpp"

using FormulaAnnotation::detail::mass_order;

namespace {

// What the order compares: a positive mass's top 28 bits (to 2^-16 of the
// mass), 0 for any other.
uint64_t key_of(double mass) {
    if (!(mass > 0)) return 0;
    uint64_t bits;
    std::memcpy(&bits, &mass, sizeof bits);
    return bits >> 36;
}

struct OrderCase {
    const char* name;
    std::vector<double> masses;
    std::vector<std::size_t> order;  // empty: none needed
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class MassOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MassOrder, GivesTheExpectedOrder) { EXPECT_EQ(mass_order(GetParam().masses), GetParam().order); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(Cases, MassOrder,
                         ::testing::Values(OrderCase{"Empty", {}, {}}, OrderCase{"One", {180.06}, {}},
                                           OrderCase{"AlreadyAscending", {100.0, 180.06, 180.06, 900.5}, {}},
                                           OrderCase{"Descending", {900.5, 180.06, 100.0}, {2, 1, 0}},
                                           // Within 2^-16 of each other: one key, kept in input order.
                                           OrderCase{
                                               "WithinTheKeyTiesKeepInputOrder", {500.001, 500.0, 100.0}, {2, 0, 1}},
                                           OrderCase{"NothingPositiveComesFirstInInputOrder",
                                                     {300.0, kNaN, -5.0, 0.0, -0.0, kInf, 1e-300, 2.0},
                                                     {1, 2, 3, 4, 6, 7, 0, 5}}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

struct RunCase {
    const char* name;
    std::vector<double> masses;
    std::size_t run;
    std::vector<std::size_t> order;  // empty: none needed
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class MassOrderInRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(MassOrderInRuns, SortsEachRunAlone) {
    EXPECT_EQ(mass_order(GetParam().masses, GetParam().run), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MassOrderInRuns,
    ::testing::Values(RunCase{"EachRunAscendingAlready", {300.0, 400.0, 100.0, 200.0, 50.0}, 2, {}},
                      RunCase{"NoMassCrossesARun", {400.0, 300.0, 200.0, 100.0, 60.0, 50.0}, 2, {1, 0, 3, 2, 5, 4}},
                      RunCase{"AShorterLastRun", {500.0, 400.0, 300.0, 200.0, 100.0}, 3, {2, 1, 0, 4, 3}},
                      RunCase{"ARunOfOne", {300.0, 200.0, 100.0}, 1, {}},
                      RunCase{"ARunLongerThanTheMasses", {300.0, 200.0, 100.0}, 16384, {2, 1, 0}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST(MassOrder, RandomMassesComeOutAscendingAndStable) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> mass(27.0, 2500.0);
    std::vector<double> masses(50000);
    for (double& m : masses) m = mass(rng);
    // Repeats, so that ties must keep their input order.
    for (std::size_t i = 0; i < 5000; ++i) masses[rng() % masses.size()] = masses[rng() % masses.size()];
    const std::vector<std::size_t> order = mass_order(masses, masses.size());
    ASSERT_EQ(order.size(), masses.size());
    std::vector<std::size_t> sorted_order = order;
    std::sort(sorted_order.begin(), sorted_order.end());
    std::vector<std::size_t> identity(masses.size());
    std::iota(identity.begin(), identity.end(), std::size_t{0});
    ASSERT_EQ(sorted_order, identity) << "a permutation";
    for (std::size_t k = 1; k < order.size(); ++k) {
        const uint64_t before = key_of(masses[order[k - 1]]);
        const uint64_t after = key_of(masses[order[k]]);
        ASSERT_LE(before, after) << "at " << k;
        if (before == after) {
            ASSERT_LT(order[k - 1], order[k]) << "a tie out of input order at " << k;
        }
    }
}

// The default runs: every index stays within its run, and each run comes
// out ascending.
TEST(MassOrder, RandomMassesStayInTheirRuns) {
    constexpr std::size_t run = FormulaAnnotation::tuning::MASS_ORDER_RUN;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> mass(27.0, 2500.0);
    std::vector<double> masses(2 * run + run / 3);
    for (double& m : masses) m = mass(rng);
    const std::vector<std::size_t> order = mass_order(masses);
    ASSERT_EQ(order.size(), masses.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        ASSERT_EQ(order[k] / run, k / run) << "index " << order[k] << " left its run, at " << k;
        if (k % run != 0) {
            ASSERT_LE(key_of(masses[order[k - 1]]), key_of(masses[order[k]])) << "at " << k;
        }
    }
}

}  // namespace
