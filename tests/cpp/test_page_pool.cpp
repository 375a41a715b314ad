// The page pool that calls share: what it holds spare is handed out again,
// never beyond its limit, and goes back to the system once it has been spare
// for the decay time, on a thread of its own that no signal reaches; the
// memory it gives out by address goes back only from there; its limit
// follows the last calls, each counting its own takings, and a running
// call's reservation; it holds a call's result before its blocks; it never
// unmaps under its lock, even without memory for an entry; many threads may
// use it at once; a forked child starts with nothing spare, even one forked
// while the parent gives pages back, in whichever way. This program replaces
// munmap() and operator new with its own, which a test may watch or refuse.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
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

// ---- hooks of this binary: munmap() and operator new, which a test may watch or refuse

namespace {

// Every munmap() of the process comes here first (the engine's calls, and
// those of the libraries, bind to this definition); a test may watch them.
std::atomic<void (*)(void*, std::size_t)> munmap_watch{nullptr};

// Allocations of at least this many bytes fail with bad_alloc on this thread.
thread_local std::size_t refuse_from = 0;

}  // namespace

extern "C" int munmap(void* addr, std::size_t len) noexcept {
    if (auto* watch = munmap_watch.load()) watch(addr, len);
    using Munmap = int (*)(void*, std::size_t);
    static const auto next = reinterpret_cast<Munmap>(dlsym(RTLD_NEXT, "munmap"));
    return next(addr, len);
}

// The pair replaces the library's (and the sanitizers'), so that what one
// allocates the other frees; GCC does not know that they are a pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t bytes) {
    if (refuse_from != 0 && bytes >= refuse_from) throw std::bad_alloc();
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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
    PoolTakings takings;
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
    pool.put(MappedPages(6 * MiB, Small));  // larger than the limit: never held
    EXPECT_EQ(pool.spare_bytes(), 4 * MiB);
    MappedPages a = pool.take(2 * MiB, Small);
    MappedPages b = pool.take(2 * MiB, Small);
    EXPECT_TRUE((a.data() == second_data && b.data() == third_data) ||
                (a.data() == third_data && b.data() == second_data));
    pool.put(std::move(a));
    pool.put(std::move(b));
    pool.set_cap(3 * MiB);
    EXPECT_EQ(pool.spare_bytes(), 2 * MiB);
    pool.set_cap(0);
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

// A call that has taken `taken` and counts its takings on this thread.
class Call {
  public:
    explicit Call(std::uint64_t taken = 0) : counting_(&takings_) { takings_.add(taken); }
    PoolTakings& takings() { return takings_; }

  private:
    PoolTakings takings_;
    PoolTakings::Scope counting_;
};

struct HugeAdvice {
    const char* name;
    bool counted;            // whether a call counts its takings
    std::size_t result;      // what the call says its result's buffers take
    std::size_t last_calls;  // what the last calls took (0: the pool was emptied)
    std::size_t bytes;
    bool advised;
};

void PrintTo(const HugeAdvice& c, std::ostream* os) { *os << c.name; }

class PagePoolHugeAdvice : public ::testing::TestWithParam<HugeAdvice> {};

constexpr std::size_t ADVICE_CAP = 64 * MiB;

// A large array is advised for huge pages, as NumPy advises its own, only
// where the pool will not hold it for the next call (then every call maps it
// afresh): judged by the call's whole result against the cap, said before
// the array is taken, whatever the limit that the last calls left, or,
// where no call counts its takings, by that limit.
TEST_P(PagePoolHugeAdvice, OnlyForArraysThePoolWillNotHold) {
    const HugeAdvice& c = GetParam();
    {
        // Where the kernel has no such advice, there is nothing to tell apart.
        MappedPages probe(4 * MiB, Small);
        probe.advise_huge();
        if (!advised_huge(probe.data())) GTEST_SKIP() << "no transparent huge pages here";
    }
    PagePool pool(ADVICE_CAP);
    {
        Call last(c.last_calls);
        pool.call_ended(last.takings());
        if (c.last_calls == 0) pool.empty();
    }
    PoolTakings takings;
    takings.expect_result(c.result);
    const PoolTakings::Scope counting(c.counted ? &takings : nullptr);
    void* data = pool.allocate(c.bytes);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(advised_huge(data), c.advised);
    EXPECT_TRUE(pool.free(data));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PagePoolHugeAdvice,
    ::testing::Values(HugeAdvice{"HeldAfterThePoolWasEmptied", true, 8 * MiB, 0, 8 * MiB, false},
                      HugeAdvice{"HeldAboveTheLastCallsTakings", true, 40 * MiB, 2 * MiB, 8 * MiB, false},
                      HugeAdvice{"TooLargeForTheCap", true, 0, 2 * MiB, ADVICE_CAP + MiB, true},
                      // A verbose list whose texts, taken later, take its
                      // result past the cap: its formula buffer is judged by
                      // them too.
                      HugeAdvice{"ResultThatWillPassTheCap", true, ADVICE_CAP + MiB, 2 * MiB, 8 * MiB, true},
                      HugeAdvice{"UncountedBeyondTheLimit", false, 0, 2 * MiB, 8 * MiB, true},
                      HugeAdvice{"UncountedWithinTheLimit", false, 0, 40 * MiB, 8 * MiB, false},
                      HugeAdvice{"SmallerThanNumPyAdvises", true, ADVICE_CAP + MiB, 0, 2 * MiB, false}),
    [](const ::testing::TestParamInfo<HugeAdvice>& info) { return std::string(info.param.name); });

// A forked child holds none of the parent's spare pages, frees what the
// parent handed out, and starts a thread of the pool's own once it holds
// something: the parent's thread and its waits do not exist there.
TEST(PagePool, AForkedChildStartsWithNothingSpare) {
    PagePool& pool = PagePool::process();
    pool.set_cap(64 * MiB);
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
        pool.set_cap(MAPPINGS * BYTES);
        std::vector<unsigned char*> spare;
        for (std::size_t k = 0; k < MAPPINGS; ++k) {
            MappedPages pages(BYTES, Small);
            spare.push_back(static_cast<unsigned char*>(pages.data()));
            // A mark of its own: an address that something else maps again
            // after the parent gave it back holds anything but this.
            std::memset(pages.data(), static_cast<int>(0xa0 + k % 16), BYTES);
            pool.put(std::move(pages));
        }
        std::thread evicting([&] { pool.set_cap(0); });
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
// engine alone holds no pages after a batch, nor starts a thread. Checked in
// a process of its own (the binary run again), since other tests of this
// binary may have set a limit where they share its process.
TEST(PagePool, TheProcessPoolHoldsNothingUnasked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PagePool& pool = PagePool::process();
            const bool no_limit = pool.cap() == 0 && pool.limit() == 0;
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
TEST(PagePool, GivesBackTheDueMappingsAndHoldsTheYounger) {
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
// nothing. Until the first call ends, the limit is the cap.
TEST_P(PoolPolicy, LimitAfterEachCall) {
    PagePool pool(CAP);
    EXPECT_EQ(pool.limit(), CAP);
    std::size_t k = 0;
    for (const CallStep& step : GetParam().calls) {
        pool.put(MappedPages(MiB, Small));  // something spare to evict
        Call call(step.taken);
        pool.call_ended(call.takings());
        EXPECT_EQ(pool.limit(), step.limit) << "after call " << k;
        EXPECT_LE(pool.spare_bytes(), step.limit) << "after call " << k;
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
        PolicyCase{"MoreThanTheCapLeavesTheCap",
                   {{50 * MiB, 50 * MiB}, {CAP + 1, CAP}, {0, CAP}, {MiB, CAP}, {2 * MiB, 2 * MiB}}}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST(PagePool, EmptyUnmapsEverythingSpareAndHoldsNothingAfter) {
    PagePool pool(64 * MiB);
    pool.put(MappedPages(3 * MiB, Small));
    {
        Call call(10 * MiB);
        pool.call_ended(call.takings());
    }
    pool.empty();
    EXPECT_EQ(pool.spare_bytes(), 0u);
    pool.put(MappedPages(MiB, Small));
    EXPECT_EQ(pool.spare_bytes(), 0u);
    Call call(MiB);
    pool.call_ended(call.takings());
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
        PoolTakings takings;
        const PoolTakings::Scope counting(&takings);
        MappedPages pages = pool.take(bytes, Small);
        ++taken;
        while (taken.load() < 2) std::this_thread::yield();  // both calls hold their pages
        pool.put(std::move(pages));
        pool.call_ended(takings);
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

// Steps of two calls run in turn on two threads: each thread waits until
// the other has done the step it needs.
class Turns {
  public:
    void wait_for(int step) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done_ >= step; });
    }
    void done(int step) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = step;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int done_ = 0;
};

struct OverlapCase {
    const char* name;
    bool emptying;  // whether the small call ends as a call that freed many records does
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class PagePoolOverlap : public ::testing::TestWithParam<OverlapCase> {};

// A call that reserved room for its takings holds it until its own end: a
// smaller call that ends meanwhile on another thread (after two small calls,
// so that the last calls' part of the limit is small), reusing one of its
// pages as a small call does, neither lowers the limit below it nor gives
// back what it let go, even where it empties the pool; at the large call's
// end the limit follows the last two calls.
TEST_P(PagePoolOverlap, AReservationOutlivesAnotherCallsEnd) {
    constexpr std::size_t LARGE = 60 * MiB;
    constexpr std::size_t SMALL = MiB;
    PagePool pool(CAP);
    for (int k = 0; k < 2; ++k) {
        Call small(SMALL);
        pool.call_ended(small.takings());
    }
    ASSERT_EQ(pool.limit(), SMALL);
    Turns turns;
    std::size_t spare_after_small = 0, limit_after_small = 0;
    std::thread large([&] {
        Call call;
        // Its blocks: a thread's first, small, and a larger one.
        MappedPages first = pool.take(SMALL, Small);
        MappedPages rest = pool.take(LARGE - SMALL, Small);
        ASSERT_EQ(pool.reserve(LARGE), LARGE);
        EXPECT_EQ(pool.limit(), LARGE) << "the limit rises to the call's takings at once";
        pool.put(std::move(first));  // let go before its end
        pool.put(std::move(rest));
        turns.done(1);
        turns.wait_for(2);
        spare_after_small = pool.spare_bytes();
        limit_after_small = pool.limit();
        pool.call_ended(call.takings());
    });
    turns.wait_for(1);
    {
        Call small(SMALL);
        MappedPages block = pool.take(SMALL, Small);
        EXPECT_EQ(pool.spare_bytes(), LARGE - SMALL) << "the large call's small block, reused";
        pool.put(std::move(block));
        pool.call_ended(small.takings());
        if (GetParam().emptying) pool.empty();
    }
    turns.done(2);
    large.join();
    EXPECT_EQ(limit_after_small, LARGE);
    EXPECT_EQ(spare_after_small, LARGE) << "the large call's pages were given back under it";
    EXPECT_EQ(pool.limit(), LARGE) << "the larger of the last two calls";
    EXPECT_EQ(pool.spare_bytes(), LARGE);
}

INSTANTIATE_TEST_SUITE_P(Cases, PagePoolOverlap,
                         ::testing::Values(OverlapCase{"SmallCallEnds", false},
                                           OverlapCase{"SmallCallEmptiesThePool", true}),
                         [](const ::testing::TestParamInfo<OverlapCase>& info) {
                             return std::string(info.param.name);
                         });

struct ReserveCase {
    const char* name;
    std::size_t result;  // what the call says its result takes
    std::size_t blocks;  // what it asks room for
    std::size_t room;    // what the pool will hold of them
};

void PrintTo(const ReserveCase& c, std::ostream* os) { *os << c.name; }

class PagePoolReserve : public ::testing::TestWithParam<ReserveCase> {};

// A question asks and changes nothing. A reservation holds the blocks that
// fit the cap beside the call's result, and the limit rises to the two for
// as long as the call runs; a result that fills the cap leaves no room, and
// the limit as the last calls left it.
TEST_P(PagePoolReserve, HoldsWhatFitsBesideTheResult) {
    const ReserveCase& c = GetParam();
    PagePool pool(CAP);
    {
        Call last(MiB);
        pool.call_ended(last.takings());
    }
    Call call(c.blocks);
    call.takings().expect_result(c.result);
    EXPECT_EQ(pool.will_hold(MiB), c.result <= CAP);
    EXPECT_FALSE(pool.will_hold(CAP + 1)) << "pages beyond the cap, whatever the call's result";
    EXPECT_EQ(pool.limit(), MiB) << "a question changed the limit";
    EXPECT_EQ(pool.reserve(c.blocks), c.room);
    EXPECT_EQ(pool.limit(), c.room == 0 ? MiB : c.result + c.room);
    pool.call_ended(call.takings());
    EXPECT_EQ(pool.limit(), std::min(CAP, c.blocks));
}

INSTANTIATE_TEST_SUITE_P(Cases, PagePoolReserve,
                         ::testing::Values(ReserveCase{"AllFit", 30 * MiB, 40 * MiB, 40 * MiB},
                                           ReserveCase{"SomeFit", 70 * MiB, 40 * MiB, 30 * MiB},
                                           ReserveCase{"TheResultFillsTheCap", CAP, 40 * MiB, 0},
                                           ReserveCase{"TheResultPassesTheCap", CAP + MiB, 40 * MiB, 0}),
                         [](const ::testing::TestParamInfo<ReserveCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- unmapping outside the lock

// What another thread saw of the pool at each unmapping of at least
// `min_bytes` while this object lived: whether it got the pool's lock within
// a few seconds (the unmapping thread may hold it), and then what was spare
// and the limit. Smaller unmappings are the libraries' own.
class UnmapWatch {
  public:
    struct Seen {
        bool lock_free = false;
        std::size_t spare = 0;
        std::size_t limit = 0;
    };

    UnmapWatch(const PagePool& pool, std::size_t min_bytes) : pool_(pool), min_bytes_(min_bytes) {
        current_ = this;
        munmap_watch.store(&on_munmap);
    }
    ~UnmapWatch() {
        munmap_watch.store(nullptr);
        for (std::thread& probe : probes_) probe.join();  // each gets the lock once it is let go
        current_ = nullptr;
    }
    std::vector<Seen> seen() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    static void on_munmap(void*, std::size_t len) {
        UnmapWatch* watch = current_;
        if (watch == nullptr || len < watch->min_bytes_) return;
        const std::size_t refused = std::exchange(refuse_from, 0);  // the probe needs a thread
        auto looked = std::make_shared<std::promise<Seen>>();
        std::future<Seen> seen = looked->get_future();
        const PagePool& pool = watch->pool_;
        std::thread probe([&pool, looked] { looked->set_value(Seen{true, pool.spare_bytes(), pool.limit()}); });
        Seen result;
        if (seen.wait_for(std::chrono::seconds(3)) == std::future_status::ready) result = seen.get();
        {
            const std::lock_guard<std::mutex> lock(watch->mutex_);
            watch->seen_.push_back(result);
            watch->probes_.push_back(std::move(probe));
        }
        refuse_from = refused;
    }

    static inline std::atomic<UnmapWatch*> current_{nullptr};
    const PagePool& pool_;
    std::size_t min_bytes_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<std::thread> probes_;
};

struct UnmappingCase {
    const char* name;
    // Sets the pool up, then gives pages back to the system in one of the
    // pool's ways; returns how many unmappings of the test's pages (1 MiB
    // or more) that makes.
    std::function<std::size_t(PagePool&)> give_back;
};

void PrintTo(const UnmappingCase& c, std::ostream* os) { *os << c.name; }

class PagePoolUnmapping : public ::testing::TestWithParam<UnmappingCase> {};

// However the pool gives pages back, it has let go of its lock by then, and
// no longer counts them: the batch threads that take blocks never wait for
// an unmapping, and nobody sees the pool hold more than its limit (an
// eviction of many mappings gives them back a few at a time). Where there is
// no memory to note pages spare, or to note an array handed out, the pages
// go back the same way.
TEST_P(PagePoolUnmapping, OutsideTheLockAndNoLongerCounted) {
    PagePool pool(64 * MiB);
    UnmapWatch watch(pool, MiB);
    const std::size_t expected = GetParam().give_back(pool);
    const std::vector<UnmapWatch::Seen> seen = watch.seen();
    EXPECT_EQ(seen.size(), expected);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_TRUE(seen[k].lock_free) << "unmapping " << k << " under the lock";
        EXPECT_LE(seen[k].spare, seen[k].limit) << "unmapping " << k;
    }
}

std::size_t evict_many(PagePool& pool) {
    for (int k = 0; k < 40; ++k) pool.put(MappedPages(MiB, Small));
    pool.set_cap(4 * MiB);
    return 36;
}

std::size_t put_beyond_the_limit(PagePool& pool) {
    pool.set_cap(MiB);
    pool.put(MappedPages(2 * MiB, Small));
    return 1;
}

std::size_t cut_a_spare_mapping(PagePool& pool) {
    pool.put(MappedPages(6 * MiB, Small));
    MappedPages cut = pool.take(4 * MiB, Small);
    EXPECT_EQ(cut.bytes(), 4 * MiB);
    pool.put(std::move(cut));
    return 1;
}

std::size_t unmap_a_block(PagePool& pool) {
    pool.unmap(pool.take(2 * MiB, Small));
    return 1;
}

std::size_t decay(PagePool& pool) {
    pool.put(MappedPages(2 * MiB, Small));
    pool.set_decay(std::chrono::milliseconds(1));
    EXPECT_TRUE(spare_within(pool, 0, std::chrono::seconds(30)));
    // The pool's thread unmaps once the count has fallen.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 1;
}

std::size_t no_room_to_note_spare_pages(PagePool& pool) {
    pool.put(MappedPages(MiB, Small));  // the pool's thread runs, and its list has room for one
    refuse_from = 1;
    pool.put(MappedPages(2 * MiB, Small));
    refuse_from = 0;
    EXPECT_EQ(pool.spare_bytes(), MiB);
    return 1;
}

std::size_t no_room_to_note_an_array(PagePool& pool) {
    // An entry of the table of arrays handed out fits; a table of buckets for it does not.
    refuse_from = 64;
    void* data = pool.allocate(2 * MiB);
    refuse_from = 0;
    EXPECT_EQ(data, nullptr);
    return data == nullptr ? 1 : 0;
}

INSTANTIATE_TEST_SUITE_P(Cases, PagePoolUnmapping,
                         ::testing::Values(UnmappingCase{"EvictingMany", evict_many},
                                           UnmappingCase{"PutBeyondTheLimit", put_beyond_the_limit},
                                           UnmappingCase{"TakeCuttingASpareMapping", cut_a_spare_mapping},
                                           UnmappingCase{"UnmapOfADrainedBlock", unmap_a_block},
                                           UnmappingCase{"Decay", decay},
                                           UnmappingCase{"NoRoomToNoteSparePages", no_room_to_note_spare_pages},
                                           UnmappingCase{"NoRoomToNoteAnArray", no_room_to_note_an_array}),
                         [](const ::testing::TestParamInfo<UnmappingCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- fork() waits for every unmapping

// An unmapping held up in munmap() until released.
class HeldUnmapping {
  public:
    explicit HeldUnmapping(const void* data) : data_(data) {
        current_ = this;
        munmap_watch.store(&on_munmap);
    }
    ~HeldUnmapping() {
        munmap_watch.store(nullptr);
        current_ = nullptr;
    }
    void wait_until_entered() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

  private:
    static void on_munmap(void* addr, std::size_t) {
        HeldUnmapping* held = current_;
        if (held == nullptr || addr != held->data_) return;
        std::unique_lock<std::mutex> lock(held->mutex_);
        held->entered_ = true;
        held->changed_.notify_all();
        held->changed_.wait(lock, [&] { return held->released_; });
    }

    static inline std::atomic<HeldUnmapping*> current_{nullptr};
    const void* data_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

struct ForkCase {
    const char* name;
    // Gives `pages` back to the system through the process's pool.
    std::function<void(PagePool&, MappedPages)> give_back;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class PagePoolForkDuringUnmapping : public ::testing::TestWithParam<ForkCase> {};

// A fork() while the pool unmaps pages, whichever way it gives them back,
// waits for the unmapping to end: the child never holds them, though nothing
// of its own refers to them. The unmapping is held up for a fifth of a
// second, time enough for the fork to come while it lasts.
TEST_P(PagePoolForkDuringUnmapping, TheChildNeverHoldsThePages) {
    PagePool& pool = PagePool::process();
    pool.set_cap(64 * MiB);
    run_the_process_pools_thread(pool);
    MappedPages pages(2 * MiB, Small);
    std::memset(pages.data(), 0x6b, pages.bytes());
    auto* const data = static_cast<unsigned char*>(pages.data());
    HeldUnmapping held(data);
    std::thread giving_back([&, pages = std::move(pages)]() mutable { GetParam().give_back(pool, std::move(pages)); });
    held.wait_until_entered();
    std::thread releasing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.release();
    });
    const pid_t pid = fork();
    if (pid == 0) {
        unsigned char resident = 0;
        const bool mapped = mincore(data, MappedPages::page_size(), &resident) == 0 && read_unchecked(data) == 0x6b;
        _exit(mapped ? 1 : 0);
    }
    releasing.join();
    giving_back.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child holds pages that the parent was giving back";
    pool.empty();
}

INSTANTIATE_TEST_SUITE_P(Cases, PagePoolForkDuringUnmapping,
                         ::testing::Values(ForkCase{"Eviction",
                                                    [](PagePool& pool, MappedPages pages) {
                                                        pool.put(std::move(pages));
                                                        pool.empty();
                                                    }},
                                           ForkCase{"PutBeyondTheLimit",
                                                    [](PagePool& pool, MappedPages pages) {
                                                        pool.empty();
                                                        pool.put(std::move(pages));
                                                    }},
                                           ForkCase{"UnmapOfADrainedBlock",
                                                    [](PagePool& pool, MappedPages pages) {
                                                        pool.unmap(std::move(pages));
                                                    }}),
                         [](const ::testing::TestParamInfo<ForkCase>& info) { return std::string(info.param.name); });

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
                if (r % 50 == 0) {
                    PoolTakings call;
                    call.add((t + 1) * MiB);
                    pool.call_ended(call);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(clobbered.load(), 0);
    EXPECT_LE(pool.spare_bytes(), pool.limit());
    pool.set_cap(0);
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
