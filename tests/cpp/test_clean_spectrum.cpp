// Cleaning a known-precursor spectrum: keep the fragments some formula
// explains, with every candidate and its signed ppm error.
#include <cmath>
#include <set>
#include <vector>

#include "batch_test_support.hpp"

namespace {

// Glucose is the fixture's default precursor and also the sole candidate expected for the
// 180.063388 Da peak. The other three formulas fit element by element inside it, so they can be
// explained as its fragments.
const Formula GLUCOSE = formula({{C, 6}, {H, 12}, {O, 6}});
const Formula C6H10O5 = formula({{C, 6}, {H, 10}, {O, 5}});
const Formula C2H4O2 = formula({{C, 2}, {H, 4}, {O, 2}});
const Formula C5H8O2 = formula({{C, 5}, {H, 8}, {O, 2}});

// Each test gets a fresh engine and fresh params. Reassigning params_ inside a test therefore
// changes every later clean call in that test only.
class CleanGlucose : public ::testing::Test {
  protected:
    // The precursor defaults to glucose. The engine and params_ are passed through unchanged, so
    // clean reports exactly what clean_spectrum_known_precursor returns.
    Cleaned clean(const std::vector<double>& masses, const std::vector<double>& intensities,
                  const Formula& precursor = GLUCOSE) {
        return engine_.clean_spectrum_known_precursor(precursor, masses, intensities, params_);
    }

    // Both constructor formulas are empty, yet every test here still finds candidates. The
    // precursor given to each call is what bounds the fragments.
    MassDecomposer engine_{Formula{}, Formula{}};
    // Under this setting, 0.00003 Da on 60.0211 Da (about 0.5 ppm) is accepted, but 0.002 Da on
    // 250.04574 Da (about 8 ppm) is not, which is why the candidate test raises it to 10.
    DecompositionParams params_ = known_precursor_params(5.0);
};

TEST_F(CleanGlucose, KeepsExplainedFragmentsWithTheirIntensities) {
    // No formula inside glucose lies near 100.0 Da, so that peak is dropped together with its
    // intensity 1.0. The other three keep their input order.
    const std::vector<double> masses = {180.063388, 162.0528, 60.0211, 100.0};
    const Cleaned out = clean(masses, {4.0, 3.0, 2.0, 1.0});
    // Reported masses are the measured ones, bit for bit.
    EXPECT_EQ(out.masses, (std::vector<double>{180.063388, 162.0528, 60.0211}));
    EXPECT_EQ(out.intensities, (std::vector<double>{4.0, 3.0, 2.0}));
    EXPECT_EQ(out.fragment_formulas, (std::vector<std::vector<Formula>>{{GLUCOSE}, {C6H10O5}, {C2H4O2}}));
    // ASSERT rather than EXPECT stops the test before fragment_errors_ppm[i][0] is indexed on a
    // result of the wrong length.
    ASSERT_EQ(out.fragment_errors_ppm.size(), 3u);
    // (formula mass - measured) / measured: 0.000002 / 180.063388,
    // 0.000025 / 162.0528 and 0.00003 / 60.0211 Da, all heavier.
    EXPECT_NEAR(out.fragment_errors_ppm[0][0], 0.000002e6 / 180.063388, 1e-6);
    EXPECT_NEAR(out.fragment_errors_ppm[1][0], 0.000025e6 / 162.0528, 1e-6);
    EXPECT_NEAR(out.fragment_errors_ppm[2][0], 0.00003e6 / 60.0211, 1e-6);
}

// The unexplained peak sits between two explained ones. Output is compacted, so intensity 30 stays
// paired with 162.0528 instead of sliding into the gap.
TEST_F(CleanGlucose, MiddleFragmentWithoutCandidateLeavesNoGap) {
    const Cleaned out = clean({60.0211, 100.0, 162.0528}, {10.0, 20.0, 30.0});
    EXPECT_EQ(out.masses, (std::vector<double>{60.0211, 162.0528}));
    EXPECT_EQ(out.intensities, (std::vector<double>{10.0, 30.0}));
    EXPECT_EQ(out.fragment_formulas, (std::vector<std::vector<Formula>>{{C2H4O2}, {C6H10O5}}));
    EXPECT_EQ(out.fragment_errors_ppm.size(), 2u);
}

TEST_F(CleanGlucose, OnlyTheShorterOfMassesAndIntensitiesCounts) {
    // Three masses but two intensities: glucose's 180.063388 Da is dropped for lack of an
    // intensity, even though it would be explained.
    const Cleaned fewer_intensities = clean({60.0211, 162.0528, 180.063388}, {1.0, 2.0});
    EXPECT_EQ(fewer_intensities.masses, (std::vector<double>{60.0211, 162.0528}));
    EXPECT_EQ(fewer_intensities.intensities, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(fewer_intensities.fragment_formulas.size(), 2u);
    EXPECT_EQ(fewer_intensities.fragment_errors_ppm.size(), 2u);

    // The third intensity, 3.0, has no mass and does not appear in the output.
    const Cleaned fewer_masses = clean({60.0211, 162.0528}, {1.0, 2.0, 3.0});
    EXPECT_EQ(fewer_masses.masses, (std::vector<double>{60.0211, 162.0528}));
    EXPECT_EQ(fewer_masses.intensities, (std::vector<double>{1.0, 2.0}));

    // A mass beyond the intensities is still decomposed, so it can still fail.
    expect_mass_too_large([&] { clean({60.0211, 162.0528, 1e16}, {1.0, 2.0}); }, "mass beyond the intensities");
}

// Each case cleans a one-peak spectrum. fragment_errors_ppm[0][0] is therefore the error of its
// only candidate.
TEST_F(CleanGlucose, PpmDenominatorIsTheMeasuredMassExceptAtZero) {
    struct Case {
        const char* name;
        double mass;
        Formula expected;
        double denominator;
    };
    // Below 200 Da the measured mass itself divides: C5H8O2 (100.05243 Da)
    // measured 0.0004 Da light reports about 4 ppm, not 2. A zero mass
    // divides by 200 and reports 0 for the empty formula rather than NaN.
    const Case cases[] = {
        {"light fragment, formula heavier", 100.05203, C5H8O2, 100.05203},
        {"light fragment, formula lighter", 100.05283, C5H8O2, 100.05283},
        {"zero mass", 0.0, Formula{}, 200.0},
        {"heavy fragment", 162.0526, C6H10O5, 162.0526},
    };
    // SCOPED_TRACE labels any failure inside the loop with the case name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cleaned out = clean({c.mass}, {1.0});
        ASSERT_EQ(out.fragment_formulas, (std::vector<std::vector<Formula>>{{c.expected}}));
        // The error is formula minus measured, so a measured mass that is too light gives a
        // positive error. Example: 100.05243 - 100.05203 = 0.0004 Da, and 0.0004 x 1e6 / 100.05203
        // is about 3.998 ppm.
        const double error_da = compute_mass_for(c.expected) - c.mass;
        EXPECT_DOUBLE_EQ(out.fragment_errors_ppm[0][0], error_da * 1e6 / c.denominator);
    }
    EXPECT_NEAR(clean({100.05203}, {1.0}).fragment_errors_ppm[0][0], 4.0, 0.01);
    EXPECT_NEAR(clean({100.05283}, {1.0}).fragment_errors_ppm[0][0], -4.0, 0.01);
    // The exact comparison holds because the empty formula's mass is 0, so 0 x 1e6 / 200 is
    // exactly 0 and not an approximation.
    EXPECT_EQ(clean({0.0}, {1.0}).fragment_errors_ppm[0][0], 0.0);
}

TEST_F(CleanGlucose, AllCandidatesInEngineOrderWithOneDenominator) {
    // Inside C26H12O7S2, 250.04574 Da is explained by C16H10OS (0.000504 Da
    // light) and C12H10O6 (0.002 Da heavy).
    const Formula precursor = formula({{C, 26}, {H, 12}, {O, 7}, {S, 2}});
    const double mass = 250.04574;
    // decompose_spectrum_known_precursor gives the engine's own candidate order at 10 ppm. The
    // cleaned output must reproduce that order, not merely the same set.
    const std::vector<Formula> candidates =
        engine_.decompose_spectrum_known_precursor(precursor, {mass}, known_precursor_params(10.0))[0];
    ASSERT_EQ(candidates.size(), 2u);

    // 10 ppm is needed to keep C12H10O6: its 0.002 Da offset is 0.002 x 1e6 / 250.04574, about 8
    // ppm, which is beyond 5.
    params_ = known_precursor_params(10.0);
    const Cleaned out = clean({mass}, {7.0}, precursor);
    ASSERT_EQ(out.fragment_formulas.size(), 1u);
    EXPECT_EQ(out.fragment_formulas[0], candidates);
    ASSERT_EQ(out.fragment_errors_ppm[0].size(), 2u);
    // Both candidates divide by the same measured mass, even though their errors have opposite
    // signs.
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_DOUBLE_EQ(out.fragment_errors_ppm[0][k], (compute_mass_for(candidates[k]) - mass) * 1e6 / mass);
    }
    // The set comparison checks which two formulas were found without fixing their order, since
    // the order is already checked against the engine.
    EXPECT_EQ(std::set<Formula>(candidates.begin(), candidates.end()),
              (std::set<Formula>{formula({{C, 16}, {H, 10}, {O, 1}, {S, 1}}), formula({{C, 12}, {H, 10}, {O, 6}})}));
}

TEST_F(CleanGlucose, NoFragmentsGiveAnEmptyResult) {
    // Empty masses and intensities must give four empty vectors rather than throwing.
    const Cleaned out = clean({}, {});
    EXPECT_TRUE(out.masses.empty());
    EXPECT_TRUE(out.intensities.empty());
    EXPECT_TRUE(out.fragment_formulas.empty());
    EXPECT_TRUE(out.fragment_errors_ppm.empty());
}

// ----------------------------------------------------------- the drivers

TEST(CleaningDrivers, ResultsDoNotDependOnTheSharedBounds) {
    // The parallel drivers run with OmpThreads(4) in scope, so results are compared across a
    // multi-threaded run.
    OmpThreads threads(4);
    // A fixed seed of 23 keeps the 30 random spectra the same on every run.
    std::mt19937_64 rng(23);
    const std::vector<CleanInput> spectra = random_clean_inputs(rng, 30);

    DecompositionParams reference = known_precursor_params(5.0);
    // The reference params take their maximum bounds from chnops_params. Every variant below then
    // replaces both bounds.
    reference.max_bounds = chnops_params().max_bounds;
    const auto cleaned = MassDecomposer::clean_spectra_known_precursor_parallel(spectra, reference);
    const auto normalized = MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel(spectra, reference);
    std::size_t kept = 0;
    for (const Cleaned& c : cleaned) kept += c.masses.size();
    // The reference must keep more peaks than there are spectra. This makes the equality checks
    // below compare something other than mostly empty results.
    ASSERT_GT(kept, spectra.size());

    struct Bounds {
        const char* name;
        Formula min, max;
    };
    Formula huge{};
    // The value 1000 in every element gives an upper bound that admits practically everything. As
    // a minimum, the same value exceeds the empty maximum.
    huge.fill(1000);
    // If the cleaners used these bounds, "nothing allowed" or "minimum above maximum" would keep
    // no peaks. Equality with the reference shows that only each spectrum's precursor limits the
    // fragments.
    const Bounds variants[] = {
        {"nothing allowed", Formula{}, Formula{}},
        {"everything allowed", Formula{}, huge},
        {"minimum above maximum", huge, Formula{}},
        {"a single element", formula({{C, 1}}), formula({{C, 3}})},
    };
    for (const Bounds& b : variants) {
        SCOPED_TRACE(b.name);
        DecompositionParams params = reference;
        params.min_bounds = b.min;
        params.max_bounds = b.max;
        const auto c = MassDecomposer::clean_spectra_known_precursor_parallel(spectra, params);
        const auto n = MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel(spectra, params);
        ASSERT_EQ(c.size(), cleaned.size());
        ASSERT_EQ(n.size(), normalized.size());
        for (std::size_t i = 0; i < spectra.size(); ++i) {
            // Cleaned is compared with operator== inside EXPECT_TRUE, so a failure reports only
            // the spectrum index, not the differing contents.
            EXPECT_TRUE(c[i] == cleaned[i]) << "spectrum " << i;
            EXPECT_TRUE(n[i] == normalized[i]) << "spectrum " << i;
        }
    }
}

TEST(CleaningDrivers, CleaningIgnoresPrecursorMassAndLimit) {
    const Formula glucose = GLUCOSE;
    const std::vector<double> masses = {180.063388, 162.0528, 60.0211, 100.0};
    const std::vector<double> intensities = {4.0, 3.0, 2.0, 1.0};
    // The three CleanInput entries differ only in their last two fields, including a negative
    // value and NaN. Identical outputs show the cleaner reads neither field.
    const std::vector<CleanInput> spectra = {
        {glucose, masses, intensities, 0.0, 0.0},
        {glucose, masses, intensities, 180.0634, 5.0},
        {glucose, masses, intensities, -1.0, std::nan("")},
    };
    const auto out = MassDecomposer::clean_spectra_known_precursor_parallel(spectra, known_precursor_params(5.0));
    ASSERT_EQ(out.size(), 3u);
    // Three of the four peaks are kept, as in the single-spectrum test with the same masses.
    EXPECT_EQ(out[0].masses.size(), 3u);
    EXPECT_TRUE(out[1] == out[0]);
    EXPECT_TRUE(out[2] == out[0]);
}

}  // namespace
