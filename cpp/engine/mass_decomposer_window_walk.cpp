// The window walk: every formula of an integer mass window in one pass.
//
// The walk descends from the heaviest weight and carries the rest as a window
// [lo, hi] of integer masses rather than one mass, so the partial formulas
// that all masses of a window share are visited once instead of once per
// mass (Dührkop, Ludwig, Meusel & Böcker, "Faster mass decomposition", WABI
// 2013, describe such range decomposition). At each level the counts that the
// lighter weights can still complete within their bounds form one interval,
// computed directly; the residue-table minima prune the rest; the lightest
// weight's counts that land in the window are again an interval.
//
// The formulas come out in the walk's order; sorting them stably by integer
// mass gives exactly the order of decomposing each mass of the window in turn.
#include <algorithm>
#include <cmath>
#include <limits>

#include "batch_control.hpp"
#include "mass_decomposer_common.hpp"
#include "tuning.hpp"

using namespace FormulaAnnotation;
using FormulaAnnotation::detail::LeafHitTable;
using FormulaAnnotation::detail::LightTable;
using FormulaAnnotation::detail::ResidueTables;
using FormulaAnnotation::detail::ResidueWindowTable;

namespace {

// Division rounding down and up, for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

struct WalkLevel {
    int64_t weight;          // integer mass
    int64_t weight_residue;  // integer mass modulo the lightest one
    int64_t min_count;       // counts start at 0 even where the minimum is negative
    int64_t max_count;
    int64_t below_min;  // the least the lighter weights add within their bounds
    int64_t below_max;  // the most they add
};

// Walks the window [hi - length + 1, hi], either down to the lightest weight
// with the residue tables or down to the listed lightest weights. The rest's
// residue modulo the lightest weight is carried along by subtraction instead
// of a division per node (those divisions were a quarter of W1's walk time in
// a profile).
template <class Emit>
class WindowWalker {
  public:
    WindowWalker(const WalkLevel* levels, const ResidueTables* tables, const LightTable* light, int64_t length,
                 Emit& emit)
        : levels_(levels),
          table_(tables != nullptr ? &tables->window : nullptr),
          window_(table_ != nullptr ? table_->window(length) : ResidueWindowTable::Window{}),
          leaf_hits_(tables != nullptr && tables->leaf_hits ? tables->leaf_hits->table(length) : nullptr),
          light_(light),
          a1_(levels[0].weight),
          length_(length),
          emit_(emit) {}

    void walk(int top, int64_t hi) {
        if (light_ != nullptr && top < light_->light()) {
            scan_light(hi);
        } else if (top == 0) {
            leaf(hi, hi % a1_);
        } else {
            descend(top, hi);
        }
    }

  private:
    // A mistyped tolerance can make one query run for minutes: every so
    // many nodes and formulas, ask whether the batch has been stopped.
    void check_stop() {
        if (++work_ % tuning::STOP_CHECK_INTERVAL == 0) throw_if_batch_stopped();
    }

    void descend(int i, int64_t hi) {
        check_stop();
        const WalkLevel& level = levels_[i];
        // The counts for which the lighter weights can still reach the window.
        int64_t c = std::max(level.min_count, ceil_div(hi - length_ + 1 - level.below_max, level.weight));
        const int64_t c_last = std::min(level.max_count, floor_div(hi - level.below_min, level.weight));
        if (c > c_last) return;
        int64_t rest = hi - c * level.weight;  // at least below_min, so not negative
        if (light_ != nullptr) {
            // Above the listing the bounds alone prune: residue tables did
            // not pay there (W1 was 13% faster without them).
            for (; c <= c_last; ++c, rest -= level.weight) {
                counts_[i] = c;
                if (i == light_->light()) {
                    scan_light(rest);
                } else {
                    descend(i - 1, rest);
                }
            }
            return;
        }
        int64_t residue = rest % a1_;
        if (i == 1 && leaf_hits_ != nullptr) {
            above_leaf(level, c, c_last, rest, residue);
            return;
        }
        const auto lighter = static_cast<std::size_t>(i - 1);
        for (;;) {
            counts_[i] = c;
            if (i == 1) {
                leaf(rest, residue);
            } else if (table_->reachable(window_, lighter, rest, residue)) {
                descend(i - 1, rest);
            }
            if (++c > c_last) break;
            rest -= level.weight;
            residue -= level.weight_residue;
            if (residue < 0) residue += a1_;
        }
    }

    // The listed combinations of the lightest weights that fill the window.
    void scan_light(int64_t hi) {
        const int light = light_->light();
        light_->for_each_in(hi - length_ + 1, hi, [&](const int32_t* counts, int64_t mass) {
            check_stop();
            for (int j = 0; j < light; ++j) counts_[j] = counts[j];
            emit_(counts_, hi - mass);
        });
    }

    // The level above the leaf, jumping from one count whose rest the
    // lightest weight may fill to the next; the leaf rejects the jumps that
    // land beyond this window (the table serves a power-of-two length).
    void above_leaf(const WalkLevel& level, int64_t c, int64_t c_last, int64_t rest, int64_t residue) {
        for (;;) {
            const LeafHitTable::Hit hit = leaf_hits_[residue];
            if (hit.raises == LeafHitTable::NEVER) return;
            c += hit.raises;
            if (c > c_last) return;
            rest -= int64_t{hit.raises} * level.weight;
            counts_[1] = c;
            leaf(rest, hit.residue);
            if (++c > c_last) return;
            rest -= level.weight;
            residue = int64_t{hit.residue} - level.weight_residue;
            if (residue < 0) residue += a1_;
        }
    }

    // The lightest weight's counts that land in [hi - length + 1, hi].
    void leaf(int64_t hi, int64_t hi_residue) {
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
            counts_[0] = c;
            emit_(counts_, hi - c * a1_);
        }
    }

    const WalkLevel* levels_;
    const ResidueWindowTable* table_;
    ResidueWindowTable::Window window_;
    const LeafHitTable::Hit* leaf_hits_;
    const LightTable* light_;
    int64_t a1_;
    int64_t length_;
    Emit& emit_;
    int64_t counts_[NUM_ELEMENTS] = {};
    uint64_t work_ = 0;
};

}  // namespace

uint32_t MassDecomposer::element_set() const {
    uint32_t set = 0;
    for (const Weight& w : weights_) set |= uint32_t{1} << w.original_index;
    return set;
}

std::shared_ptr<const ResidueTables> MassDecomposer::residue_tables() const {
    const auto build = [this] {
        const std::size_t k = weights_.size();
        return std::make_shared<const ResidueTables>(calc_ert(), weights_[0].integer_mass, k,
                                                     k >= 2 ? weights_[1].integer_mass : 0);
    };
    detail::BatchTables* batch = detail::BatchTables::current();
    return batch != nullptr ? batch->find_or_build(element_set(), build) : build();
}

void MassDecomposer::set_up_walk() {
    light_table_.reset();
    tables_.reset();
    if (weights_.empty()) return;
    std::vector<LightTable::Weight> light;
    for (const Weight& w : weights_) light.push_back({w.integer_mass, std::max(w.min_count, 0), w.max_count});
    const int covered = LightTable::coverable(light);
    const bool many_queries = expected_queries_ >= tuning::LISTING_MIN_QUERIES;
    const bool small_and_complete = covered == static_cast<int>(light.size()) &&
                                    LightTable::combinations(light, covered) <= tuning::SMALL_LISTING_COMBINATIONS;
    const bool costly_tables = weights_[0].integer_mass >= tuning::COSTLY_TABLE_ROWS;
    if (covered > 0 && (many_queries || (small_and_complete && costly_tables))) {
        // A batch's listing may serve the next batch over the same bounds.
        light_table_ =
            many_queries ? LightTable::shared(light, covered) : std::make_shared<const LightTable>(light, covered);
        return;
    }
    tables_ = residue_tables();
}

MassDecomposer MassDecomposer::for_batch(const Formula& min_bounds, const Formula& max_bounds, std::size_t queries) {
    MassDecomposer engine(min_bounds, max_bounds);
    engine.expected_queries_ = queries;
    if (queries > 0) engine.ensure_initialized();
    return engine;
}

MassDecomposer MassDecomposer::sibling() const {
    MassDecomposer engine(min_bounds_, max_bounds_);
    engine.expected_queries_ = expected_queries_;
    if (is_initialized_) {
        engine.weights_ = weights_;
        engine.tables_ = tables_;
        engine.light_table_ = light_table_;
        engine.precision_ = precision_;
        engine.min_error_ = min_error_;
        engine.max_error_ = max_error_;
        engine.is_initialized_ = true;
    }
    return engine;
}

void MassDecomposer::window_walk(int64_t first, int64_t last, double target_mass, double tolerance,
                                 const DecompositionParams& params) {
    const int k = static_cast<int>(weights_.size()) - 1;
    WalkLevel levels[NUM_ELEMENTS];
    int64_t below_min = 0, below_max = 0;
    for (int j = 0; j <= k; ++j) {
        const Weight& w = weights_[static_cast<std::size_t>(j)];
        levels[j] = {
            w.integer_mass, w.integer_mass % weights_[0].integer_mass, std::max(w.min_count, 0), w.max_count, below_min,
            below_max};
        below_min += levels[j].min_count * w.integer_mass;
        below_max += int64_t{w.max_count} * w.integer_mass;
    }

    candidates_.clear();
    auto emit = [&](const int64_t* counts, int64_t rest_above) {
        Formula f{};
        for (int j = 0; j <= k; ++j) {
            f[weights_[static_cast<std::size_t>(j)].original_index] = static_cast<int32_t>(counts[j]);
        }
        if (std::fabs(compute_mass_for(f) - target_mass) > tolerance) return;
        if (!check_dbe(f, params.min_dbe, params.max_dbe)) return;
        candidates_.push_back({last - rest_above, f});
    };
    WindowWalker<decltype(emit)> walker(levels, tables_.get(), light_table_.get(), last - first + 1, emit);
    walker.walk(k, last);
}

void MassDecomposer::emit_sorted_candidates(int64_t first, int64_t last, std::vector<Formula>& out) {
    const std::size_t n = candidates_.size();
    out.reserve(out.size() + n);
    const int64_t span = last - first + 1;
    if (span > int64_t{4} * static_cast<int64_t>(n) + 64) {
        std::stable_sort(candidates_.begin(), candidates_.end(),
                         [](const Candidate& a, const Candidate& b) { return a.integer_mass < b.integer_mass; });
        for (const Candidate& c : candidates_) out.push_back(c.formula);
        return;
    }
    // A counting sort over the window's masses: stable and allocation-free
    // once the scratch has grown.
    bucket_starts_.assign(static_cast<std::size_t>(span) + 1, 0);
    for (const Candidate& c : candidates_) ++bucket_starts_[static_cast<std::size_t>(c.integer_mass - first) + 1];
    for (std::size_t b = 1; b < bucket_starts_.size(); ++b) bucket_starts_[b] += bucket_starts_[b - 1];
    const std::size_t base = out.size();
    out.resize(base + n);
    for (const Candidate& c : candidates_) {
        out[base + bucket_starts_[static_cast<std::size_t>(c.integer_mass - first)]++] = c.formula;
    }
}

// Scratch grown past the limit by one large query is given back, so that it
// is not held for the rest of the batch.
void MassDecomposer::trim_scratch() {
    if (candidates_.capacity() * sizeof(Candidate) > tuning::SCRATCH_KEEP_BYTES) {
        std::vector<Candidate>().swap(candidates_);
    }
    if (bucket_starts_.capacity() * sizeof(std::size_t) > tuning::SCRATCH_KEEP_BYTES) {
        std::vector<std::size_t>().swap(bucket_starts_);
    }
}

void MassDecomposer::decompose_into(double target_mass, const DecompositionParams& params, std::vector<Formula>& out) {
    ensure_initialized();
    const double tolerance = params.tolerance_ppm * (std::max(target_mass, PPM_MASS_FLOOR) * 1e-6);
    const auto [start, end] = integer_bound(target_mass - tolerance, target_mass + tolerance);
    if (weights_.empty()) return;
    // Integer masses the bounds cannot reach have no valid formula; skipping
    // them keeps mistyped huge masses from walking practically forever.
    const auto [lowest, highest] = reachable_integer_masses();
    const int64_t first = std::max(start, lowest);
    const int64_t last = std::min(end, highest);
    if (first > last) return;
    window_walk(first, last, target_mass, tolerance, params);
    throw_if_batch_stopped();
    emit_sorted_candidates(first, last, out);
    trim_scratch();
}
