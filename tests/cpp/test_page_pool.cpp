// The page pool that calls share: what it keeps is handed out again, never
// beyond its limit, and the memory it gives out by address goes back only
// from there; a forked child starts with nothing kept.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "page_pool.hpp"

using FormulaAnnotation::detail::MappedPages;
using FormulaAnnotation::detail::PagePool;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr auto Small = MappedPages::Pages::Small;
constexpr auto Huge = MappedPages::Pages::Huge;

TEST(PagePool, HandsKeptPagesOutAgainWithWhatTheyHeld) {
    PagePool pool(64 * MiB);
    MappedPages pages = pool.take(3 * MiB, Small);
    void* const data = pages.data();
    std::memset(data, 0x5a, pages.bytes());
    pool.put(std::move(pages));
    EXPECT_EQ(pool.kept_bytes(), 3 * MiB);
    MappedPages again = pool.take(2 * MiB, Small);
    EXPECT_EQ(again.data(), data) << "the kept mapping, cut to size";
    EXPECT_EQ(again.bytes(), 2 * MiB);
    EXPECT_EQ(static_cast<unsigned char*>(again.data())[2 * MiB - 1], 0x5a);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    EXPECT_EQ(pool.taken_bytes(), 5 * MiB);
}

struct Mismatch {
    const char* name;
    std::size_t kept_bytes;
    MappedPages::Pages kept_pages;
    std::size_t asked_bytes;
    MappedPages::Pages asked_pages;
};

class PagePoolMismatch : public ::testing::TestWithParam<Mismatch> {};

// A mapping of the other kind, too small, or more than twice the request
// stays kept; the request gets new pages.
TEST_P(PagePoolMismatch, KeepsTheMappingAndMapsAnew) {
    const Mismatch& m = GetParam();
    PagePool pool(64 * MiB);
    MappedPages kept(m.kept_bytes, m.kept_pages);
    void* const kept_data = kept.data();
    pool.put(std::move(kept));
    const MappedPages fresh = pool.take(m.asked_bytes, m.asked_pages);
    EXPECT_NE(fresh.data(), kept_data);
    EXPECT_EQ(pool.kept_bytes(), m.kept_bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, PagePoolMismatch,
                         ::testing::Values(Mismatch{"OtherKind", 4 * MiB, Huge, 4 * MiB, Small},
                                           Mismatch{"TooSmall", 1 * MiB, Small, 2 * MiB, Small},
                                           Mismatch{"MoreThanTwiceAsLarge", 8 * MiB, Small, 3 * MiB, Small}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PagePool, KeepsNoMoreThanItsLimitDroppingTheOldestFirst) {
    PagePool pool(5 * MiB);
    MappedPages first(2 * MiB, Small);
    MappedPages second(2 * MiB, Small);
    MappedPages third(2 * MiB, Small);
    void* const second_data = second.data();
    void* const third_data = third.data();
    pool.put(std::move(first));
    pool.put(std::move(second));
    pool.put(std::move(third));
    EXPECT_EQ(pool.kept_bytes(), 4 * MiB);
    pool.put(MappedPages(6 * MiB, Small));  // larger than the limit: never kept
    EXPECT_EQ(pool.kept_bytes(), 4 * MiB);
    MappedPages a = pool.take(2 * MiB, Small);
    MappedPages b = pool.take(2 * MiB, Small);
    EXPECT_TRUE((a.data() == second_data && b.data() == third_data) ||
                (a.data() == third_data && b.data() == second_data));
    pool.put(std::move(a));
    pool.put(std::move(b));
    pool.set_limit(3 * MiB);
    EXPECT_EQ(pool.kept_bytes(), 2 * MiB);
    pool.set_limit(0);
    EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(PagePool, GivesMemoryOutByAddressAndTakesBackOnlyItsOwn) {
    PagePool pool(64 * MiB);
    void* data = pool.allocate(MiB + 1);
    ASSERT_NE(data, nullptr);
    std::memset(data, 1, MiB + 1);
    EXPECT_GE(pool.allocated_bytes(data), MiB + 1);
    int on_stack = 0;
    EXPECT_EQ(pool.allocated_bytes(&on_stack), 0u);
    EXPECT_FALSE(pool.free(&on_stack));
    EXPECT_TRUE(pool.free(data));
    EXPECT_FALSE(pool.free(data)) << "freed twice";
    EXPECT_GT(pool.kept_bytes(), MiB);
    EXPECT_EQ(pool.allocate(MiB + 1), data) << "the kept pages again";
    EXPECT_TRUE(pool.free(data));
}

TEST(PagePool, AForkedChildStartsWithNothingKept) {
    PagePool& pool = PagePool::process();
    void* held = pool.allocate(MiB);
    ASSERT_NE(held, nullptr);
    pool.put(pool.take(4 * MiB, Huge));
    ASSERT_GT(pool.kept_bytes(), 0u);
    const pid_t pid = fork();
    if (pid == 0) {
        // What the parent handed out is still the child's to free.
        const bool clean = pool.kept_bytes() == 0 && pool.free(held);
        _exit(clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(pool.kept_bytes(), 0u) << "the parent keeps its pages";
    EXPECT_TRUE(pool.free(held));
}

}  // namespace
