#include "page_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "tuning.hpp"

namespace FormulaAnnotation::detail {

namespace {

PagePool* make_process_pool() {
    // Never destroyed: NumPy frees arrays whose data came from it while the
    // interpreter shuts down, after static objects are gone.
    auto* pool = new PagePool(tuning::KEPT_PAGES_BYTES);
    // The handlers run only once the pool is made.
    pthread_atfork([] { PagePool::process().lock_for_fork().lock(); },
                   [] { PagePool::process().lock_for_fork().unlock(); },
                   [] {
                       PagePool& forked = PagePool::process();
                       forked.lock_for_fork().unlock();
                       forked.clear_kept();
                   });
    return pool;
}

}  // namespace

PagePool& PagePool::process() {
    static PagePool* const pool = make_process_pool();
    return *pool;
}

MappedPages PagePool::take(std::size_t bytes, MappedPages::Pages pages) {
    MappedPages found;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The smallest kept mapping that holds `bytes`; one more than twice
        // as large stays for a request of its own size.
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->pages() != pages || it->bytes() < bytes || it->bytes() / 2 > bytes) continue;
            if (best == kept_.end() || it->bytes() < best->bytes()) best = it;
        }
        if (best != kept_.end()) {
            found = std::move(*best);
            kept_.erase(best);
            kept_bytes_ -= found.bytes();
        }
    }
    if (found.data() != nullptr) {
        found.shrink(bytes);
    } else {
        found = MappedPages(bytes, pages);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    taken_ += found.bytes();
    return found;
}

void PagePool::put(MappedPages pages) noexcept {
    if (pages.data() == nullptr) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Past the limit, or with no room to note it, `pages` is unmapped as it
    // goes out of scope.
    if (pages.bytes() > limit_) return;
    try {
        kept_.push_back(std::move(pages));
    } catch (...) {
        return;
    }
    kept_bytes_ += kept_.back().bytes();
    trim_locked();
}

void PagePool::trim_locked() noexcept {
    // The oldest go first: a call reuses what the last one let go.
    std::size_t oldest = 0;
    while (kept_bytes_ > limit_) kept_bytes_ -= kept_[oldest++].bytes();
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(oldest));
}

void* PagePool::allocate(std::size_t bytes) noexcept {
    try {
        MappedPages pages = take(bytes, MappedPages::Pages::Small);
        void* data = pages.data();
        const std::lock_guard<std::mutex> lock(mutex_);
        allocated_.emplace(data, std::move(pages));
        return data;
    } catch (...) {
        return nullptr;
    }
}

std::size_t PagePool::allocated_bytes(const void* data) const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = allocated_.find(data);
    return it == allocated_.end() ? 0 : it->second.bytes();
}

bool PagePool::free(void* data) noexcept {
    MappedPages pages;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = allocated_.find(data);
        if (it == allocated_.end()) return false;
        pages = std::move(it->second);
        allocated_.erase(it);
    }
    put(std::move(pages));
    return true;
}

void PagePool::set_limit(std::size_t bytes) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    limit_ = bytes;
    trim_locked();
}

std::size_t PagePool::limit() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

std::size_t PagePool::kept_bytes() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_bytes_;
}

std::uint64_t PagePool::taken_bytes() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

void PagePool::clear_kept() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
    kept_bytes_ = 0;
}

}  // namespace FormulaAnnotation::detail
