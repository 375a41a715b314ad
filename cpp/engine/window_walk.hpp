// The window walk: every formula of an integer mass window in one pass.
//
// The walk descends from the heaviest weight and carries the rest as a window
// [lo, hi] of integer masses rather than one mass, so the partial formulas
// that all masses of a window share are visited once instead of once per
// mass (Dührkop, Ludwig, Meusel & Böcker, "Faster mass decomposition", WABI
// 2013, describe such range decomposition). At each level the counts that the
// lighter weights can still complete within their bounds form one interval,
// computed directly. Below that, one of two paths, chosen once when the walk
// is set up:
//
// - Listing: every combination of the lightest weights within their bounds,
//   sorted by integer mass (listing.hpp); the walk stops above them and
//   looks the window up. Taken where the combinations are few enough to list
//   and enough queries will use them.
// - Residue tables: the residue-table minima over windows prune the levels,
//   and the lightest weight's count is solved directly, jumping from one
//   count of the second-lightest that can land in the window to the next
//   (residue_tables.hpp).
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

// How a walk completes the lightest weights, chosen once when it is set up
// and kept by the walk.
struct WalkPath {
    // The lightest weights as a listing of them would hold them (empty
    // where they cannot be listed).
    std::vector<ListedWeight> listable;
    // Whether the walk lists them from the start; otherwise it walks the
    // residue tables, and lists them once it has answered
    // tuning::LISTING_MIN_QUERIES queries if they can be listed.
    bool listing = false;
    // Whether its listing may be taken from a cache of listings and kept
    // there: that of a walk that expects many queries (the few queries of a
    // hydrogen-free fragment engine would only crowd the cache).
    bool cached = false;
};

// The path of a walk over `levels` that expects `expected_queries` queries.
WalkPath choose_path(const std::vector<WalkLevel>& levels, std::size_t expected_queries);

// The listing of `path.listable`, from `cache` (which keeps it for later
// walks) where one is given.
std::shared_ptr<const Listing> make_listing(const WalkPath& path, ListingCache* cache);

class WindowWalk {
  public:
    enum class Path { Listing, ResidueTables };

    // A walk on the listing of its lightest weights.
    WindowWalk(std::vector<WalkLevel> levels, std::shared_ptr<const Listing> listing);
    // A walk on the residue tables; where `path` has weights to list, it
    // lists them once it has answered enough queries, from the listing cache
    // installed on its thread then (a batch installs its caller's on every
    // thread it runs on). The cache is looked up then rather than kept: an
    // engine of one's own may outlive the cache it was set up with.
    WindowWalk(std::vector<WalkLevel> levels, std::shared_ptr<const ResidueTables> tables, WalkPath path);
    WindowWalk(const WindowWalk&) = delete;
    WindowWalk& operator=(const WindowWalk&) = delete;
    ~WindowWalk();

    // A walk over the same levels that shares this one's listing or tables.
    std::unique_ptr<WindowWalk> sibling() const;

    Path path() const;
    // The residue tables it walks with; null on the listing path.
    const ResidueTables* tables() const { return tables_.get(); }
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
    // A walk that shares `other`'s levels, path, and listing or tables.
    WindowWalk(const WindowWalk& other, SiblingOf);

    std::vector<WalkLevel> levels_;
    std::shared_ptr<const ResidueTables> tables_;  // the residue-table path
    std::shared_ptr<const Listing> listing_;       // the listing path
    // The path chosen at set-up: on the tables, the weights it lists once
    // it has answered enough queries.
    WalkPath path_;
    std::size_t answered_ = 0;
    FoundFormulas found_;
};

}  // namespace FormulaAnnotation::detail
