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
// Entries are 32-bit where every finite value fits, halving the memory the
// walk reads; the largest value then stands for "unreachable". The levels are
// stored column by column: the walk reads one column at a time at scattered
// residues, and a column of CHNOPS's table (6010 entries) stays in the first
// level cache where a row-major level would not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace FormulaAnnotation::detail {

template <class Entry>
class ResidueWindowTable {
  public:
    static constexpr Entry UNREACHABLE = std::numeric_limits<Entry>::max();

    // `ert` is the flat residue table, a1 rows of `columns` entries, with
    // int64 max marking unreachable residues.
    void build(const std::vector<int64_t>& ert, int64_t a1, std::size_t columns) {
        a1_ = a1;
        columns_ = columns;
        levels_.assign(1, std::vector<Entry>(ert.size()));
        std::vector<Entry>& level0 = levels_[0];
        const auto rows = static_cast<std::size_t>(a1);
        column_min_.assign(columns, UNREACHABLE);
        constexpr int64_t wide_unreachable = std::numeric_limits<int64_t>::max();
        for (std::size_t j = 0; j < columns; ++j) {
            Entry* column = &level0[j * rows];
            Entry lowest = UNREACHABLE;
            for (std::size_t q = 0; q < rows; ++q) {
                const int64_t e = ert[q * columns + j];
                column[q] = e == wide_unreachable ? UNREACHABLE : static_cast<Entry>(e);
                lowest = std::min(lowest, column[q]);
            }
            column_min_[j] = lowest;
        }
    }

    // What the walk needs to test windows of one length: the level, and how
    // far the second lookup's residue lies below the window's top.
    struct Window {
        const Entry* level = nullptr;  // null: the window holds every residue
        int64_t second_offset = 0;
    };

    // Builds the level that windows of `length` masses use.
    Window window(int64_t length) {
        if (length >= a1_) return {};
        const int p = 63 - __builtin_clzll(static_cast<unsigned long long>(length));
        while (static_cast<int>(levels_.size()) <= p) add_level();
        return {levels_[static_cast<std::size_t>(p)].data(), length - (int64_t{1} << p)};
    }

    // Whether weights 0..j can possibly make some mass in the window of the
    // given length that ends at `hi`, whose residue modulo a1 is `hi_residue`.
    // Masses below 0 in the window do no harm: an entry at most hi that
    // stands for a negative mass is itself a reachable mass in [0, hi].
    bool reachable(const Window& w, std::size_t j, int64_t hi, int64_t hi_residue) const {
        if (hi < 0) return false;
        if (w.level == nullptr) return fits(column_min_[j], hi);
        int64_t second = hi_residue - w.second_offset;
        if (second < 0) second += a1_;
        const Entry* column = w.level + j * static_cast<std::size_t>(a1_);
        const Entry upper = column[hi_residue];
        const Entry lower = column[second];
        return fits(std::min(upper, lower), hi);
    }

  private:
    static bool fits(Entry e, int64_t hi) { return e != UNREACHABLE && static_cast<int64_t>(e) <= hi; }

    void add_level() {
        const std::vector<Entry>& prev = levels_.back();
        const auto half = static_cast<std::size_t>(int64_t{1} << (levels_.size() - 1));
        const auto rows = static_cast<std::size_t>(a1_);
        std::vector<Entry> next(prev.size());
        for (std::size_t j = 0; j < columns_; ++j) {
            const Entry* in = &prev[j * rows];
            Entry* out = &next[j * rows];
            // Residue q - half, cyclically: the window's lower half.
            for (std::size_t q = 0; q < half; ++q) out[q] = std::min(in[q], in[q + rows - half]);
            for (std::size_t q = half; q < rows; ++q) out[q] = std::min(in[q], in[q - half]);
        }
        levels_.push_back(std::move(next));
    }

    int64_t a1_ = 1;
    std::size_t columns_ = 0;
    std::vector<std::vector<Entry>> levels_;
    std::vector<Entry> column_min_;
};

}  // namespace FormulaAnnotation::detail
