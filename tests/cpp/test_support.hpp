// Small helpers shared by the engine's test suites.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "mass_decomposer_common.hpp"
#include "residue_tables.hpp"
#include "window_walk.hpp"

// White-box access to the engine's tables and private queries.
class MassDecomposerTestAccess {
  public:
    static void initialize(MassDecomposer& d) { d.ensure_initialized(); }
    static double precision(const MassDecomposer& d) { return d.precision_; }
    static double min_error(const MassDecomposer& d) { return d.min_error_; }
    static double max_error(const MassDecomposer& d) { return d.max_error_; }
    static bool is_initialized(const MassDecomposer& d) { return d.is_initialized_; }
    // The residue table as rows, [residue][weight], as the engine builds it.
    static std::vector<std::vector<int64_t>> ert(const MassDecomposer& d) {
        const std::size_t k = d.weights_.size();
        std::vector<std::vector<int64_t>> rows;
        const std::vector<int64_t> ert = d.calc_ert();
        for (std::size_t start = 0; start < ert.size(); start += k) {
            rows.emplace_back(ert.begin() + static_cast<std::ptrdiff_t>(start),
                              ert.begin() + static_cast<std::ptrdiff_t>(start + k));
        }
        return rows;
    }
    // (element index, integer mass) of every weight, lightest first.
    static std::vector<std::pair<int, int64_t>> weights(const MassDecomposer& d) {
        std::vector<std::pair<int, int64_t>> out;
        for (const auto& w : d.weights_) out.emplace_back(w.original_index, w.integer_mass);
        return out;
    }
    static std::pair<int64_t, int64_t> integer_bound(const MassDecomposer& d, double from, double to) {
        return d.integer_bound(from, to);
    }
    static std::pair<int64_t, int64_t> reachable_integer_masses(const MassDecomposer& d) {
        return d.reachable_integer_masses();
    }
    // Identity of the engine's tables, to tell shared tables from own ones.
    static const void* tables(const MassDecomposer& d) { return d.walk_ != nullptr ? d.walk_->tables() : nullptr; }
    // Whether the engine's walk is on the listing of its lightest weights.
    static bool walks_listing(const MassDecomposer& d) { return d.walk_ != nullptr && d.walk_->listing() != nullptr; }
    // How many queries a new engine expects, which chooses its walk's path.
    static void expect_queries(MassDecomposer& d, std::size_t queries) { d.expected_queries_ = queries; }
    static std::vector<Formula> integer_decompose(MassDecomposer& d, int64_t mass) {
        d.ensure_initialized();
        return d.integer_decompose(mass);
    }
    static bool decomposable(MassDecomposer& d, int i, int64_t m, int64_t a1) {
        d.ensure_initialized();
        return d.decomposable(i, m, a1);
    }
    static bool check_dbe(const MassDecomposer& d, const Formula& f, double lo, double hi) {
        return d.check_dbe(f, lo, hi);
    }
    static int64_t gcd(const MassDecomposer& d, int64_t u, int64_t v) { return d.gcd(u, v); }
};

// formula({{C, 6}, {H, 12}, {O, 6}}) -> counts at those indices, zero elsewhere.
inline Formula formula(std::initializer_list<std::pair<int, int32_t>> counts) {
    Formula f{};
    for (const auto& [index, count] : counts) f[static_cast<std::size_t>(index)] = count;
    return f;
}
