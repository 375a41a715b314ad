// Mapped pages that one call wrote, kept for the next.
//
// A mass-list call writes its formulas into blocks and copies them into its
// result's buffers. Mapped afresh each time, every page of both is faulted
// in and zeroed once per call, and on virtual machines freed pages go back
// to the host and come back zeroed: a third of a W1 call's time went there.
// The pool keeps the pages that a call let go (its blocks at once, its
// result's buffers once their Series is dropped) for the next call, up to a
// limit that the caller sets; what would exceed it is unmapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "mapped_pages.hpp"

namespace FormulaAnnotation::detail {

class PagePool {
  public:
    explicit PagePool(std::size_t limit) : limit_(limit) {}
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    // The process's pool, which the formula blocks and the module's result
    // buffers share. A forked child starts with an empty one.
    static PagePool& process();

    // At least `bytes` of `pages`: the smallest kept mapping of that kind
    // that holds them, cut to size, or else a new one. Kept pages hold what
    // they held; new ones read as zero.
    MappedPages take(std::size_t bytes, MappedPages::Pages pages);
    // Keeps `pages` for a later take, or unmaps them where the pool would
    // hold more than its limit.
    void put(MappedPages pages) noexcept;

    // Small pages for code that frees by address (NumPy's array data), as
    // take() gives them; nullptr where the system has no memory.
    void* allocate(std::size_t bytes) noexcept;
    // The bytes that allocate() gave at `data`, or 0 for any other address.
    std::size_t allocated_bytes(const void* data) const noexcept;
    // Puts the pages at `data` back as put() does; false (and nothing done)
    // where `data` did not come from allocate().
    bool free(void* data) noexcept;

    // From now on keeps at most `bytes`, unmapping what it keeps beyond.
    void set_limit(std::size_t bytes) noexcept;
    std::size_t limit() const noexcept;
    std::size_t kept_bytes() const noexcept;
    // Bytes handed out by take() and allocate() since the pool was made.
    std::uint64_t taken_bytes() const noexcept;

    // Unmaps what the pool keeps, leaving what it handed out alone (after a
    // fork, the child's copies of the parent's pages).
    void clear_kept() noexcept;

    // For fork handlers: the pool's lock, held across fork() so that the
    // child never inherits it held by a thread it does not have.
    std::mutex& lock_for_fork() noexcept { return mutex_; }

  private:
    // Unmaps the oldest kept mappings until the rest fit the limit.
    void trim_locked() noexcept;

    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t kept_bytes_ = 0;
    std::uint64_t taken_ = 0;
    std::vector<MappedPages> kept_;  // oldest first
    std::unordered_map<const void*, MappedPages> allocated_;
};

// Pages taken from the process's pool and put back when let go.
class PooledPages {
  public:
    PooledPages(std::size_t bytes, MappedPages::Pages pages) : pages_(PagePool::process().take(bytes, pages)) {}
    PooledPages(PooledPages&&) noexcept = default;
    PooledPages& operator=(PooledPages&& other) noexcept {
        if (this != &other) {
            put_back();
            pages_ = std::move(other.pages_);
        }
        return *this;
    }
    PooledPages(const PooledPages&) = delete;
    PooledPages& operator=(const PooledPages&) = delete;
    ~PooledPages() { put_back(); }

    void* data() const { return pages_.data(); }
    std::size_t bytes() const { return pages_.bytes(); }
    // Gives back the pages wholly within bytes [from, to), as MappedPages does.
    void release(std::size_t from, std::size_t to) { pages_.release(from, to); }
    void put_back() noexcept {
        if (pages_.data() != nullptr) PagePool::process().put(std::move(pages_));
    }
    // Gives the pages back to the system rather than to the pool.
    void unmap() noexcept { pages_.unmap(); }

  private:
    MappedPages pages_;
};

}  // namespace FormulaAnnotation::detail
