// The page pool that calls share: what it holds spare is handed out again,
// never beyond its limit, and goes back to the system once it has been spare
// for the decay time, on a thread of its own that no signal reaches; the
// memory it gives out by address goes back only from there; its limit
// follows the last calls, each counting its own takings; many threads may use
// it at once; a forked child starts with nothing spare, even one forked while
// the parent gives pages back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "page_pool.hpp"

using FormulaAnnotation::detail::MappedPages;
using FormulaAnnotation::detail::PagePool;
using FormulaAnnotation::detail::PoolTakings;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr auto Small = MappedPages::Pages::Small;
constexpr auto Huge = MappedPages::Pages::Huge;

// Whether the pool comes to hold `bytes` spare within `wait`: the decay
// thread works on its own time.
bool spare_within(const PagePool& pool, std::size_t bytes, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (pool.spare_bytes() != bytes) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The ids of this process's threads that bear the pool's thread's name.
std::set<std::string> pool_threads() {
    std::set<std::string> tids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == PagePool::THREAD_NAME) tids.insert(task.path().filename().string());
    }
    return tids;
}

TEST(PagePool, HandsSparePagesOutAgainWithWhatTheyHeld) {
    PagePool pool(64 * MiB);
    PoolTakings takings(64 * MiB);
    const PoolTakings::Scope counting(&takings);
    MappedPages pages = pool.take(3 * MiB, Small);
    void* const data = pages.data();
    std::memset(data, 0x5a, pages.bytes());
    pool.put(std::move(pages));
    EXPECT_EQ(pool.spare_bytes(), 3 * MiB);
    MappedPages again = pool.take(2 * MiB, Small);
    EXPECT_EQ(again.data(), data) << "the spare mapping, cut to size";
    EXPECT_EQ(again.bytes(), 2 * MiB);
    EXPECT_EQ(static_cast<unsigned char*>(again.data())[2 * MiB - 1], 0x5a);
    EXPECT_EQ(pool.spare_bytes(), 0u);
    EXPECT_EQ(takings.bytes(), 5 * MiB) << "every take counts to the call";
}

struct Mismatch {
    const char* name;
    std::size_t spare_bytes;
    MappedPages::Pages spare_pages;
    std::size_t asked_bytes;
    MappedPages::Pages asked_pages;
};

class PagePoolMismatch : public ::testing::TestWithParam<Mismatch> {};

// A mapping of the other kind, too small, or more than twice the request
// stays spare; the request gets new pages.
TEST_P(PagePoolMismatch, HoldsTheMappingAndMapsAnew) {
    const Mismatch& m = GetParam();
    PagePool pool(64 * MiB);
    MappedPages spare(m.spare_bytes, m.spare_pages);
    void* const spare_data = spare.data();
    pool.put(std::move(spare));
    const MappedPages fresh = pool.take(m.asked_bytes, m.asked_pages);
    EXPECT_NE(fresh.data(), spare_data);
    EXPECT_EQ(pool.spare_bytes(), m.spare_bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, PagePoolMismatch,
                         ::testing::Values(Mismatch{"OtherKind", 4 * MiB, Huge, 4 * MiB, Small},
                                           Mismatch{"TooSmall", 1 * MiB, Small, 2 * MiB, Small},
                                           Mismatch{"MoreThanTwiceAsLarge", 8 * MiB, Small, 3 * MiB, Small}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PagePool, HoldsNoMoreThanItsLimitDroppingTheOldestFirst) {
    PagePool pool(5 * MiB);
    MappedPages first(2 * MiB, Small);
    MappedPages second(2 * MiB, Small);
    MappedPages third(2 * MiB, Small);
    void* const second_data = second.data();
    void* const third_data = third.data();
    pool.put(std::move(first));
    pool.put(std::move(second));
    pool.put(std::move(third));
    EXPECT_EQ(pool.spare_bytes(), 4 * MiB);
    pool.put(MappedPages(6 * MiB, Small));  // larger than the limit: never kept
    EXPECT_EQ(pool.spare_bytes(), 4 * MiB);
    MappedPages a = pool.take(2 * MiB, Small);
    MappedPages b = pool.take(2 * MiB, Small);
    EXPECT_TRUE((a.data() == second_data && b.data() == third_data) ||
                (a.data() == third_data && b.data() == second_data));
    pool.put(std::move(a));
    pool.put(std::move(b));
    pool.set_limit(3 * MiB);
    EXPECT_EQ(pool.spare_bytes(), 2 * MiB);
    pool.set_limit(0);
    EXPECT_EQ(pool.spare_bytes(), 0u);
}

TEST(PagePool, GivesMemoryOutByAddressAndTakesBackOnlyItsOwn) {
    PagePool pool(64 * MiB);
    void* data = pool.allocate(MiB + 1);
    ASSERT_NE(data, nullptr);
    std::memset(data, 1, MiB + 1);
    EXPECT_EQ(pool.allocated_bytes(data), MiB + 1);
    int on_stack = 0;
    EXPECT_EQ(pool.allocated_bytes(&on_stack), 0u);
    EXPECT_FALSE(pool.free(&on_stack));
    EXPECT_TRUE(pool.free(data));
    EXPECT_FALSE(pool.free(data)) << "freed twice";
    EXPECT_GT(pool.spare_bytes(), MiB);
    EXPECT_EQ(pool.allocate(MiB + 1), data) << "the spare pages again";
    EXPECT_TRUE(pool.free(data));
}

// As realloc(): in place while the mapping holds the new size, which is
// recorded, else moved with the bytes asked before.
TEST(PagePool, ReallocatesInPlaceWhereTheMappingHoldsTheSize) {
    PagePool pool(64 * MiB);
    auto* data = static_cast<unsigned char*>(pool.allocate(MiB + 100));
    ASSERT_NE(data, nullptr);
    std::memset(data, 7, MiB + 100);
    EXPECT_EQ(pool.reallocate(data, MiB / 2), data);
    EXPECT_EQ(pool.allocated_bytes(data), MiB / 2);
    EXPECT_EQ(pool.reallocate(data, MiB + 4000), data) << "still within its last page";
    EXPECT_EQ(pool.allocated_bytes(data), MiB + 4000);
    auto* moved = static_cast<unsigned char*>(pool.reallocate(data, 3 * MiB));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, data);
    EXPECT_FALSE(pool.owns(data));
    EXPECT_EQ(pool.allocated_bytes(moved), 3 * MiB);
    EXPECT_EQ(moved[MiB / 2 - 1], 7);
    EXPECT_TRUE(pool.free(moved));
}

// Lets the process pool's thread start and run once, so that a fork after
// it never catches the thread still starting (AddressSanitizer's runtime
// has locks of its own there that fork() does not take).
void run_the_process_pools_thread(PagePool& pool) {
    pool.set_decay(std::chrono::milliseconds(1));
    pool.put(pool.take(MiB, Small));
    ASSERT_TRUE(spare_within(pool, 0, std::chrono::seconds(30)));
    pool.set_decay(PagePool::default_decay());
}

// Whether the mapping that holds `data` is advised for huge pages, as
// /proc/self/smaps says; false where it is not listed.
bool advised_huge(const void* data) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2 && line.find('-') < line.find(' ')) {
            inside = from <= at && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.find(" hg") != std::string::npos;
        }
    }
    return false;
}

struct HugeAdvice {
    const char* name;
    bool counted;       // whether a call counts its takings
    std::size_t cap;    // of the call's takings
    std::size_t limit;  // the pool's limit as the array is made
    std::size_t bytes;
    bool advised;
};

void PrintTo(const HugeAdvice& c, std::ostream* os) { *os << c.name; }

class PagePoolHugeAdvice : public ::testing::TestWithParam<HugeAdvice> {};

// A large array is advised for huge pages, as NumPy advises its own, only
// where the pool will not hold it for the next call (then every call maps it
// afresh): judged by the call's takings against its cap, whatever the limit
// of the moment (0 after a call that emptied the pool), or, where no call
// counts them, by that limit.
TEST_P(PagePoolHugeAdvice, OnlyForArraysThePoolWillNotHold) {
    const HugeAdvice& c = GetParam();
    {
        // Where the kernel has no such advice, there is nothing to tell apart.
        MappedPages probe(4 * MiB, Small);
        probe.advise_huge();
        if (!advised_huge(probe.data())) GTEST_SKIP() << "no transparent huge pages here";
    }
    PagePool pool(c.limit);
    PoolTakings takings(c.cap);
    const PoolTakings::Scope counting(c.counted ? &takings : nullptr);
    void* data = pool.allocate(c.bytes);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(advised_huge(data), c.advised);
    EXPECT_TRUE(pool.free(data));
}

INSTANTIATE_TEST_SUITE_P(Cases, PagePoolHugeAdvice,
                         ::testing::Values(HugeAdvice{"HeldAfterThePoolWasEmptied", true, 64 * MiB, 0, 8 * MiB, false},
                                           HugeAdvice{"TooLargeForTheCallsCap", true, 6 * MiB, 64 * MiB, 8 * MiB, true},
                                           HugeAdvice{"UncountedBeyondTheLimit", false, 0, 0, 8 * MiB, true},
                                           HugeAdvice{"UncountedWithinTheLimit", false, 0, 64 * MiB, 8 * MiB, false},
                                           HugeAdvice{"SmallerThanNumPyAdvises", true, 0, 0, 2 * MiB, false}),
                         [](const ::testing::TestParamInfo<HugeAdvice>& info) { return std::string(info.param.name); });

// A forked child holds none of the parent's spare pages, frees what the
// parent handed out, and starts a thread of the pool's own once it holds
// something: the parent's thread and its waits do not exist there.
TEST(PagePool, AForkedChildStartsWithNothingSpare) {
    PagePool& pool = PagePool::process();
    pool.set_limit(64 * MiB);
    run_the_process_pools_thread(pool);
    void* held = pool.allocate(MiB);
    ASSERT_NE(held, nullptr);
    pool.put(pool.take(4 * MiB, Huge));
    ASSERT_GT(pool.spare_bytes(), 0u);
    const pid_t pid = fork();
    if (pid == 0) {
        const bool clean = pool.spare_bytes() == 0 && pool.free(held) && pool.spare_bytes() > 0;
        pool.set_decay(std::chrono::milliseconds(1));
        _exit(clean && spare_within(pool, 0, std::chrono::seconds(30)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(pool.spare_bytes(), 0u) << "the parent holds its pages";
    EXPECT_TRUE(pool.free(held));
    pool.empty();
}

// Reads a byte that AddressSanitizer may have marked: the child reads
// addresses that something other than the pool may map by then.
__attribute__((no_sanitize_address)) unsigned char read_unchecked(const unsigned char* byte) { return *byte; }

// Mappings that the parent is giving back as it forks are gone in the
// child: unmapped before the fork, or still spare there and given back by
// the child's handler, never left mapped with nothing to refer to them.
TEST(PagePool, AChildForkedWhilePagesGoBackInheritsNoneOfThem) {
    PagePool& pool = PagePool::process();
    run_the_process_pools_thread(pool);
    constexpr std::size_t MAPPINGS = 512;
    constexpr std::size_t BYTES = 64 << 10;
    for (int round = 0; round < 20; ++round) {
        pool.set_limit(MAPPINGS * BYTES);
        std::vector<unsigned char*> spare;
        for (std::size_t k = 0; k < MAPPINGS; ++k) {
            MappedPages pages(BYTES, Small);
            spare.push_back(static_cast<unsigned char*>(pages.data()));
            // A mark of its own: an address that something else maps again
            // after the parent gave it back holds anything but this.
            std::memset(pages.data(), static_cast<int>(0xa0 + k % 16), BYTES);
            pool.put(std::move(pages));
        }
        std::thread evicting([&] { pool.set_limit(0); });
        while (pool.spare_bytes() == MAPPINGS * BYTES) std::this_thread::yield();
        const pid_t pid = fork();
        if (pid == 0) {
            unsigned char resident = 0;
            for (std::size_t k = 0; k < MAPPINGS; ++k) {
                if (mincore(spare[k], MappedPages::page_size(), &resident) == 0 &&
                    read_unchecked(spare[k] + BYTES - 1) == static_cast<unsigned char>(0xa0 + k % 16)) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        evicting.join();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round << ": a mapping on its way out is still the child's";
    }
    pool.empty();
}

// The process's pool holds nothing until a caller sets a limit, so that the
// engine alone keeps no pages after a batch, nor starts a thread. Checked in
// a process of its own (the binary run again), since other tests of this
// binary may have set a limit where they share its process.
TEST(PagePool, TheProcessPoolHoldsNothingUnasked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PagePool& pool = PagePool::process();
            const bool no_limit = pool.limit() == 0;
            pool.put(pool.take(2 * MiB, Small));
            std::_Exit(no_limit && pool.spare_bytes() == 0 && pool_threads().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- decay

TEST(PagePool, GivesSparePagesBackAfterTheDecayTime) {
    PagePool pool(64 * MiB, std::chrono::hours(1));
    pool.put(MappedPages(3 * MiB, Small));
    pool.put(MappedPages(4 * MiB, Huge));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pool.spare_bytes(), 7 * MiB) << "given back before its time";
    // A shorter decay wakes the thread, which gives back what is now too old.
    pool.set_decay(std::chrono::milliseconds(1));
    EXPECT_TRUE(spare_within(pool, 0, std::chrono::seconds(30)));
    // The thread slept while nothing was spare, and wakes for new pages.
    pool.put(MappedPages(MiB, Small));
    EXPECT_TRUE(spare_within(pool, 0, std::chrono::seconds(30)));
    EXPECT_EQ(pool.take(MiB, Small).bytes(), MiB) << "new pages after the give-back";
}

// Only the mappings that are due go: one put back later stays for its own
// time.
TEST(PagePool, GivesBackTheDueMappingsAndKeepsTheYounger) {
    PagePool pool(64 * MiB, std::chrono::hours(1));
    pool.put(MappedPages(MiB, Small));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pool.put(MappedPages(2 * MiB, Small));
    // The older is due at once, the younger in half a second.
    pool.set_decay(std::chrono::milliseconds(500));
    EXPECT_TRUE(spare_within(pool, 2 * MiB, std::chrono::seconds(10))) << "the younger went with the older";
    EXPECT_TRUE(spare_within(pool, 0, std::chrono::seconds(30)));
}

// The pool's thread bears its name, so that a user can tell it apart, and
// has every signal blocked, so that no handler of the program's, nor a
// signal sent to the process, ever runs there.
TEST(PagePool, ItsThreadIsNamedAndBlocksEverySignal) {
    const std::set<std::string> before = pool_threads();
    PagePool pool(64 * MiB);
    pool.put(MappedPages(MiB, Small));
    std::set<std::string> started;
    for (const std::string& tid : pool_threads()) {
        if (before.count(tid) == 0) started.insert(tid);
    }
    ASSERT_EQ(started.size(), 1u) << "one thread of this name started with the pool";
    std::ifstream status("/proc/self/task/" + *started.begin() + "/status");
    std::string line;
    unsigned long long blocked = 0;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGPROF}) {
        EXPECT_TRUE(blocked & (1ull << (sig - 1))) << "signal " << sig << " not blocked";
    }
}

// Pages given back by the decay thread are unmapped, not only dropped from
// the count. The thread unmaps them once it has let go of the lock, just
// after the count falls, so the test waits for the unmapping too.
TEST(PagePool, GivenBackMeansUnmapped) {
    PagePool pool(64 * MiB, std::chrono::milliseconds(1));
    MappedPages pages(MiB, Small);
    void* const data = pages.data();
    pool.put(std::move(pages));
    ASSERT_TRUE(spare_within(pool, 0, std::chrono::seconds(30)));
    unsigned char resident = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mincore(data, MappedPages::page_size(), &resident) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NE(mincore(data, MappedPages::page_size(), &resident), 0) << "still mapped";
}

// ---- the limit across calls

struct CallStep {
    std::uint64_t taken;  // bytes the call took from the pool
    std::size_t limit;    // the limit after it
};

struct PolicyCase {
    const char* name;
    std::vector<CallStep> calls;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class PoolPolicy : public ::testing::TestWithParam<PolicyCase> {};

constexpr std::size_t CAP = 100 * MiB;

// Each call leaves the larger of what it and the last call that took
// anything took, never more than the cap; one that took nothing changes
// nothing, and one that took more than the cap empties the pool and starts
// the count afresh.
TEST_P(PoolPolicy, LimitAfterEachCall) {
    PagePool pool(CAP);
    std::size_t k = 0;
    for (const CallStep& call : GetParam().calls) {
        pool.put(MappedPages(MiB, Small));  // something spare to evict
        pool.call_ended(call.taken, CAP);
        EXPECT_EQ(pool.limit(), call.limit) << "after call " << k;
        EXPECT_LE(pool.spare_bytes(), call.limit) << "after call " << k;
        ++k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolPolicy,
    ::testing::Values(
        PolicyCase{"TheLargerOfTheLastTwo",
                   {{10 * MiB, 10 * MiB}, {30 * MiB, 30 * MiB}, {20 * MiB, 30 * MiB}, {5 * MiB, 20 * MiB}}},
        PolicyCase{"NotTheirSum", {{60 * MiB, 60 * MiB}, {60 * MiB, 60 * MiB}, {60 * MiB, 60 * MiB}}},
        PolicyCase{"NothingTakenLeavesTheLimit", {{40 * MiB, 40 * MiB}, {0, 40 * MiB}, {2 * MiB, 40 * MiB}}},
        PolicyCase{"TheCapItself", {{CAP, CAP}, {MiB, CAP}, {MiB, MiB}}},
        PolicyCase{"TooLargeEmptiesAndForgets",
                   {{50 * MiB, 50 * MiB}, {CAP + 1, 0}, {0, 0}, {MiB, MiB}, {2 * MiB, 2 * MiB}}}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST(PagePool, EmptyUnmapsEverythingSpareAndHoldsNothingAfter) {
    PagePool pool(64 * MiB);
    pool.put(MappedPages(3 * MiB, Small));
    pool.call_ended(10 * MiB, CAP);
    pool.empty();
    EXPECT_EQ(pool.spare_bytes(), 0u);
    pool.put(MappedPages(MiB, Small));
    EXPECT_EQ(pool.spare_bytes(), 0u);
    pool.call_ended(MiB, CAP);
    EXPECT_EQ(pool.limit(), MiB) << "the last call's count started afresh";
}

// Two calls made at once, each of which fits the cap, count only their own
// takings: the pool then holds the larger, not their sum, and is not
// emptied as if one call had taken both.
TEST(PagePool, OverlappingCallsCountTheirOwnTakings) {
    PagePool pool(CAP);
    constexpr std::size_t EACH = 3 * CAP / 5;
    std::atomic<int> taken{0};
    const auto call = [&](std::size_t bytes) {
        PoolTakings takings(CAP);
        const PoolTakings::Scope counting(&takings);
        MappedPages pages = pool.take(bytes, Small);
        ++taken;
        while (taken.load() < 2) std::this_thread::yield();  // both calls hold their pages
        pool.put(std::move(pages));
        pool.call_ended(takings.bytes(), takings.cap());
        return takings.bytes();
    };
    std::uint64_t first = 0;
    std::thread other([&] { first = call(EACH); });
    const std::uint64_t second = call(EACH - MiB);
    other.join();
    EXPECT_EQ(first, EACH);
    EXPECT_EQ(second, EACH - MiB);
    EXPECT_EQ(pool.limit(), EACH);
    EXPECT_GT(pool.spare_bytes(), 0u) << "emptied as if one call had taken both";
}

// ---- threads

// Threads taking, filling and putting back mappings of several sizes and
// kinds, and allocating and freeing by address, never get the same pages at
// once, and the pool's count stays its contents' (under ThreadSanitizer in
// the test command, also free of races).
TEST(PagePool, ManyThreadsAtOnce) {
    PagePool pool(24 * MiB, std::chrono::milliseconds(2));
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    std::atomic<int> clobbered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const auto mark = static_cast<unsigned char>(t + 1);
            for (int r = 0; r < ROUNDS; ++r) {
                const std::size_t bytes = (1 + (t + r) % 3) * MiB / 2;
                MappedPages pages = pool.take(bytes, r % 5 == 0 ? Huge : Small);
                auto* data = static_cast<unsigned char*>(pages.data());
                // A byte a page: enough for another thread's writes to show.
                for (std::size_t i = 0; i < bytes; i += 4096) data[i] = mark;
                void* by_address = pool.allocate(bytes / 4);
                if (by_address != nullptr) std::memset(by_address, mark, bytes / 4);
                for (std::size_t i = 0; i < bytes; i += 4096) clobbered += data[i] != mark;
                if (by_address != nullptr) {
                    if (static_cast<unsigned char*>(by_address)[bytes / 4 - 1] != mark) ++clobbered;
                    if (pool.allocated_bytes(by_address) != bytes / 4 || !pool.free(by_address)) ++clobbered;
                }
                pool.put(std::move(pages));
                if (r % 50 == 0) pool.call_ended((t + 1) * MiB, 24 * MiB);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(clobbered.load(), 0);
    EXPECT_LE(pool.spare_bytes(), pool.limit());
    pool.set_limit(0);
    EXPECT_EQ(pool.spare_bytes(), 0u);
}

// ---- the sanitizer sees spare pages

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ASAN = true;
#else
constexpr bool ASAN = false;
#endif

void touch(volatile unsigned char* byte) { *byte = 1; }

TEST(PagePoolSanitized, ReportsWritesPastTheBytesAskedAndIntoSparePages) {
    if (!ASAN) GTEST_SKIP() << "AddressSanitizer only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PagePool pool(64 * MiB);
    auto* by_address = static_cast<unsigned char*>(pool.allocate(MiB + 100));
    ASSERT_NE(by_address, nullptr);
    touch(by_address + MiB + 99);
    EXPECT_DEATH(touch(by_address + MiB + 100), "use-after-poison");
    MappedPages pages = pool.take(3 * MiB + 7, Small);
    auto* data = static_cast<unsigned char*>(pages.data());
    touch(data + 3 * MiB + 6);
    EXPECT_DEATH(touch(data + 3 * MiB + 7), "use-after-poison");
    pool.put(std::move(pages));
    EXPECT_DEATH(touch(data), "use-after-poison");
    ASSERT_TRUE(pool.free(by_address));
    EXPECT_DEATH(touch(by_address), "use-after-poison");
    // Cut from a larger spare mapping: the rest of its last page is poisoned.
    MappedPages again = pool.take(2 * MiB + 1, Small);
    ASSERT_EQ(again.data(), data);
    touch(data + 2 * MiB);
    EXPECT_DEATH(touch(data + 2 * MiB + 1), "use-after-poison");
    // Reallocated smaller, as NumPy may: the bytes past the new size are no
    // longer the caller's, and growing again within the mapping gives them back.
    auto* shrunk = static_cast<unsigned char*>(pool.allocate(MiB));
    ASSERT_EQ(pool.reallocate(shrunk, 1000), shrunk);
    touch(shrunk + 999);
    EXPECT_DEATH(touch(shrunk + 1000), "use-after-poison");
    ASSERT_EQ(pool.reallocate(shrunk, 2000), shrunk);
    touch(shrunk + 1999);
    EXPECT_DEATH(touch(shrunk + 2000), "use-after-poison");
    EXPECT_TRUE(pool.free(shrunk));
}

}  // namespace
