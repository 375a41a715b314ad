// The tables an engine builds from its element set alone, and a per-thread
// cache that lets the engines of one batch share them.
//
// The residue table, its window minima and the leaf hit tables depend only on
// which elements take part (their integer masses follow from the set), never
// on the count bounds. Known-precursor batches build an engine per spectrum
// whose bounds are the precursor formula, so most spectra of a batch share
// one of a few element sets; building the tables once per set and thread
// instead of once per spectrum was most of such a batch's time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "leaf_hit_table.hpp"
#include "residue_window_table.hpp"

namespace FormulaAnnotation::detail {

struct ResidueTables {
    // Row-major by residue: entry [r][j] at r * columns + j.
    std::vector<int64_t> ert;
    // The walk's window minima over `ert`, 32-bit where the values fit.
    bool narrow = false;
    ResidueWindowTable<uint32_t> narrow_window;
    ResidueWindowTable<int64_t> wide_window;
    LeafHitTable leaf_hits;
};

// Tables by element set (a bit per element index). Used by one thread only:
// the lazily built parts of a table are filled in by whichever engine needs
// them first.
class ResidueTableCache {
  public:
    std::shared_ptr<ResidueTables> find(uint32_t element_set) const {
        for (const auto& [set, tables] : entries_) {
            if (set == element_set) return tables;
        }
        return nullptr;
    }

    void add(uint32_t element_set, std::shared_ptr<ResidueTables> tables) {
        // A batch meets few element sets; past that, forget the oldest.
        if (entries_.size() >= MAX_SETS) entries_.erase(entries_.begin());
        entries_.emplace_back(element_set, std::move(tables));
    }

    // The cache of the batch running on this thread, or null.
    static ResidueTableCache* current() { return current_; }

    // Makes `cache` this thread's cache for the scope's lifetime.
    class Scope {
      public:
        explicit Scope(ResidueTableCache& cache) : previous_(current_) { current_ = &cache; }
        ~Scope() { current_ = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        ResidueTableCache* previous_;
    };

  private:
    static constexpr std::size_t MAX_SETS = 32;
    static inline thread_local ResidueTableCache* current_ = nullptr;
    std::vector<std::pair<uint32_t, std::shared_ptr<ResidueTables>>> entries_;
};

}  // namespace FormulaAnnotation::detail
