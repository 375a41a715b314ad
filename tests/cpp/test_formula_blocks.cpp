// Block-writing mass-list drivers: the same formulas as the list drivers, in
// mass order, whatever the thread count, across block boundaries.
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_test_support.hpp"
#include "formula_blocks.hpp"

namespace {

// Drains `blocks` into a flat buffer and splits it back into one list per item.
std::vector<std::vector<Formula>> drained(FormulaBlocks blocks) {
    std::vector<std::size_t> counts;
    std::size_t total = 0;
    for (std::size_t i = 0; i < blocks.items(); ++i) {
        counts.push_back(blocks.span(i).count);
        total += counts.back();
    }
    std::vector<int32_t> flat(total * NUM_ELEMENTS + 1, -7);  // one sentinel past the end
    blocks.drain(flat.data());
    EXPECT_EQ(flat.back(), -7) << "drain wrote past its formulas";
    std::vector<std::vector<Formula>> rows;
    std::size_t at = 0;
    for (std::size_t count : counts) {
        std::vector<Formula> row(count);
        for (Formula& f : row) {
            std::memcpy(f.data(), &flat[at * NUM_ELEMENTS], sizeof(Formula));
            ++at;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

struct BlockCase {
    const char* name;
    int threads;
    double tolerance_ppm;
    std::size_t masses;
    // Wide bounds, a 40% window and no DBE limit give items of more than
    // the 69,905 formulas a 4 MiB block holds.
    bool huge_items;
};

class BlockDrivers : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockDrivers, SameListsAsTheListDrivers) {
    const BlockCase& bc = GetParam();
    std::mt19937_64 rng(99);
    std::vector<double> masses = random_masses(rng, bc.masses);
    masses.push_back(100.5);  // no formula: an empty item between full ones
    masses.insert(masses.begin(), -1.0);
    DecompositionParams params = chnops_params();
    params.tolerance_ppm = bc.tolerance_ppm;
    if (bc.huge_items) {
        params.max_bounds = formula({{C, 60}, {H, 120}, {N, 10}, {O, 20}});
        params.min_dbe = -std::numeric_limits<double>::infinity();
        params.max_dbe = std::numeric_limits<double>::infinity();
    }
    const per_mass_bounds bounds(masses.size(), {params.min_bounds, params.max_bounds});

    std::vector<std::vector<Formula>> expected_shared, expected_per_mass;
    {
        OmpThreads one(1);
        expected_shared = MassDecomposer::decompose_parallel(masses, params);
        expected_per_mass = MassDecomposer::decompose_masses_parallel_per_bounds(masses, bounds, params);
    }
    OmpThreads threads(bc.threads);
    if (bc.huge_items) {
        std::size_t largest = 0;
        for (const auto& row : expected_shared) largest = std::max(largest, row.size());
        EXPECT_GT(largest, std::size_t{(4u << 20) / sizeof(Formula)});
    }
    EXPECT_EQ(drained(MassDecomposer::decompose_parallel_blocks(masses, params)), expected_shared);
    EXPECT_EQ(drained(MassDecomposer::decompose_masses_parallel_per_bounds_blocks(masses, bounds, params)),
              expected_per_mass);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockDrivers,
                         ::testing::Values(BlockCase{"OneThread", 1, 5.0, 300, false},
                                           BlockCase{"FourThreads", 4, 5.0, 300, false},
                                           BlockCase{"ItemsLargerThanABlock", 4, 400000.0, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A long batch lists its lightest combinations once for all threads (and
// keeps the listing for the next batch over the same bounds); engines that
// answer a single query never list them. Both must agree, batch after batch.
TEST(BlockDrivers, ListedBatchesAgreeWithSingleQueryEngines) {
    std::mt19937_64 rng(5);
    const std::vector<double> masses = random_masses(rng, 200);
    DecompositionParams params = chnops_params();
    std::vector<std::vector<Formula>> expected;
    for (double m : masses)
        expected.push_back(MassDecomposer(params.min_bounds, params.max_bounds).decompose(m, params));
    OmpThreads threads(4);
    for (int batch = 0; batch < 2; ++batch) {
        EXPECT_EQ(drained(MassDecomposer::decompose_parallel_blocks(masses, params)), expected) << "batch " << batch;
        EXPECT_EQ(MassDecomposer::decompose_parallel(masses, params), expected) << "batch " << batch;
    }
}

// The parallel text passes spell every formula as formula_to_string does,
// across task boundaries (16,384 formulas a task) and thread counts.
TEST(BlockDrivers, TextsWrittenInParallelMatchTheFormulaTexts) {
    std::mt19937_64 rng(17);
    std::vector<double> masses = random_masses(rng, 40);
    DecompositionParams params = chnops_params();
    // Wide bounds and a 5% window: tens of thousands of formulas.
    params.max_bounds = formula({{C, 60}, {H, 120}, {N, 10}, {O, 20}});
    params.tolerance_ppm = 50000.0;
    for (int threads : {1, 4}) {
        OmpThreads omp(threads);
        FormulaBlocks blocks = MassDecomposer::decompose_parallel_blocks(masses, params);
        const std::vector<uint8_t> sizes = blocks.text_sizes();
        std::vector<int32_t> offsets(sizes.size() + 1, 0);
        for (std::size_t i = 0; i < sizes.size(); ++i) offsets[i + 1] = offsets[i] + sizes[i];
        ASSERT_GT(sizes.size(), 2u * 16384u);
        std::vector<int32_t> flat(sizes.size() * NUM_ELEMENTS);
        blocks.drain(flat.data());
        std::string chars(static_cast<std::size_t>(offsets.back()), '?');
        write_formula_texts(flat.data(), offsets.data(), sizes.size(), chars.data());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            Formula f;
            std::memcpy(f.data(), &flat[i * NUM_ELEMENTS], sizeof(Formula));
            ASSERT_EQ(chars.substr(static_cast<std::size_t>(offsets[i]), sizes[i]),
                      MassDecomposer::formula_to_string(f))
                << "formula " << i << " at " << threads << " threads";
        }
    }
}

TEST(BlockDrivers, NoMassesGiveNoItems) {
    const FormulaBlocks blocks = MassDecomposer::decompose_parallel_blocks({}, chnops_params());
    EXPECT_EQ(blocks.items(), 0u);
}

TEST(BlockDrivers, TheLowestFailingMassIsRethrownAndNothingLeaks) {
    OmpThreads threads(4);
    const std::vector<double> masses = {180.063388, 1e16, 180.063388, 2e16};
    expect_mass_too_large([&] { MassDecomposer::decompose_parallel_blocks(masses, chnops_params()); },
                          "decompose_parallel_blocks");
}

}  // namespace
