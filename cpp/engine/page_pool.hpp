// Mapped pages that one call wrote, held spare for the next.
//
// A mass-list call writes its formulas into blocks and copies them into its
// result's buffers. Mapped afresh each time, every page of both is faulted
// in and zeroed once per call, and on virtual machines freed pages go back
// to the host and come back zeroed. The pool holds the pages that a call
// let go (its blocks at once, its result's buffers once their Series is
// dropped) spare for the next call, up to its limit; where a page would
// take it past the limit, the oldest spare pages go back to the system
// first. Spare pages that no call takes within the decay time go back to
// the system on the pool's thread, as the allocators that Polars and
// PyArrow use give back their freed pages after a few seconds.
//
// Who sets the limit, and for how long. The limit is the larger of two
// parts, never more than the cap:
// - the calls' part: the cap from set_cap() (the module's load) until the
//   next call ends; then, at each call's end (call_ended), the larger of
//   what that call and the last call that took any pages took from the
//   pool, until the next call's end; 0 after empty() (a call that freed
//   many records), until a call ends again;
// - the running calls' part: a call that reserve()d room for its blocks
//   holds the limit at its result and those blocks from then until its own
//   end, whatever other calls end meanwhile.
//
// What of a call the pool holds for the next: its result's buffers first,
// which it lets go last (once nothing holds the result), where they fit the
// cap; then as many of its blocks as fit beside them. A call whose blocks
// and result together pass the cap has the rest of its blocks given back as
// they are copied out, so that it holds at most the cap more than its result.
// A pool whose cap is 0 (the process's pool until a caller sets one) holds
// nothing and starts no thread.
//
// The pool never maps or unmaps under its lock, which the batch threads
// take for every block: pages on their way back to the system leave its
// count at once, and are unmapped once it is let go. A fork() waits for
// every unmapping of the pool's to end, so that a child never holds pages
// that nothing of its own refers to.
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

class PagePool;

// What one call takes from the pool, counted by every thread that works for
// it: its calling thread while a Scope is in force there, and a batch's
// threads while they run the batch's items (batch.hpp installs the caller's
// takings on each). Calls made at once from several threads each count
// their own, so that none is judged by what another took.
class PoolTakings {
  public:
    PoolTakings() noexcept = default;
    // Ends the room the pool reserved for the call, where call_ended did not.
    ~PoolTakings();
    PoolTakings(const PoolTakings&) = delete;
    PoolTakings& operator=(const PoolTakings&) = delete;

    // What the call took so far.
    std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
    void add(std::uint64_t bytes) noexcept { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
    // What the buffers of the call's result take from the pool, said before
    // the first of them is taken (0 where the call says nothing): the pool
    // judges the call's large arrays, and how many of its blocks it holds,
    // by it.
    std::uint64_t result() const noexcept { return result_.load(std::memory_order_relaxed); }
    void expect_result(std::uint64_t bytes) noexcept { result_.store(bytes, std::memory_order_relaxed); }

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
    friend class PagePool;

    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> result_{0};
    // Where a pool reserved room for the call (guarded by that pool's lock):
    // the pool, the bytes, and the next call it reserved room for.
    PagePool* reserved_by_ = nullptr;
    std::uint64_t reserved_ = 0;
    PoolTakings* next_reserved_ = nullptr;
};

class PagePool {
  public:
    using Clock = std::chrono::steady_clock;

    // A pool that holds at most `cap` spare, and up to the cap until a call ends.
    explicit PagePool(std::size_t cap, Clock::duration decay = default_decay());
    ~PagePool();
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    // The process's pool, which the formula blocks and the module's result
    // buffers share; its cap is 0 until a caller sets one. A forked child
    // starts with nothing spare and no thread of the pool's.
    static PagePool& process();
    static Clock::duration default_decay();
    // The name of the pool's thread, as `top -H` and /proc show it.
    static constexpr const char* THREAD_NAME = "massdec-pool";

    // At least `bytes` of `pages`: the smallest spare mapping of that kind
    // that holds them, cut to size, or else a new one. Spare pages hold what
    // they held; new ones read as zero. Counts to the current takings.
    MappedPages take(std::size_t bytes, MappedPages::Pages pages);
    // Holds `pages` spare for a later take where they fit the limit, giving
    // back the oldest spare pages beyond it; else unmaps them.
    void put(MappedPages pages) noexcept;
    // Gives `pages` back to the system, as the pool gives back its own.
    void unmap(MappedPages pages) noexcept;

    // Whether an array of `bytes` of the result of the call on this thread
    // would be held spare for the next call once let go. Where the call
    // counts its takings, that is where its result (PoolTakings::result)
    // and the array fit the cap; elsewhere, where `bytes` fit the limit as
    // it stands.
    bool will_hold(std::uint64_t bytes) const noexcept;
    // How many of `bytes` of blocks that the call on this thread is about to
    // let go the pool will hold for the next call: where the call counts its
    // takings, as many as fit the cap beside its result, and the limit then
    // stays at least at the result and those until the call ends, so that
    // they are held through it; elsewhere, all where they fit the limit as
    // it stands, else none.
    std::uint64_t reserve(std::uint64_t bytes) noexcept;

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

    // From now on holds at most `bytes` spare, and up to them until the
    // next call ends; gives back what it holds beyond.
    void set_cap(std::size_t bytes) noexcept;
    std::size_t cap() const noexcept;
    std::size_t limit() const noexcept;
    // What the pool holds spare; pages on their way back to the system are
    // no longer counted.
    std::size_t spare_bytes() const noexcept;

    // The end of the call that counted `takings`: the room reserved for it
    // ends, and the calls' part of the limit becomes the larger of what it
    // and the last call that took any pages took, at most the cap; a call
    // that took nothing leaves that as it is.
    void call_ended(PoolTakings& takings) noexcept;
    // Gives back everything spare, beyond the room that running calls
    // reserved, and holds nothing more until a call ends; the next call
    // starts the count of the last calls afresh.
    void empty() noexcept;

    // Spare pages that no take() wanted for this long go back to the system.
    void set_decay(Clock::duration decay) noexcept;

    // Unmaps what the pool holds spare, leaving what it handed out alone
    // (after a fork, the child's copies of the parent's pages).
    void clear_spare() noexcept;

  private:
    friend class PoolTakings;

    struct Spare {
        MappedPages pages;
        Clock::time_point since;
    };
    // Mappings on their way back to the system, taken out under the lock a
    // few at a time into room of their own, which needs no allocation.
    struct Leaving {
        std::array<MappedPages, 16> pages;
        std::size_t count = 0;
    };
    enum class PoolThread { Stopped, Starting, Running };

    // Where `takings` has room reserved here, that room ends; the lock is held.
    void end_reservation(PoolTakings& takings) noexcept;
    // The limit from its parts (see the opening comment); the lock is held.
    std::size_t limit_from_parts() const noexcept;
    // Sets it, giving back what is spare beyond it; the lock is held on
    // entry and on return.
    void update_limit(std::unique_lock<std::mutex>& lock) noexcept;
    // Gives spare mappings back, oldest first, while `due(oldest)` says so
    // under the lock (held on entry and on return): all of them leave the
    // count at once, and are unmapped a few at a time outside the lock.
    template <class Due>
    void give_back_oldest(std::unique_lock<std::mutex>& lock, Due due) noexcept;
    // Those beyond the limit.
    void evict(std::unique_lock<std::mutex>& lock) noexcept;
    // Runs `unmap()` with the lock (held on entry and on return) let go,
    // counted: fork() waits for it to end.
    template <class Unmap>
    void unmap_unlocked(std::unique_lock<std::mutex>& lock, Unmap unmap) noexcept;
    // Starts the pool's thread, outside the lock (held on entry and on
    // return); false, with nothing spare left, where the system refused it.
    bool start_pool_thread(std::unique_lock<std::mutex>& lock) noexcept;
    void pool_thread_loop() noexcept;
    // For the process's pool in a forked child: the pool's thread, any
    // thread that waited or gave pages back, and every call that reserved
    // room but the one of the thread that forked, were the parent's.
    void forget_parent_threads() noexcept;
    friend PagePool* make_process_pool();

    mutable std::mutex mutex_;
    std::size_t cap_;
    std::size_t calls_part_;  // of the limit (see the opening comment)
    std::uint64_t last_call_taken_ = 0;
    PoolTakings* reserved_ = nullptr;  // the running calls that reserved room, linked through their takings
    std::size_t limit_;
    std::size_t spare_bytes_ = 0;
    std::vector<Spare> spare_;          // oldest first; the first `leaving_` are on their way out
    std::size_t leaving_ = 0;           // spare mappings given back but not yet taken out
    std::size_t unmapping_ = 0;         // unmappings under way outside the lock
    std::condition_variable all_gone_;  // their number fell to 0
    std::unordered_map<const void*, std::pair<MappedPages, std::size_t>> allocated_;  // and the bytes asked
    Clock::duration decay_;
    std::condition_variable thread_wake_;
    std::thread thread_;
    PoolThread thread_state_ = PoolThread::Stopped;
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
    void unmap() noexcept {
        if (pages_.data() != nullptr) PagePool::process().unmap(std::move(pages_));
    }

  private:
    MappedPages pages_;
};

}  // namespace FormulaAnnotation::detail
