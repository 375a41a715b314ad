// Mass-list drivers: shared bounds and bounds per mass.
#include <limits>
#include <vector>

#include "batch_test_support.hpp"

namespace {

const Formula GLUCOSE = formula({{C, 6}, {H, 12}, {O, 6}});
const Formula C7H16OS2 = formula({{C, 7}, {H, 16}, {O, 1}, {S, 2}});

class MassListThreads : public ::testing::TestWithParam<int> {};

TEST_P(MassListThreads, SharedBoundsGiveOneListPerMassInOrder) {
    OmpThreads threads(GetParam());
    const DecompositionParams params = chnops_params();
    const std::vector<std::vector<Formula>> out = MassDecomposer::decompose_parallel({180.063388, 0.0}, params);
    // The empty formula fails the carbon minimum of 1.
    const std::vector<std::vector<Formula>> expected = {{GLUCOSE, C7H16OS2}, {}};
    EXPECT_EQ(out, expected);
}

TEST_P(MassListThreads, ZeroMassGivesTheEmptyFormulaWithoutACarbonMinimum) {
    OmpThreads threads(GetParam());
    DecompositionParams params = chnops_params();
    params.min_bounds[C] = 0;
    const std::vector<std::vector<Formula>> out = MassDecomposer::decompose_parallel({180.063388, 0.0}, params);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], std::vector<Formula>{Formula{}});
}

TEST_P(MassListThreads, EachMassSearchesItsOwnBounds) {
    OmpThreads threads(GetParam());
    const DecompositionParams params = chnops_params();
    const per_mass_bounds bounds = {
        {params.min_bounds, params.max_bounds},
        {Formula{}, formula({{C, 6}, {H, 12}, {O, 6}})},
        {Formula{}, formula({{C, 7}, {H, 16}, {O, 1}, {S, 2}})},
        {Formula{}, formula({{C, 5}, {H, 12}, {O, 6}})},
    };
    const std::vector<double> masses(bounds.size(), 180.063388);
    // The shared bounds are ignored: make them useless to show it.
    DecompositionParams unbounded = params;
    unbounded.min_bounds = Formula{};
    unbounded.max_bounds = Formula{};

    const std::vector<std::vector<Formula>> out =
        MassDecomposer::decompose_masses_parallel_per_bounds(masses, bounds, unbounded);
    const std::vector<std::vector<Formula>> expected = {{GLUCOSE, C7H16OS2}, {GLUCOSE}, {C7H16OS2}, {}};
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, MassListThreads, ::testing::Values(1, 4));

TEST(MassLists, MassesWithoutCandidatesGiveEmptyLists) {
    // Half-dalton mass defects are out of reach for these elements; negative
    // and NaN masses have no formula at all.
    const std::vector<double> masses = {100.5, 150.5, 200.5, -3.0, std::numeric_limits<double>::quiet_NaN()};
    const std::vector<std::vector<Formula>> out = MassDecomposer::decompose_parallel(masses, chnops_params());
    EXPECT_EQ(out, std::vector<std::vector<Formula>>(masses.size()));

    const per_mass_bounds bounds(masses.size(), {chnops_params().min_bounds, chnops_params().max_bounds});
    EXPECT_EQ(MassDecomposer::decompose_masses_parallel_per_bounds(masses, bounds, chnops_params()),
              std::vector<std::vector<Formula>>(masses.size()));
}

TEST(MassLists, ExtraBoundPairsAreIgnored) {
    const DecompositionParams params = chnops_params();
    const per_mass_bounds bounds = {{params.min_bounds, params.max_bounds}, {Formula{}, Formula{}}};
    const std::vector<std::vector<Formula>> out =
        MassDecomposer::decompose_masses_parallel_per_bounds({180.063388}, bounds, params);
    const std::vector<std::vector<Formula>> expected = {{GLUCOSE, C7H16OS2}};
    EXPECT_EQ(out, expected);
}

}  // namespace
