// Where the lightest weight next lands in the window, for the level above it.
//
// Below the second-lightest weight the walk only asks whether the lightest
// weight alone can fill the rest up to the window: for a window of L < a1
// masses, whether the rest's residue modulo a1 is below L. Raising the
// second-lightest count by one lowers that residue by a fixed step, so from
// any residue the number of raises until the next hit, and the residue there,
// are fixed too. One table per window length turns the level's loop over
// counts (about ten per node for CHNOPS, three percent of them hits) into one
// lookup per hit.
//
// The residues form cycles under the step; each table is filled by going
// once around every cycle backwards from a hit. A table is built for a length
// the second time that length is asked for, so engines that answer a few
// queries (one per spectrum) never pay for one.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace FormulaAnnotation::detail {

class LeafHitTable {
  public:
    static constexpr uint32_t NEVER = std::numeric_limits<uint32_t>::max();

    struct Hit {
        uint32_t raises;   // NEVER where no raise ever lands in the window
        uint32_t residue;  // the rest's residue at the hit
    };

    void reset(int64_t a1, int64_t step) {
        a1_ = a1;
        step_ = step % a1;
        tables_.clear();
        requests_.clear();
    }

    // The table for windows of `length` masses, or null where there is none
    // (yet, or at all because every residue is a hit).
    const Hit* table(int64_t length) {
        if (length <= 0 || length >= a1_ || a1_ > int64_t{NEVER}) return nullptr;
        const auto index = static_cast<std::size_t>(length);
        if (index >= requests_.size()) {
            requests_.resize(index + 1, 0);
            tables_.resize(index + 1);
        }
        if (!tables_[index].empty()) return tables_[index].data();
        if (++requests_[index] < 2) return nullptr;
        build(length, tables_[index]);
        return tables_[index].data();
    }

  private:
    void build(int64_t length, std::vector<Hit>& out) const {
        out.assign(static_cast<std::size_t>(a1_), Hit{NEVER, 0});
        std::vector<bool> done(static_cast<std::size_t>(a1_), false);
        // Hits are the residues below `length`; walking a cycle backwards
        // (adding the step) from a hit, each residue is one raise further
        // from the next hit than the one before it, unless it is a hit itself.
        for (int64_t start = 0; start < length; ++start) {
            if (done[static_cast<std::size_t>(start)]) continue;
            Hit next{0, static_cast<uint32_t>(start)};
            int64_t q = start;
            do {
                const auto qi = static_cast<std::size_t>(q);
                out[qi] = (q < length) ? Hit{0, static_cast<uint32_t>(q)} : Hit{next.raises + 1, next.residue};
                next = out[qi];
                done[qi] = true;
                q += step_;
                if (q >= a1_) q -= a1_;
            } while (q != start);
        }
    }

    int64_t a1_ = 1;
    int64_t step_ = 0;
    std::vector<std::vector<Hit>> tables_;
    std::vector<uint32_t> requests_;
};

}  // namespace FormulaAnnotation::detail
