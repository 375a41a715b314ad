// Integer weights, the extended residue table and the exact walk over one
// integer mass.
//
// The residue table and the walk follow Böcker & Lipták, "A fast and simple
// algorithm for the money changing problem", Algorithmica 48 (2007): entry
// [r][j] of the table is the smallest integer mass with remainder r modulo the
// lightest weight that weights 0..j can make, so one lookup tells whether the
// remaining mass can still be completed by the lighter elements. Queries run
// the window walk (window_walk.hpp), which the engine's set-up here gives
// its residue tables or its listing; this walk, one integer mass at a time,
// is the reference the tests check the window walk's formulas and order with.
#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "mass_decomposer_common.hpp"
#include "residue_tables.hpp"
#include "window_walk.hpp"

using namespace FormulaAnnotation;

namespace {
constexpr int64_t INF = std::numeric_limits<int64_t>::max();
}

int64_t MassDecomposer::gcd(int64_t u, int64_t v) const { return std::gcd(u, v); }

void MassDecomposer::init_money_changing() {
    weights_.clear();
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        if (max_bounds_[i] > 0) {
            weights_.push_back({i, ATOMIC_MASSES[i], 0, min_bounds_[i], max_bounds_[i]});
        }
    }
    std::stable_sort(weights_.begin(), weights_.end(),
                     [](const Weight& a, const Weight& b) { return a.mass < b.mass; });
}

void MassDecomposer::discretize_masses() {
    for (Weight& w : weights_) w.integer_mass = static_cast<int64_t>(w.mass / precision_);
}

void MassDecomposer::divide_by_gcd() {
    if (weights_.size() < 2) return;
    int64_t d = gcd(weights_[0].integer_mass, weights_[1].integer_mass);
    for (std::size_t i = 2; i < weights_.size() && d != 1; ++i) d = gcd(d, weights_[i].integer_mass);
    if (d <= 1) return;
    precision_ *= static_cast<double>(d);
    for (Weight& w : weights_) w.integer_mass /= d;
}

std::vector<int64_t> MassDecomposer::calc_ert() const {
    if (weights_.empty()) return {};
    const int64_t first_long_val = weights_[0].integer_mass;
    if (first_long_val <= 0) {
        throw std::runtime_error("First element mass is zero or negative after discretization.");
    }
    const std::size_t k = weights_.size();
    const int64_t a1 = first_long_val;
    std::vector<int64_t> ert(static_cast<std::size_t>(a1) * k, 0);
    auto entry = [&](int64_t r, std::size_t j) -> int64_t& { return ert[static_cast<std::size_t>(r) * k + j]; };

    for (int64_t r = 1; r < a1; ++r) entry(r, 0) = INF;

    for (std::size_t j = 1; j < k; ++j) {
        entry(0, j) = 0;
        const int64_t w = weights_[j].integer_mass;
        const int64_t d = gcd(a1, w);
        // The residue of the running value advances by w mod a1 each round
        // (taking the previous column's entry keeps the residue), so it is
        // tracked by addition: a 64-bit division per entry was most of the
        // table's build time, and a fragment engine builds one per spectrum.
        const int64_t step_residue = w % a1;
        for (int64_t p = 0; p < d; ++p) {
            // Smallest value of column j-1 in this residue class, and where it is.
            int64_t n = INF;
            int64_t r = p;
            for (int64_t q = p; q < a1; q += d) {
                if (entry(q, j - 1) < n) {
                    n = entry(q, j - 1);
                    r = q;
                }
            }
            if (n == INF) {
                for (int64_t q = p; q < a1; q += d) entry(q, j) = INF;
                continue;
            }
            // Round robin: walk the class by adding w, keeping the smaller of
            // the running value and the previous column's entry.
            for (int64_t round = 0; round < a1 / d; ++round) {
                n += w;
                r += step_residue;
                if (r >= a1) r -= a1;
                n = std::min(n, entry(r, j - 1));
                entry(r, j) = n;
            }
        }
    }
    return ert;
}

void MassDecomposer::compute_errors() {
    min_error_ = 0.0;
    max_error_ = 0.0;
    for (const Weight& w : weights_) {
        const double error = (static_cast<double>(w.integer_mass) * precision_ - w.mass) / w.mass;
        min_error_ = std::min(min_error_, error);
        max_error_ = std::max(max_error_, error);
    }
}

// The whole set-up, when a batch makes the engine or else on its first
// query: the weights at their final precision, the walk with what its path
// walks on, and the error range.
void MassDecomposer::ensure_initialized() {
    if (is_initialized_) return;
    init_money_changing();
    discretize_masses();
    divide_by_gcd();
    set_up_walk();
    compute_errors();
    is_initialized_ = true;
}

// The walk starts on the path chosen from the levels and the queries the
// engine expects, and is handed what that path walks on: the residue tables
// of this element set, or the listing of its lightest weights (from the
// listing cache where it expects enough queries). When and how a walk on
// the tables lists later is told in window_walk.hpp.
void MassDecomposer::set_up_walk() {
    walk_.reset();
    reference_ert_.clear();
    if (weights_.empty()) return;
    std::vector<detail::LevelBounds> bounds;
    for (const Weight& w : weights_) bounds.push_back({w.original_index, w.integer_mass, w.min_count, w.max_count});
    std::vector<detail::WalkLevel> levels = detail::walk_levels(bounds);
    detail::WalkPath path = detail::choose_path(levels, expected_queries_);
    if (path.starts_on_listing) {
        std::shared_ptr<const detail::Listing> listing =
            detail::make_listing(path.listable, detail::listing_cache_for(expected_queries_));
        walk_ = std::make_unique<detail::WindowWalk>(std::move(levels), std::move(listing));
    } else {
        walk_ = std::make_unique<detail::WindowWalk>(std::move(levels), residue_tables(), std::move(path.listable));
    }
}

// Shared by the engines of a batch through its store, by element set.
std::shared_ptr<const detail::ResidueTables> MassDecomposer::residue_tables() const {
    const auto build = [this] {
        const std::size_t k = weights_.size();
        return std::make_shared<const detail::ResidueTables>(calc_ert(), weights_[0].integer_mass, k,
                                                             k >= 2 ? weights_[1].integer_mass : 0);
    };
    detail::BatchTables* batch = detail::BatchTables::current();
    return batch != nullptr ? batch->find_or_build(element_set_of(max_bounds_), build) : build();
}

const std::vector<int64_t>& MassDecomposer::reference_ert() const {
    if (reference_ert_.empty()) reference_ert_ = calc_ert();
    return reference_ert_;
}

int64_t MassDecomposer::ert_at(int64_t residue, int j) const {
    return reference_ert_[static_cast<std::size_t>(residue) * weights_.size() + static_cast<std::size_t>(j)];
}

bool MassDecomposer::decomposable(int i, int64_t m, int64_t a1) const {
    if (a1 <= 0 || m < 0) return false;
    reference_ert();
    return ert_at(m % a1, i) <= m;
}

// Runs for every node the walk visits, so it must be inlined there.
__attribute__((always_inline)) inline bool MassDecomposer::decomposable_fast(int i, int64_t m) const {
    if (m < 0) return false;
    return ert_at(m % weights_[0].integer_mass, i) <= m;
}

std::vector<Formula> MassDecomposer::integer_decompose(int64_t mass) const {
    std::vector<Formula> results;
    if (weights_.empty() || weights_[0].integer_mass <= 0) return results;
    reference_ert();

    const int k = static_cast<int>(weights_.size()) - 1;
    const int64_t a = weights_[0].integer_mass;
    // Counts are 64-bit: the lightest count m / a can far exceed 32 bits
    // before the range check rejects it.
    int64_t c[NUM_ELEMENTS] = {};
    int i = k;
    int64_t m = mass;

    // The least and the most that the weights lighter than i can add up to
    // within their bounds. The residue table knows no upper bound, so without
    // these the walk would wander through subtrees whose lighter counts would
    // all have to exceed their maxima; with all fifteen elements allowed that
    // was most of the work.
    const std::vector<detail::WalkLevel>& levels = walk_->levels();
    const auto below_min = [&](int level) { return levels[static_cast<std::size_t>(level)].below_min; };
    const auto below_max = [&](int level) { return levels[static_cast<std::size_t>(level)].below_max; };

    // Level i is exhausted when no count of weight i (however raised) can be
    // completed by the lighter weights.
    auto exhausted = [&](int level) { return !decomposable_fast(level, m) || m < below_min(level); };

    // Raise the count at level i or, where it is exhausted (or at its
    // maximum), reset it and move up a level. Counts above their maximum can
    // only lead to invalid vectors, so the walk never enters them.
    auto advance = [&](bool check_exhausted) {
        while (i <= k && ((check_exhausted && exhausted(i)) || c[i] >= weights_[i].max_count)) {
            m += c[i] * weights_[i].integer_mass;
            c[i] = 0;
            ++i;
        }
        if (i <= k) {
            m -= weights_[i].integer_mass;
            ++c[i];
        }
    };

    while (i <= k) {
        if (exhausted(i)) {
            advance(true);
            continue;
        }
        // Descend while the lighter weights can still make the rest exactly
        // and within their maxima; otherwise this count must grow first.
        while (i > 0 && m <= below_max(i) && decomposable_fast(i - 1, m)) --i;
        if (i == 0) {
            c[0] = m / a;
            bool valid = true;
            for (int j = 0; j <= k && valid; ++j) {
                valid = c[j] >= weights_[j].min_count && c[j] <= weights_[j].max_count;
            }
            if (valid) {
                Formula f{};
                for (int j = 0; j <= k; ++j) f[weights_[j].original_index] = static_cast<int32_t>(c[j]);
                results.push_back(f);
            }
            i = 1;
        }
        advance(false);
    }
    return results;
}
