#include "window_walk.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "batch_control.hpp"
#include "listing.hpp"
#include "listing_cache.hpp"
#include "residue_tables.hpp"
#include "tuning.hpp"

namespace FormulaAnnotation::detail {

namespace {

// Division rounding down and up, for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

std::vector<ListedWeight> listing_weights(const std::vector<WalkLevel>& levels) {
    std::vector<ListedWeight> weights;
    for (const WalkLevel& l : levels) weights.push_back({l.weight, l.min_count, l.max_count, l.dbe_twice});
    return weights;
}

// One query's walk over the window [hi - length + 1, hi] of the top level,
// on the listing path (LISTING) or the residue tables' path; each is its own
// walker, so no node asks which path it is on. Twice the DBE of the counts
// chosen so far is carried down the levels, so that a formula is made only
// for counts whose DBE passes. The rest's residue modulo the lightest weight
// is carried along by subtraction instead of a division per node (those
// divisions were a quarter of W1's walk time in a profile).
template <bool LISTING>
class Walker {
  public:
    Walker(const std::vector<WalkLevel>& levels, const ResidueTables* tables, const Listing* listing, int64_t last,
           int64_t length, const WalkQuery& query, FoundFormulas* found)
        : levels_(levels.data()),
          k_(static_cast<int>(levels.size()) - 1),
          table_(tables != nullptr ? &tables->window : nullptr),
          window_(table_ != nullptr ? table_->window(length) : ResidueWindowTable::Window{}),
          leaf_hits_(tables != nullptr && tables->leaf_hits ? tables->leaf_hits->table(length) : nullptr),
          listing_(listing),
          a1_(levels[0].weight),
          last_(last),
          length_(length),
          query_(query),
          dbe_(query.min_dbe, query.max_dbe),
          found_(found) {}

    void walk() {
        constexpr int64_t DBE_TWICE_OF_NOTHING = 2;
        if (LISTING && k_ < listing_->listed()) {
            scan_listing(last_, DBE_TWICE_OF_NOTHING);
        } else if (k_ == 0) {
            leaf(last_, last_ % a1_, DBE_TWICE_OF_NOTHING);
        } else {
            descend(k_, last_, DBE_TWICE_OF_NOTHING);
        }
    }

  private:
    // A mistyped tolerance can make one query run for minutes: every so
    // many nodes and formulas, ask whether the batch has been stopped.
    void check_stop() {
        if (++work_ % tuning::STOP_CHECK_INTERVAL == 0) throw_if_batch_stopped();
    }

    // The counts of level i for which the lighter weights can still reach
    // the window ending at `hi`, as [first, last].
    std::pair<int64_t, int64_t> count_range(const WalkLevel& level, int64_t hi) const {
        return {std::max(level.min_count, ceil_div(hi - length_ + 1 - level.below_max, level.weight)),
                std::min(level.max_count, floor_div(hi - level.below_min, level.weight))};
    }

    void descend(int i, int64_t hi, int64_t twice) {
        check_stop();
        const WalkLevel& level = levels_[i];
        auto [c, c_last] = count_range(level, hi);
        if (c > c_last) return;
        int64_t rest = hi - c * level.weight;  // at least below_min, so not negative
        if constexpr (LISTING) {
            // Above the listing the bounds alone prune: residue tables did
            // not pay there (W1 was 13% faster without them).
            if (i == listing_->listed()) {
                for (; c <= c_last; ++c, rest -= level.weight) {
                    counts_[i] = c;
                    scan_listing(rest, twice + c * level.dbe_twice);
                }
                return;
            }
            for (; c <= c_last; ++c, rest -= level.weight) {
                counts_[i] = c;
                descend(i - 1, rest, twice + c * level.dbe_twice);
            }
            return;
        }
        int64_t residue = rest % a1_;
        if (i == 1 && leaf_hits_ != nullptr) {
            above_leaf(level, c, c_last, rest, residue, twice);
            return;
        }
        const auto lighter = static_cast<std::size_t>(i - 1);
        for (;;) {
            counts_[i] = c;
            if (i == 1) {
                leaf(rest, residue, twice + c * level.dbe_twice);
            } else if (table_->reachable(window_, lighter, rest, residue)) {
                descend(i - 1, rest, twice + c * level.dbe_twice);
            }
            if (++c > c_last) break;
            rest -= level.weight;
            residue -= level.residue;
            if (residue < 0) residue += a1_;
        }
    }

    // The listed combinations of the lightest weights that fill the window,
    // from the part whose parity makes the DBE whole; those whose DBE falls
    // outside the window are passed over before any formula is made.
    void scan_listing(int64_t hi, int64_t twice) {
        const Listing::Part& part = listing_->part_for(twice);
        part.for_each_in(hi - length_ + 1, hi, [&](std::size_t e, int64_t mass) {
            check_stop();
            if (!dbe_.contains(twice + part.dbe_twice(e))) return;
            listing_->counts(part.index(e), counts_);
            emit(hi - mass);
        });
    }

    // The level above the leaf, jumping from one count whose rest the
    // lightest weight may fill to the next; the leaf passes over the jumps
    // that land beyond this window (a table serves a power-of-two length).
    void above_leaf(const WalkLevel& level, int64_t c, int64_t c_last, int64_t rest, int64_t residue, int64_t twice) {
        for (;;) {
            const LeafHitTable::Hit hit = leaf_hits_[residue];
            if (hit.raises == LeafHitTable::NEVER) return;
            c += hit.raises;
            if (c > c_last) return;
            rest -= int64_t{hit.raises} * level.weight;
            counts_[1] = c;
            leaf(rest, hit.residue, twice + c * level.dbe_twice);
            if (++c > c_last) return;
            rest -= level.weight;
            residue = int64_t{hit.residue} - level.residue;
            if (residue < 0) residue += a1_;
        }
    }

    // The lightest weight's counts that land in [hi - length + 1, hi].
    void leaf(int64_t hi, int64_t hi_residue, int64_t twice) {
        const WalkLevel& level = levels_[0];
        const int64_t lo = std::max<int64_t>(hi - length_ + 1, 0);
        int64_t c, c_last;
        if (length_ <= a1_) {
            // At most one count: the largest multiple of a1 up to hi.
            const int64_t top = hi - hi_residue;
            if (top < lo) return;
            c = c_last = top / a1_;
        } else {
            c = ceil_div(lo, a1_);
            c_last = floor_div(hi, a1_);
        }
        c = std::max(c, level.min_count);
        c_last = std::min(c_last, level.max_count);
        for (; c <= c_last; ++c) {
            check_stop();
            if (!dbe_.passes(twice + c * level.dbe_twice)) continue;
            counts_[0] = c;
            emit(hi - c * a1_);
        }
    }

    // The formula of the counts chosen, its DBE already passed, if its mass
    // lies within the tolerance; `rest` is what it leaves below the window's top.
    void emit(int64_t rest) {
        // compute_mass_for()'s sum in its order (the levels ascend with the
        // element index) without the elements that are not allowed, whose
        // zero terms leave the sum exactly as it is.
        double mass = 0.0;
        for (int j = 0; j <= k_; ++j) mass += static_cast<double>(static_cast<int32_t>(counts_[j])) * levels_[j].mass;
        if (std::fabs(mass - query_.target) > query_.tolerance) return;
        Formula f{};
        for (int j = 0; j <= k_; ++j)
            f[static_cast<std::size_t>(levels_[j].element)] = static_cast<int32_t>(counts_[j]);
        found_->add(f, last_ - rest);
    }

    const WalkLevel* levels_;
    int k_;
    const ResidueWindowTable* table_;
    ResidueWindowTable::Window window_;
    const LeafHitTable::Hit* leaf_hits_;
    const Listing* listing_;
    int64_t a1_;
    int64_t last_;
    int64_t length_;
    const WalkQuery& query_;
    const DbeWindow dbe_;
    FoundFormulas* found_;
    int64_t counts_[NUM_ELEMENTS] = {};
    uint64_t work_ = 0;
};

}  // namespace

std::vector<WalkLevel> walk_levels(const std::vector<LevelBounds>& weights) {
    std::vector<WalkLevel> levels;
    int64_t below_min = 0, below_max = 0;
    for (const LevelBounds& w : weights) {
        const int64_t min_count = std::max<int64_t>(w.min_count, 0);
        levels.push_back({w.element, w.weight, w.weight % weights.front().weight, min_count, w.max_count, below_min,
                          below_max, DBE_TWICE_PER_ATOM[static_cast<std::size_t>(w.element)],
                          ATOMIC_MASSES[static_cast<std::size_t>(w.element)]});
        // A count is at most INT32_MAX and an integer mass below 2^20, so
        // neither a product nor the sum of fifteen of them overflows.
        below_min += min_count * w.weight;
        below_max += w.max_count * w.weight;
    }
    return levels;
}

WalkPath choose_path(const std::vector<WalkLevel>& levels, std::size_t expected_queries) {
    WalkPath path;
    path.listable = listing_weights(levels);
    const int covered = Listing::coverable(path.listable);
    const bool complete = covered == static_cast<int>(path.listable.size());
    path.listable.resize(static_cast<std::size_t>(covered));
    if (covered == 0) return path;
    const bool costly_tables = levels[0].weight >= tuning::COSTLY_TABLE_ROWS;
    path.starts_on_listing = expected_queries >= tuning::LISTING_MIN_QUERIES || (complete && costly_tables);
    return path;
}

ListingCache* listing_cache_for(std::size_t queries) {
    return queries >= tuning::LISTING_MIN_QUERIES ? ListingCache::current() : nullptr;
}

std::shared_ptr<const Listing> make_listing(const std::vector<ListedWeight>& listable, ListingCache* cache) {
    const auto build = [&] { return std::make_shared<const Listing>(listable); };
    return cache != nullptr ? cache->find_or_build(listable, build) : build();
}

WindowWalk::WindowWalk(std::vector<WalkLevel> levels, std::shared_ptr<const Listing> listing)
    : levels_(std::move(levels)), listing_(std::move(listing)) {}

WindowWalk::WindowWalk(std::vector<WalkLevel> levels, std::shared_ptr<const ResidueTables> tables,
                       std::vector<ListedWeight> list_later)
    : levels_(std::move(levels)), tables_(std::move(tables)), list_later_(std::move(list_later)) {}

WindowWalk::WindowWalk(const WindowWalk& other, SiblingOf)
    : levels_(other.levels_), tables_(other.tables_), listing_(other.listing_), list_later_(other.list_later_) {}

WindowWalk::~WindowWalk() = default;

std::unique_ptr<WindowWalk> WindowWalk::sibling() const {
    return std::unique_ptr<WindowWalk>(new WindowWalk(*this, SiblingOf{}));
}

void WindowWalk::decompose(int64_t first, int64_t last, const WalkQuery& query, FormulaSink& out) {
    // The switch to the listing (window_walk.hpp). The tables go once the
    // listing is made: a failure to make it leaves the walk on its tables.
    if (tables_ != nullptr && !list_later_.empty() && ++queries_ >= tuning::LISTING_MIN_QUERIES) {
        std::shared_ptr<const Listing> listing = make_listing(list_later_, listing_cache_for(queries_));
        tables_.reset();
        listing_ = std::move(listing);
    }
    found_.clear();
    const int64_t length = last - first + 1;
    if (listing_ != nullptr) {
        Walker<true>(levels_, nullptr, listing_.get(), last, length, query, &found_).walk();
    } else {
        Walker<false>(levels_, tables_.get(), nullptr, last, length, query, &found_).walk();
    }
    throw_if_batch_stopped();
    found_.hand_over(first, last, out);
}

}  // namespace FormulaAnnotation::detail
