// Block-writing mass-list drivers: the same formulas as the list drivers, in
// input order, whatever the thread count, across block boundaries, and
// whether the drain lets the blocks go to the page pool or to the system.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_test_support.hpp"
#include "call_memory.hpp"
#include "formula_blocks.hpp"
#include "page_pool.hpp"
#include "tuning.hpp"

namespace {

struct BlockCase {
    const char* name;
    int threads;
    double tolerance_ppm;
    std::size_t masses;
    // Wide bounds and no DBE limit: with a 40% window, items of more than
    // the 69,905 formulas a 4 MiB block holds.
    bool wide;
    std::size_t min_formulas;  // what the case must reach, in all
    std::size_t min_largest;   // and in its largest item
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
    if (bc.wide) {
        params.max_bounds = formula({{C, 60}, {H, 120}, {N, 10}, {O, 20}});
        params.min_dbe = -std::numeric_limits<double>::infinity();
        params.max_dbe = std::numeric_limits<double>::infinity();
    }
    const per_mass_bounds bounds(masses.size(), {params.min_bounds, params.max_bounds});

    // One engine of its own, one mass at a time: no blocks, no listing.
    std::vector<std::vector<Formula>> expected;
    MassDecomposer engine(params.min_bounds, params.max_bounds);
    std::size_t total = 0, largest = 0;
    for (double m : masses) {
        expected.push_back(engine.decompose(m, params));
        total += expected.back().size();
        largest = std::max(largest, expected.back().size());
    }
    EXPECT_GE(total, bc.min_formulas);
    EXPECT_GE(largest, bc.min_largest);
    OmpThreads threads(bc.threads);
    // With no room in the pool each block is unmapped once the drain has
    // passed it, and with room it is poisoned for the sanitizer: either way
    // a block let go before its last copy fails here.
    for (const std::size_t pool_limit : {std::size_t{0}, std::size_t{1} << 40}) {
        SCOPED_TRACE(pool_limit == 0 ? "blocks to the system" : "blocks to the pool");
        FormulaAnnotation::detail::PagePool::process().set_cap(pool_limit);
        EXPECT_EQ(drained(MassDecomposer::decompose_parallel_blocks(masses, params)), expected);
        EXPECT_EQ(drained(MassDecomposer::decompose_masses_parallel_per_bounds_blocks(masses, bounds, params)),
                  expected);
    }
    FormulaAnnotation::detail::PagePool::process().empty();
}

constexpr std::size_t BLOCK_FORMULAS = (std::size_t{4} << 20) / sizeof(Formula);
// A drain window holds 16 MiB of formulas (279,620); the "Windows" cases
// cross several, and more items than blocks.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockDrivers,
    ::testing::Values(BlockCase{"OneThread", 1, 5.0, 300, false, 200, 1},
                      BlockCase{"TwoThreads", 2, 5.0, 300, false, 200, 1},
                      BlockCase{"EightThreads", 8, 5.0, 300, false, 200, 1},
                      BlockCase{"WindowsTwoThreads", 2, 3000.0, 1000, true, 600000, 1},
                      BlockCase{"WindowsEightThreads", 8, 3000.0, 1000, true, 600000, 1},
                      BlockCase{"ItemsLargerThanABlock", 4, 400000.0, 4, true, 0, BLOCK_FORMULAS + 1},
                      BlockCase{"ItemsLargerThanABlockEightThreads", 8, 400000.0, 4, true, 0, BLOCK_FORMULAS + 1}),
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
// across task boundaries (16,384 formulas a task), within items that span
// them, and at any thread count.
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
        std::size_t largest = 0;
        for (std::size_t i = 0; i < blocks.items(); ++i) largest = std::max(largest, blocks.span(i).count);
        ASSERT_GT(largest, 16384u) << "an item that spans tasks";
        std::size_t count = 0;
        for (const FormulaList& list : blocks.lists()) count += list.count;
        ASSERT_GT(count, 2u * 16384u);
        const std::vector<std::uint64_t> chunk_bytes = formula_text_chunk_bytes(blocks.lists());
        ASSERT_EQ(chunk_bytes.size(), (count + 16383) / 16384);
        std::uint64_t total = 0;
        for (std::uint64_t bytes : chunk_bytes) total += bytes;
        std::vector<int32_t> flat(count * NUM_ELEMENTS);
        blocks.drain(flat.data());
        std::vector<int32_t> offsets(count + 1, -1);
        std::string chars(static_cast<std::size_t>(total), '?');
        write_formula_texts(flat.data(), count, chunk_bytes, offsets.data(), chars.data());
        ASSERT_EQ(offsets[0], 0);
        ASSERT_EQ(static_cast<std::uint64_t>(offsets[count]), total);
        for (std::size_t i = 0; i < count; ++i) {
            Formula f;
            std::memcpy(f.data(), &flat[i * NUM_ELEMENTS], sizeof(Formula));
            ASSERT_EQ(chars.substr(static_cast<std::size_t>(offsets[i]),
                                   static_cast<std::size_t>(offsets[i + 1] - offsets[i])),
                      MassDecomposer::formula_to_string(f))
                << "formula " << i << " at " << threads << " threads";
        }
    }
}

// Texts of runs that end in short and empty ones (formulas with nothing
// present): what a text writes past its own end must stay inside the run,
// however little the texts after it cover.
struct TextRunCase {
    const char* name;
    std::vector<Formula> formulas;
};

void PrintTo(const TextRunCase& c, std::ostream* os) { *os << c.name; }

class TextRuns : public ::testing::TestWithParam<TextRunCase> {};

TEST_P(TextRuns, StayWithinTheirBytesAndSpellEachFormula) {
    const std::vector<Formula>& formulas = GetParam().formulas;
    const std::vector<std::uint64_t> chunk_bytes = formula_text_chunk_bytes({{formulas.data(), formulas.size()}});
    std::uint64_t total = 0;
    for (std::uint64_t bytes : chunk_bytes) total += bytes;
    constexpr char kCanary = '#';
    std::string chars(static_cast<std::size_t>(total) + 16, kCanary);
    std::vector<int32_t> offsets(formulas.size() + 1, -1);
    for (int threads : {1, 4}) {
        OmpThreads omp(threads);
        write_formula_texts(formulas.front().data(), formulas.size(), chunk_bytes, offsets.data(), chars.data());
        EXPECT_EQ(chars.substr(static_cast<std::size_t>(total)), std::string(16, kCanary)) << "written past the end";
        ASSERT_EQ(offsets[0], 0);
        for (std::size_t i = 0; i < formulas.size(); ++i) {
            ASSERT_EQ(chars.substr(static_cast<std::size_t>(offsets[i]),
                                   static_cast<std::size_t>(offsets[i + 1] - offsets[i])),
                      MassDecomposer::formula_to_string(formulas[i]))
                << "formula " << i << " at " << threads << " threads";
        }
    }
}

std::vector<Formula> runs_of_short_texts(std::size_t n) {
    // Mostly empty or one-letter texts, a long one now and then, so that
    // runs of 16,384 formulas end in texts of every length.
    std::mt19937_64 rng(5);
    std::vector<Formula> formulas(n);
    for (Formula& f : formulas) {
        const auto kind = rng() % 4;
        if (kind == 1) f[H] = 1;
        if (kind == 2) f[Cl] = static_cast<int32_t>(rng() % 120);
        if (kind == 3) f = formula({{C, 60}, {H, 120}, {N, 10}, {O, 20}, {P, 4}, {S, 4}});
    }
    return formulas;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextRuns,
    ::testing::Values(TextRunCase{"LongThenEmpty", {formula({{C, 60}, {H, 120}, {Br, 3}}), Formula{}, Formula{}}},
                      TextRunCase{"LongThenOneLetter", {formula({{C, 12}, {H, 22}, {O, 11}}), formula({{H, 1}})}},
                      TextRunCase{"OnlyEmpty", {Formula{}, Formula{}}},
                      TextRunCase{"ShortTextsOverManyRuns", runs_of_short_texts(3 * 16384 + 77)}),
    [](const ::testing::TestParamInfo<TextRunCase>& info) { return std::string(info.param.name); });

// An item alone in its block holds on to its pages through the drain where the
// block goes to the pool, so that the next call finds them warm (given back
// as they were copied, they would read as zero); where the blocks go to the
// system they are given back as the copy passes them.
TEST(FormulaBlocksDrain, AnItemAloneInItsBlockKeepsItsPagesForThePool) {
    using FormulaAnnotation::detail::MappedPages;
    using FormulaAnnotation::detail::PagePool;
    PagePool& pool = PagePool::process();
    pool.set_cap(std::size_t{1} << 30);
    constexpr std::size_t count = 3 * ((std::size_t{1} << 20) / sizeof(Formula));  // 3 MiB: pages of its own
    FormulaBlocks blocks(1);
    FormulaBlocks::Span span;
    Formula* room = blocks.open_item(0, count, span);
    for (std::size_t i = 0; i < count; ++i) room[i] = formula({{C, static_cast<int32_t>(1 + i % 50)}, {H, 4}});
    const void* const block_data = room;
    blocks.set_spans({span}, false);
    std::vector<int32_t> out(count * NUM_ELEMENTS);
    blocks.drain(out.data());
    EXPECT_EQ(out[(count - 1) * NUM_ELEMENTS + C], static_cast<int32_t>(1 + (count - 1) % 50));
    MappedPages again = pool.take(count * sizeof(Formula), MappedPages::Pages::Small);
    ASSERT_EQ(again.data(), block_data) << "the block went to the pool";
    const auto* held = static_cast<const Formula*>(again.data());
    std::size_t zeroed = 0;
    for (std::size_t i = 0; i < count; ++i) zeroed += held[i][H] != 4;
    EXPECT_EQ(zeroed, 0u) << "formulas given back to the system on the way";
    pool.empty();
}

struct WhereBlocksGo {
    const char* name;
    bool counted;             // whether a call counts its takings (the module's calls do)
    std::size_t cap_mib;      // the most the pool holds spare
    std::size_t last_mib;     // what the last calls took (0: the pool was emptied)
    std::size_t texts_mib;    // what the call's result takes besides the buffer drained into
    bool result_from_pool;    // whether the caller takes the buffer it drains into from the pool
    std::size_t to_pool_mib;  // of the blocks
};

void PrintTo(const WhereBlocksGo& c, std::ostream* os) { *os << c.name; }

class FormulaBlocksWhereBlocksGo : public ::testing::TestWithParam<WhereBlocksGo> {};

constexpr std::size_t MiB = std::size_t{1} << 20;

// A call that has taken `mib` MiB from the process's pool has just ended.
void a_call_took(std::size_t mib) {
    FormulaAnnotation::detail::PoolTakings takings;
    takings.add(mib * MiB);
    FormulaAnnotation::detail::PagePool::process().call_ended(takings);
    if (mib == 0) FormulaAnnotation::detail::PagePool::process().empty();
}

// A call's blocks go to the pool as far as it will hold them for the next
// call beside the call's result (the buffer it drains into, and a verbose
// list's texts), each thread's first block first, whatever the limit that
// the last calls left (0 after a call that emptied the pool); the rest go
// to the system. Where no call counts its takings, the blocks are judged
// all together by that limit.
TEST_P(FormulaBlocksWhereBlocksGo, AsThePoolWillHoldThem) {
    using FormulaAnnotation::detail::MappedPages;
    using FormulaAnnotation::detail::PagePool;
    using FormulaAnnotation::detail::PoolTakings;
    const WhereBlocksGo& c = GetParam();
    // Two threads: 1 MiB of formulas on the first (its first block, small
    // pages), 3 MiB on the second (a block of their own).
    constexpr std::size_t small = MiB / sizeof(Formula);
    constexpr std::size_t count = 3 * small;
    PagePool& pool = PagePool::process();
    pool.set_cap(c.cap_mib * MiB);
    a_call_took(c.last_mib);
    PoolTakings takings;
    const PoolTakings::Scope counting(c.counted ? &takings : nullptr);
    FormulaBlocks blocks(2);
    std::vector<FormulaBlocks::Span> spans(2);
    Formula* first = blocks.open_item(0, small, spans[0]);
    std::fill(first, first + small, formula({{C, 6}, {H, 12}, {O, 6}}));
    Formula* room = blocks.open_item(1, count, spans[1]);
    std::fill(room, room + count, formula({{C, 6}, {H, 12}, {O, 6}}));
    blocks.set_spans(spans, false);
    const std::size_t drained = (small + count) * sizeof(Formula);
    takings.expect_result((c.result_from_pool ? drained : 0) + c.texts_mib * MiB);
    std::vector<int32_t> own(c.result_from_pool ? 0 : (small + count) * NUM_ELEMENTS);
    MappedPages pooled;
    if (c.result_from_pool) pooled = pool.take(drained, MappedPages::Pages::Small);
    auto* out = c.result_from_pool ? static_cast<int32_t*>(pooled.data()) : own.data();
    blocks.drain(out);
    EXPECT_EQ(out[(small + count - 1) * NUM_ELEMENTS + O], 6);
    EXPECT_EQ(pool.spare_bytes(), c.to_pool_mib * MiB);
    pool.call_ended(takings);
    pool.empty();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormulaBlocksWhereBlocksGo,
    ::testing::Values(WhereBlocksGo{"CallWithinTheCap", true, 9, 9, 0, true, 4},
                      WhereBlocksGo{"CallWithinTheCapAfterThePoolWasEmptied", true, 9, 0, 0, true, 4},
                      WhereBlocksGo{"CallWithinTheCapAboveTheLastCallsTakings", true, 9, 1, 0, true, 4},
                      WhereBlocksGo{"TheFirstBlockBesideTheResult", true, 6, 6, 0, true, 1},
                      WhereBlocksGo{"NoBlockBesideTheResult", true, 4, 4, 0, true, 0},
                      WhereBlocksGo{"CallWithinTheCapWithAResultOfItsOwn", true, 5, 5, 0, false, 4},
                      // A verbose list's texts, taken after the drain, leave
                      // room for the first block only.
                      WhereBlocksGo{"TextsBesideTheResult", true, 9, 9, 3, true, 1},
                      WhereBlocksGo{"UncountedWithinTheLimit", false, 1024, 4, 0, false, 4},
                      WhereBlocksGo{"UncountedBeyondTheLimit", false, 1024, 3, 0, false, 0}),
    [](const ::testing::TestParamInfo<WhereBlocksGo>& info) { return std::string(info.param.name); });

class BackToBackCalls : public ::testing::TestWithParam<int> {};

// The same work called again and again has its blocks held for the next call at
// any thread count, where the split of the work among the threads makes the
// blocks of one call larger than those of the calls before it.
TEST_P(BackToBackCalls, HaveTheirBlocksHeldAtAnyThreadCount) {
    using FormulaAnnotation::CallMemory;
    using FormulaAnnotation::detail::MappedPages;
    using FormulaAnnotation::detail::PagePool;
    OmpThreads threads(GetParam());
    std::mt19937_64 rng(7);
    const std::vector<double> masses = random_masses(rng, 3000);
    DecompositionParams params = chnops_params();
    params.max_bounds = formula({{C, 60}, {H, 120}, {N, 10}, {O, 20}, {P, 4}, {S, 4}});
    PagePool& pool = PagePool::process();
    pool.set_cap(FormulaAnnotation::tuning::SPARE_PAGES_CAP);
    MappedPages held;  // the result the caller holds
    for (int call = 0; call < 12; ++call) {
        SCOPED_TRACE(call);
        MappedPages result;
        {
            CallMemory memory;
            FormulaBlocks blocks = MassDecomposer::decompose_parallel_blocks(masses, params);
            std::size_t formulas = 0;
            for (std::size_t i = 0; i < blocks.items(); ++i) formulas += blocks.span(i).count;
            result = pool.take(formulas * sizeof(Formula), MappedPages::Pages::Small);
            blocks.drain(static_cast<int32_t*>(result.data()));
            const std::uint64_t blocks_bytes = memory.pool_takings().bytes() - result.bytes();
            EXPECT_GE(pool.spare_bytes(), blocks_bytes) << "blocks given to the system";
        }
        // The caller drops the last result once it has this one.
        pool.put(std::exchange(held, std::move(result)));
    }
    pool.put(std::move(held));
    pool.empty();
}

INSTANTIATE_TEST_SUITE_P(Threads, BackToBackCalls, ::testing::Values(1, 4, 8));

// The same rule without the scheduler: calls whose work splits over two
// threads as given, so that each call's blocks take more than the calls
// before it took, each holding its result until the next has its own. Every
// call's blocks go to the pool, and the next call of that size finds them.
TEST(FormulaBlocksBackToBack, CallsWhoseBlocksOutgrowTheLastCallsHaveThemHeld) {
    using FormulaAnnotation::CallMemory;
    using FormulaAnnotation::detail::MappedPages;
    using FormulaAnnotation::detail::PagePool;
    constexpr std::size_t per_mib = MiB / sizeof(Formula);
    // Formulas of each call's items on threads 0 and 1, in MiB: the two
    // threads' blocks grow in turn.
    const std::vector<std::pair<std::size_t, std::size_t>> calls = {{2, 2}, {2, 6}, {9, 2}, {9, 10}, {3, 3}, {9, 10}};
    PagePool& pool = PagePool::process();
    pool.set_cap(FormulaAnnotation::tuning::SPARE_PAGES_CAP);
    pool.empty();
    MappedPages held;
    for (std::size_t k = 0; k < calls.size(); ++k) {
        SCOPED_TRACE(k);
        MappedPages result;
        {
            CallMemory memory;
            FormulaBlocks blocks(2);
            std::vector<FormulaBlocks::Span> spans;
            for (const auto& [thread, mib] :
                 {std::pair{std::size_t{0}, calls[k].first}, std::pair{std::size_t{1}, calls[k].second}}) {
                // An item of a MiB at a time, as many masses fill a thread's blocks.
                for (std::size_t m = 0; m < mib; ++m) {
                    spans.emplace_back();
                    Formula* room = blocks.open_item(thread, per_mib, spans.back());
                    std::fill(room, room + per_mib, formula({{C, static_cast<int32_t>(k + 1)}}));
                }
            }
            const std::size_t formulas = spans.size() * per_mib;
            blocks.set_spans(spans, false);
            memory.will_take(formulas * sizeof(Formula));
            result = pool.take(formulas * sizeof(Formula), MappedPages::Pages::Small);
            const std::uint64_t blocks_bytes = memory.pool_takings().bytes() - result.bytes();
            blocks.drain(static_cast<int32_t*>(result.data()));
            EXPECT_EQ(static_cast<int32_t*>(result.data())[(formulas - 1) * NUM_ELEMENTS + C],
                      static_cast<int32_t>(k + 1));
            EXPECT_GE(pool.spare_bytes(), blocks_bytes) << "blocks given to the system";
        }
        pool.put(std::exchange(held, std::move(result)));
    }
    pool.put(std::move(held));
    pool.empty();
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
