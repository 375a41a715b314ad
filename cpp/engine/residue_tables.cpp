#include "residue_tables.hpp"

#include <algorithm>

namespace FormulaAnnotation::detail {

ResidueTables::ResidueTables(std::vector<int64_t> ert_in, int64_t a1, std::size_t columns, int64_t second_weight)
    : ert(std::move(ert_in)),
      window(ert, a1, columns),
      leaf_hits(columns >= 2 ? std::make_unique<const LeafHitTable>(a1, second_weight) : nullptr) {}

std::size_t ResidueTables::bytes() const {
    return ert.size() * sizeof(int64_t) + window.bytes() + (leaf_hits ? leaf_hits->bytes() : 0);
}

std::shared_ptr<const ResidueTables> BatchTables::find(uint32_t element_set) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t requests = ++requests_[element_set];
    for (Entry& e : entries_) {
        if (e.element_set != element_set) continue;
        recount(e);
        std::shared_ptr<const ResidueTables> tables = e.tables;  // `e` may move in make_room
        // Its growth is made room for by less requested sets, or it goes.
        if (!make_room(0, requests, &e)) drop(element_set);
        return tables;
    }
    return nullptr;
}

std::shared_ptr<const ResidueTables> BatchTables::offer(uint32_t element_set,
                                                        std::shared_ptr<const ResidueTables> tables) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++builds_;
    // Another thread may have built and kept the same set meanwhile.
    for (const Entry& e : entries_) {
        if (e.element_set == element_set) return e.tables;
    }
    const std::size_t size = tables->bytes();
    if (size > budget_ || !make_room(size, requests_[element_set], nullptr)) return tables;
    entries_.push_back({element_set, tables, size});
    kept_ += size;
    peak_ = std::max(peak_, kept_);
    return tables;
}

void BatchTables::recount(Entry& entry) {
    const std::size_t now = entry.tables->bytes();
    kept_ += now - entry.counted;  // tables only grow
    entry.counted = now;
    peak_ = std::max(peak_, kept_);
}

bool BatchTables::make_room(std::size_t extra, uint64_t requests, const Entry* keep) {
    const uint32_t kept_set = keep != nullptr ? keep->element_set : 0;
    while (kept_ + extra > budget_) {
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (keep != nullptr && it->element_set == kept_set) continue;
            if (victim == entries_.end() || requests_[it->element_set] < requests_[victim->element_set]) victim = it;
        }
        if (victim == entries_.end() || requests_[victim->element_set] >= requests) return false;
        recount(*victim);
        kept_ -= victim->counted;
        entries_.erase(victim);
    }
    return true;
}

void BatchTables::drop(uint32_t element_set) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->element_set != element_set) continue;
        kept_ -= it->counted;
        entries_.erase(it);
        return;
    }
}

std::size_t BatchTables::bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
}

std::size_t BatchTables::peak_bytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

std::size_t BatchTables::builds() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return builds_;
}

}  // namespace FormulaAnnotation::detail
