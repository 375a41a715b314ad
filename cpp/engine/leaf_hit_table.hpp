// Where the lightest weight next lands in the window, for the level above it.
//
// Below the second-lightest weight the walk only asks whether the lightest
// weight alone can fill the rest up to the window: for a window of L < a1
// masses, whether the rest's residue modulo a1 is below L. Raising the
// second-lightest count by one lowers that residue by a fixed step, so from
// any residue the number of raises until the next residue below a threshold,
// and the residue there, are fixed too. A table of these turns the level's
// loop over counts (about ten per node for CHNOPS, three percent of them
// hits) into one lookup per hit.
//
// One table serves every window length up to its threshold, a power of two:
// a jump may land on a residue that the actual window misses, which the leaf
// rejects. So an element set has at most one table per power of two below
// a1, however many window lengths its queries bring. The residues form cycles
// under the step; each table is filled by going once around every cycle
// backwards from a hit. A table is built the second time its threshold is
// asked for, so an element set asked for it once never pays for one; the
// tables are shared by the threads of a batch (lazy_tables.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "lazy_tables.hpp"

namespace FormulaAnnotation::detail {

class LeafHitTable {
  public:
    static constexpr uint32_t NEVER = std::numeric_limits<uint32_t>::max();

    struct Hit {
        uint32_t raises;   // NEVER where no raise ever lands below the threshold
        uint32_t residue;  // the rest's residue there
    };

    // `step` is the second-lightest weight's integer mass. `observer`, if
    // any, hears of every table before it is built.
    LeafHitTable(int64_t a1, int64_t step, const GrowthObserver* observer = nullptr)
        : a1_(a1), step_(step % a1), tables_(observer) {}
    LeafHitTable(const LeafHitTable&) = delete;
    LeafHitTable& operator=(const LeafHitTable&) = delete;

    // A table for windows of `length` masses, or null where there is none
    // (yet, or at all because every residue is a hit).
    const Hit* table(int64_t length) const {
        if (length <= 0 || a1_ > int64_t{NEVER}) return nullptr;
        // The smallest power of two 2^p at least `length`.
        const int p = length == 1 ? 0 : 64 - __builtin_clzll(static_cast<unsigned long long>(length - 1));
        if (p >= LazyTables<Hit>::MAX_TABLES || (int64_t{1} << p) >= a1_) return nullptr;
        if (const Hit* ready = tables_.ready(p)) return ready;
        if (requests_[static_cast<std::size_t>(p)].fetch_add(1, std::memory_order_relaxed) < 1) return nullptr;
        return tables_.get_or_build(p, table_bytes(), [&] { return build(int64_t{1} << p); });
    }

    // The bytes of the tables built so far.
    std::size_t bytes() const { return tables_.count() * table_bytes(); }

  private:
    std::size_t table_bytes() const { return static_cast<std::size_t>(a1_) * sizeof(Hit); }

    // The table of the residues below `threshold`.
    std::unique_ptr<Hit[]> build(int64_t threshold) const {
        auto out = std::make_unique<Hit[]>(static_cast<std::size_t>(a1_));
        std::vector<bool> done(static_cast<std::size_t>(a1_), false);
        for (std::size_t q = 0; q < static_cast<std::size_t>(a1_); ++q) out[q] = Hit{NEVER, 0};
        // Hits are the residues below the threshold; walking a cycle
        // backwards (adding the step) from a hit, each residue is one raise
        // further from the next hit than the one before it, unless it is a
        // hit itself.
        for (int64_t start = 0; start < threshold; ++start) {
            if (done[static_cast<std::size_t>(start)]) continue;
            Hit next{0, static_cast<uint32_t>(start)};
            int64_t q = start;
            do {
                const auto qi = static_cast<std::size_t>(q);
                out[qi] = (q < threshold) ? Hit{0, static_cast<uint32_t>(q)} : Hit{next.raises + 1, next.residue};
                next = out[qi];
                done[qi] = true;
                q += step_;
                if (q >= a1_) q -= a1_;
            } while (q != start);
        }
        return out;
    }

    int64_t a1_;
    int64_t step_;
    LazyTables<Hit> tables_;  // table p: hits below 2^p
    mutable std::array<std::atomic<uint32_t>, LazyTables<Hit>::MAX_TABLES> requests_{};
};

}  // namespace FormulaAnnotation::detail
