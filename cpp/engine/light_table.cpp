/*
 * Lists every combination of counts of an element set's leading weights, sorted by integer mass,
 * so that the combinations in a range of masses can be found through buckets of consecutive
 * masses. coverable() decides how many leading weights to list, within the combination, mass-span
 * and 32-bit DBE limits. The constructor enumerates those combinations in walk order, picks a
 * bucket width of about one combination per bucket, and orders them with sort_by_mass(). It then
 * keeps each combination's mass above the lowest, its twice DBE and its enumeration index, all by
 * sorted position.
 */
#include "light_table.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "tuning.hpp"

namespace FormulaAnnotation::detail {

namespace {

// A minimum above its maximum gives zero choices rather than a negative count.
int64_t choices_of(const LightTable::Weight& w) { return std::max<int64_t>(w.max_count - w.min_count + 1, 0); }

}  // namespace

// Counts the leading weights that can be listed. The first weight that would break the
// combination, span or DBE limit ends the count and is not included, and fewer than two listed
// weights give 0.
int LightTable::coverable(const std::vector<Weight>& weights) {
    constexpr int64_t ENTRY_LIMIT = std::numeric_limits<int32_t>::max();
    std::size_t combinations = 1;
    int64_t span = 0;     // of integer masses
    int64_t largest = 0;  // |twice the DBE| of any combination, at most
    int light = 0;
    for (const Weight& w : weights) {
        const int64_t choices = choices_of(w);
        if (choices > static_cast<int64_t>(tuning::LISTING_MAX_COMBINATIONS)) break;
        combinations *= static_cast<std::size_t>(std::max<int64_t>(choices, 1));
        span += (choices - 1) * w.weight;
        largest += std::abs(w.dbe_twice) * std::max(std::abs(w.min_count), std::abs(w.max_count));
        if (combinations > tuning::LISTING_MAX_COMBINATIONS || span > ENTRY_LIMIT || largest > ENTRY_LIMIT) break;
        ++light;
    }
    return light >= 2 ? light : 0;
}

// Zero when any of the first `light` weights has a minimum above its maximum.
std::size_t LightTable::combinations(const std::vector<Weight>& weights, int light) {
    std::size_t total = 1;
    for (std::size_t j = 0; j < static_cast<std::size_t>(light); ++j) {
        total *= static_cast<std::size_t>(choices_of(weights[j]));
    }
    return total;
}

namespace {

// The integer mass and twice the DBE share of every combination of `weights`
// within their bounds, in index order: the lightest count varies fastest, so
// the heaviest count is outermost and the order is the walk's.
struct Combinations {
    std::vector<int64_t> masses;
    std::vector<int64_t> dbe_twice;
};

Combinations enumerate(const std::vector<ListedWeight>& weights, std::size_t n) {
    Combinations all{std::vector<int64_t>(n), std::vector<int64_t>(n)};
    std::vector<int64_t> c(weights.size());
    int64_t mass = 0, twice = 0;
    for (std::size_t j = 0; j < weights.size(); ++j) {
        c[j] = weights[j].min_count;
        mass += c[j] * weights[j].weight;
        twice += c[j] * weights[j].dbe_twice;
    }
    // Works like an odometer: each entry is recorded, then every count already at its maximum is
    // reset to its minimum (its mass and DBE share taken back) and the next count is raised. With
    // two weights of counts 0..1 the entries are (0,0), (1,0), (0,1), (1,1), and the function
    // returns once every count has reached its maximum.
    for (std::size_t e = 0;; ++e) {
        all.masses[e] = mass;
        all.dbe_twice[e] = twice;
        std::size_t j = 0;
        for (; j < weights.size() && c[j] == weights[j].max_count; ++j) {
            mass -= (c[j] - weights[j].min_count) * weights[j].weight;
            twice -= (c[j] - weights[j].min_count) * weights[j].dbe_twice;
            c[j] = weights[j].min_count;
        }
        if (j == weights.size()) return all;
        ++c[j];
        mass += weights[j].weight;
        twice += weights[j].dbe_twice;
    }
}

}  // namespace

LightTable::LightTable(const std::vector<Weight>& weights, int light)
    : light_(light), weights_(weights.begin(), weights.begin() + light) {
    const std::size_t n = combinations(weights_, light);
    if (n == 0) return;  // a minimum above its maximum: nothing fits
    const Combinations all = enumerate(weights_, n);
    lowest_ = *std::min_element(all.masses.begin(), all.masses.end());
    highest_ = *std::max_element(all.masses.begin(), all.masses.end());
    // About one combination per bucket.
    const auto span = static_cast<uint64_t>(highest_ - lowest_);
    while ((span >> (shift_ + 1)) >= n) ++shift_;
    index_ = sort_by_mass(all.masses);
    mass_.resize(n);
    dbe_twice_.resize(n);
    // For a light count taken from coverable(), its span and DBE limits keep these offsets and
    // values within 32 bits.
    for (std::size_t e = 0; e < n; ++e) {
        mass_[e] = static_cast<uint32_t>(all.masses[index_[e]] - lowest_);
        dbe_twice_[e] = static_cast<int32_t>(all.dbe_twice[index_[e]]);
    }
}

std::vector<uint32_t> LightTable::sort_by_mass(const std::vector<int64_t>& masses) {
    // A stable counting sort by bucket, then a stable insertion sort by mass
    // within each bucket (about one combination each).
    const std::size_t n = masses.size();
    const std::size_t buckets = static_cast<std::size_t>(static_cast<uint64_t>(highest_ - lowest_) >> shift_) + 1;
    const auto bucket_of = [&](int64_t m) { return static_cast<std::size_t>((m - lowest_) >> shift_); };
    bucket_start_.assign(buckets + 1, 0);
    for (int64_t m : masses) ++bucket_start_[bucket_of(m) + 1];
    std::partial_sum(bucket_start_.begin(), bucket_start_.end(), bucket_start_.begin());
    std::vector<uint32_t> order(n);
    // next[b] is bucket b's first free slot. Filling in enumeration order keeps equal masses in
    // walk order, and the insertion sort moves an entry only past strictly heavier ones, so the
    // whole sort stays stable.
    std::vector<uint32_t> next(bucket_start_.begin(), bucket_start_.end() - 1);
    for (std::size_t e = 0; e < n; ++e) order[next[bucket_of(masses[e])]++] = static_cast<uint32_t>(e);
    for (std::size_t b = 0; b < buckets; ++b) {
        for (std::size_t e = bucket_start_[b] + 1; e < bucket_start_[b + 1]; ++e) {
            const uint32_t moving = order[e];
            std::size_t at = e;
            for (; at > bucket_start_[b] && masses[order[at - 1]] > masses[moving]; --at) order[at] = order[at - 1];
            order[at] = moving;
        }
    }
    return order;
}

// Per combination: its mass offset, twice DBE and enumeration index, plus the bucket starts.
std::size_t LightTable::bytes() const {
    return mass_.size() * (sizeof(uint32_t) + sizeof(int32_t) + sizeof(uint32_t)) +
           bucket_start_.size() * sizeof(uint32_t);
}

}  // namespace FormulaAnnotation::detail
