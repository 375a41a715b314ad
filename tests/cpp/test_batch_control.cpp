// What may stop or shrink a running batch: the interrupt check its caller
// installs (run on the calling thread only, the batch ending in
// BatchInterrupted with its results discarded), and fork() (a child runs its
// batches on the calling thread instead of waiting for a team it lacks).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "batch.hpp"
#include "batch_control.hpp"
#include "batch_test_support.hpp"

using FormulaAnnotation::batch_stop_requested;
using FormulaAnnotation::BatchInterrupted;
using FormulaAnnotation::in_forked_child;
using FormulaAnnotation::InterruptCheckScope;
using FormulaAnnotation::detail::no_thread_state;
using FormulaAnnotation::detail::NoThreadState;
using FormulaAnnotation::detail::run_batch;

namespace {

// The checks are plain functions, as the Python layer's is; what they see
// lives here and is reset by each test.
std::atomic<int> checks_run{0};
std::atomic<int> checks_off_caller{0};
std::thread::id caller;
int stop_at_check = 0;  // 0: never stop

bool counting_check() noexcept {
    if (std::this_thread::get_id() != caller) checks_off_caller.fetch_add(1);
    return checks_run.fetch_add(1) + 1 == stop_at_check;
}

bool other_check() noexcept { return true; }

void reset_checks(int stop_at) {
    checks_run = 0;
    checks_off_caller = 0;
    caller = std::this_thread::get_id();
    stop_at_check = stop_at;
}

class BatchInterrupt : public ::testing::TestWithParam<int> {};

TEST_P(BatchInterrupt, StopEndsTheBatchAfterTheCurrentItems) {
    OmpThreads threads(GetParam());
    reset_checks(5);
    InterruptCheckScope scope(counting_check);
    constexpr std::size_t n = 20000;
    std::atomic<std::size_t> items_run{0};
    auto work = [&](NoThreadState&, std::size_t i) -> int {
        items_run.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        // An item failure gives way to the interruption.
        if (i == 0) throw std::runtime_error("item 0");
        return 1;
    };
    EXPECT_THROW(run_batch<int>(n, no_thread_state, work), BatchInterrupted);
    EXPECT_EQ(checks_run.load(), 5) << "a check that asked to stop is not asked again";
    EXPECT_EQ(checks_off_caller.load(), 0);
    EXPECT_LT(items_run.load(), n / 2);
    // The next batch runs in full.
    stop_at_check = 0;
    const std::vector<int> again = run_batch<int>(100, no_thread_state, [](NoThreadState&, std::size_t) { return 1; });
    EXPECT_EQ(again, std::vector<int>(100, 1));
}

TEST_P(BatchInterrupt, CheckThatNeverStopsChangesNothing) {
    OmpThreads threads(GetParam());
    reset_checks(0);
    InterruptCheckScope scope(counting_check);
    const std::vector<std::size_t> out =
        run_batch<std::size_t>(500, no_thread_state, [](NoThreadState&, std::size_t i) { return 3 * i; });
    ASSERT_EQ(out.size(), 500u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 3 * i);
    // Once before each item the calling thread takes and once when none is
    // left (with company it may take none of these quick items).
    if (GetParam() == 1) {
        EXPECT_EQ(checks_run.load(), 501);
    }
    EXPECT_EQ(checks_off_caller.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, BatchInterrupt, ::testing::Values(1, 2, 4));

// An item that would run for a minute unless the stop reaches it.
int until_stopped(std::atomic<int>& stopped_items) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        if (batch_stop_requested()) {
            stopped_items.fetch_add(1);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 1;
}

class LongItems : public ::testing::TestWithParam<std::tuple<int, std::size_t>> {};

TEST_P(LongItems, TheStopReachesThemOnAnyThread) {
    // The calling thread runs the check inside its own item and, with no item
    // left for it (a single item taken by another thread, say), while it waits.
    const auto [thread_count, items] = GetParam();
    OmpThreads threads(thread_count);
    reset_checks(20);
    InterruptCheckScope scope(counting_check);
    std::atomic<int> stopped_items{0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_batch<int>(items, no_thread_state,
                                [&](NoThreadState&, std::size_t) { return until_stopped(stopped_items); }),
                 BatchInterrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_GT(stopped_items.load(), 0);
    EXPECT_EQ(checks_run.load(), 20);
    EXPECT_EQ(checks_off_caller.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndItems, LongItems,
                         ::testing::Combine(::testing::Values(1, 2, 4),
                                            ::testing::Values(std::size_t{1}, std::size_t{8})));

TEST(BatchInterrupt, NoCheckNoStop) {
    OmpThreads threads(2);
    EXPECT_FALSE(batch_stop_requested());
    const std::vector<int> out =
        run_batch<int>(10, no_thread_state, [](NoThreadState&, std::size_t) { return batch_stop_requested() ? 0 : 1; });
    EXPECT_EQ(out, std::vector<int>(10, 1));
}

TEST(BatchInterrupt, OutsideABatchTheCheckIsNotRun) {
    reset_checks(1);
    InterruptCheckScope scope(counting_check);
    EXPECT_FALSE(batch_stop_requested());
    EXPECT_EQ(checks_run.load(), 0);
}

TEST(BatchInterrupt, ScopesNestAndRestore) {
    OmpThreads threads(2);
    reset_checks(0);
    InterruptCheckScope outer(counting_check);
    {
        InterruptCheckScope inner(other_check);
        EXPECT_THROW(run_batch<int>(10, no_thread_state, [](NoThreadState&, std::size_t) { return 0; }),
                     BatchInterrupted);
        EXPECT_EQ(checks_run.load(), 0);
    }
    EXPECT_NO_THROW(run_batch<int>(10, no_thread_state, [](NoThreadState&, std::size_t) { return 0; }));
    EXPECT_GT(checks_run.load(), 0);
}

// ------------------------------------------------------------------ fork

// Status of a child that runs a batch of its own after the parent's team was
// built: 0 when every item ran on the child's calling thread with the right
// result. The alarm ends a child that waits for the lost team.
int batch_in_forked_child() {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        bool ok = in_forked_child();
        const std::vector<int> out = run_batch<int>(
            200, no_thread_state, [](NoThreadState&, std::size_t i) { return omp_get_thread_num() * 1000 + int(i); });
        for (std::size_t i = 0; i < out.size(); ++i) ok = ok && out[i] == static_cast<int>(i);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

TEST(ForkedChild, RunsBatchesOnTheCallingThread) {
    OmpThreads threads(4);
    EXPECT_FALSE(in_forked_child());
    // The parent's team exists (and its workers may still be spinning).
    const std::vector<int> first =
        run_batch<int>(64, no_thread_state, [](NoThreadState&, std::size_t i) { return static_cast<int>(i); });
    ASSERT_EQ(first.size(), 64u);
    const int status = batch_in_forked_child();
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent keeps its team.
    EXPECT_FALSE(in_forked_child());
    const std::vector<int> threads_used =
        run_batch<int>(400, no_thread_state, [](NoThreadState&, std::size_t) { return omp_get_num_threads(); });
    EXPECT_EQ(threads_used.front(), 4);
}

}  // namespace
