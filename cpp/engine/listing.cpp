/*
 * Builds the listing of the lightest weights. coverable decides how many weights fit the
 * combination limit and the 32-bit entries, and combinations multiplies their choices. The
 * constructor enumerates every combination in the walk's order, splits them by the parity of their
 * share of twice the DBE, and sorts each part by mass into buckets. Each part stores masses as
 * offsets from the lowest mass, the DBE shares, and each combination's enumeration number, which
 * Listing::counts decodes back into counts.
 */
#include "listing.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "tuning.hpp"

namespace FormulaAnnotation::detail {

namespace {

// The counts between the bounds, inclusive; min 3 and max 1 give max(-1, 0) = 0.
int64_t choices_of(const ListedWeight& w) { return std::max<int64_t>(w.max_count - w.min_count + 1, 0); }

}  // namespace

int Listing::coverable(const std::vector<ListedWeight>& weights) {
    constexpr int64_t ENTRY_LIMIT = std::numeric_limits<int32_t>::max();
    std::size_t combinations = 1;
    int64_t span = 0;     // of integer masses
    int64_t largest = 0;  // |twice the DBE| of any combination, at most
    int listed = 0;
    for (const ListedWeight& w : weights) {
        const int64_t choices = choices_of(w);
        // A weight whose own choices exceed the limit stops the scan before the multiplication, so
        // the product cannot overflow.
        if (choices > static_cast<int64_t>(tuning::LISTING_MAX_COMBINATIONS)) break;
        combinations *= static_cast<std::size_t>(std::max<int64_t>(choices, 1));
        span += (choices - 1) * w.weight;
        // Summing |share| times the largest |count| bounds |twice the DBE| of any combination,
        // which must fit the parts' int32 shares; span must fit their uint32 mass offsets.
        largest += std::abs(w.dbe_twice) * std::max(std::abs(w.min_count), std::abs(w.max_count));
        // The first weight that breaks any limit ends the scan, so the covered weights are always
        // a prefix of the list.
        if (combinations > tuning::LISTING_MAX_COMBINATIONS || span > ENTRY_LIMIT || largest > ENTRY_LIMIT) break;
        ++listed;
    }
    return listed >= 2 ? listed : 0;
}

// Product of the choices of the first `listed` weights, e.g. 3 and 4 choices give 12; any empty
// range makes it 0.
std::size_t Listing::combinations(const std::vector<ListedWeight>& weights, int listed) {
    std::size_t total = 1;
    for (std::size_t j = 0; j < static_cast<std::size_t>(listed); ++j) {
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

// An odometer. Each step stores the running mass and share, resets every count at its maximum back
// to its minimum while subtracting what it added, then bumps the first count that is not at its
// maximum. For bounds 0..1 and 0..2 it visits (0,0),(1,0),(0,1),(1,1),(0,2),(1,2), so e is the
// mixed-radix index. n must equal the product of the choices, because entries are written
// unchecked.
Combinations enumerate(const std::vector<ListedWeight>& weights, std::size_t n) {
    Combinations all{std::vector<int64_t>(n), std::vector<int64_t>(n)};
    std::vector<int64_t> c(weights.size());
    int64_t mass = 0, twice = 0;
    for (std::size_t j = 0; j < weights.size(); ++j) {
        c[j] = weights[j].min_count;
        mass += c[j] * weights[j].weight;
        twice += c[j] * weights[j].dbe_twice;
    }
    for (std::size_t e = 0;; ++e) {
        all.masses[e] = mass;
        all.dbe_twice[e] = twice;
        std::size_t j = 0;
        for (; j < weights.size() && c[j] == weights[j].max_count; ++j) {
            mass -= (c[j] - weights[j].min_count) * weights[j].weight;
            twice -= (c[j] - weights[j].min_count) * weights[j].dbe_twice;
            c[j] = weights[j].min_count;
        }
        // Every count is at its maximum: the last combination is already stored.
        if (j == weights.size()) return all;
        ++c[j];
        mass += weights[j].weight;
        twice += weights[j].dbe_twice;
    }
}

}  // namespace

namespace {

// The entries of one parity sorted by mass, stably: a counting sort by
// bucket, then an insertion sort by mass within each bucket (about one
// combination each).
std::vector<uint32_t> sort_by_mass(const std::vector<uint32_t>& entries, const std::vector<int64_t>& masses,
                                   int64_t lowest, int shift, std::vector<uint32_t>& bucket_start) {
    const auto bucket_of = [&](uint32_t e) { return static_cast<std::size_t>((masses[e] - lowest) >> shift); };
    // Each bucket's entries are counted in the slot after it, so the prefix sum turns the slots
    // into start offsets.
    for (uint32_t e : entries) ++bucket_start[bucket_of(e) + 1];
    std::partial_sum(bucket_start.begin(), bucket_start.end(), bucket_start.begin());
    std::vector<uint32_t> order(entries.size());
    std::vector<uint32_t> next(bucket_start.begin(), bucket_start.end() - 1);
    // Entries arrive in ascending enumeration order, so placing them through per-bucket cursors
    // keeps that order within each bucket.
    for (uint32_t e : entries) order[next[bucket_of(e)]++] = e;
    for (std::size_t b = 0; b + 1 < bucket_start.size(); ++b) {
        for (std::size_t i = bucket_start[b] + 1; i < bucket_start[b + 1]; ++i) {
            const uint32_t moving = order[i];
            std::size_t at = i;
            // The strict > leaves equal masses in enumeration order, which is the walk's order.
            for (; at > bucket_start[b] && masses[order[at - 1]] > masses[moving]; --at) order[at] = order[at - 1];
            order[at] = moving;
        }
    }
    return order;
}

}  // namespace

Listing::Listing(const std::vector<ListedWeight>& weights) : weights_(weights) {
    const std::size_t n = combinations(weights_, listed());
    if (n == 0) return;  // a minimum above its maximum: nothing fits
    const Combinations all = enumerate(weights_, n);
    const int64_t lowest = *std::min_element(all.masses.begin(), all.masses.end());
    const int64_t highest = *std::max_element(all.masses.begin(), all.masses.end());
    const auto span = static_cast<uint64_t>(highest - lowest);
    std::vector<uint32_t> entries[2];
    // & 1 gives 1 for odd negative shares as well, so every odd share lands in part 1.
    for (std::size_t e = 0; e < n; ++e) entries[all.dbe_twice[e] & 1].push_back(static_cast<uint32_t>(e));
    for (std::size_t p = 0; p < 2; ++p) {
        Part& part = parts_[p];
        const std::size_t size = entries[p].size();
        if (size == 0) continue;
        part.lowest_ = lowest;
        part.highest_ = highest;
        // About LISTING_BUCKETS_PER_ENTRY buckets per combination of the part.
        while ((span >> (part.shift_ + 1)) >= size * tuning::LISTING_BUCKETS_PER_ENTRY) ++part.shift_;
        // One slot more than the last bucket index so that bucket_start_[b + 1] closes it, and one
        // more for that last index itself.
        part.bucket_start_.assign(static_cast<std::size_t>(span >> part.shift_) + 2, 0);
        part.index_ = sort_by_mass(entries[p], all.masses, lowest, part.shift_, part.bucket_start_);
        part.mass_.resize(size + 1);
        part.dbe_twice_.resize(size);
        for (std::size_t i = 0; i < size; ++i) {
            part.mass_[i] = static_cast<uint32_t>(all.masses[part.index_[i]] - lowest);
            part.dbe_twice_[i] = static_cast<int32_t>(all.dbe_twice[part.index_[i]]);
        }
        // The sentinel ends for_each_in's scans without a bounds check; coverable keeps every real
        // offset below int32's maximum, so none equals it.
        part.mass_[size] = std::numeric_limits<uint32_t>::max();
    }
}

std::size_t Listing::Part::bytes() const {
    return mass_.size() * sizeof(uint32_t) + index_.size() * (sizeof(int32_t) + sizeof(uint32_t)) +
           bucket_start_.size() * sizeof(uint32_t);
}

}  // namespace FormulaAnnotation::detail
