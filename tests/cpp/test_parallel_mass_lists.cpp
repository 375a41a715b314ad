// Mass-list drivers: shared bounds and bounds per mass.
#include <limits>
#include <vector>

#include "batch_test_support.hpp"
#include "residue_tables.hpp"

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

// Rows cycling through more element sets than the batch's table store keeps:
// the store stays within its budget, keeps the sets it has instead of
// evicting them in turn, and every row gets what an engine of its own gives.
TEST(MassLists, RowsCyclingThroughManyElementSetsStayWithinTheTableBudget) {
    // Heavy pairs with wide bounds: too many combinations to list, so each
    // row's engine walks with the residue tables of its set.
    const int heavy[] = {P, S, Cl, K, As, Br, I};
    std::vector<std::pair<int, int>> pairs;
    for (int a = 0; a < 7; ++a) {
        for (int b = a + 1; b < 7; ++b) pairs.emplace_back(heavy[a], heavy[b]);
    }
    std::vector<double> masses;
    per_mass_bounds bounds;
    for (int row = 0; row < 3 * static_cast<int>(pairs.size()); ++row) {
        Formula max{};
        const auto [a, b] = pairs[static_cast<std::size_t>(row) % pairs.size()];
        max[static_cast<std::size_t>(a)] = 1000;
        max[static_cast<std::size_t>(b)] = 1000;
        bounds.emplace_back(Formula{}, max);
        masses.push_back(120.0 + 13.7 * row);
    }
    std::vector<std::vector<Formula>> expected;
    for (std::size_t i = 0; i < masses.size(); ++i) {
        expected.push_back(MassDecomposer(bounds[i].first, bounds[i].second).decompose(masses[i], chnops_params()));
    }
    // Room for the tables of about four sets.
    const std::size_t budget = std::size_t{24} << 20;
    detail::BatchTables store(budget);
    const detail::BatchTables::Scope scope(&store);
    OmpThreads threads(4);
    EXPECT_EQ(MassDecomposer::decompose_masses_parallel_per_bounds(masses, bounds, chnops_params()), expected);
    EXPECT_GT(store.peak_bytes(), 0u);
    EXPECT_LE(store.peak_bytes(), budget);
    EXPECT_LT(store.builds(), masses.size()) << "the kept sets were reused";
}

}  // namespace
