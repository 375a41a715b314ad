// The window walk: every formula of an integer mass window in one pass.
//
// The walk descends from the heaviest weight and carries the rest as a window
// [lo, hi] of integer masses rather than one mass, so the partial formulas
// that all masses of a window share are visited once instead of once per
// mass (Dührkop, Ludwig, Meusel & Böcker, "Faster mass decomposition", WABI
// 2013, describe such range decomposition). At each level the counts that the
// lighter weights can still complete within their bounds form one interval,
// computed directly. Below that, the lightest weights are completed in one
// of two ways, the walk's path:
//
// - Listing: every combination of the lightest weights within their bounds,
//   sorted by integer mass (listing.hpp); the walk stops above them and
//   looks the window up.
// - Residue tables: the residue-table minima over windows prune the levels,
//   and the lightest weight's count is solved directly, jumping from one
//   count of the second-lightest that can land in the window to the next
//   (residue_tables.hpp).
//
// The engine's set-up picks the path a walk starts on (choose_path). A walk
// on the residue tables whose lightest weights can be listed switches to
// their listing on its tuning::LISTING_MIN_QUERIES-th query, and drops its
// tables; a walk never goes back, and never holds both. A listing is taken
// from the listing cache installed on the thread (and kept there) when its
// walk serves at least that many queries, expected at set-up or reached by
// then (listing_cache_for).
//
// The formulas come out in the walk's order; sorting them stably by integer
// mass gives exactly the order of decomposing each mass of the window in
// turn, which the engine's reference walk does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "formula_sink.hpp"
#include "found_formulas.hpp"
#include "listing.hpp"
#include "mass_decomposer_common.hpp"

namespace FormulaAnnotation {
class ListingCache;
}

namespace FormulaAnnotation::detail {

struct ResidueTables;

// One allowed element as the walk reads it, lightest first.
struct WalkLevel {
    int element;        // ElementIndex
    int64_t weight;     // integer mass
    int64_t residue;    // the integer mass modulo the lightest one
    int64_t min_count;  // counts start at 0 even where the minimum is negative
    int64_t max_count;
    int64_t below_min;  // the least the lighter weights add within their bounds
    int64_t below_max;  // the most they add
    int64_t dbe_twice;  // what one atom adds to twice the DBE
    double mass;        // monoisotopic, Da
};

// The levels of weights given lightest first as (element, integer mass,
// minimum, maximum): the clamp and the sums of the lighter weights, made once.
struct LevelBounds {
    int element;
    int64_t weight;
    int64_t min_count;
    int64_t max_count;
};
std::vector<WalkLevel> walk_levels(const std::vector<LevelBounds>& weights);

// What one query asks beyond its integer window.
struct WalkQuery {
    double target;     // the measured mass, Da
    double tolerance;  // Da
    double min_dbe;
    double max_dbe;
};

// The path a walk starts on, as the set-up plans it.
struct WalkPath {
    // The lightest weights as a listing of them would hold them (empty
    // where they cannot be listed).
    std::vector<ListedWeight> listable;
    // Whether the walk starts on their listing; otherwise it starts on the
    // residue tables.
    bool starts_on_listing = false;
};

// The path of a walk over `levels` that expects `expected_queries` queries:
// the listing where it pays for those queries, or where the residue tables
// cost more than a listing of every weight even for one query.
WalkPath choose_path(const std::vector<WalkLevel>& levels, std::size_t expected_queries);

// The listing cache that a walk serving `queries` queries takes its listing
// from: the one installed on this thread, from tuning::LISTING_MIN_QUERIES
// queries on; none below (the listing of a hydrogen-free engine that answers
// a few queries would only crowd it).
ListingCache* listing_cache_for(std::size_t queries);

// The listing of `listable`, from `cache` (which keeps it for later walks)
// where one is given.
std::shared_ptr<const Listing> make_listing(const std::vector<ListedWeight>& listable, ListingCache* cache);

class WindowWalk {
  public:
    // A walk on the listing of its lightest weights.
    WindowWalk(std::vector<WalkLevel> levels, std::shared_ptr<const Listing> listing);
    // A walk on the residue tables, which lists `list_later` (empty: never)
    // from its tuning::LISTING_MIN_QUERIES-th query on.
    WindowWalk(std::vector<WalkLevel> levels, std::shared_ptr<const ResidueTables> tables,
               std::vector<ListedWeight> list_later);
    WindowWalk(const WindowWalk&) = delete;
    WindowWalk& operator=(const WindowWalk&) = delete;
    ~WindowWalk();

    // A walk over the same levels that shares this one's listing or tables.
    std::unique_ptr<WindowWalk> sibling() const;

    // What it walks with: the residue tables or the listing, the other null.
    const ResidueTables* tables() const { return tables_.get(); }
    const Listing* listing() const { return listing_.get(); }
    const std::vector<WalkLevel>& levels() const { return levels_; }
    // The least and the most integer mass the bounds reach.
    int64_t lowest() const { return levels_.back().below_min + levels_.back().min_count * levels_.back().weight; }
    int64_t highest() const { return levels_.back().below_max + levels_.back().max_count * levels_.back().weight; }

    // Hands `out` every formula of the integer masses [first, last] within
    // the query's tolerance and DBE window, by ascending integer mass and
    // then in the walk's order.
    void decompose(int64_t first, int64_t last, const WalkQuery& query, FormulaSink& out);

  private:
    struct SiblingOf {};
    // A walk that shares `other`'s levels, and listing or tables.
    WindowWalk(const WindowWalk& other, SiblingOf);

    std::vector<WalkLevel> levels_;
    std::shared_ptr<const ResidueTables> tables_;
    std::shared_ptr<const Listing> listing_;
    // On the tables: the lightest weights it lists from its
    // tuning::LISTING_MIN_QUERIES-th query on, from the cache installed on its
    // thread then. The cache is looked up then rather than kept: an engine
    // of one's own may outlive the one it was set up with.
    std::vector<ListedWeight> list_later_;
    // The queries it has been asked on its tables, the one being walked included.
    std::size_t queries_ = 0;
    FoundFormulas found_;
};

}  // namespace FormulaAnnotation::detail
