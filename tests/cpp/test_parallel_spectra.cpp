// Spectrum decomposition: precursor candidates with the fragments each of them
// explains, and fragments of a known precursor; workers and batch drivers.
#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "batch_test_support.hpp"
#include "candidate_groups.hpp"

namespace {

// GLUCOSE and C7H16OS2 are, in that order, the two candidates the chnops bounds give for
// 180.063388 in the tests below.
const Formula GLUCOSE = formula({{C, 6}, {H, 12}, {O, 6}});
const Formula C7H16OS2 = formula({{C, 7}, {H, 16}, {O, 1}, {S, 2}});

// Every formula between zero and `precursor` within the tolerance window of
// `mass` (floored at 200 Da) whose DBE is a whole number in the window,
// found by trying every count vector; engine order is not reproduced, so the
// result is sorted.
std::vector<Formula> sub_formulas_near(const Formula& precursor, double mass, const DecompositionParams& params) {
    std::vector<Formula> found;
    // The window is ppm times the larger of the mass and 200 Da. At 10 ppm, a mass of 60 gets 10 ×
    // 200e-6 = 0.002 Da, and a mass of 500 gets 0.005 Da.
    const double tolerance = params.tolerance_ppm * (std::max(mass, 200.0) * 1e-6);
    Formula f{};
    // The walk fixes one element count per level, carrying the mass of the counts chosen so far in
    // partial.
    std::function<void(int, double)> walk = [&](int e, double partial) {
        // All counts are chosen, so f is a complete formula ready for the window and DBE checks.
        if (e == NUM_ELEMENTS) {
            if (std::fabs(compute_mass_for(f) - mass) > tolerance) return;
            // Twice the DBE is kept as an integer. For glucose: 2 × (6 + 0 + 1) − 12 = 2, so DBE
            // 1. The empty formula also gives 2.
            const int twice_dbe =
                2 * (f[C] + f[Si] + 1) + f[N] + f[B] + f[As] + 3 * f[P] - f[H] - f[F] - f[Cl] - f[Br] - f[I];
            // An odd value means a half-integer DBE, which is rejected. For example, C2H3 gives 2
            // × 3 − 3 = 3.
            if (twice_dbe % 2 != 0) return;
            // The DBE is compared as a whole number against the params range.
            if (twice_dbe / 2 < params.min_dbe || twice_dbe / 2 > params.max_dbe) return;
            found.push_back(f);
            return;
        }
        // Counts run from zero to the precursor's count. The max with 0 makes a negative count
        // allow only zero.
        for (int32_t n = 0; n <= std::max(precursor[e], 0); ++n) {
            const double with_n = partial + n * ATOMIC_MASSES[e];
            // Atomic masses are positive, so the 1e-6 Da slack only widens the cutoff. Pruning
            // never drops a formula that the final window check would keep.
            if (with_n > mass + tolerance + 1e-6) break;  // heavier counts only overshoot more
            f[e] = n;
            walk(e + 1, with_n);
        }
        // f[e] is left at zero on return, so f is all zeros again once walk(0) finishes.
        f[e] = 0;
    };
    walk(0, 0.0);
    // The result is sorted, and callers compare it with sorted() engine output.
    std::sort(found.begin(), found.end());
    return found;
}

// The vector is taken by value, so the engine result passed in is sorted as a copy.
std::vector<Formula> sorted(std::vector<Formula> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ------------------------------------------------------ known precursor

TEST(KnownPrecursor, GlucoseFragments) {
    // The receiver's bounds are empty. The fragments are bounded by the GLUCOSE argument, as the
    // expected lists show.
    MassDecomposer unused(Formula{}, Formula{});
    // There are four fragments: the precursor mass itself, glucose minus water (C6H10O5), C2H4O2,
    // and a mass of 100.0 that no sub-formula explains.
    const std::vector<std::vector<Formula>> out = unused.decompose_spectrum_known_precursor(
        GLUCOSE, {180.063388, 162.0528, 60.0211, 100.0}, known_precursor_params(5.0));
    const std::vector<std::vector<Formula>> expected = {
        {GLUCOSE}, {formula({{C, 6}, {H, 10}, {O, 5}})}, {formula({{C, 2}, {H, 4}, {O, 2}})}, {}};
    EXPECT_EQ(out, expected);
}

TEST(KnownPrecursor, SpecialPrecursorsAndMasses) {
    MassDecomposer unused(Formula{}, Formula{});
    const DecompositionParams params = known_precursor_params(5.0);
    // A zero mass is explained by the empty formula (DBE 1).
    EXPECT_EQ(unused.decompose_spectrum_known_precursor(GLUCOSE, {0.0}, params),
              std::vector<std::vector<Formula>>{{Formula{}}});
    // An all-zero precursor allows no element at all.
    EXPECT_EQ(unused.decompose_spectrum_known_precursor(Formula{}, {0.0, 60.0211}, params),
              std::vector<std::vector<Formula>>(2));
    // With no fragments, the result has no inner lists at all.
    EXPECT_TRUE(unused.decompose_spectrum_known_precursor(GLUCOSE, {}, params).empty());
}

TEST(KnownPrecursor, FragmentsAreExactlyTheSubFormulasInTheWindow) {
    MassDecomposer unused(Formula{}, Formula{});
    // The search uses a 10 ppm window, while the fragment masses below are passed through measured
    // with 5.0.
    const DecompositionParams params = known_precursor_params(10.0);
    // Includes nitrogen and sulfur, so the DBE check sees odd element counts.
    const Formula precursor = formula({{C, 7}, {H, 14}, {N, 2}, {O, 4}, {S, 1}});
    std::mt19937_64 rng(3);
    std::vector<double> masses;
    for (int k = 0; k < 25; ++k) {
        // Each fragment mass comes from a random sub-formula of the precursor, so most fragments
        // should have at least that formula in their window.
        masses.push_back(measured(rng, compute_mass_for(random_sub_formula(rng, precursor)), 5.0));
    }
    const std::vector<std::vector<Formula>> out = unused.decompose_spectrum_known_precursor(precursor, masses, params);
    ASSERT_EQ(out.size(), masses.size());
    for (std::size_t j = 0; j < masses.size(); ++j) {
        // Both sides are sorted. Only the set of formulas per fragment is compared, not the
        // engine's order.
        EXPECT_EQ(sorted(out[j]), sub_formulas_near(precursor, masses[j], params)) << "fragment " << j;
    }
}

TEST(KnownPrecursorDriver, OneListPerFragmentInSpectrumOrder) {
    OmpThreads threads(4);
    const DecompositionParams params = known_precursor_params(5.0);
    const std::vector<SpectrumWithKnownPrecursor> spectra = {
        {GLUCOSE, {180.063388, 162.0528, 60.0211, 100.0}},
        {GLUCOSE, {}},
        {C7H16OS2, {180.063388, 60.0211}},
    };
    // Expects one entry per spectrum, holding one formula list per fragment.
    const auto out = MassDecomposer::decompose_spectra_known_precursor_parallel(spectra, params);
    ASSERT_EQ(out.size(), 3u);
    const std::vector<std::vector<Formula>> first = {
        {GLUCOSE}, {formula({{C, 6}, {H, 10}, {O, 5}})}, {formula({{C, 2}, {H, 4}, {O, 2}})}, {}};
    EXPECT_EQ(out[0], first);
    // A spectrum with no fragments gives an empty list of lists, not a missing entry.
    EXPECT_TRUE(out[1].empty());
    // Glucose is not inside C7H16OS2; C2H4O2 needs two oxygens.
    const std::vector<std::vector<Formula>> third = {{C7H16OS2}, {}};
    EXPECT_EQ(out[2], third);
}

// ------------------------------------------------- spectrum decomposition

TEST(SpectrumDecomposition, GlucoseSpectrum) {
    const DecompositionParams params = chnops_params();
    MassDecomposer engine(params.min_bounds, params.max_bounds);
    // 60.0215 is used here, not 60.0211 as in the other tests, so that C2H4O2 comes out lighter
    // than the measurement and its difference is negative.
    const std::vector<double> fragments = {162.0528, 60.0215, 100.0};
    const ProperSpectrumResults out = engine.decompose_spectrum(180.063388, fragments, params);

    ASSERT_EQ(out.decompositions.size(), 2u);
    const SpectrumDecomposition& glucose = out.decompositions[0];
    EXPECT_EQ(glucose.precursor, GLUCOSE);
    // Formula mass, not the measured one; its distance in Da, not ppm.
    EXPECT_NEAR(glucose.precursor_mass, 180.06339, 1e-9);
    // 180.063390 − 180.063388 = 0.000002.
    EXPECT_NEAR(glucose.precursor_error_ppm, 0.000002, 1e-9);
    const std::vector<std::vector<Formula>> fragment_formulas = {
        {formula({{C, 6}, {H, 10}, {O, 5}})}, {formula({{C, 2}, {H, 4}, {O, 2}})}, {}};
    EXPECT_EQ(glucose.fragments, fragment_formulas);
    ASSERT_EQ(glucose.fragment_masses.size(), 3u);
    ASSERT_EQ(glucose.fragment_errors_ppm.size(), 3u);
    ASSERT_EQ(glucose.fragment_masses[0].size(), 1u);
    ASSERT_EQ(glucose.fragment_masses[1].size(), 1u);
    // 162.052825 − 162.0528 = 0.000025, the difference checked below.
    EXPECT_NEAR(glucose.fragment_masses[0][0], 162.052825, 1e-9);
    // 60.02113 − 60.0215 = −0.00037, the negative difference checked below.
    EXPECT_NEAR(glucose.fragment_masses[1][0], 60.02113, 1e-9);
    // Signed differences in Da: C6H10O5 is heavier than 162.0528, C2H4O2
    // lighter than 60.0215.
    EXPECT_NEAR(glucose.fragment_errors_ppm[0][0], 0.000025, 1e-9);
    EXPECT_NEAR(glucose.fragment_errors_ppm[1][0], -0.00037, 1e-9);
    // Fragment 100.0 has no formula, so both its mass and difference lists stay empty.
    EXPECT_TRUE(glucose.fragment_masses[2].empty());
    EXPECT_TRUE(glucose.fragment_errors_ppm[2].empty());

    const SpectrumDecomposition& other = out.decompositions[1];
    EXPECT_EQ(other.precursor, C7H16OS2);
    EXPECT_NEAR(other.precursor_mass, 180.064257, 1e-9);
    // 180.064257 − 180.063388 = 0.000869.
    EXPECT_NEAR(other.precursor_error_ppm, 0.000869, 1e-9);

    // A formula lighter than the measurement still has a positive distance.
    int seen = 0;
    // The measured mass is 180.0638. Glucose at 180.06339 lies 0.00041 below it, and C7H16OS2 at
    // 180.064257 lies 0.000457 above it. Both distances must come out positive.
    for (const SpectrumDecomposition& d : engine.decompose_spectrum(180.0638, {}, params).decompositions) {
        if (d.precursor == GLUCOSE) {
            EXPECT_NEAR(d.precursor_error_ppm, 0.00041, 1e-9);
            ++seen;
        }
        if (d.precursor == C7H16OS2) {
            EXPECT_NEAR(d.precursor_error_ppm, 0.000457, 1e-9);
            ++seen;
        }
        EXPECT_GE(d.precursor_error_ppm, 0.0);
    }
    // Both candidates must be among the results, so each expectation above actually ran.
    EXPECT_EQ(seen, 2);
}

TEST(SpectrumDecomposition, EveryCandidateCarriesItsOwnFragmentsMassesAndErrors) {
    const DecompositionParams params = chnops_params();
    MassDecomposer engine(params.min_bounds, params.max_bounds);
    std::mt19937_64 rng(5);
    std::size_t decompositions = 0;
    for (const Spectrum& s : random_spectra(rng, 20)) {
        const ProperSpectrumResults out = engine.decompose_spectrum(s.precursor_mass, s.fragment_masses, params);
        // The spectrum call must list exactly as many precursor candidates as a plain decompose of
        // the same mass.
        EXPECT_EQ(out.decompositions.size(), engine.decompose(s.precursor_mass, params).size());
        for (const SpectrumDecomposition& d : out.decompositions) {
            ++decompositions;
            // Exact equality means the record holds the very value that compute_mass_for gives.
            EXPECT_EQ(d.precursor_mass, compute_mass_for(d.precursor));
            // The absolute difference in Da, with the sign dropped as the glucose test showed.
            EXPECT_EQ(d.precursor_error_ppm, std::fabs(compute_mass_for(d.precursor) - s.precursor_mass));
            ASSERT_EQ(d.fragments.size(), s.fragment_masses.size());
            ASSERT_EQ(d.fragment_masses.size(), s.fragment_masses.size());
            ASSERT_EQ(d.fragment_errors_ppm.size(), s.fragment_masses.size());
            for (std::size_t j = 0; j < s.fragment_masses.size(); ++j) {
                // Each candidate's fragment lists are bounded by that candidate, checked against
                // the brute-force search.
                EXPECT_EQ(sorted(d.fragments[j]), sub_formulas_near(d.precursor, s.fragment_masses[j], params));
                ASSERT_EQ(d.fragment_masses[j].size(), d.fragments[j].size());
                ASSERT_EQ(d.fragment_errors_ppm[j].size(), d.fragments[j].size());
                for (std::size_t k = 0; k < d.fragments[j].size(); ++k) {
                    const double mass = compute_mass_for(d.fragments[j][k]);
                    EXPECT_EQ(d.fragment_masses[j][k], mass);
                    // A signed difference: formula mass minus measured mass.
                    EXPECT_EQ(d.fragment_errors_ppm[j][k], mass - s.fragment_masses[j]);
                }
            }
        }
    }
    // Across 20 spectra at least 20 candidates are checked, so the loops cannot pass vacuously.
    EXPECT_GE(decompositions, 20u);
}

TEST(SpectrumDecomposition, NoFragmentsAndNoPrecursorCandidate) {
    const DecompositionParams params = chnops_params();
    MassDecomposer engine(params.min_bounds, params.max_bounds);

    // Without fragments, each candidate record keeps all three fragment vectors empty.
    const ProperSpectrumResults bare = engine.decompose_spectrum(180.063388, {}, params);
    ASSERT_EQ(bare.decompositions.size(), 2u);
    for (const SpectrumDecomposition& d : bare.decompositions) {
        EXPECT_TRUE(d.fragments.empty());
        EXPECT_TRUE(d.fragment_masses.empty());
        EXPECT_TRUE(d.fragment_errors_ppm.empty());
    }
    // A precursor candidate stays even when no fragment fits inside it.
    const ProperSpectrumResults unexplained = engine.decompose_spectrum(180.063388, {100.5}, params);
    // 100.5 fits no sub-formula, yet both precursor candidates still appear.
    ASSERT_EQ(unexplained.decompositions.size(), 2u);
    // There is one slot for the one fragment, and it holds no formula.
    EXPECT_EQ(unexplained.decompositions[0].fragments, std::vector<std::vector<Formula>>(1));

    // Without a precursor candidate there are no records, so the fragment is never reported.
    EXPECT_TRUE(engine.decompose_spectrum(100.5, {60.0211}, params).decompositions.empty());
}

TEST(SpectrumDrivers, SharedBoundsAndOwnBounds) {
    OmpThreads threads(4);
    const DecompositionParams params = chnops_params();
    const std::vector<double> fragments = {162.0528, 60.0211};

    // Slot 1 has no precursor candidate; its neighbours are unaffected.
    const std::vector<ProperSpectrumResults> shared = MassDecomposer::decompose_spectra_parallel(
        {{180.063388, fragments}, {100.5, fragments}, {180.063388, {}}}, params);
    ASSERT_EQ(shared.size(), 3u);
    ASSERT_EQ(shared[0].decompositions.size(), 2u);
    EXPECT_EQ(shared[0].decompositions[0].precursor, GLUCOSE);
    EXPECT_EQ(shared[0].decompositions[1].precursor, C7H16OS2);
    // The missing candidate in slot 1 leaves only an empty entry at its index.
    EXPECT_TRUE(shared[1].decompositions.empty());
    ASSERT_EQ(shared[2].decompositions.size(), 2u);
    // Slot 2 has candidates but no fragments, so its records carry empty fragment lists.
    EXPECT_TRUE(shared[2].decompositions[0].fragments.empty());

    // Two equal spectra, each searched within its own bounds; the shared
    // bounds are not read.
    DecompositionParams unbounded = params;
    // Only the maximum is cleared. The shared minimum is left as it was, so the first spectrum's
    // own pair is what admits its candidates.
    unbounded.max_bounds = Formula{};
    const std::vector<ProperSpectrumResults> own = MassDecomposer::decompose_spectra_parallel_per_bounds(
        {{180.063388, fragments, params.min_bounds, params.max_bounds}, {180.063388, fragments, Formula{}, GLUCOSE}},
        unbounded);
    ASSERT_EQ(own.size(), 2u);
    ASSERT_EQ(own[0].decompositions.size(), 2u);
    EXPECT_EQ(own[0].decompositions[0].precursor, GLUCOSE);
    EXPECT_EQ(own[0].decompositions[1].precursor, C7H16OS2);
    // GLUCOSE as its own maximum admits only glucose.
    ASSERT_EQ(own[1].decompositions.size(), 1u);
    EXPECT_EQ(own[1].decompositions[0].precursor, GLUCOSE);
    // The glucose record is the same under wide and tight precursor bounds, so its fragments
    // depend on the candidate, not on the spectrum's bounds.
    EXPECT_TRUE(own[0].decompositions[0] == own[1].decompositions[0]);
}

// ------------------------------------ candidates with mixed element sets

// A spectrum's records as they are when every precursor candidate decomposes
// every fragment on an engine of its own, bounded by zero and the candidate.
ProperSpectrumResults each_candidate_on_its_own(MassDecomposer& precursor_engine, double precursor_mass,
                                                const std::vector<double>& fragments,
                                                const DecompositionParams& params) {
    // Each record is built the slow way, so the drivers' shared work can be compared against it.
    ProperSpectrumResults out;
    for (const Formula& candidate : precursor_engine.decompose(precursor_mass, params)) {
        SpectrumDecomposition d{};
        d.precursor = candidate;
        d.precursor_mass = compute_mass_for(candidate);
        // The distance in Da with no sign, matching what the drivers store.
        d.precursor_error_ppm = std::fabs(d.precursor_mass - precursor_mass);
        // The candidate itself is the upper bound and zero the lower one, on an engine used only
        // for this candidate.
        MassDecomposer own(Formula{}, candidate);
        for (double fragment : fragments) {
            d.fragments.push_back(own.decompose(fragment, params));
            // Mass and difference slots are added for every fragment, even one without formulas,
            // so all three vectors keep the fragment count.
            d.fragment_masses.emplace_back();
            d.fragment_errors_ppm.emplace_back();
            for (const Formula& f : d.fragments.back()) {
                d.fragment_masses.back().push_back(compute_mass_for(f));
                // Signed, formula mass minus measured mass, as in the driver records.
                d.fragment_errors_ppm.back().push_back(compute_mass_for(f) - fragment);
            }
        }
        out.decompositions.push_back(std::move(d));
    }
    return out;
}

// Precursor bounds and a query window under which the candidates of one
// precursor mass take part with different element sets; the precursors are
// drawn with masses in [lightest, heaviest).
struct MixedSetsCase {
    const char* name;
    Formula max_bounds;
    double tolerance_ppm;
    double min_dbe;
    double max_dbe;
    double lightest;
    double heaviest;
};

// Lets gtest print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& os, const MixedSetsCase& c) { return os << c.name; }

const Formula WIDE_CHNOPS = formula({{C, 30}, {H, 60}, {N, 6}, {O, 12}, {P, 2}, {S, 3}});

// Each row holds a name, a maximum formula, a tolerance in ppm, a DBE range and the precursor mass
// range. For example, hydrogen_free allows no hydrogen and uses 50 ppm.
const MixedSetsCase MIXED_SETS_CASES[] = {
    {"chnops", WIDE_CHNOPS, 10.0, 0.0, 40.0, 150.0, 600.0},
    {"narrow_dbe", WIDE_CHNOPS, 20.0, 3.0, 8.0, 200.0, 600.0},
    {"halogens_and_metals",
     formula({{C, 12}, {H, 20}, {N, 3}, {O, 6}, {F, 4}, {Na, 1}, {P, 1}, {S, 2}, {Cl, 3}, {K, 1}, {Br, 2}, {I, 1}}),
     8.0, 0.0, 30.0, 150.0, 350.0},
    {"hydrogen_free", formula({{C, 15}, {N, 4}, {O, 8}, {F, 6}, {S, 3}, {Cl, 4}, {Br, 2}, {I, 2}}), 50.0, 0.0, 40.0,
     200.0, 600.0},
};

// A formula within `max` in which each element takes part with even odds,
// with a mass in [lightest, heaviest).
Formula random_formula_within(std::mt19937_64& rng, const MixedSetsCase& c) {
    // Each draw includes every allowed element with odds of one half, at a count from 1 to its
    // maximum. Draws repeat until the mass falls in [lightest, heaviest).
    for (;;) {
        Formula f{};
        for (int e = 0; e < NUM_ELEMENTS; ++e) {
            if (c.max_bounds[e] > 0 && rng() % 2 == 0) {
                f[e] = std::uniform_int_distribution<int32_t>(1, c.max_bounds[e])(rng);
            }
        }
        const double mass = compute_mass_for(f);
        if (mass >= c.lightest && mass < c.heaviest) return f;
    }
}

// The sub-formula of `of`, among some random ones, whose mass is nearest the
// 200 Da floor of the tolerance.
Formula sub_formula_near_floor(std::mt19937_64& rng, const Formula& of) {
    // The search starts from the empty formula, 200 Da away from the floor.
    Formula best{};
    for (int k = 0; k < 200; ++k) {
        const Formula f = random_sub_formula(rng, of);
        // Only a strictly closer sub-formula replaces the current best, so ties keep the earlier
        // one.
        if (std::fabs(compute_mass_for(f) - 200.0) < std::fabs(compute_mass_for(best) - 200.0)) best = f;
    }
    return best;
}

// Measured masses whose tolerance window ends right at `formula_mass`: the
// tolerance is a share of the measured mass above 200 Da and of 200 Da below.
std::vector<double> tolerance_edges(double formula_mass, double tolerance_ppm) {
    // Above 200 Da the window is r × measured. So a measured M with M(1 − r) = m has its window
    // end at m. At 10 ppm and m = 300, this gives about 300.003 and 299.997, and the floored pair
    // gives 300.002 and 299.998.
    const double r = tolerance_ppm * 1e-6;
    // Which pair sits exactly on an edge depends on which side of 200 Da the measured mass falls.
    return {formula_mass / (1.0 - r), formula_mass / (1.0 + r), formula_mass + 200.0 * r, formula_mass - 200.0 * r};
}

// Sub-formula masses of `precursor` measured within half the tolerance, one
// noise peak, a zero mass (the empty formula, where its DBE passes), and the
// tolerance edges of a random sub-formula and of one near 200 Da.
std::vector<double> fragments_with_edges(std::mt19937_64& rng, const Formula& precursor, double tolerance_ppm) {
    // The zero mass comes first. It is explained by the empty formula only when DBE 1 passes the
    // case's range.
    std::vector<double> fragments = {0.0};
    for (int k = 0; k < 4; ++k) {
        // Four sub-formula masses are measured within half the tolerance, so each should be
        // explained at least by the sub-formula it came from.
        fragments.push_back(measured(rng, compute_mass_for(random_sub_formula(rng, precursor)), tolerance_ppm / 2));
    }
    // One uniform mass between 20 Da and the precursor's mass, which need not match any formula.
    fragments.push_back(std::uniform_real_distribution<double>(20.0, compute_mass_for(precursor))(rng));
    // The edges of two sub-formulas add eight masses, for 14 fragments in all.
    for (const Formula& f : {random_sub_formula(rng, precursor), sub_formula_near_floor(rng, precursor)}) {
        for (double m : tolerance_edges(compute_mass_for(f), tolerance_ppm)) fragments.push_back(m);
    }
    return fragments;
}

// Each element present sets one bit. Shifting uint32_t{1} by e requires NUM_ELEMENTS to be at most
// 32.
uint32_t element_set(const Formula& f) {
    uint32_t set = 0;
    for (int e = 0; e < NUM_ELEMENTS; ++e) set |= f[e] > 0 ? uint32_t{1} << e : 0;
    return set;
}

// Both spectrum roads and their verbose twins, at one thread and at three,
// against every candidate decomposing its fragments on its own engine.
class CandidatesWithMixedElementSets : public ::testing::TestWithParam<MixedSetsCase> {
  protected:
    // Spectra drawn for each case.
    static constexpr std::size_t SPECTRA = 12;

    static DecompositionParams params() {
        const MixedSetsCase& c = GetParam();
        // The minimum bounds are zero and the maximum bounds are the case's. The fields follow the
        // aggregate's order of tolerance, DBE range, minimum and maximum.
        DecompositionParams p{c.tolerance_ppm, c.min_dbe, c.max_dbe, Formula{}, c.max_bounds};
        return p;
    }

    static std::vector<SpectrumWithBounds> spectra(std::mt19937_64& rng) {
        const MixedSetsCase& c = GetParam();
        std::vector<SpectrumWithBounds> out;
        for (std::size_t i = 0; i < SPECTRA; ++i) {
            const Formula precursor = random_formula_within(rng, c);
            // Own bounds: a few maxima lowered, never below the precursor.
            Formula hi = c.max_bounds;
            for (int e = 0; e < NUM_ELEMENTS; ++e) {
                if (hi[e] > 0 && rng() % 4 == 0) {
                    // The new maximum is drawn between the precursor's count and the old maximum,
                    // so the precursor always stays a candidate under its own bounds.
                    hi[e] = std::uniform_int_distribution<int32_t>(precursor[e], hi[e])(rng);
                }
            }
            // The precursor mass is measured within half the tolerance, and the lower bound is
            // zero.
            out.push_back({measured(rng, compute_mass_for(precursor), c.tolerance_ppm / 2),
                           fragments_with_edges(rng, precursor, c.tolerance_ppm), Formula{}, hi});
        }
        return out;
    }

    template <class Run, class RunVerbose>
    static void expect_everywhere(const std::vector<ProperSpectrumResults>& expected, Run run, RunVerbose run_verbose) {
        // The inputs are checked first, so a case whose candidates all share one element set fails
        // here rather than passing trivially.
        expect_inputs_mix_sets(expected);
        // The same expectations are checked at one thread and at three.
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            OmpThreads team(threads);
            const std::vector<ProperSpectrumResults> plain = run();
            ASSERT_EQ(plain.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(plain[i].decompositions.size(), expected[i].decompositions.size()) << "spectrum " << i;
                for (std::size_t k = 0; k < expected[i].decompositions.size(); ++k) {
                    // Records are compared with ==. The failure message names the candidate by its
                    // formula text.
                    EXPECT_TRUE(plain[i].decompositions[k] == expected[i].decompositions[k])
                        << "spectrum " << i << ", candidate " << text(expected[i].decompositions[k].precursor);
                }
            }
            expect_verbose(run_verbose(), expected);
        }
    }

    // Inputs that prove something: most spectra have candidates of several
    // element sets, and candidates of one set that explain a fragment
    // differently.
    static void expect_inputs_mix_sets(const std::vector<ProperSpectrumResults>& expected) {
        std::size_t several_sets = 0, differing_within_a_set = 0;
        for (const ProperSpectrumResults& r : expected) {
            std::vector<uint32_t> sets;
            bool differing = false;
            for (const SpectrumDecomposition& a : r.decompositions) {
                sets.push_back(element_set(a.precursor));
                for (const SpectrumDecomposition& b : r.decompositions) {
                    // True once two candidates with the same element set give different fragment
                    // lists.
                    differing = differing ||
                                (element_set(a.precursor) == element_set(b.precursor) && a.fragments != b.fragments);
                }
            }
            std::sort(sets.begin(), sets.end());
            // After sorting, unique leaves one entry per distinct set. More than one means this
            // spectrum mixes sets.
            several_sets += std::unique(sets.begin(), sets.end()) - sets.begin() > 1 ? 1 : 0;
            differing_within_a_set += differing ? 1 : 0;
        }
        // With 12 spectra, at least 6 must mix element sets, and below, at least 4 must show
        // differing candidates within a set.
        EXPECT_GE(several_sets, expected.size() / 2);
        EXPECT_GE(differing_within_a_set, expected.size() / 3);
    }
};

TEST_P(CandidatesWithMixedElementSets, SharedBounds) {
    std::mt19937_64 rng(41);
    std::vector<Spectrum> spectra;
    // Each spectrum's own bounds are dropped. Only its masses are kept for the shared-bounds
    // drivers.
    for (const SpectrumWithBounds& s : CandidatesWithMixedElementSets::spectra(rng)) {
        spectra.push_back({s.precursor_mass, s.fragment_masses});
    }
    const DecompositionParams p = params();
    // A single precursor engine under the shared bounds gives every spectrum's candidates for the
    // expectation.
    MassDecomposer precursor_engine(p.min_bounds, p.max_bounds);
    std::vector<ProperSpectrumResults> expected;
    for (const Spectrum& s : spectra) {
        expected.push_back(each_candidate_on_its_own(precursor_engine, s.precursor_mass, s.fragment_masses, p));
    }
    expect_everywhere(
        expected, [&] { return MassDecomposer::decompose_spectra_parallel(spectra, p); },
        [&] { return MassDecomposer::decompose_spectra_parallel_verbose(spectra, p); });
}

TEST_P(CandidatesWithMixedElementSets, OwnBounds) {
    std::mt19937_64 rng(43);
    const std::vector<SpectrumWithBounds> spectra = CandidatesWithMixedElementSets::spectra(rng);
    // The shared bounds are not read.
    DecompositionParams p = params();
    // The shared maximum is cleared, so only each spectrum's own bounds can produce candidates.
    p.max_bounds = Formula{};
    std::vector<ProperSpectrumResults> expected;
    for (const SpectrumWithBounds& s : spectra) {
        // The precursor engine is built from this spectrum's own bounds, as the per-bounds drivers
        // are expected to do.
        MassDecomposer precursor_engine(s.precursor_min_bounds, s.precursor_max_bounds);
        expected.push_back(each_candidate_on_its_own(precursor_engine, s.precursor_mass, s.fragment_masses, p));
    }
    expect_everywhere(
        expected, [&] { return MassDecomposer::decompose_spectra_parallel_per_bounds(spectra, p); },
        [&] { return MassDecomposer::decompose_spectra_parallel_per_bounds_verbose(spectra, p); });
}

// Test names carry the case name, such as Cases/CandidatesWithMixedElementSets.OwnBounds/chnops.
INSTANTIATE_TEST_SUITE_P(Cases, CandidatesWithMixedElementSets, ::testing::ValuesIn(MIXED_SETS_CASES),
                         [](const ::testing::TestParamInfo<MixedSetsCase>& info) { return info.param.name; });

// A group member's share of a fragment: exactly the group's formulas within
// the member's counts, in order, with their masses and differences, whether
// the counts compared fit a byte or not (members and formulas either side of
// 127 and 128).
struct ShareCase {
    const char* name;
    double fragment_mass;
    // Must agree with what the engine finds, which the test asserts before using the case.
    bool some_count_past_a_byte;  // of the formulas the group's engine finds
};

std::ostream& operator<<(std::ostream& os, const ShareCase& c) { return os << c.name; }

class MemberShares : public ::testing::TestWithParam<ShareCase> {};

TEST_P(MemberShares, AreTheGroupsFormulasWithinTheMembersCounts) {
    const ShareCase& c = GetParam();
    // 200 carbons and 300 hydrogens allow counts well past 127, while oxygen is capped at 2.
    const Formula group_bounds = formula({{C, 200}, {H, 300}, {O, 2}});
    // 1000 ppm gives windows of 0.6 Da at 600 and 1.1 Da at 1100, wide enough for more than 10
    // formulas.
    const DecompositionParams params{1000.0, 0.0, 200.0, Formula{}, group_bounds};
    MassDecomposer engine(Formula{}, group_bounds);
    const std::vector<Formula> found = engine.decompose(c.fragment_mass, params);
    ASSERT_GT(found.size(), 10u);
    // This checks whether any count in any found formula is 128 or more.
    const bool past_a_byte = std::any_of(found.begin(), found.end(),
                                         [](const Formula& f) { return *std::max_element(f.begin(), f.end()) >= 128; });
    // Guards the case's premise, so each case really exercises counts on the side of 128 it names.
    ASSERT_EQ(past_a_byte, c.some_count_past_a_byte);

    FormulaAnnotation::detail::FragmentShares shares;
    // The group's formulas are searched once. Every member below then takes its share from this
    // one search.
    shares.find(engine, c.fragment_mass, params);
    std::size_t members_taking_part_of_it = 0;
    // 5 × 6 × 2 = 60 members, with counts on both sides of 127 and 128.
    for (int32_t carbons : {60, 70, 127, 128, 200}) {
        for (int32_t hydrogens : {40, 126, 127, 128, 129, 300}) {
            for (int32_t oxygens : {0, 2}) {
                SpectrumDecomposition record;
                record.precursor = formula({{C, carbons}, {H, hydrogens}, {O, oxygens}});
                // One slot each is made ready, because give_share fills fragment 0 of the record.
                record.fragments.resize(1);
                record.fragment_masses.resize(1);
                record.fragment_errors_ppm.resize(1);
                shares.give_share(record, 0, group_bounds);

                std::vector<Formula> expected;
                for (const Formula& f : found) {
                    bool within = true;
                    // A formula belongs to the member's share only if none of its counts exceeds
                    // the member's.
                    for (int e = 0; e < NUM_ELEMENTS; ++e) within = within && f[e] <= record.precursor[e];
                    if (within) expected.push_back(f);
                }
                SCOPED_TRACE(text(record.precursor));
                EXPECT_EQ(record.fragments[0], expected);
                ASSERT_EQ(record.fragment_masses[0].size(), expected.size());
                ASSERT_EQ(record.fragment_errors_ppm[0].size(), expected.size());
                for (std::size_t k = 0; k < expected.size(); ++k) {
                    EXPECT_EQ(record.fragment_masses[0][k], compute_mass_for(expected[k]));
                    EXPECT_EQ(record.fragment_errors_ppm[0][k], compute_mass_for(expected[k]) - c.fragment_mass);
                }
                // Counts members whose share is neither empty nor the whole group, the cases where
                // the filter actually decides something.
                members_taking_part_of_it += !expected.empty() && expected.size() < found.size() ? 1 : 0;
            }
        }
    }
    // More than 10 of the 60 members must take only part of the group's formulas.
    EXPECT_GT(members_taking_part_of_it, 10u);
}

// At 600 Da no found count passes a byte, and at 1100 Da some do.
const ShareCase SHARE_CASES[] = {
    {"counts_within_a_byte", 600.0, false},
    {"counts_past_a_byte", 1100.0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, MemberShares, ::testing::ValuesIn(SHARE_CASES),
                         [](const ::testing::TestParamInfo<ShareCase>& info) { return info.param.name; });

}  // namespace
