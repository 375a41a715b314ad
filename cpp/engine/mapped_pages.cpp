/*
 * Wraps anonymous private mappings. The constructor rounds sizes to small or 2 MiB pages, and for
 * huge pages it maps one extra huge page and trims both ends to leave an aligned region. grow,
 * shrink and release resize a mapping or give back its pages, and unmap clears the
 * AddressSanitizer marks before it unmaps. Outside AddressSanitizer builds the macros do nothing.
 */
#include "mapped_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MASSDEC_ASAN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MASSDEC_ASAN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define MASSDEC_ASAN_POISON(p, n) ((void)(p), (void)(n))
#define MASSDEC_ASAN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace FormulaAnnotation::detail {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

std::size_t MappedPages::page_size() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

MappedPages::MappedPages(std::size_t bytes, Pages pages) {
    if (bytes == 0) return;
    const std::size_t unit = pages == Pages::Huge ? HUGE_PAGE : page_size();
    // E.g. 3 MiB with huge pages rounds to 4 MiB, and 6 MiB is mapped.
    bytes = round_up(bytes, unit);
    // A huge mapping takes one huge page more, so that an aligned stretch
    // fits inside; the rest goes back at once.
    const std::size_t mapped = pages == Pages::Huge ? bytes + HUGE_PAGE : bytes;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* start = static_cast<char*>(p);
    char* data = start;
    if (pages == Pages::Huge) {
        // If start lies 1 MiB past a boundary, data is start + 1 MiB: a 1 MiB head and a 6 − 1 − 4
        // = 1 MiB tail are unmapped.
        data = reinterpret_cast<char*>(round_up(reinterpret_cast<std::uintptr_t>(start), HUGE_PAGE));
        if (data > start) munmap(start, static_cast<std::size_t>(data - start));
        const std::size_t tail = static_cast<std::size_t>(start + mapped - (data + bytes));
        if (tail > 0) munmap(data + bytes, tail);
        madvise(data, bytes, MADV_HUGEPAGE);
    }
    data_ = data;
    bytes_ = bytes;
    pages_ = pages;
}

MappedPages& MappedPages::operator=(MappedPages&& other) noexcept {
    if (this != &other) {
        // The target's own mapping is given back before it takes over the other's.
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        pages_ = other.pages_;
    }
    return *this;
}

void MappedPages::grow(std::size_t bytes) {
    bytes = round_up(bytes, page_size());
    if (bytes <= bytes_) return;
    // With MREMAP_MAYMOVE, data_ can change, so pointers taken into the old mapping are stale
    // afterwards.
    void* p = mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = p;
    bytes_ = bytes;
}

void MappedPages::shrink(std::size_t bytes) {
    // Rounding to the mapping's own page size keeps a huge mapping a whole number of huge pages.
    bytes = round_up(bytes, pages_ == Pages::Huge ? HUGE_PAGE : page_size());
    if (bytes >= bytes_) return;
    if (bytes == 0) {
        unmap();
        return;
    }
    // The tail's marks are cleared before unmapping, so whoever maps those addresses next is not
    // reported.
    unpoison(bytes, bytes_);
    munmap(static_cast<char*>(data_) + bytes, bytes_ - bytes);
    bytes_ = bytes;
}

void MappedPages::release(std::size_t from, std::size_t to) {
    // Rounding from up and to down keeps only whole pages; with 4096-byte pages, [100, 9000)
    // releases just [4096, 8192).
    const std::size_t begin = round_up(from, page_size());
    const std::size_t end = to / page_size() * page_size();
    if (end > begin) madvise(static_cast<char*>(data_) + begin, end - begin, MADV_DONTNEED);
}

void MappedPages::advise_huge() const noexcept {
    if (data_ != nullptr) madvise(data_, bytes_, MADV_HUGEPAGE);
}

void MappedPages::poison(std::size_t from, std::size_t to) const noexcept {
    if (to > from) MASSDEC_ASAN_POISON(static_cast<char*>(data_) + from, to - from);
}

void MappedPages::unpoison(std::size_t from, std::size_t to) const noexcept {
    if (to > from) MASSDEC_ASAN_UNPOISON(static_cast<char*>(data_) + from, to - from);
}

void MappedPages::unmap() {
    if (data_ != nullptr) {
        unpoison(0, bytes_);
        munmap(data_, bytes_);
    }
    // The mapping is reset even when nothing was mapped, so unmap followed by the destructor is
    // harmless.
    data_ = nullptr;
    bytes_ = 0;
}

}  // namespace FormulaAnnotation::detail
