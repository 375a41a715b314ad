// Spectrum decomposition: precursor candidates with the fragments each of them
// explains, and fragments of a known precursor; workers and batch drivers.
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "batch_test_support.hpp"

namespace {

const Formula GLUCOSE = formula({{C, 6}, {H, 12}, {O, 6}});
const Formula C7H16OS2 = formula({{C, 7}, {H, 16}, {O, 1}, {S, 2}});

// Every formula between zero and `precursor` within the tolerance window of
// `mass` (floored at 200 Da) whose DBE is a whole number in the window,
// found by trying every count vector; engine order is not reproduced, so the
// result is sorted.
std::vector<Formula> sub_formulas_near(const Formula& precursor, double mass, const DecompositionParams& params) {
    std::vector<Formula> found;
    const double tolerance = params.tolerance_ppm * (std::max(mass, 200.0) * 1e-6);
    Formula f{};
    std::function<void(int, double)> walk = [&](int e, double partial) {
        if (e == NUM_ELEMENTS) {
            if (std::fabs(compute_mass_for(f) - mass) > tolerance) return;
            const int twice_dbe =
                2 * (f[C] + f[Si] + 1) + f[N] + f[B] + f[As] + 3 * f[P] - f[H] - f[F] - f[Cl] - f[Br] - f[I];
            if (twice_dbe % 2 != 0) return;
            if (twice_dbe / 2 < params.min_dbe || twice_dbe / 2 > params.max_dbe) return;
            found.push_back(f);
            return;
        }
        for (int32_t n = 0; n <= std::max(precursor[e], 0); ++n) {
            const double with_n = partial + n * ATOMIC_MASSES[e];
            if (with_n > mass + tolerance + 1e-6) break;  // heavier counts only overshoot more
            f[e] = n;
            walk(e + 1, with_n);
        }
        f[e] = 0;
    };
    walk(0, 0.0);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<Formula> sorted(std::vector<Formula> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ------------------------------------------------------ known precursor

TEST(KnownPrecursor, GlucoseFragments) {
    MassDecomposer unused(Formula{}, Formula{});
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
    EXPECT_TRUE(unused.decompose_spectrum_known_precursor(GLUCOSE, {}, params).empty());
}

TEST(KnownPrecursor, FragmentsAreExactlyTheSubFormulasInTheWindow) {
    MassDecomposer unused(Formula{}, Formula{});
    const DecompositionParams params = known_precursor_params(10.0);
    const Formula precursor = formula({{C, 7}, {H, 14}, {N, 2}, {O, 4}, {S, 1}});
    std::mt19937_64 rng(3);
    std::vector<double> masses;
    for (int k = 0; k < 25; ++k) {
        masses.push_back(measured(rng, compute_mass_for(random_sub_formula(rng, precursor)), 5.0));
    }
    const std::vector<std::vector<Formula>> out = unused.decompose_spectrum_known_precursor(precursor, masses, params);
    ASSERT_EQ(out.size(), masses.size());
    for (std::size_t j = 0; j < masses.size(); ++j) {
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
    const auto out = MassDecomposer::decompose_spectra_known_precursor_parallel(spectra, params);
    ASSERT_EQ(out.size(), 3u);
    const std::vector<std::vector<Formula>> first = {
        {GLUCOSE}, {formula({{C, 6}, {H, 10}, {O, 5}})}, {formula({{C, 2}, {H, 4}, {O, 2}})}, {}};
    EXPECT_EQ(out[0], first);
    EXPECT_TRUE(out[1].empty());
    // Glucose is not inside C7H16OS2; C2H4O2 needs two oxygens.
    const std::vector<std::vector<Formula>> third = {{C7H16OS2}, {}};
    EXPECT_EQ(out[2], third);
}

// ------------------------------------------------- spectrum decomposition

TEST(SpectrumDecomposition, GlucoseSpectrum) {
    const DecompositionParams params = chnops_params();
    MassDecomposer engine(params.min_bounds, params.max_bounds);
    const std::vector<double> fragments = {162.0528, 60.0215, 100.0};
    const ProperSpectrumResults out = engine.decompose_spectrum(180.063388, fragments, params);

    ASSERT_EQ(out.decompositions.size(), 2u);
    const SpectrumDecomposition& glucose = out.decompositions[0];
    EXPECT_EQ(glucose.precursor, GLUCOSE);
    // Formula mass, not the measured one; its distance in Da, not ppm.
    EXPECT_NEAR(glucose.precursor_mass, 180.06339, 1e-9);
    EXPECT_NEAR(glucose.precursor_error_ppm, 0.000002, 1e-9);
    const std::vector<std::vector<Formula>> fragment_formulas = {
        {formula({{C, 6}, {H, 10}, {O, 5}})}, {formula({{C, 2}, {H, 4}, {O, 2}})}, {}};
    EXPECT_EQ(glucose.fragments, fragment_formulas);
    ASSERT_EQ(glucose.fragment_masses.size(), 3u);
    ASSERT_EQ(glucose.fragment_errors_ppm.size(), 3u);
    ASSERT_EQ(glucose.fragment_masses[0].size(), 1u);
    ASSERT_EQ(glucose.fragment_masses[1].size(), 1u);
    EXPECT_NEAR(glucose.fragment_masses[0][0], 162.052825, 1e-9);
    EXPECT_NEAR(glucose.fragment_masses[1][0], 60.02113, 1e-9);
    // Signed differences in Da: C6H10O5 is heavier than 162.0528, C2H4O2
    // lighter than 60.0215.
    EXPECT_NEAR(glucose.fragment_errors_ppm[0][0], 0.000025, 1e-9);
    EXPECT_NEAR(glucose.fragment_errors_ppm[1][0], -0.00037, 1e-9);
    EXPECT_TRUE(glucose.fragment_masses[2].empty());
    EXPECT_TRUE(glucose.fragment_errors_ppm[2].empty());

    const SpectrumDecomposition& other = out.decompositions[1];
    EXPECT_EQ(other.precursor, C7H16OS2);
    EXPECT_NEAR(other.precursor_mass, 180.064257, 1e-9);
    EXPECT_NEAR(other.precursor_error_ppm, 0.000869, 1e-9);

    // A formula lighter than the measurement still has a positive distance.
    int seen = 0;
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
    EXPECT_EQ(seen, 2);
}

TEST(SpectrumDecomposition, EveryCandidateCarriesItsOwnFragmentsMassesAndErrors) {
    const DecompositionParams params = chnops_params();
    MassDecomposer engine(params.min_bounds, params.max_bounds);
    std::mt19937_64 rng(5);
    std::size_t decompositions = 0;
    for (const Spectrum& s : random_spectra(rng, 20)) {
        const ProperSpectrumResults out = engine.decompose_spectrum(s.precursor_mass, s.fragment_masses, params);
        EXPECT_EQ(out.decompositions.size(), engine.decompose(s.precursor_mass, params).size());
        for (const SpectrumDecomposition& d : out.decompositions) {
            ++decompositions;
            EXPECT_EQ(d.precursor_mass, compute_mass_for(d.precursor));
            EXPECT_EQ(d.precursor_error_ppm, std::fabs(compute_mass_for(d.precursor) - s.precursor_mass));
            ASSERT_EQ(d.fragments.size(), s.fragment_masses.size());
            ASSERT_EQ(d.fragment_masses.size(), s.fragment_masses.size());
            ASSERT_EQ(d.fragment_errors_ppm.size(), s.fragment_masses.size());
            for (std::size_t j = 0; j < s.fragment_masses.size(); ++j) {
                EXPECT_EQ(sorted(d.fragments[j]), sub_formulas_near(d.precursor, s.fragment_masses[j], params));
                ASSERT_EQ(d.fragment_masses[j].size(), d.fragments[j].size());
                ASSERT_EQ(d.fragment_errors_ppm[j].size(), d.fragments[j].size());
                for (std::size_t k = 0; k < d.fragments[j].size(); ++k) {
                    const double mass = compute_mass_for(d.fragments[j][k]);
                    EXPECT_EQ(d.fragment_masses[j][k], mass);
                    EXPECT_EQ(d.fragment_errors_ppm[j][k], mass - s.fragment_masses[j]);
                }
            }
        }
    }
    EXPECT_GE(decompositions, 20u);
}

TEST(SpectrumDecomposition, NoFragmentsAndNoPrecursorCandidate) {
    const DecompositionParams params = chnops_params();
    MassDecomposer engine(params.min_bounds, params.max_bounds);

    const ProperSpectrumResults bare = engine.decompose_spectrum(180.063388, {}, params);
    ASSERT_EQ(bare.decompositions.size(), 2u);
    for (const SpectrumDecomposition& d : bare.decompositions) {
        EXPECT_TRUE(d.fragments.empty());
        EXPECT_TRUE(d.fragment_masses.empty());
        EXPECT_TRUE(d.fragment_errors_ppm.empty());
    }
    // A precursor candidate stays even when no fragment fits inside it.
    const ProperSpectrumResults unexplained = engine.decompose_spectrum(180.063388, {100.5}, params);
    ASSERT_EQ(unexplained.decompositions.size(), 2u);
    EXPECT_EQ(unexplained.decompositions[0].fragments, std::vector<std::vector<Formula>>(1));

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
    EXPECT_TRUE(shared[1].decompositions.empty());
    ASSERT_EQ(shared[2].decompositions.size(), 2u);
    EXPECT_TRUE(shared[2].decompositions[0].fragments.empty());

    // Two equal spectra, each searched within its own bounds; the shared
    // bounds are not read.
    DecompositionParams unbounded = params;
    unbounded.max_bounds = Formula{};
    const std::vector<ProperSpectrumResults> own = MassDecomposer::decompose_spectra_parallel_per_bounds(
        {{180.063388, fragments, params.min_bounds, params.max_bounds}, {180.063388, fragments, Formula{}, GLUCOSE}},
        unbounded);
    ASSERT_EQ(own.size(), 2u);
    ASSERT_EQ(own[0].decompositions.size(), 2u);
    EXPECT_EQ(own[0].decompositions[0].precursor, GLUCOSE);
    EXPECT_EQ(own[0].decompositions[1].precursor, C7H16OS2);
    ASSERT_EQ(own[1].decompositions.size(), 1u);
    EXPECT_EQ(own[1].decompositions[0].precursor, GLUCOSE);
    EXPECT_TRUE(own[0].decompositions[0] == own[1].decompositions[0]);
}

}  // namespace
