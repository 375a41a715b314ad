#include "page_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <utility>

#include "tuning.hpp"

namespace FormulaAnnotation::detail {

PagePool* make_process_pool() {
    // Never destroyed: NumPy frees arrays whose data came from it while the
    // interpreter shuts down, after static objects are gone; its decay
    // thread, asleep or unmapping, ends with the process.
    auto* pool = new PagePool(0);
    // The handlers run only once the pool is made. The lock is held across
    // fork(), so the child never inherits it held by a thread it does not
    // have, and the decay thread is then waiting or outside the lock.
    pthread_atfork([] { PagePool::process().mutex_.lock(); }, [] { PagePool::process().mutex_.unlock(); },
                   [] {
                       PagePool& forked = PagePool::process();
                       forked.forget_decay_thread();
                       forked.mutex_.unlock();
                       forked.clear_spare();
                   });
    return pool;
}

PagePool& PagePool::process() {
    static PagePool* const pool = make_process_pool();
    return *pool;
}

PagePool::Clock::duration PagePool::default_decay() { return tuning::SPARE_PAGES_DECAY; }

PagePool::PagePool(std::size_t limit, Clock::duration decay) : limit_(limit), decay_(decay) {}

PagePool::~PagePool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    decay_wake_.notify_all();
    if (decay_thread_.joinable()) decay_thread_.join();
}

void PagePool::forget_decay_thread() noexcept {
    // Neither the thread nor those waiting on the condition exist here: a
    // fresh condition, and a handle that no longer names a thread (the old
    // ones are dropped without their destructors, which would end the process).
    new (&decay_wake_) std::condition_variable();
    new (&decay_thread_) std::thread();
    decay_running_ = false;
}

MappedPages PagePool::take(std::size_t bytes, MappedPages::Pages pages) {
    MappedPages found;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The smallest spare mapping that holds `bytes`; one more than twice
        // as large stays for a request of its own size.
        auto best = spare_.end();
        for (auto it = spare_.begin(); it != spare_.end(); ++it) {
            const MappedPages& p = it->pages;
            if (p.pages() != pages || p.bytes() < bytes || p.bytes() / 2 > bytes) continue;
            if (best == spare_.end() || p.bytes() < best->pages.bytes()) best = it;
        }
        if (best != spare_.end()) {
            found = std::move(best->pages);
            spare_.erase(best);
            spare_bytes_ -= found.bytes();
        }
    }
    if (found.data() != nullptr) {
        found.shrink(bytes);
        found.unpoison(0, bytes);
    } else {
        found = MappedPages(bytes, pages);
    }
    // The rest of the last page is no caller's to touch.
    found.poison(bytes, found.bytes());
    const std::lock_guard<std::mutex> lock(mutex_);
    taken_ += found.bytes();
    return found;
}

void PagePool::put(MappedPages pages) noexcept {
    if (pages.data() == nullptr) return;
    Unmapped evicted;
    bool first_spare = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Past the limit, with no room to note it, or with no thread to give
        // it back later, `pages` is unmapped as it goes out of scope.
        if (pages.bytes() > limit_ || !start_decay_locked()) return;
        first_spare = spare_.empty();
        try {
            spare_.push_back({std::move(pages), Clock::now()});
        } catch (...) {
            return;
        }
        const MappedPages& held = spare_.back().pages;
        held.poison(0, held.bytes());
        spare_bytes_ += held.bytes();
        evicted = evict_locked();
    }
    // Only a decay thread asleep for want of spare pages needs waking: one
    // that waits for the oldest is due before these, and woken at every put
    // as the drain hands blocks back it would only contend for the lock
    // that the batch threads take for their blocks.
    if (first_spare) decay_wake_.notify_one();
}

PagePool::Unmapped PagePool::take_oldest_locked(std::size_t n) noexcept {
    Unmapped out;
    for (std::size_t k = 0; k < n; ++k) spare_bytes_ -= spare_[k].pages.bytes();
    try {
        out.reserve(n);
        for (std::size_t k = 0; k < n; ++k) out.push_back(std::move(spare_[k].pages));
    } catch (...) {
        // With no room for the list they are unmapped here, under the lock.
    }
    spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

PagePool::Unmapped PagePool::evict_locked() noexcept {
    // The oldest go first: a call reuses what the last one let go.
    std::size_t n = 0;
    for (std::size_t held = spare_bytes_; held > limit_; ++n) held -= spare_[n].pages.bytes();
    return take_oldest_locked(n);
}

bool PagePool::start_decay_locked() noexcept {
    if (decay_running_) return true;
    try {
        decay_thread_ = std::thread([this] { decay_loop(); });
    } catch (...) {
        return false;
    }
    decay_running_ = true;
    return true;
}

void PagePool::decay_loop() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (spare_.empty()) {
            // Asleep until something is held spare.
            decay_wake_.wait(lock);
            continue;
        }
        const Clock::time_point due = spare_.front().since + decay_;
        if (Clock::now() < due) {
            decay_wake_.wait_until(lock, due);
            continue;
        }
        // Every mapping held spare since `decay` ago or longer.
        const Clock::time_point stale = Clock::now() - decay_;
        std::size_t n = 0;
        while (n < spare_.size() && spare_[n].since <= stale) ++n;
        Unmapped expired = take_oldest_locked(n);
        lock.unlock();
        expired.clear();
        lock.lock();
    }
}

void* PagePool::allocate(std::size_t bytes) noexcept {
    // NumPy advises huge pages for arrays from 4 MiB up; so does the pool
    // for those it cannot hold, which are mapped afresh for every call. On
    // small pages the warm calls of a 300,000-mass list at one thread took
    // 290,000 page faults each, against 2,000 with NumPy's allocator, and
    // ran slower than before the pool. Arrays the pool holds fault once, and
    // advised they made W1's first call 1.8x slower: the kernel compacts
    // memory before it gives a huge page.
    constexpr std::size_t HUGE_ADVICE_BYTES = std::size_t{4} << 20;
    try {
        const bool mapped_per_call = bytes > limit();
        MappedPages pages = take(bytes, MappedPages::Pages::Small);
        if (bytes >= HUGE_ADVICE_BYTES && mapped_per_call) pages.advise_huge();
        void* data = pages.data();
        const std::lock_guard<std::mutex> lock(mutex_);
        allocated_.emplace(data, std::make_pair(std::move(pages), bytes));
        return data;
    } catch (...) {
        return nullptr;
    }
}

std::size_t PagePool::allocated_bytes(const void* data) const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = allocated_.find(data);
    return it == allocated_.end() ? 0 : it->second.second;
}

bool PagePool::free(void* data) noexcept {
    MappedPages pages;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = allocated_.find(data);
        if (it == allocated_.end()) return false;
        pages = std::move(it->second.first);
        allocated_.erase(it);
    }
    put(std::move(pages));
    return true;
}

void PagePool::set_limit(std::size_t bytes) noexcept {
    Unmapped evicted;
    const std::lock_guard<std::mutex> lock(mutex_);
    limit_ = bytes;
    evicted = evict_locked();
}

std::size_t PagePool::limit() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

std::size_t PagePool::spare_bytes() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return spare_bytes_;
}

std::uint64_t PagePool::taken_bytes() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

void PagePool::call_ended(std::uint64_t taken, std::size_t cap) noexcept {
    if (taken == 0) return;
    if (taken > cap) {
        empty();
        return;
    }
    Unmapped evicted;
    const std::lock_guard<std::mutex> lock(mutex_);
    limit_ = static_cast<std::size_t>(std::max(taken, last_call_taken_));
    last_call_taken_ = taken;
    evicted = evict_locked();
}

void PagePool::empty() noexcept {
    Unmapped evicted;
    const std::lock_guard<std::mutex> lock(mutex_);
    limit_ = 0;
    last_call_taken_ = 0;
    evicted = evict_locked();
}

void PagePool::set_decay(Clock::duration decay) noexcept {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        decay_ = decay;
    }
    decay_wake_.notify_one();
}

void PagePool::clear_spare() noexcept {
    Unmapped evicted;
    const std::lock_guard<std::mutex> lock(mutex_);
    evicted = take_oldest_locked(spare_.size());
}

}  // namespace FormulaAnnotation::detail
