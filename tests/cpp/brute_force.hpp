// Exhaustive reference decomposer for cross-checking the engine.
//
// It knows nothing of residue tables or the pruned integer walk: it tries
// every count vector within the bounds, keeps those whose formula mass lies
// within the tolerance and whose DBE is a whole number inside the window, and
// sorts them into the engine's documented order. Only usable for small bounds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "mass_decomposer_common.hpp"

namespace brute_force {

// Elements that take part in a search: maximum above zero. Ascending element
// index is ascending mass, so this is also lightest first.
inline std::vector<int> allowed_elements(const Formula& max_bounds) {
    std::vector<int> allowed;
    for (int i = 0; i < FormulaAnnotation::NUM_ELEMENTS; ++i) {
        if (max_bounds[static_cast<std::size_t>(i)] > 0) allowed.push_back(i);
    }
    return allowed;
}

// Calls visit(formula) for every count vector of the allowed elements within
// [max(min, 0), max]; every other element stays zero.
template <typename Visit>
void for_each_formula(const Formula& min_bounds, const Formula& max_bounds, Visit&& visit) {
    const std::vector<int> allowed = allowed_elements(max_bounds);
    if (allowed.empty()) return;
    Formula f{};
    for (int e : allowed) {
        const auto idx = static_cast<std::size_t>(e);
        if (std::max(min_bounds[idx], 0) > max_bounds[idx]) return;
        f[idx] = std::max(min_bounds[idx], 0);
    }
    while (true) {
        visit(static_cast<const Formula&>(f));
        std::size_t pos = 0;
        for (; pos < allowed.size(); ++pos) {
            const auto idx = static_cast<std::size_t>(allowed[pos]);
            if (f[idx] < max_bounds[idx]) {
                ++f[idx];
                break;
            }
            f[idx] = std::max(min_bounds[idx], 0);
        }
        if (pos == allowed.size()) return;
    }
}

// Twice the double-bond equivalent, exact in 64 bits for any 32-bit counts.
inline int64_t twice_dbe(const Formula& f) {
    using namespace FormulaAnnotation;
    auto n = [&](int e) { return int64_t{f[static_cast<std::size_t>(e)]}; };
    return 2 * (n(C) + n(Si) + 1) + (n(N) + n(B) + n(As)) + 3 * n(P) - n(H) - (n(F) + n(Cl) + n(Br) + n(I));
}

// Whole-number DBE inside [min_dbe, max_dbe]; NaN min rejects, NaN max is open.
inline bool dbe_passes(const Formula& f, double min_dbe, double max_dbe) {
    const int64_t twice = twice_dbe(f);
    if (twice % 2 != 0) return false;
    const double dbe = static_cast<double>(twice / 2);
    return dbe >= min_dbe && !(dbe > max_dbe);
}

// The engine's order: ascending integer mass, then ascending counts read from
// the heaviest allowed element down to the second lightest.
class EngineOrder {
  public:
    // weights: (element index, integer mass) of every allowed element.
    explicit EngineOrder(const std::vector<std::pair<int, int64_t>>& weights) {
        for (const auto& [element, integer_mass] : weights) {
            integer_mass_[element] = integer_mass;
            heaviest_first_.insert(heaviest_first_.begin(), element);
        }
    }

    int64_t integer_mass(const Formula& f) const {
        int64_t total = 0;
        for (const auto& [element, w] : integer_mass_) total += int64_t{f[static_cast<std::size_t>(element)]} * w;
        return total;
    }

    bool before(const Formula& a, const Formula& b) const {
        const int64_t ma = integer_mass(a);
        const int64_t mb = integer_mass(b);
        if (ma != mb) return ma < mb;
        for (int element : heaviest_first_) {
            const auto idx = static_cast<std::size_t>(element);
            if (a[idx] != b[idx]) return a[idx] < b[idx];
        }
        return false;
    }

    void sort(std::vector<Formula>& formulas) const {
        std::stable_sort(formulas.begin(), formulas.end(),
                         [this](const Formula& a, const Formula& b) { return before(a, b); });
    }

  private:
    std::map<int, int64_t> integer_mass_;
    std::vector<int> heaviest_first_;
};

// Every formula within the bounds whose mass is within tolerance of the target
// and whose DBE passes, in the engine's order.
inline std::vector<Formula> decompose(const Formula& min_bounds, const Formula& max_bounds, const EngineOrder& order,
                                      double target_mass, const DecompositionParams& params) {
    const double tolerance = params.tolerance_ppm * (std::max(target_mass, 200.0) * 1e-6);
    std::vector<Formula> found;
    for_each_formula(min_bounds, max_bounds, [&](const Formula& f) {
        if (!(std::fabs(compute_mass_for(f) - target_mass) <= tolerance)) return;
        if (!dbe_passes(f, params.min_dbe, params.max_dbe)) return;
        found.push_back(f);
    });
    order.sort(found);
    return found;
}

// Every formula within the bounds whose integer mass is exactly `mass`, in the
// engine's order.
inline std::vector<Formula> integer_decompose(const Formula& min_bounds, const Formula& max_bounds,
                                              const EngineOrder& order, int64_t mass) {
    std::vector<Formula> found;
    for_each_formula(min_bounds, max_bounds, [&](const Formula& f) {
        if (order.integer_mass(f) == mass) found.push_back(f);
    });
    order.sort(found);
    return found;
}

}  // namespace brute_force
