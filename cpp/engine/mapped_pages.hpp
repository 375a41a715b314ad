// Memory mapped from the system in whole pages, for the large arrays that
// grow or are given back in pieces: a query's scratch (scratch_buffer.hpp),
// a batch's formula blocks (formula_blocks.hpp), and through the page pool
// (page_pool.hpp) the NumPy buffers of the module's mass-list results.
//
// Mapped memory can grow by moving pages instead of copying them, and its
// pages can be given back while the rest stays in use; the allocator's heap
// offers neither, and keeps what is freed.
#pragma once

#include <cstddef>
#include <utility>

namespace FormulaAnnotation::detail {

class MappedPages {
  public:
    // Huge pages (2 MiB) fault a few hundred times where small ones fault
    // hundreds of thousands of times, but on a machine whose memory is
    // fragmented the kernel compacts memory before it can give one: each
    // caller says which it wants, and why.
    enum class Pages { Small, Huge };

    MappedPages() = default;
    // At least `bytes` (none: nothing mapped) of zeroed memory; huge pages
    // come aligned to 2 MiB and advised for them.
    MappedPages(std::size_t bytes, Pages pages);
    MappedPages(MappedPages&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)), pages_(other.pages_) {}
    MappedPages& operator=(MappedPages&& other) noexcept;
    MappedPages(const MappedPages&) = delete;
    MappedPages& operator=(const MappedPages&) = delete;
    ~MappedPages() { unmap(); }

    void* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }
    Pages pages() const { return pages_; }
    // The system's small page size.
    static std::size_t page_size();

    // Grows a mapping of small pages to at least `bytes`, moving its pages
    // rather than copying them; the data may move.
    void grow(std::size_t bytes);

    // Unmaps everything past the first `bytes` (rounded up to the mapping's
    // page size); the rest stays as it is.
    void shrink(std::size_t bytes);

    // Gives back the pages that lie wholly within bytes [from, to) of the
    // mapping; they read as zero afterwards, and the rest stays as it is.
    void release(std::size_t from, std::size_t to);

    // Gives everything back now.
    void unmap();

    // Advises huge pages for the stretches of 2 MiB that lie within a mapping
    // of small pages, as NumPy's own allocator does for large arrays.
    void advise_huge() const noexcept;

    // Under AddressSanitizer, marks bytes [from, to) as not to be touched, or
    // as usable again (elsewhere: nothing), so that a read or write of spare
    // pages, or past the bytes a caller asked for, is reported. Unmapping
    // clears the marks, whoever maps those addresses next.
    void poison(std::size_t from, std::size_t to) const noexcept;
    void unpoison(std::size_t from, std::size_t to) const noexcept;

  private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
    Pages pages_ = Pages::Small;
};

}  // namespace FormulaAnnotation::detail
