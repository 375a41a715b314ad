/*
 * Builds an element set's window minima and, with two or more weights, its leaf hit tables, and
 * keeps a batch's tables in a byte-budgeted store. find_or_build calls find, which counts the
 * request and returns a kept entry, then offer, which keeps a new build only if evicting less
 * requested sets makes room. Kept tables report each growth through will_grow to the thread's
 * current store, whose count_growth charges the bytes or stops keeping the set. Every store member
 * touches entries_, kept_ and requests_ only under mutex_.
 */
#include "residue_tables.hpp"

#include <algorithm>

namespace FormulaAnnotation::detail {

namespace {
// No element set has every bit: at most fifteen elements.
constexpr uint32_t NO_SET = ~uint32_t{0};
}  // namespace

ResidueTables::ResidueTables(const std::vector<int64_t>& ert, int64_t a1, std::size_t columns, int64_t second_weight)
    : window(ert, a1, columns, this),
      leaf_hits(columns >= 2 ? std::make_unique<const LeafHitTable>(a1, second_weight, this) : nullptr) {}

std::size_t ResidueTables::bytes() const { return window.bytes() + (leaf_hits ? leaf_hits->bytes() : 0); }

// Tables grow inside a query, on a thread of the batch whose store may keep them.
void ResidueTables::will_grow(std::size_t bytes) const {
    // With no Scope active on this thread there is no store to charge, so the growth goes ahead
    // uncounted.
    if (BatchTables* store = BatchTables::current()) store->count_growth(this, bytes);
}

std::vector<BatchTables::Entry>::iterator BatchTables::entry_of(uint32_t element_set) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.element_set == element_set; });
}

void BatchTables::count_kept(std::size_t bytes) {
    kept_ += bytes;
    peak_ = std::max(peak_, kept_);
}

std::shared_ptr<const ResidueTables> BatchTables::find(uint32_t element_set) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counted even on a miss, so by the time its build is offered the set's request count already
    // includes this request and can outrank kept sets in make_room.
    ++requests_[element_set];
    const auto kept = entry_of(element_set);
    return kept != entries_.end() ? kept->tables : nullptr;
}

std::shared_ptr<const ResidueTables> BatchTables::offer(uint32_t element_set,
                                                        std::shared_ptr<const ResidueTables> tables) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++builds_;
    // Another thread may have built and kept the same set meanwhile.
    const auto kept = entry_of(element_set);
    if (kept != entries_.end()) return kept->tables;
    const std::size_t size = tables->bytes();
    // A table larger than the whole budget is never kept; one that fits is kept only if make_room
    // can evict enough sets requested fewer times than this one.
    if (size > budget_ || !make_room(size, requests_[element_set], NO_SET)) return tables;
    entries_.push_back({element_set, tables, size});
    count_kept(size);
    return tables;
}

void BatchTables::count_growth(const ResidueTables* tables, std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto growing =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.tables.get() == tables; });
    if (growing == entries_.end()) return;
    const uint32_t set = growing->element_set;
    // The growing set is excluded from eviction; without room it is dropped here, while engines
    // holding its shared_ptr keep using it.
    if (!make_room(bytes, requests_[set], set)) {
        drop(set);
        return;
    }
    // Making room may have moved the entry.
    entry_of(set)->counted += bytes;
    count_kept(bytes);
}

bool BatchTables::make_room(std::size_t extra, uint64_t requests, uint32_t keep) {
    while (kept_ + extra > budget_) {
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->element_set == keep) continue;
            if (victim == entries_.end() || requests_[it->element_set] < requests_[victim->element_set]) victim = it;
        }
        // Ties keep what is held: with budget 100, 90 kept and 20 extra, a least requested set
        // with 3 requests against the newcomer's 3 stops eviction and returns false.
        if (victim == entries_.end() || requests_[victim->element_set] >= requests) return false;
        kept_ -= victim->counted;
        entries_.erase(victim);
    }
    return true;
}

void BatchTables::drop(uint32_t element_set) {
    const auto kept = entry_of(element_set);
    if (kept == entries_.end()) return;
    kept_ -= kept->counted;
    entries_.erase(kept);
}

std::size_t BatchTables::bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
}

std::size_t BatchTables::peak_bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

std::size_t BatchTables::measured_bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    // Sums each table's current size rather than `counted`, so a difference from bytes() shows a
    // growth that was never charged.
    for (const Entry& e : entries_) total += e.tables->bytes();
    return total;
}

std::size_t BatchTables::builds() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return builds_;
}

}  // namespace FormulaAnnotation::detail
