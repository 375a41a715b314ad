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

PoolTakings::~PoolTakings() {
    // The pool is never destroyed before the calls that reserved room in it.
    if (PagePool* pool = reserved_by_) {
        const std::lock_guard<std::mutex> lock(pool->mutex_);
        pool->end_reservation(*this);
    }
}

PagePool* make_process_pool() {
    // Never destroyed: NumPy frees arrays whose data came from it while the
    // interpreter shuts down, after static objects are gone; its thread,
    // asleep or unmapping, ends with the process.
    auto* pool = new PagePool(0);
    // The handlers run only once the pool is made. The lock is held across
    // fork(), so the child never inherits it held by a thread it does not
    // have, and fork() first waits for the pool's unmappings to end: in the
    // child nothing would refer to those pages.
    pthread_atfork(
        [] {
            PagePool& pool = PagePool::process();
            std::unique_lock<std::mutex> lock(pool.mutex_);
            pool.all_gone_.wait(lock, [&] { return pool.unmapping_ == 0; });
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

PagePool::PagePool(std::size_t cap, Clock::duration decay) : cap_(cap), calls_part_(cap), limit_(cap), decay_(decay) {}

PagePool::~PagePool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    thread_wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PagePool::forget_parent_threads() noexcept {
    // None of those threads exists here, nor does anyone wait on the
    // conditions: fresh ones, and a handle that no longer names a thread
    // (the old ones are dropped without their destructors, which would end
    // the process). The calls that reserved room ran on the parent's
    // threads too, but for the one that forked, whose call ends here.
    new (&thread_wake_) std::condition_variable();
    new (&all_gone_) std::condition_variable();
    new (&thread_) std::thread();
    thread_state_ = PoolThread::Stopped;
    unmapping_ = 0;
    PoolTakings* own = PoolTakings::current();
    bool own_reserved = false;
    for (const PoolTakings* call = reserved_; call != nullptr; call = call->next_reserved_) own_reserved |= call == own;
    reserved_ = own_reserved ? own : nullptr;
    if (own_reserved) own->next_reserved_ = nullptr;
    limit_ = limit_from_parts();
}

template <class Unmap>
void PagePool::unmap_unlocked(std::unique_lock<std::mutex>& lock, Unmap unmap) noexcept {
    ++unmapping_;
    lock.unlock();
    unmap();
    lock.lock();
    if (--unmapping_ == 0) all_gone_.notify_all();
}

MappedPages PagePool::take(std::size_t bytes, MappedPages::Pages pages) {
    MappedPages found;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The smallest spare mapping that holds `bytes`; one more than twice
        // as large stays for a request of its own size.
        auto best = spare_.end();
        for (auto it = spare_.begin() + static_cast<std::ptrdiff_t>(leaving_); it != spare_.end(); ++it) {
            const MappedPages& p = it->pages;
            if (p.pages() != pages || p.bytes() < bytes || p.bytes() / 2 > bytes) continue;
            if (best == spare_.end() || p.bytes() < best->pages.bytes()) best = it;
        }
        if (best != spare_.end()) {
            found = std::move(best->pages);
            spare_.erase(best);
            spare_bytes_ -= found.bytes();
            // Cutting it to size unmaps its tail.
            unmap_unlocked(lock, [&] { found.shrink(bytes); });
        }
    }
    if (found.data() != nullptr) {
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
    // Starting the thread lets go of the lock, and the limit may fall meanwhile.
    bool held = pages.bytes() <= limit_ &&
                (thread_state_ != PoolThread::Stopped || (start_pool_thread(lock) && pages.bytes() <= limit_));
    if (held) {
        // Room for the entry before the pages move into it: a failure to make
        // it leaves them here, to be unmapped outside the lock.
        try {
            spare_.emplace_back();
        } catch (...) {
            held = false;
        }
    }
    if (!held) {
        unmap_unlocked(lock, [&] { pages.unmap(); });
        return;
    }
    spare_.back() = Spare{std::move(pages), Clock::now()};
    const MappedPages& kept = spare_.back().pages;
    kept.poison(0, kept.bytes());
    spare_bytes_ += kept.bytes();
    // Only a thread asleep for want of spare pages needs waking: one that
    // waits for the oldest is due before these, and woken at every put as
    // the drain hands blocks back it would only contend for the lock that
    // the batch threads take for their blocks.
    const bool first_spare = spare_.size() == leaving_ + 1;
    evict(lock);
    lock.unlock();
    if (first_spare) thread_wake_.notify_one();
}

void PagePool::unmap(MappedPages pages) noexcept {
    if (pages.data() == nullptr) return;
    std::unique_lock<std::mutex> lock(mutex_);
    unmap_unlocked(lock, [&] { pages.unmap(); });
}

template <class Due>
void PagePool::give_back_oldest(std::unique_lock<std::mutex>& lock, Due due) noexcept {
    // All that is due leaves the count before the lock is first let go, so
    // that nobody meanwhile sees the pool hold more than its limit.
    while (leaving_ < spare_.size() && due(spare_[leaving_])) {
        spare_bytes_ -= spare_[leaving_].pages.bytes();
        ++leaving_;
    }
    // Whoever finds mappings on their way out helps take them out.
    while (leaving_ > 0) {
        Leaving out;
        out.count = std::min(out.pages.size(), leaving_);
        for (std::size_t k = 0; k < out.count; ++k) out.pages[k] = std::move(spare_[k].pages);
        spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(out.count));
        leaving_ -= out.count;
        unmap_unlocked(lock, [&] {
            for (std::size_t k = 0; k < out.count; ++k) out.pages[k].unmap();
        });
    }
}

void PagePool::evict(std::unique_lock<std::mutex>& lock) noexcept {
    // The oldest go first: a call reuses what the last one let go.
    give_back_oldest(lock, [this](const Spare&) { return spare_bytes_ > limit_; });
}

bool PagePool::start_pool_thread(std::unique_lock<std::mutex>& lock) noexcept {
    thread_state_ = PoolThread::Starting;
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
        thread = std::thread([this] { pool_thread_loop(); });
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (thread.joinable()) pthread_setname_np(thread.native_handle(), THREAD_NAME);
    lock.lock();
    if (!thread.joinable()) {
        thread_state_ = PoolThread::Stopped;
        // What other puts held meanwhile would never be given back.
        give_back_oldest(lock, [](const Spare&) { return true; });
        return false;
    }
    thread_ = std::move(thread);
    thread_state_ = PoolThread::Running;
    return true;
}

void PagePool::pool_thread_loop() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (spare_.size() == leaving_) {
            // Asleep until something is held spare.
            thread_wake_.wait(lock);
            continue;
        }
        const Clock::time_point due = spare_[leaving_].since + decay_;
        if (Clock::now() < due) {
            thread_wake_.wait_until(lock, due);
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
    MappedPages pages;
    try {
        pages = take(bytes, MappedPages::Pages::Small);
    } catch (...) {
        return nullptr;
    }
    if (bytes >= HUGE_ADVICE_BYTES && !will_hold(pages.bytes())) pages.advise_huge();
    void* data = pages.data();
    std::unique_lock<std::mutex> lock(mutex_);
    // The entry is made before the pages move into it: a failure to make
    // it leaves them here, to be unmapped outside the lock.
    std::pair<MappedPages, std::size_t>* entry = nullptr;
    try {
        entry = &allocated_.try_emplace(data).first->second;
    } catch (...) {
        unmap_unlocked(lock, [&] { pages.unmap(); });
        return nullptr;
    }
    entry->first = std::move(pages);
    entry->second = bytes;
    return data;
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

bool PagePool::will_hold(std::uint64_t bytes) const noexcept {
    const PoolTakings* takings = PoolTakings::current();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (takings == nullptr) return bytes <= limit_;
    return std::max(takings->result(), bytes) <= cap_;
}

std::uint64_t PagePool::reserve(std::uint64_t bytes) noexcept {
    PoolTakings* takings = PoolTakings::current();
    std::unique_lock<std::mutex> lock(mutex_);
    if (takings == nullptr) return bytes <= limit_ ? bytes : 0;
    const std::uint64_t result = takings->result();
    const std::uint64_t room = result < cap_ ? std::min<std::uint64_t>(bytes, cap_ - result) : 0;
    if (room == 0) return 0;
    if (takings->reserved_by_ == nullptr) {
        takings->reserved_by_ = this;
        takings->next_reserved_ = reserved_;
        reserved_ = takings;
    }
    if (takings->reserved_by_ == this) takings->reserved_ = std::max(takings->reserved_, result + room);
    update_limit(lock);
    return room;
}

void PagePool::end_reservation(PoolTakings& takings) noexcept {
    if (takings.reserved_by_ != this) return;
    for (PoolTakings** link = &reserved_; *link != nullptr; link = &(*link)->next_reserved_) {
        if (*link == &takings) {
            *link = takings.next_reserved_;
            break;
        }
    }
    takings.reserved_by_ = nullptr;
    takings.next_reserved_ = nullptr;
    takings.reserved_ = 0;
}

std::size_t PagePool::limit_from_parts() const noexcept {
    std::uint64_t running = 0;
    for (const PoolTakings* call = reserved_; call != nullptr; call = call->next_reserved_) {
        running = std::max(running, call->reserved_);
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(cap_, std::max<std::uint64_t>(calls_part_, running)));
}

void PagePool::update_limit(std::unique_lock<std::mutex>& lock) noexcept {
    limit_ = limit_from_parts();
    evict(lock);
}

void PagePool::set_cap(std::size_t bytes) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    cap_ = bytes;
    calls_part_ = bytes;
    update_limit(lock);
}

std::size_t PagePool::cap() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return cap_;
}

std::size_t PagePool::limit() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

std::size_t PagePool::spare_bytes() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return spare_bytes_;
}

void PagePool::call_ended(PoolTakings& takings) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    end_reservation(takings);
    const std::uint64_t taken = takings.bytes();
    if (taken > 0) {
        calls_part_ = static_cast<std::size_t>(std::min<std::uint64_t>(cap_, std::max(taken, last_call_taken_)));
        last_call_taken_ = taken;
    }
    update_limit(lock);
}

void PagePool::empty() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_part_ = 0;
    last_call_taken_ = 0;
    update_limit(lock);
}

void PagePool::set_decay(Clock::duration decay) noexcept {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        decay_ = decay;
    }
    thread_wake_.notify_one();
}

void PagePool::clear_spare() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    give_back_oldest(lock, [](const Spare&) { return true; });
}

}  // namespace FormulaAnnotation::detail
