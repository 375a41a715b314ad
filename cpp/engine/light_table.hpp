// Every count vector of the lightest weights within their bounds, sorted by
// integer mass and indexed by mass buckets.
//
// Below the heavier levels the walk asks the same question over and over:
// which counts of the lightest weights fill the rest window exactly. Where
// the lightest few weights have few combinations within their bounds (81,191
// for H, C and N at CHNOPS's W1 bounds), listing them once, sorted by mass,
// answers that question with a bucket lookup and a short scan, and the walk
// never descends below the heavier levels. An engine builds the table only
// after it has answered many queries; the walk's output is the same with or
// without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace FormulaAnnotation::detail {

class LightTable {
  public:
    // Bounds and integer masses of the lightest weights, lightest first.
    struct Weight {
        int64_t mass;
        int64_t min_count;
        int64_t max_count;
        bool operator==(const Weight& o) const {
            return mass == o.mass && min_count == o.min_count && max_count == o.max_count;
        }
    };

    // The most combinations a table may hold.
    static constexpr std::size_t MAX_COMBINATIONS = std::size_t{1} << 17;

    // How many of the lightest weights a table can cover within the limit
    // (0 where even two exceed it).
    static int coverable(const std::vector<Weight>& weights);

    // How many combinations the `light` lightest weights have within their bounds.
    static std::size_t combinations(const std::vector<Weight>& weights, int light);

    LightTable(const std::vector<Weight>& weights, int light);

    int light() const { return light_; }

    // Calls visit(counts, mass) for every combination whose mass lies in
    // [lo, hi], by ascending mass and, within one mass, in ascending order of
    // the counts from the heaviest light weight down (the walk's order).
    template <class Visit>
    void for_each_in(int64_t lo, int64_t hi, Visit&& visit) const {
        if (mass_.empty() || hi < lowest_ || lo > highest_) return;
        if (lo < lowest_) lo = lowest_;
        if (hi > highest_) hi = highest_;
        const std::size_t first = bucket_start_[bucket_of(lo)];
        const std::size_t end = bucket_start_[bucket_of(hi) + 1];
        for (std::size_t e = first; e < end; ++e) {
            const int64_t m = mass_[e];
            if (m < lo) continue;
            if (m > hi) break;
            visit(&counts_[e * static_cast<std::size_t>(light_)], m);
        }
    }

    // The listing for these weights from the few a process listed last, or
    // a new one: callers that run batch after batch over the same bounds
    // list them once. Safe to call from several threads.
    static std::shared_ptr<const LightTable> shared(const std::vector<Weight>& weights, int light);

  private:
    std::size_t bucket_of(int64_t mass) const { return static_cast<std::size_t>((mass - lowest_) >> shift_); }

    int light_;
    int shift_ = 0;
    int64_t lowest_ = 0;
    int64_t highest_ = 0;
    std::vector<int64_t> mass_;
    std::vector<int32_t> counts_;  // `light_` counts per combination, lightest first
    std::vector<std::size_t> bucket_start_;
};

}  // namespace FormulaAnnotation::detail
