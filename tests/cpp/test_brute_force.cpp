// The engine against an exhaustive search on seeded random small problems.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "brute_force.hpp"
#include "mass_decomposer_common.hpp"
#include "test_support.hpp"

using namespace FormulaAnnotation;
using Access = MassDecomposerTestAccess;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct RandomCase {
    Formula min_bounds{};
    Formula max_bounds{};
    double target = 0.0;
    DecompositionParams params{};
};

std::string describe(const RandomCase& rc) {
    std::ostringstream out;
    out.precision(17);
    out << "target " << rc.target << ", tolerance " << rc.params.tolerance_ppm << " ppm, DBE [" << rc.params.min_dbe
        << ", " << rc.params.max_dbe << "], bounds";
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        if (rc.min_bounds[idx] != 0 || rc.max_bounds[idx] != 0) {
            out << ' ' << element_symbol_at(i) << ' ' << rc.min_bounds[idx] << ".." << rc.max_bounds[idx];
        }
    }
    return out.str();
}

std::string texts(const std::vector<Formula>& formulas) {
    std::string out = "[";
    for (const Formula& f : formulas) out += " '" + MassDecomposer::formula_to_string(f) + "'";
    return out + " ]";
}

// Small bounds on three to five random elements, with negative minima,
// minima above maxima and excluded elements that carry a minimum; the target
// sits on or near the mass of a formula within the bounds so that most cases
// have results. Hydrogen takes part in most cases, as in real searches: without
// it the lightest weight, and so the residue table, is ten or more times larger.
class CaseGenerator {
  public:
    explicit CaseGenerator(uint64_t seed) : rng_(seed) {}

    RandomCase next() {
        RandomCase rc;
        for (int e : choose_elements()) {
            const auto idx = static_cast<std::size_t>(e);
            rc.max_bounds[idx] = 1 + pick(6);
            const int kind = pick(10);
            if (kind < 6) {
                rc.min_bounds[idx] = 0;
            } else if (kind < 8) {
                rc.min_bounds[idx] = -1 - pick(3);
            } else if (kind < 9 || pick(3) != 0) {
                rc.min_bounds[idx] = pick(rc.max_bounds[idx] + 1);
            } else {
                rc.min_bounds[idx] = rc.max_bounds[idx] + 1 + pick(2);  // nothing fits
            }
        }
        for (std::size_t idx = 0; idx < rc.max_bounds.size(); ++idx) {
            if (rc.max_bounds[idx] != 0) continue;
            // Excluded: maximum 0 or below, sometimes with a positive minimum.
            if (pick(4) == 0) rc.max_bounds[idx] = -pick(3);
            if (pick(3) == 0) rc.min_bounds[idx] = pick(4) - 1;
        }

        static constexpr double kTolerances[] = {0.0, 0.0, 0.5, 1.0, 2.0, 5.0, 5.0, 10.0, 20.0, 100.0, 500.0, -1.0};
        rc.params.tolerance_ppm = kTolerances[pick(std::size(kTolerances))];

        // Half the cases leave the DBE open; the rest mix ordinary windows with
        // narrow, inverted and NaN ends.
        static constexpr double kMinDbe[] = {-kInf, -10.0, -2.0, -0.5, 0.0, 0.0, 1.0, 2.5, kNaN};
        static constexpr double kMaxDbe[] = {kInf, 40.0, 10.0, 5.0, 3.0, 1.0, 0.0, -1.0, kNaN};
        const bool open_dbe = pick(2) == 0;
        rc.params.min_dbe = open_dbe ? -kInf : kMinDbe[pick(std::size(kMinDbe))];
        rc.params.max_dbe = open_dbe ? kInf : kMaxDbe[pick(std::size(kMaxDbe))];

        const Formula seed_formula = formula_within(rc);
        const double mass = compute_mass_for(seed_formula);
        const double tolerance = std::fabs(rc.params.tolerance_ppm) * (std::max(mass, 200.0) * 1e-6);
        switch (pick(6)) {
            case 0:
            case 1:
                rc.target = mass;
                break;
            case 2:
            case 3:
                rc.target = mass + uniform(-1.1, 1.1) * tolerance;
                break;
            case 4:
                rc.target = mass + uniform(-0.02, 0.02);
                break;
            default:
                rc.target = uniform(-1.0, 400.0);
                break;
        }
        return rc;
    }

  private:
    std::vector<int> choose_elements() {
        const int roll = pick(100);
        if (roll < 2) return {};  // nothing allowed
        std::vector<int> others;
        for (int e = B; e < NUM_ELEMENTS; ++e) others.push_back(e);
        std::shuffle(others.begin(), others.end(), rng_);
        const std::size_t count = static_cast<std::size_t>(3 + pick(3));
        std::vector<int> chosen;
        if (roll < 97) {
            chosen.push_back(H);
            chosen.insert(chosen.end(), others.begin(), others.begin() + static_cast<std::ptrdiff_t>(count - 1));
        } else {
            // Without hydrogen, keep the lightest weight at carbon, nitrogen or oxygen.
            chosen.push_back(C + pick(3));
            for (int e : others) {
                if (chosen.size() < count && e > chosen.front()) chosen.push_back(e);
            }
        }
        return chosen;
    }

    // A formula within the bounds where they admit one, within the maxima
    // otherwise; the hydrogen count is nudged to make its DBE whole when that
    // stays within the bounds.
    Formula formula_within(const RandomCase& rc) {
        Formula f{};
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (rc.max_bounds[i] <= 0) continue;
            const int lo = std::max(rc.min_bounds[i], 0);
            const int hi = rc.max_bounds[i];
            f[i] =
                (lo <= hi) ? lo + pick(static_cast<std::size_t>(hi - lo + 1)) : pick(static_cast<std::size_t>(hi + 1));
        }
        // Formulas of one element only sit on the lower end of the engine's
        // widened window when that element has the largest discretisation error.
        const std::vector<int> allowed = brute_force::allowed_elements(rc.max_bounds);
        if (!allowed.empty() && pick(4) == 0) {
            const auto keep = static_cast<std::size_t>(allowed[static_cast<std::size_t>(pick(allowed.size()))]);
            for (std::size_t i = 0; i < f.size(); ++i) {
                const int32_t lowest = std::max(rc.min_bounds[i], 0);
                if (i != keep) f[i] = (lowest <= rc.max_bounds[i]) ? lowest : 0;
            }
        }
        if (brute_force::twice_dbe(f) % 2 != 0 && rc.max_bounds[H] > 0) {
            if (f[H] < rc.max_bounds[H]) {
                ++f[H];
            } else if (f[H] > std::max(rc.min_bounds[H], 0)) {
                --f[H];
            }
        }
        return f;
    }

    int pick(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)); }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

    std::mt19937_64 rng_;
};

// Seeded batches of random cases, run as separate tests so they can run side
// by side, each once with engines that expect one query (the residue-table
// path) and once with engines that expect a batch's (the listing path, which
// these small bounds always allow).
class BruteForceCrossCheck : public ::testing::TestWithParam<std::tuple<uint64_t, std::size_t>> {};

TEST_P(BruteForceCrossCheck, SameFormulasInSameOrder) {
    constexpr int kCases = 150;
    const auto [seed, expected_queries] = GetParam();
    CaseGenerator generator(0x5eed2024u + seed);
    int cases_with_results = 0;
    int mismatches = 0;
    int listing = 0;
    for (int n = 0; n < kCases && mismatches < 5; ++n) {
        const RandomCase rc = generator.next();
        MassDecomposer engine(rc.min_bounds, rc.max_bounds);
        Access::expect_queries(engine, expected_queries);
        const std::vector<Formula> found = engine.decompose(rc.target, rc.params);
        listing += Access::walks_listing(engine);

        // The order depends on the integer masses the engine settled on; check
        // first that exactly the elements with a positive maximum took part.
        const auto weights = Access::weights(engine);
        std::vector<int> weight_elements;
        for (const auto& w : weights) weight_elements.push_back(w.first);
        ASSERT_EQ(weight_elements, brute_force::allowed_elements(rc.max_bounds)) << describe(rc);

        const brute_force::EngineOrder order(weights);
        const std::vector<Formula> expected =
            brute_force::decompose(rc.min_bounds, rc.max_bounds, order, rc.target, rc.params);
        if (found != expected) {
            ++mismatches;
            ADD_FAILURE() << "case " << n << ": " << describe(rc) << "\n  engine:      " << texts(found)
                          << "\n  brute force: " << texts(expected);
        }
        cases_with_results += !expected.empty();
    }
    // Guard against a generator whose targets never hit anything.
    EXPECT_GT(cases_with_results, kCases / 4);
    if (expected_queries > 1) {
        EXPECT_GT(listing, kCases * 3 / 4);
    }
}

INSTANTIATE_TEST_SUITE_P(SeedsAndPaths, BruteForceCrossCheck,
                         ::testing::Combine(::testing::Range<uint64_t>(0, 8), ::testing::Values(1, 1000)));

// Wide windows over tight bounds: many integer masses and many candidates per
// query, with the exact recheck deciding at both window ends.
TEST(BruteForceWideWindow, SameFormulasInSameOrder) {
    constexpr int kCases = 40;
    CaseGenerator generator(0xc0ffeeu);
    int cases_with_several = 0;
    int mismatches = 0;
    for (int n = 0; n < kCases && mismatches < 5; ++n) {
        RandomCase rc = generator.next();
        rc.params.tolerance_ppm = (n % 2 == 0) ? 10000.0 : 50000.0;
        rc.params.min_dbe = -kInf;
        rc.params.max_dbe = kInf;
        MassDecomposer engine(rc.min_bounds, rc.max_bounds);
        const std::vector<Formula> found = engine.decompose(rc.target, rc.params);
        const brute_force::EngineOrder order(Access::weights(engine));
        const std::vector<Formula> expected =
            brute_force::decompose(rc.min_bounds, rc.max_bounds, order, rc.target, rc.params);
        if (found != expected) {
            ++mismatches;
            ADD_FAILURE() << "case " << n << ": " << describe(rc) << "\n  engine:      " << texts(found)
                          << "\n  brute force: " << texts(expected);
        }
        cases_with_several += expected.size() > 1;
    }
    EXPECT_GT(cases_with_several, kCases / 2);
}

}  // namespace
