// Minima of the residue table over windows of consecutive integer masses.
//
// The window walk asks, at every node, whether the lighter weights can make
// any integer mass in [lo, hi], not one mass exactly. Every mass r that they
// can make needs ert[r mod a1] <= r <= hi, so when the smallest entry over the
// window's residues is above hi the whole window is out of reach. The minima
// come from a sparse table: level p holds, for each residue q, the minimum
// over the 2^p residues q, q-1, ..., q-2^p+1 (cyclically), and a window of
// any length is covered by two overlapping power-of-two windows. The test is
// exact for windows shorter than a1; it may let a wider window through, which
// costs time but never output.
//
// Entries are 32-bit, halving the memory the walk reads: a finite entry too
// large for them is stored as SATURATED, below its true value, so the test
// only lets more through above 2^32 - 2 and stays exact below. The levels are
// stored column by column: the walk reads one column at a time at scattered
// residues, and a column of CHNOPS's table (one entry per residue of
// hydrogen's integer mass: 1.007825 Da at the initial precision of
// 5,963.34 units per Da, 6,010 entries of 4 bytes) stays in the first level
// cache where a row-major level would not. Only columns 1 to k-2 are
// kept: the walk solves the lightest weight's level directly and never asks
// about all k weights at once.
//
// The tables are shared by the threads of a batch. Level 0 is built with the
// table; any other level only when a window needs it, from the nearest level
// below it (lazy_tables.hpp). Only the levels asked for are kept: a batch's
// window lengths span a few powers of two, and keeping every level below the
// longest held five times as much for hydrogen-free sets (14 levels where
// queries read 3 or 4).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "lazy_tables.hpp"

namespace FormulaAnnotation::detail {

class ResidueWindowTable {
  public:
    static constexpr uint32_t UNREACHABLE = std::numeric_limits<uint32_t>::max();
    static constexpr uint32_t SATURATED = UNREACHABLE - 1;

    // `ert` is the flat residue table, a1 rows of `columns` entries, with
    // int64 max marking unreachable residues; it is not kept. `observer`, if
    // any, hears of every level before it is added.
    ResidueWindowTable(const std::vector<int64_t>& ert, int64_t a1, std::size_t columns,
                       const GrowthObserver* observer = nullptr)
        : a1_(a1), stored_(columns > 2 ? columns - 2 : 0), column_min_(stored_, UNREACHABLE), levels_(observer) {
        if (stored_ == 0) return;
        const auto rows = static_cast<std::size_t>(a1);
        auto level = std::make_unique<uint32_t[]>(rows * stored_);
        for (std::size_t j = 1; j <= stored_; ++j) {
            uint32_t* column = level.get() + (j - 1) * rows;
            for (std::size_t q = 0; q < rows; ++q) {
                column[q] = entry(ert[q * columns + j]);
                column_min_[j - 1] = std::min(column_min_[j - 1], column[q]);
            }
        }
        levels_.install(0, std::move(level));
    }

    ResidueWindowTable(const ResidueWindowTable&) = delete;
    ResidueWindowTable& operator=(const ResidueWindowTable&) = delete;

    // What the walk needs to test windows of one length: the level, and how
    // far the second lookup's residue lies below the window's top.
    struct Window {
        const uint32_t* level = nullptr;  // null: the window holds every residue
        int64_t second_offset = 0;
    };

    // The level that windows of `length` masses use, built on first need.
    Window window(int64_t length) const {
        if (length >= a1_ || stored_ == 0) return {};
        const int p = 63 - __builtin_clzll(static_cast<unsigned long long>(length));
        const uint32_t* level = levels_.ready(p);
        if (level == nullptr) level = grow_to(p);
        return {level, length - (int64_t{1} << p)};
    }

    // Whether weights 0..j (1 <= j <= k-2) can possibly make some mass in the
    // window of the given length that ends at `hi`, whose residue modulo a1
    // is `hi_residue`. Masses below 0 in the window do no harm: an entry at
    // most hi that stands for a negative mass is itself a reachable mass in
    // [0, hi].
    bool reachable(const Window& w, std::size_t j, int64_t hi, int64_t hi_residue) const {
        if (hi < 0) return false;
        if (w.level == nullptr) return fits(column_min_[j - 1], hi);
        int64_t second = hi_residue - w.second_offset;
        if (second < 0) second += a1_;
        const uint32_t* column = w.level + (j - 1) * static_cast<std::size_t>(a1_);
        return fits(std::min(column[hi_residue], column[second]), hi);
    }

    // The bytes of the levels built so far.
    std::size_t bytes() const { return levels_.count() * level_bytes() + stored_ * sizeof(uint32_t); }

  private:
    static uint32_t entry(int64_t e) {
        if (e == std::numeric_limits<int64_t>::max()) return UNREACHABLE;
        return e >= int64_t{SATURATED} ? SATURATED : static_cast<uint32_t>(e);
    }

    static bool fits(uint32_t e, int64_t hi) { return e != UNREACHABLE && static_cast<int64_t>(e) <= hi; }

    std::size_t level_bytes() const { return static_cast<std::size_t>(a1_) * stored_ * sizeof(uint32_t); }

    // Level `p` from the nearest built level below it, doubling the window
    // column by column: a level's lower half is the previous level shifted
    // by half its width, cyclically.
    const uint32_t* grow_to(int p) const {
        return levels_.get_or_build(p, level_bytes(), [&] {
            int from = p - 1;
            while (levels_.built(from) == nullptr) --from;
            const auto rows = static_cast<std::size_t>(a1_);
            auto next = std::make_unique<uint32_t[]>(rows * stored_);
            std::vector<uint32_t> in(rows), out(rows);
            for (std::size_t j = 0; j < stored_; ++j) {
                const uint32_t* source = levels_.built(from) + j * rows;
                in.assign(source, source + rows);
                for (int level = from + 1; level <= p; ++level) {
                    const auto half = static_cast<std::size_t>(int64_t{1} << (level - 1));
                    for (std::size_t q = 0; q < half; ++q) out[q] = std::min(in[q], in[q + rows - half]);
                    for (std::size_t q = half; q < rows; ++q) out[q] = std::min(in[q], in[q - half]);
                    in.swap(out);
                }
                std::copy(in.begin(), in.end(), next.get() + j * rows);
            }
            return next;
        });
    }

    int64_t a1_;
    std::size_t stored_;  // columns 1..k-2
    std::vector<uint32_t> column_min_;
    LazyTables<uint32_t> levels_;  // level p: minima over windows of 2^p residues
};

}  // namespace FormulaAnnotation::detail
