// Tables built when first needed, at most one per power of two, by whichever
// thread of a batch needs one first.
//
// The window minima and the leaf hit tables of an element set each keep one
// table per power of two among the window lengths their queries bring. The
// threads of a batch share them: a table is built under a lock, published
// through an atomic pointer that readers load without the lock, and never
// moved or freed while its owner lives. The owner's growth observer, if any,
// hears of each table before it is built (growth_observer.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "growth_observer.hpp"

namespace FormulaAnnotation::detail {

template <class T>
class LazyTables {
  public:
    static constexpr int MAX_TABLES = 64;

    explicit LazyTables(const GrowthObserver* observer) : observer_(observer) {}
    LazyTables(const LazyTables&) = delete;
    LazyTables& operator=(const LazyTables&) = delete;

    // Table p, or null where no thread has built it yet.
    const T* ready(int p) const { return ready_[index(p)].load(std::memory_order_acquire); }

    // Table p, made by `build()` (a std::unique_ptr<T[]> of `bytes`) unless
    // another thread has built it meanwhile. `build` runs under the lock and
    // may read the tables built before it (built()).
    template <class Build>
    const T* get_or_build(int p, std::size_t bytes, Build build) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const T* done = ready_[index(p)].load(std::memory_order_relaxed)) return done;
        if (observer_ != nullptr) observer_->will_grow(bytes);
        tables_[index(p)] = build();
        return publish(p);
    }

    // Installs table p without telling the observer: the owner's first
    // table, counted with the owner itself.
    void install(int p, std::unique_ptr<T[]> table) {
        tables_[index(p)] = std::move(table);
        publish(p);
    }

    // Table p, or null; inside get_or_build()'s `build` or the owner's
    // constructor only, where the lock is held or no other thread runs.
    const T* built(int p) const { return tables_[index(p)].get(); }

    // How many tables have been built.
    std::size_t count() const { return count_.load(std::memory_order_acquire); }

  private:
    static std::size_t index(int p) { return static_cast<std::size_t>(p); }

    const T* publish(int p) const {
        const T* table = tables_[index(p)].get();
        ready_[index(p)].store(table, std::memory_order_release);
        count_.fetch_add(1, std::memory_order_acq_rel);
        return table;
    }

    const GrowthObserver* observer_;
    mutable std::array<std::unique_ptr<T[]>, MAX_TABLES> tables_;  // written under mutex_
    mutable std::array<std::atomic<const T*>, MAX_TABLES> ready_{};
    mutable std::atomic<std::size_t> count_{0};
    mutable std::mutex mutex_;
};

}  // namespace FormulaAnnotation::detail
