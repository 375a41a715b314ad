// The tables an engine builds from its element set alone, and the store that
// lets the engines of one batch share them.
//
// The residue table, its window minima and the leaf hit tables depend only on
// which elements take part (their integer masses follow from the set), never
// on the count bounds. Known-precursor batches build an engine per spectrum
// whose bounds are the precursor formula, so most spectra of a batch share
// one of a few element sets; building the tables once per set and batch
// instead of once per spectrum was most of such a batch's time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "leaf_hit_table.hpp"
#include "residue_window_table.hpp"

namespace FormulaAnnotation::detail {

// Read-only once made; the window levels and hit tables that grow on demand
// do so under their own locks, so the threads of a batch share one copy.
struct ResidueTables {
    // `ert`: a1 rows of `columns` entries, row-major by residue.
    // `second_weight`: the second-lightest integer mass (0 with one weight).
    ResidueTables(std::vector<int64_t> ert, int64_t a1, std::size_t columns, int64_t second_weight);

    std::vector<int64_t> ert;
    ResidueWindowTable window;
    std::unique_ptr<const LeafHitTable> leaf_hits;  // null with fewer than two weights

    std::size_t bytes() const;
};

// The residue tables of one batch, by element set (a bit per element index),
// shared by all its threads. It keeps tables while those it keeps fit in
// `byte_budget`; a table that does not fit serves the engine that built it
// and goes with it. Kept tables grow as queries need more window levels and
// hit tables: that growth is counted whenever their set is asked for again,
// and the least requested other sets make room for it. When full, a set
// replaces the least requested one only once it has been requested more
// often, so rows that cycle through more sets than fit keep hitting the ones
// that are kept instead of evicting each other in turn.
class BatchTables {
  public:
    explicit BatchTables(std::size_t byte_budget) : budget_(byte_budget) {}
    BatchTables(const BatchTables&) = delete;
    BatchTables& operator=(const BatchTables&) = delete;

    // The tables of `element_set` from the store, or `build()`'s, offered to
    // the store. Safe to call from several threads; `build` runs unlocked.
    template <class Build>
    std::shared_ptr<const ResidueTables> find_or_build(uint32_t element_set, Build build) {
        if (auto kept = find(element_set)) return kept;
        return offer(element_set, build());
    }

    std::size_t bytes() const;       // what the store keeps now
    std::size_t peak_bytes() const;  // the most it kept, counted when tables were offered
    std::size_t builds() const;      // tables built for it, kept or not

    // The store of the batch running on this thread, or null.
    static BatchTables* current() { return current_; }

    // Makes `tables` this thread's store for the scope's lifetime.
    class Scope {
      public:
        explicit Scope(BatchTables* tables) : previous_(current_) { current_ = tables; }
        ~Scope() { current_ = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        BatchTables* previous_;
    };

  private:
    struct Entry {
        uint32_t element_set;
        std::shared_ptr<const ResidueTables> tables;
        std::size_t counted;  // its bytes as last counted in `kept_`
    };

    std::shared_ptr<const ResidueTables> find(uint32_t element_set);
    std::shared_ptr<const ResidueTables> offer(uint32_t element_set, std::shared_ptr<const ResidueTables> tables);
    // Evicts the least requested entries, never `keep`, while the kept bytes
    // plus `extra` exceed the budget and those entries were requested fewer
    // than `requests` times; false if room could not be made. Under the lock.
    bool make_room(std::size_t extra, uint64_t requests, const Entry* keep);
    void recount(Entry& entry);       // under the lock
    void drop(uint32_t element_set);  // under the lock

    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t kept_ = 0;
    std::unordered_map<uint32_t, uint64_t> requests_;  // every set asked for, kept or not
    std::size_t peak_ = 0;
    std::size_t builds_ = 0;
    static inline thread_local BatchTables* current_ = nullptr;
};

}  // namespace FormulaAnnotation::detail
