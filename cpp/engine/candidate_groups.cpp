#include "candidate_groups.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace FormulaAnnotation::detail {

namespace {

// Counts below this are packed one per byte, leaving each byte's top bit
// free to take the borrow of a subtraction.
constexpr int32_t PACKED_LIMIT = 128;
constexpr uint64_t TOP_BITS = 0x8080808080808080ULL;

// The 15 counts in the low bytes of two words (the sixteenth byte zero); each
// count is first clamped to [0, 127].
std::array<uint64_t, 2> pack_counts(const Formula& formula) {
    std::array<uint64_t, 2> words{};
    for (std::size_t e = 0; e < formula.size(); ++e) {
        const auto count = static_cast<uint64_t>(std::clamp(formula[e], 0, PACKED_LIMIT - 1));
        words[e / 8] |= count << (8 * (e % 8));
    }
    return words;
}

// Whether every packed count of `counts` is at most that of `limit`: the top
// bit of (128 + limit - count) in each byte is set exactly when count <= limit,
// and no byte borrows from the next.
bool packed_within(const std::array<uint64_t, 2>& counts, const std::array<uint64_t, 2>& limit) {
    const uint64_t first = (limit[0] | TOP_BITS) - counts[0];
    const uint64_t second = (limit[1] | TOP_BITS) - counts[1];
    return (first & second & TOP_BITS) == TOP_BITS;
}

}  // namespace

std::vector<CandidateGroup> group_by_element_set(const std::vector<Formula>& candidates) {
    std::vector<CandidateGroup> groups;
    std::unordered_map<uint32_t, std::size_t> group_of_set;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto [at, added] = group_of_set.try_emplace(element_set_of(candidates[i]), groups.size());
        if (added) groups.emplace_back();
        CandidateGroup& group = groups[at->second];
        for (std::size_t e = 0; e < group.bounds.size(); ++e) {
            group.bounds[e] = std::max(group.bounds[e], candidates[i][e]);
        }
        group.members.push_back(i);
    }
    return groups;
}

void FragmentShares::find(MassDecomposer& engine, double measured, const DecompositionParams& params) {
    found_.clear();
    engine.decompose_into(measured, params, found_);
    masses_.resize(found_.size());
    errors_.resize(found_.size());
    packed_counts_.resize(found_.size());
    packed_ = true;
    for (std::size_t k = 0; k < found_.size(); ++k) {
        masses_[k] = compute_mass_for(found_[k]);
        errors_[k] = masses_[k] - measured;
        packed_counts_[k] = pack_counts(found_[k]);
        for (int32_t count : found_[k]) packed_ &= count < PACKED_LIMIT;
    }
}

void FragmentShares::give_all(SpectrumDecomposition& record, std::size_t j) {
    record.fragments[j] = std::move(found_);
    record.fragment_masses[j] = std::move(masses_);
    record.fragment_errors_ppm[j] = std::move(errors_);
    found_ = {};
    masses_ = {};
    errors_ = {};
}

void FragmentShares::give_share(SpectrumDecomposition& record, std::size_t j, const Formula& group_bounds) {
    std::vector<Formula>& formulas = record.fragments[j];
    std::vector<double>& masses = record.fragment_masses[j];
    std::vector<double>& errors = record.fragment_errors_ppm[j];
    const Formula& limit = record.precursor;
    if (limit == group_bounds) {
        formulas.assign(found_.begin(), found_.end());
        masses.assign(masses_.begin(), masses_.end());
        errors.assign(errors_.begin(), errors_.end());
        return;
    }
    // Every count is compared, without a branch per element or per formula:
    // which element rules a formula out is unpredictable. A member's counts
    // of 128 or more are clamped when packed, which keeps the answer while
    // the formulas' own counts are below 128.
    picked_.resize(found_.size());
    std::size_t n = 0;
    if (packed_ && *std::min_element(limit.begin(), limit.end()) >= 0) {
        const std::array<uint64_t, 2> packed_limit = pack_counts(limit);
        for (std::size_t k = 0; k < found_.size(); ++k) {
            picked_[n] = k;
            n += packed_within(packed_counts_[k], packed_limit) ? 1 : 0;
        }
    } else {
        for (std::size_t k = 0; k < found_.size(); ++k) {
            bool within = true;
            for (std::size_t e = 0; e < limit.size(); ++e) within &= found_[k][e] <= limit[e];
            picked_[n] = k;
            n += within ? 1 : 0;
        }
    }
    formulas.reserve(n);
    masses.reserve(n);
    errors.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        formulas.push_back(found_[picked_[i]]);
        masses.push_back(masses_[picked_[i]]);
        errors.push_back(errors_[picked_[i]]);
    }
}

}  // namespace FormulaAnnotation::detail
