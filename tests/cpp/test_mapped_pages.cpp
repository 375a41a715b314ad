// Pages mapped for the scratch and the formula blocks: growing keeps what
// they hold, and giving back part of them clears only the pages wholly
// inside that part, so that a neighbour still being copied keeps its data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "mapped_pages.hpp"

using FormulaAnnotation::detail::MappedPages;

namespace {

// Whether each page of `pages` holds nothing but `fill`.
std::vector<bool> pages_holding(const MappedPages& pages, unsigned char fill) {
    const std::size_t page = MappedPages::page_size();
    std::vector<bool> holding;
    for (std::size_t at = 0; at < pages.bytes(); at += page) {
        const auto* bytes = static_cast<const unsigned char*>(pages.data()) + at;
        bool all = true;
        for (std::size_t i = 0; i < page; ++i) all &= bytes[i] == fill;
        holding.push_back(all);
    }
    return holding;
}

TEST(MappedPages, GrowingKeepsTheContents) {
    const std::size_t page = MappedPages::page_size();
    MappedPages pages(3 * page, MappedPages::Pages::Small);
    std::memset(pages.data(), 0x5a, pages.bytes());
    pages.grow(64 * page);
    ASSERT_GE(pages.bytes(), 64 * page);
    const auto* bytes = static_cast<const unsigned char*>(pages.data());
    for (std::size_t i = 0; i < 3 * page; ++i) ASSERT_EQ(bytes[i], 0x5a) << "byte " << i;
    for (std::size_t i = 3 * page; i < 64 * page; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(MappedPages, ReleasingClearsOnlyThePagesWhollyInside) {
    const std::size_t page = MappedPages::page_size();
    MappedPages pages(8 * page, MappedPages::Pages::Small);
    std::memset(pages.data(), 0x5a, pages.bytes());
    // From the middle of page 1 to the middle of page 5: pages 2 to 4 go.
    pages.release(page + page / 2, 5 * page + 10);
    EXPECT_EQ(pages_holding(pages, 0x5a), (std::vector<bool>{true, true, false, false, false, true, true, true}));
    EXPECT_EQ(pages_holding(pages, 0), (std::vector<bool>{false, false, true, true, true, false, false, false}));
    // Less than a page gives nothing back.
    pages.release(6 * page + 1, 7 * page + 1);
    EXPECT_TRUE(pages_holding(pages, 0x5a)[6]);
}

TEST(MappedPages, HugePagesComeAlignedAndMovesHandOver) {
    constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    MappedPages pages(HUGE_PAGE + 1, MappedPages::Pages::Huge);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages.data()) % HUGE_PAGE, 0u);
    EXPECT_EQ(pages.bytes(), 2 * HUGE_PAGE);
    static_cast<char*>(pages.data())[pages.bytes() - 1] = 1;
    void* data = pages.data();
    MappedPages moved = std::move(pages);
    EXPECT_EQ(moved.data(), data);
    EXPECT_EQ(pages.data(), nullptr);
    moved.unmap();
    EXPECT_EQ(moved.data(), nullptr);
    EXPECT_EQ(MappedPages(0, MappedPages::Pages::Small).data(), nullptr);
}

}  // namespace
