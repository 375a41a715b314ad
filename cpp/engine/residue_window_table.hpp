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
// residues, and a column of CHNOPS's table (6010 entries) stays in the first
// level cache where a row-major level would not. Only columns 1 to k-2 are
// kept: the walk solves the lightest weight's level directly and never asks
// about all k weights at once.
//
// The tables are shared by the threads of a batch. Level 0 is built with the
// table; the others only when a window needs them, under a lock, and are
// never moved or freed while the table lives.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace FormulaAnnotation::detail {

class ResidueWindowTable {
  public:
    static constexpr uint32_t UNREACHABLE = std::numeric_limits<uint32_t>::max();
    static constexpr uint32_t SATURATED = UNREACHABLE - 1;

    // `ert` is the flat residue table, a1 rows of `columns` entries, with
    // int64 max marking unreachable residues.
    ResidueWindowTable(const std::vector<int64_t>& ert, int64_t a1, std::size_t columns)
        : a1_(a1), stored_(columns > 2 ? columns - 2 : 0), column_min_(stored_, UNREACHABLE) {
        if (stored_ == 0) return;
        const auto rows = static_cast<std::size_t>(a1);
        levels_[0] = std::make_unique<uint32_t[]>(rows * stored_);
        for (std::size_t j = 1; j <= stored_; ++j) {
            uint32_t* column = levels_[0].get() + (j - 1) * rows;
            for (std::size_t q = 0; q < rows; ++q) {
                column[q] = entry(ert[q * columns + j]);
                column_min_[j - 1] = std::min(column_min_[j - 1], column[q]);
            }
        }
        built_.store(1, std::memory_order_release);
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
        if (built_.load(std::memory_order_acquire) <= p) grow_to(p);
        return {levels_[static_cast<std::size_t>(p)].get(), length - (int64_t{1} << p)};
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

    // The bytes the levels built so far hold.
    std::size_t bytes() const {
        const auto levels = static_cast<std::size_t>(built_.load(std::memory_order_acquire));
        return (levels * static_cast<std::size_t>(a1_) + 1) * stored_ * sizeof(uint32_t);
    }

  private:
    static constexpr int MAX_LEVELS = 64;

    static uint32_t entry(int64_t e) {
        if (e == std::numeric_limits<int64_t>::max()) return UNREACHABLE;
        return e >= int64_t{SATURATED} ? SATURATED : static_cast<uint32_t>(e);
    }

    static bool fits(uint32_t e, int64_t hi) { return e != UNREACHABLE && static_cast<int64_t>(e) <= hi; }

    void grow_to(int p) const {
        const std::lock_guard<std::mutex> lock(grow_);
        for (int built = built_.load(std::memory_order_relaxed); built <= p; ++built) {
            add_level(built);
            built_.store(built + 1, std::memory_order_release);
        }
    }

    // Level `p` from level p - 1: the window's lower half is the previous
    // level shifted by half its width, cyclically.
    void add_level(int p) const {
        const uint32_t* prev = levels_[static_cast<std::size_t>(p - 1)].get();
        const auto half = static_cast<std::size_t>(int64_t{1} << (p - 1));
        const auto rows = static_cast<std::size_t>(a1_);
        auto next = std::make_unique<uint32_t[]>(rows * stored_);
        for (std::size_t j = 0; j < stored_; ++j) {
            const uint32_t* in = prev + j * rows;
            uint32_t* out = next.get() + j * rows;
            for (std::size_t q = 0; q < half; ++q) out[q] = std::min(in[q], in[q + rows - half]);
            for (std::size_t q = half; q < rows; ++q) out[q] = std::min(in[q], in[q - half]);
        }
        levels_[static_cast<std::size_t>(p)] = std::move(next);
    }

    int64_t a1_;
    std::size_t stored_;  // columns 1..k-2
    std::vector<uint32_t> column_min_;
    mutable std::array<std::unique_ptr<uint32_t[]>, MAX_LEVELS> levels_;
    mutable std::atomic<int> built_{0};
    mutable std::mutex grow_;
};

}  // namespace FormulaAnnotation::detail
