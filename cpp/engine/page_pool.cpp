#include "page_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "tuning.hpp"

namespace FormulaAnnotation::detail {

namespace {

thread_local PoolTakings* current_takings = nullptr;

}  // namespace

PoolTakings* PoolTakings::current() noexcept { return current_takings; }

PoolTakings::Scope::Scope(PoolTakings* takings) noexcept : previous_(current_takings) { current_takings = takings; }

PoolTakings::Scope::~Scope() { current_takings = previous_; }

PagePool* make_process_pool() {
    // Never destroyed: NumPy frees arrays whose data came from it while the
    // interpreter shuts down, after static objects are gone; its thread,
    // asleep or unmapping, ends with the process.
    auto* pool = new PagePool(0);
    // The handlers run only once the pool is made. The lock is held across
    // fork(), so the child never inherits it held by a thread it does not
    // have, and fork() first waits for mappings on their way out to be gone:
    // in the child nothing would refer to them.
    pthread_atfork(
        [] {
            PagePool& pool = PagePool::process();
            std::unique_lock<std::mutex> lock(pool.mutex_);
            pool.all_gone_.wait(lock, [&] { return pool.leaving_ == 0; });
            lock.release();
        },
        [] { PagePool::process().mutex_.unlock(); },
        [] {
            PagePool& forked = PagePool::process();
            forked.forget_parent_threads();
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

void PagePool::forget_parent_threads() noexcept {
    // None of those threads exists here, nor does anyone wait on the
    // conditions: fresh ones, and a handle that no longer names a thread
    // (the old ones are dropped without their destructors, which would end
    // the process).
    new (&decay_wake_) std::condition_variable();
    new (&all_gone_) std::condition_variable();
    new (&decay_thread_) std::thread();
    decay_state_ = Decay::Stopped;
    leaving_ = 0;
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
    if (PoolTakings* takings = PoolTakings::current()) takings->add(found.bytes());
    return found;
}

void PagePool::put(MappedPages pages) noexcept {
    if (pages.data() == nullptr) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // Past the limit (a pool asked to hold nothing starts no thread), with no
    // thread to give them back later, or with no room to note them, `pages`
    // are unmapped as they go out of scope, once the lock is let go.
    if (pages.bytes() > limit_) return;
    // Starting the thread lets go of the lock, and the limit may fall meanwhile.
    if (decay_state_ == Decay::Stopped && (!start_decay_thread(lock) || pages.bytes() > limit_)) return;
    try {
        spare_.push_back({std::move(pages), Clock::now()});
    } catch (...) {
        return;
    }
    const MappedPages& held = spare_.back().pages;
    held.poison(0, held.bytes());
    spare_bytes_ += held.bytes();
    // Only a thread asleep for want of spare pages needs waking: one that
    // waits for the oldest is due before these, and woken at every put as
    // the drain hands blocks back it would only contend for the lock that
    // the batch threads take for their blocks.
    const bool first_spare = spare_.size() == 1;
    evict(lock);
    lock.unlock();
    if (first_spare) decay_wake_.notify_one();
}

template <class Due>
void PagePool::give_back_oldest(std::unique_lock<std::mutex>& lock, Due due) noexcept {
    while (!spare_.empty() && due(spare_.front())) {
        Leaving out;
        while (out.count < out.pages.size() && out.count < spare_.size() && due(spare_[out.count])) {
            spare_bytes_ -= spare_[out.count].pages.bytes();
            out.pages[out.count] = std::move(spare_[out.count].pages);
            ++out.count;
        }
        spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(out.count));
        ++leaving_;
        lock.unlock();
        for (std::size_t k = 0; k < out.count; ++k) out.pages[k].unmap();
        lock.lock();
        if (--leaving_ == 0) all_gone_.notify_all();
    }
}

void PagePool::evict(std::unique_lock<std::mutex>& lock) noexcept {
    // The oldest go first: a call reuses what the last one let go.
    give_back_oldest(lock, [this](const Spare&) { return spare_bytes_ > limit_; });
}

bool PagePool::start_decay_thread(std::unique_lock<std::mutex>& lock) noexcept {
    decay_state_ = Decay::Starting;
    lock.unlock();
    // As allocators start their background threads: with every signal
    // blocked, so that none is ever delivered to it (a handler of the
    // program's would run on a thread it does not know, and Python's own
    // expect the main thread), and named, so that `top -H` tells it apart.
    std::thread thread;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        thread = std::thread([this] { decay_loop(); });
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (thread.joinable()) pthread_setname_np(thread.native_handle(), THREAD_NAME);
    lock.lock();
    if (!thread.joinable()) {
        decay_state_ = Decay::Stopped;
        // What other puts held meanwhile would never be given back.
        give_back_oldest(lock, [](const Spare&) { return true; });
        return false;
    }
    decay_thread_ = std::move(thread);
    decay_state_ = Decay::Running;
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
        // Every mapping held spare since `decay` ago or longer; younger
        // ones wait for their own time.
        const Clock::time_point stale = Clock::now() - decay_;
        give_back_oldest(lock, [stale](const Spare& spare) { return spare.since <= stale; });
    }
}

void* PagePool::allocate(std::size_t bytes) noexcept {
    // NumPy advises huge pages for arrays from 4 MiB up; so does the pool
    // for those it will not hold for the next call, which are mapped afresh
    // for every call: on small pages, a 300,000-mass list's warm calls
    // faulted once for every page of their result (call_benchmark.py
    // --workloads LARGE prints the faults of a warm call). Arrays that the
    // pool holds fault only in the call that maps them, and are not
    // advised: the kernel may compact memory before it gives a huge page.
    constexpr std::size_t HUGE_ADVICE_BYTES = std::size_t{4} << 20;
    try {
        MappedPages pages = take(bytes, MappedPages::Pages::Small);
        if (bytes >= HUGE_ADVICE_BYTES && !will_hold(pages.bytes())) pages.advise_huge();
        void* data = pages.data();
        const std::lock_guard<std::mutex> lock(mutex_);
        // Where the entry cannot be made, `pages` are unmapped once the lock
        // is let go.
        allocated_.try_emplace(data, std::move(pages), bytes);
        return data;
    } catch (...) {
        return nullptr;
    }
}

bool PagePool::owns(const void* data) const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return allocated_.count(data) != 0;
}

std::size_t PagePool::allocated_bytes(const void* data) const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = allocated_.find(data);
    return it == allocated_.end() ? 0 : it->second.second;
}

void* PagePool::reallocate(void* data, std::size_t bytes) noexcept {
    std::size_t held = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = allocated_.find(data);
        if (it == allocated_.end()) return nullptr;
        auto& [pages, asked] = it->second;
        if (bytes <= pages.bytes()) {
            // The bytes past the new size are no caller's to touch any more,
            // and a later move copies only those asked.
            pages.unpoison(0, bytes);
            pages.poison(bytes, pages.bytes());
            asked = bytes;
            return data;
        }
        held = asked;
    }
    void* moved = allocate(bytes);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, data, held);
    free(data);
    return moved;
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

bool PagePool::will_hold(std::uint64_t bytes) noexcept {
    const PoolTakings* takings = PoolTakings::current();
    std::unique_lock<std::mutex> lock(mutex_);
    if (takings == nullptr) return bytes <= limit_;
    const std::uint64_t taken = takings->bytes();
    if (taken > takings->cap()) return false;
    limit_ = std::max(limit_, static_cast<std::size_t>(taken));
    return true;
}

void PagePool::set_limit(std::size_t bytes) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    limit_ = bytes;
    evict(lock);
}

std::size_t PagePool::limit() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

std::size_t PagePool::spare_bytes() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return spare_bytes_;
}

void PagePool::call_ended(std::uint64_t taken, std::size_t cap) noexcept {
    if (taken == 0) return;
    if (taken > cap) {
        empty();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    limit_ = static_cast<std::size_t>(std::max(taken, last_call_taken_));
    last_call_taken_ = taken;
    evict(lock);
}

void PagePool::empty() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    limit_ = 0;
    last_call_taken_ = 0;
    evict(lock);
}

void PagePool::set_decay(Clock::duration decay) noexcept {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        decay_ = decay;
    }
    decay_wake_.notify_one();
}

void PagePool::clear_spare() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    give_back_oldest(lock, [](const Spare&) { return true; });
}

}  // namespace FormulaAnnotation::detail
