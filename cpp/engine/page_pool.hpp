// Mapped pages that one call wrote, held spare for the next.
//
// A mass-list call writes its formulas into blocks and copies them into its
// result's buffers. Mapped afresh each time, every page of both is faulted
// in and zeroed once per call, and on virtual machines freed pages go back
// to the host and come back zeroed: a third of a W1 call's time went there.
// The pool holds the pages that a call let go (its blocks at once, its
// result's buffers once their Series is dropped) spare for the next call, up
// to a limit that the caller sets (none at first: a pool that nobody asked
// to hold anything holds nothing); what would exceed it is unmapped. Spare
// pages that no call takes within the decay time go back to the system on a
// thread of the pool's own, as the allocators that Polars and PyArrow use
// give back their freed pages after a few seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mapped_pages.hpp"

namespace FormulaAnnotation::detail {

class PagePool {
  public:
    using Clock = std::chrono::steady_clock;

    explicit PagePool(std::size_t limit, Clock::duration decay = default_decay());
    ~PagePool();
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    // The process's pool, which the formula blocks and the module's result
    // buffers share; its limit is 0 until a caller sets one. A forked child
    // starts with nothing spare and no decay thread.
    static PagePool& process();
    static Clock::duration default_decay();

    // At least `bytes` of `pages`: the smallest spare mapping of that kind
    // that holds them, cut to size, or else a new one. Spare pages hold what
    // they held; new ones read as zero.
    MappedPages take(std::size_t bytes, MappedPages::Pages pages);
    // Holds `pages` spare for a later take, or unmaps them where the pool
    // would hold more than its limit.
    void put(MappedPages pages) noexcept;

    // Small pages for code that frees by address (NumPy's array data), as
    // take() gives them; nullptr where the system has no memory.
    void* allocate(std::size_t bytes) noexcept;
    // The bytes asked of allocate() for `data`, or 0 for any other address.
    std::size_t allocated_bytes(const void* data) const noexcept;
    // Puts the pages at `data` back as put() does; false (and nothing done)
    // where `data` did not come from allocate().
    bool free(void* data) noexcept;

    // From now on holds at most `bytes` spare, unmapping what it holds beyond.
    void set_limit(std::size_t bytes) noexcept;
    std::size_t limit() const noexcept;
    std::size_t spare_bytes() const noexcept;
    // Bytes handed out by take() and allocate() since the pool was made.
    std::uint64_t taken_bytes() const noexcept;

    // The end of a call that took `taken` bytes (taken_bytes() after less
    // before): the limit becomes the larger of that and what the last call
    // that took any took, at most `cap`; a call that took nothing leaves it
    // as it is. A call that took more than `cap` is too large for the pool:
    // it empties it, as empty() does.
    void call_ended(std::uint64_t taken, std::size_t cap) noexcept;
    // Unmaps everything spare and holds nothing until a call sets a limit
    // again; the next call starts the count of the last calls afresh.
    void empty() noexcept;

    // Spare pages that no take() wanted for this long go back to the system.
    void set_decay(Clock::duration decay) noexcept;

    // Unmaps what the pool holds spare, leaving what it handed out alone
    // (after a fork, the child's copies of the parent's pages).
    void clear_spare() noexcept;

  private:
    struct Spare {
        MappedPages pages;
        Clock::time_point since;
    };
    using Unmapped = std::vector<MappedPages>;

    // Takes the oldest spare mappings out until the rest fit the limit; the
    // caller unmaps them once it has let go of the lock, which the batch
    // threads take for every block.
    Unmapped evict_locked() noexcept;
    // Takes the `n` oldest spare mappings out, for the caller to unmap.
    Unmapped take_oldest_locked(std::size_t n) noexcept;
    // Starts the decay thread where it is not running yet; false where the
    // system refused a thread.
    bool start_decay_locked() noexcept;
    void decay_loop() noexcept;
    // For the process's pool in a forked child: the decay thread and its
    // waits were the parent's.
    void forget_decay_thread() noexcept;
    friend PagePool* make_process_pool();

    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t spare_bytes_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t last_call_taken_ = 0;
    std::vector<Spare> spare_;                                                        // oldest first
    std::unordered_map<const void*, std::pair<MappedPages, std::size_t>> allocated_;  // and the bytes asked
    Clock::duration decay_;
    std::condition_variable decay_wake_;
    std::thread decay_thread_;
    bool decay_running_ = false;
    bool stopping_ = false;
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
