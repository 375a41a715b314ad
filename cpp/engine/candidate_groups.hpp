// Precursor candidates of a spectrum that share their fragment work.
//
// A fragment engine's integer weights, precision and error bounds depend
// only on which elements take part. So for candidates with the same elements
// present, the formulas a candidate's own engine (bounded by zero and the
// candidate) finds for a fragment are exactly those that one engine bounded
// by zero and the element-wise maximum of the candidates finds with every
// count within the candidate's, in the same order: ascending integer mass,
// then the walk's order, which picking a subset keeps. A spectrum's fragments
// are therefore decomposed once per element set among its candidates, and
// each candidate takes its share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mass_decomposer_common.hpp"

namespace FormulaAnnotation::detail {

// Candidates with the same elements present: their indices among the
// spectrum's candidates, and the element-wise maximum of their counts.
struct CandidateGroup {
    Formula bounds{};
    std::vector<std::size_t> members;
};

// The groups of `candidates` by the set of elements with a count above zero,
// in the order in which each set first appears.
std::vector<CandidateGroup> group_by_element_set(const std::vector<Formula>& candidates);

// One fragment's formulas on a group's engine, handed out to the members.
// Kept from fragment to fragment to spare its buffers' allocations; it holds
// one fragment's formulas at a time.
class FragmentShares {
  public:
    // Decomposes `measured` on the group's engine; each formula's mass and
    // its difference to `measured` are computed here, once for all members.
    void find(MassDecomposer& engine, double measured, const DecompositionParams& params);

    // The sole member of a group: moves every formula found into `record`'s
    // lists of fragment `j`, without the copy that an enormous fragment
    // would otherwise need twice.
    void give_all(SpectrumDecomposition& record, std::size_t j);

    // One member of several: copies the formulas within `record`'s
    // precursor into its lists of fragment `j`, with their masses and
    // differences; `group_bounds` are the bounds of the engine that found them.
    void give_share(SpectrumDecomposition& record, std::size_t j, const Formula& group_bounds);

  private:
    // Whether every count of every formula found fits a byte below 128, so
    // that a formula is tested against a member's counts with two words.
    bool packed_ = false;
    std::vector<std::array<uint64_t, 2>> packed_counts_;
    std::vector<Formula> found_;
    std::vector<double> masses_;
    std::vector<double> errors_;
    std::vector<std::size_t> picked_;
};

}  // namespace FormulaAnnotation::detail
