// What a call leaves in the page pool: a call that freed records of many
// formulas empties it whichever threads made them, and any other call sets
// its limit from what it took, its batches' threads included, at most the
// pool's cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>

#include "batch.hpp"
#include "call_memory.hpp"
#include "tuning.hpp"

using FormulaAnnotation::CallMemory;
using FormulaAnnotation::detail::MappedPages;
using FormulaAnnotation::detail::PagePool;
using FormulaAnnotation::detail::PooledPages;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::uint64_t CALL_TRIM = CallMemory::CALL_TRIM;

struct CallCase {
    const char* name;
    std::uint64_t records;       // formulas of the records the call frees
    std::uint64_t trimmed_runs;  // of those, freed in runs of a worker's records
    std::size_t taken;           // bytes the call takes from the pool
    bool empties;                // whether the call leaves the pool empty
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class CallMemoryEnd : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallMemoryEnd, LeavesThePoolAsItsRecordsAndPagesSay) {
    const CallCase& c = GetParam();
    PagePool pool(FormulaAnnotation::tuning::SPARE_PAGES_CAP);
    pool.put(pool.take(2 * MiB, MappedPages::Pages::Small));  // an earlier call's pages
    ASSERT_EQ(pool.spare_bytes(), 2 * MiB);
    {
        CallMemory memory(pool);
        memory.will_free(c.records);
        for (std::uint64_t run = 0; run < c.trimmed_runs; run += CALL_TRIM / 4) {
            memory.run_freed(std::min(CALL_TRIM / 4, c.trimmed_runs - run));
        }
        pool.put(pool.take(c.taken, MappedPages::Pages::Small));
    }
    if (c.empties) {
        EXPECT_EQ(pool.limit(), 0u);
        EXPECT_EQ(pool.spare_bytes(), 0u);
    } else {
        EXPECT_EQ(pool.limit(), std::min(c.taken, FormulaAnnotation::tuning::SPARE_PAGES_CAP));
        EXPECT_GT(pool.spare_bytes(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallMemoryEnd,
    ::testing::Values(CallCase{"FewRecords", CALL_TRIM - 1, 0, 8 * MiB, false},
                      CallCase{"ManyRecordsOfTheCallingThread", CALL_TRIM, 0, 8 * MiB, true},
                      // Every record trimmed run by run as it went: still a
                      // trimming call, whichever thread made the records.
                      CallCase{"ManyRecordsAllTrimmedInRuns", CALL_TRIM, CALL_TRIM, 8 * MiB, true},
                      CallCase{"ManyRecordsPartTrimmedInRuns", CALL_TRIM + CALL_TRIM / 2, CALL_TRIM, 8 * MiB, true},
                      // More than the pool holds: it holds up to its cap.
                      CallCase{"MoreThanTheCap", 0, 0, FormulaAnnotation::tuning::SPARE_PAGES_CAP + MiB, false}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// What the threads of a batch take while they run its items counts to the
// call that started it, as what its calling thread takes does; once the call
// has ended, nothing more counts to it, on any thread of the team.
TEST(CallMemory, CountsWhatItsBatchesThreadsTake) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    PagePool& pool = PagePool::process();
    std::uint64_t taken = 0;
    std::vector<int> threads;
    {
        CallMemory memory;
        FormulaAnnotation::detail::run_items(
            64, FormulaAnnotation::detail::no_thread_state,
            [](FormulaAnnotation::detail::NoThreadState&, std::size_t) {
                const PooledPages pages(MiB, MappedPages::Pages::Small);
                // Long enough that every thread of the team takes some items.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            },
            nullptr, &threads);
        const PooledPages on_the_calling_thread(3 * MiB, MappedPages::Pages::Small);
        taken = memory.pool_takings().bytes();
    }
    // The same team after the call, outside any batch: none of its threads
    // counts to the call any more.
    std::vector<char> counted(4, 1);
#pragma omp parallel num_threads(4)
    counted[static_cast<std::size_t>(omp_get_thread_num())] =
        FormulaAnnotation::detail::PoolTakings::current() != nullptr;
    omp_set_num_threads(saved);
    EXPECT_GT(*std::max_element(threads.begin(), threads.end()), 0) << "no item ran on a worker thread";
    EXPECT_EQ(taken, 67 * MiB);
    EXPECT_EQ(FormulaAnnotation::detail::PoolTakings::current(), nullptr);
    EXPECT_EQ(std::count(counted.begin(), counted.end(), 1), 0) << "a thread of the team still counts to the call";
    pool.empty();
}

// Records made by a worker thread are trimmed run by run once large; the
// calling thread's and small ones are left to the end of the call.
TEST(CallMemory, TrimsTheRunsOfLargeRecordsOfWorkerThreadsOnly) {
    constexpr std::uint64_t run = (std::uint64_t{8} << 20) / (15 * sizeof(std::int32_t));
    EXPECT_TRUE(CallMemory::trims_runs_of(run, 1));
    EXPECT_FALSE(CallMemory::trims_runs_of(run - 1, 3));
    EXPECT_FALSE(CallMemory::trims_runs_of(run * 10, 0));
}

}  // namespace
