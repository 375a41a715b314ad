// Every count vector of the lightest weights within their bounds, sorted by
// integer mass and indexed by mass buckets.
//
// Below the heavier levels the walk asks the same question over and over:
// which counts of the lightest weights fill the rest window exactly. Where
// the lightest few weights have few combinations within their bounds (81,191
// for H, C and N at CHNOPS's W1 bounds), listing them once, sorted by mass,
// answers that question with a bucket lookup and a short scan, and the walk
// never descends below the heavier levels.
//
// Each combination also carries what its counts add to twice the DBE, so
// that the walk rejects those whose DBE fails before it makes a formula; its
// counts are packed into one index. Most that fail do so on parity (a DBE
// must be whole), so the listing is kept in two parts by the parity of that
// share and the walk scans only the part that can make a whole DBE (kept in
// one, three quarters of the entries W1 scans fail). The whole listing, 12 bytes
// a combination and 4 a bucket, stays in a 2 MiB second-level cache for W1's
// bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace FormulaAnnotation::detail {

// One of the lightest weights as a listing holds it.
struct ListedWeight {
    int64_t weight;     // integer mass
    int64_t min_count;  // at least 0
    int64_t max_count;
    int64_t dbe_twice;  // what one atom adds to twice the DBE
    bool operator==(const ListedWeight& o) const {
        return weight == o.weight && min_count == o.min_count && max_count == o.max_count && dbe_twice == o.dbe_twice;
    }
};

class Listing {
  public:
    // How many of the lightest weights a listing can cover: within
    // tuning::LISTING_MAX_COMBINATIONS, with integer masses and DBE shares
    // that fit its 32-bit entries (0 where even two do not).
    static int coverable(const std::vector<ListedWeight>& weights);

    // How many combinations the `listed` lightest weights have within their bounds.
    static std::size_t combinations(const std::vector<ListedWeight>& weights, int listed);

    // The combinations whose share of twice the DBE has one parity, sorted
    // by mass and indexed by mass buckets.
    class Part {
      public:
        // Calls visit(entry, mass) for every combination whose mass lies in
        // [lo, hi], by ascending mass and, within one mass, in ascending order
        // of the counts from the heaviest listed weight down (the walk's order).
        template <class Visit>
        void for_each_in(int64_t lo, int64_t hi, Visit&& visit) const {
            if (hi < lowest_ || lo > highest_) return;
            const auto from = static_cast<uint32_t>((lo < lowest_ ? lowest_ : lo) - lowest_);
            const auto to = static_cast<uint32_t>((hi > highest_ ? highest_ : hi) - lowest_);
            // From the first entry of the window's first bucket to the first
            // beyond the window; a sentinel of the largest mass ends the array.
            std::size_t e = bucket_start_[from >> shift_];
            while (mass_[e] < from) ++e;
            for (; mass_[e] <= to; ++e) visit(e, lowest_ + mass_[e]);
        }

        // What entry e's counts add to twice the DBE.
        int64_t dbe_twice(std::size_t e) const { return dbe_twice_[e]; }
        // Entry e's counts in mixed radix, the lightest varying fastest.
        uint32_t index(std::size_t e) const { return index_[e]; }
        std::size_t size() const { return index_.size(); }
        std::size_t bytes() const;

      private:
        friend class Listing;
        int shift_ = 0;  // bucket of a mass: (mass - lowest_) >> shift_
        // An empty part's range holds no mass.
        int64_t lowest_ = std::numeric_limits<int64_t>::max();
        int64_t highest_ = std::numeric_limits<int64_t>::min();
        std::vector<uint32_t> mass_;  // above lowest_, then the sentinel
        std::vector<int32_t> dbe_twice_;
        std::vector<uint32_t> index_;
        std::vector<uint32_t> bucket_start_;
    };

    // The listing of `weights`, the lightest ones of a walk (at most coverable()).
    explicit Listing(const std::vector<ListedWeight>& weights);

    // How many of the lightest weights it lists.
    int listed() const { return static_cast<int>(weights_.size()); }

    // The combinations that can complete a formula whose other atoms add
    // `twice` to twice its DBE: only those of the same parity make it whole.
    const Part& part_for(int64_t twice) const { return parts_[static_cast<std::size_t>(twice & 1)]; }

    // The counts of an entry's index, lightest first, into `counts`.
    void counts(uint32_t index, int64_t* counts) const {
        for (std::size_t j = 0; j < weights_.size(); ++j) {
            const auto choices = static_cast<uint32_t>(weights_[j].max_count - weights_[j].min_count + 1);
            counts[j] = weights_[j].min_count + index % choices;
            index /= choices;
        }
    }

    std::size_t bytes() const { return parts_[0].bytes() + parts_[1].bytes(); }

  private:
    std::vector<ListedWeight> weights_;  // the listed ones
    Part parts_[2];                      // by the parity of their share of twice the DBE
};

}  // namespace FormulaAnnotation::detail
