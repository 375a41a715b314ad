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
// pages that no call takes within the decay time go back to the system on
// the pool's thread, as the allocators that Polars and PyArrow use give
// back their freed pages after a few seconds.
//
// The pool never maps or unmaps under its lock, which the batch threads
// take for every block: mappings on their way back to the system are taken
// out under it a few at a time and unmapped once it is let go.
#pragma once

#include <array>
#include <atomic>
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

// What one call takes from the pool, counted by every thread that works for
// it: its calling thread while a Scope is in force there, and a batch's
// threads while they run the batch's items (batch.hpp installs the caller's
// takings on each). Calls made at once from several threads each count
// their own, so that none is judged by what another took.
class PoolTakings {
  public:
    // `cap`: the most that the pool keeps for the next call of what the
    // call took (PagePool::call_ended); a call that takes more is too large
    // for the pool.
    explicit PoolTakings(std::size_t cap) noexcept : cap_(cap) {}
    PoolTakings(const PoolTakings&) = delete;
    PoolTakings& operator=(const PoolTakings&) = delete;

    std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
    std::size_t cap() const noexcept { return cap_; }
    void add(std::uint64_t bytes) noexcept { bytes_.fetch_add(bytes, std::memory_order_relaxed); }

    // The takings that the pool's takes on this thread count to; nullptr
    // where no call counts them.
    static PoolTakings* current() noexcept;

    // Counts the takes of this thread to `takings` while it lives.
    class Scope {
      public:
        explicit Scope(PoolTakings* takings) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        PoolTakings* previous_;
    };

  private:
    std::atomic<std::uint64_t> bytes_{0};
    std::size_t cap_;
};

class PagePool {
  public:
    using Clock = std::chrono::steady_clock;

    explicit PagePool(std::size_t limit, Clock::duration decay = default_decay());
    ~PagePool();
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    // The process's pool, which the formula blocks and the module's result
    // buffers share; its limit is 0 until a caller sets one. A forked child
    // starts with nothing spare and no thread of the pool's.
    static PagePool& process();
    static Clock::duration default_decay();
    // The name of the pool's thread, as `top -H` and /proc show it.
    static constexpr const char* THREAD_NAME = "massdec-pool";

    // At least `bytes` of `pages`: the smallest spare mapping of that kind
    // that holds them, cut to size, or else a new one. Spare pages hold what
    // they held; new ones read as zero. Counts to the current takings.
    MappedPages take(std::size_t bytes, MappedPages::Pages pages);
    // Holds `pages` spare for a later take, or unmaps them where the pool
    // would hold more than its limit.
    void put(MappedPages pages) noexcept;

    // Whether pages of `bytes`, taken by the call on this thread, will still
    // be held spare once let go, when the next call comes. Where the call
    // counts its takings (PoolTakings), that is where all it took fits its
    // cap, whatever the last calls took: its end then sets at least that
    // as the limit (call_ended), and the limit rises to it at once, so that
    // what the call lets go before its end is held too. Elsewhere, where
    // `bytes` fit the limit as it is.
    bool will_hold(std::uint64_t bytes) noexcept;

    // Small pages for code that frees by address (NumPy's array data), as
    // take() gives them; nullptr where the system has no memory.
    void* allocate(std::size_t bytes) noexcept;
    // Whether `data` came from allocate() and is not freed yet.
    bool owns(const void* data) const noexcept;
    // The bytes last asked for `data` of allocate() or reallocate(), or 0
    // for any other address.
    std::size_t allocated_bytes(const void* data) const noexcept;
    // As realloc() for `data` from allocate(): in place where its mapping
    // holds `bytes` (the rest of it marked as not to be touched), else
    // moved to a new allocation; nullptr, and `data` left as it was, where
    // the system has no memory.
    void* reallocate(void* data, std::size_t bytes) noexcept;
    // Puts the pages at `data` back as put() does; false (and nothing done)
    // where `data` did not come from allocate().
    bool free(void* data) noexcept;

    // From now on holds at most `bytes` spare, unmapping what it holds beyond.
    void set_limit(std::size_t bytes) noexcept;
    std::size_t limit() const noexcept;
    std::size_t spare_bytes() const noexcept;

    // The end of a call that took `taken` bytes: the limit becomes the
    // larger of that and what the last call that took any took, at most
    // `cap`; a call that took nothing leaves it as it is. A call that took
    // more than `cap` is too large for the pool: it empties it, as empty()
    // does.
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
    // Mappings on their way back to the system: a few spare ones taken out
    // under the lock into room of their own, which needs no allocation.
    struct Leaving {
        std::array<MappedPages, 16> pages;
        std::size_t count = 0;
    };
    enum class Decay { Stopped, Starting, Running };

    // Unmaps spare mappings, oldest first, while `due(oldest)` says so
    // under the lock (which `lock` holds on entry and on return), a few at a
    // time outside it. While mappings are on their way out, fork() waits
    // for them, so that a child never inherits pages that nothing of its
    // own refers to.
    template <class Due>
    void give_back_oldest(std::unique_lock<std::mutex>& lock, Due due) noexcept;
    // Those beyond the limit.
    void evict(std::unique_lock<std::mutex>& lock) noexcept;
    // Starts the pool's thread, outside the lock (held on entry and on
    // return); false, with nothing spare left, where the system refused it.
    bool start_decay_thread(std::unique_lock<std::mutex>& lock) noexcept;
    void decay_loop() noexcept;
    // For the process's pool in a forked child: the pool's thread, and any
    // thread that waited or gave pages back, were the parent's.
    void forget_parent_threads() noexcept;
    friend PagePool* make_process_pool();

    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t spare_bytes_ = 0;
    std::uint64_t last_call_taken_ = 0;
    std::vector<Spare> spare_;                                                        // oldest first
    std::unordered_map<const void*, std::pair<MappedPages, std::size_t>> allocated_;  // and the bytes asked
    std::size_t leaving_ = 0;           // Leaving lists being unmapped now
    std::condition_variable all_gone_;  // their number fell to 0
    Clock::duration decay_;
    std::condition_variable decay_wake_;
    std::thread decay_thread_;
    Decay decay_state_ = Decay::Stopped;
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
