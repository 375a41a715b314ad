// The tables an engine builds from its element set alone, and the store that
// lets the engines of one batch share them.
//
// The residue table, its window minima and the leaf hit tables depend only on
// which elements take part (their integer masses follow from the set), never
// on the count bounds. Known-precursor batches build an engine per spectrum
// whose bounds are the precursor formula, so most spectra of a batch share
// one of a few element sets; building the tables once per set and batch
// instead of once per spectrum saves most of such a batch's time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "growth_observer.hpp"
#include "leaf_hit_table.hpp"
#include "residue_window_table.hpp"

namespace FormulaAnnotation::detail {

// What the window walk reads of an element set's residue table: its window
// minima and the leaf hit tables. The int64 table itself is only the source
// of level 0 and is not kept (the per-integer-mass reference walk builds its
// own). The window levels and hit tables that grow on demand do so under
// their own locks, so the threads of a batch share one copy, and each growth
// is first counted by the store of the batch it happens in, if that store
// keeps these tables.
struct ResidueTables final : GrowthObserver {
    // `ert`: a1 rows of `columns` entries, row-major by residue.
    // `second_weight`: the second-lightest integer mass (0 with one weight).
    ResidueTables(const std::vector<int64_t>& ert, int64_t a1, std::size_t columns, int64_t second_weight);
    ResidueTables(const ResidueTables&) = delete;
    ResidueTables& operator=(const ResidueTables&) = delete;

    ResidueWindowTable window;
    std::unique_ptr<const LeafHitTable> leaf_hits;  // null with fewer than two weights

    std::size_t bytes() const;
    void will_grow(std::size_t bytes) const override;
};

// The residue tables of one batch, by element set (a bit per element index),
// shared by all its threads. It keeps tables while those it keeps fit in
// `byte_budget`; a table that does not fit serves the engine that built it
// and goes with it. Kept tables grow as queries need more window levels and
// hit tables: each growth is counted before it is made, the least requested
// other sets making room for it, and a set whose growth finds no room is no
// longer kept (its engines keep it until they go). So what the store keeps
// never exceeds its budget. When full, a set replaces the least requested
// one only once it has been requested more often, so rows that cycle through
// more sets than fit keep hitting the ones that are kept instead of evicting
// each other in turn.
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

    std::size_t bytes() const;       // what the store counts as kept now
    std::size_t peak_bytes() const;  // the most it ever counted
    std::size_t builds() const;      // tables built for it, kept or not
    // What the tables it keeps hold now, measured, which its count must match.
    std::size_t measured_bytes() const;

    // Counts `bytes` more for `tables` before they grow, if they are kept
    // here; stops keeping them if no room can be made.
    void count_growth(const ResidueTables* tables, std::size_t bytes);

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
        std::size_t counted;  // its bytes as counted in `kept_`
    };

    std::shared_ptr<const ResidueTables> find(uint32_t element_set);
    std::shared_ptr<const ResidueTables> offer(uint32_t element_set, std::shared_ptr<const ResidueTables> tables);
    // Evicts the least requested entries, never `keep`, while the kept bytes
    // plus `extra` exceed the budget and those entries were requested fewer
    // than `requests` times; false if room could not be made. Under the lock.
    bool make_room(std::size_t extra, uint64_t requests, uint32_t keep);
    void drop(uint32_t element_set);                              // under the lock
    std::vector<Entry>::iterator entry_of(uint32_t element_set);  // under the lock
    void count_kept(std::size_t bytes);                           // under the lock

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
