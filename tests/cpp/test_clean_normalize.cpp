// Cleaning with mass normalization: the mass-weighted error line, the
// model-guided choice among candidates, the correction and the drop limit.
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "batch_test_support.hpp"
#include "linear_fit.hpp"

using FormulaAnnotation::detail::finalize_fit;
using FormulaAnnotation::detail::FitSums;
using FormulaAnnotation::detail::Line;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double NO_LIMIT = 1e9;

const Formula GLUCOSE = formula({{C, 6}, {H, 12}, {O, 6}});
const Formula C26H12O7S2 = formula({{C, 26}, {H, 12}, {O, 7}, {S, 2}});    // 500.002447 Da
const Formula C62H40O22S2 = formula({{C, 62}, {H, 40}, {O, 22}, {S, 2}});  // 1200.145272 Da
const Formula C16H10OS = formula({{C, 16}, {H, 10}, {O, 1}, {S, 1}});      // 250.045236 Da
const Formula C12H10O6 = formula({{C, 12}, {H, 10}, {O, 6}});              // 250.047740 Da
// Inside both big precursors, at 10 ppm this mass has exactly the two
// candidates above: C16H10OS 0.000504 Da light, C12H10O6 0.002 Da heavy.
constexpr double TWO_CANDIDATE_MASS = 250.04574;

// ------------------------------------------------------------ the fit alone

Line fit(std::initializer_list<std::array<double, 3>> points) {
    FitSums sums;
    for (const auto& [x, y, w] : points) sums.add(x, y, w);
    return finalize_fit(sums);
}

TEST(MassErrorLine, WeightsByMass) {
    const Line weighted = fit({{100.0, 0.002, 100.0}, {200.0, 0.0, 200.0}, {300.0, 0.001, 300.0}});
    EXPECT_NEAR(weighted.b, -2e-6, 1e-15);
    EXPECT_NEAR(weighted.a, 0.0013, 1e-15);
    EXPECT_NEAR(weighted.a + weighted.b * 250.0, 0.0008, 1e-15);

    // The same points with equal weights lie on another line.
    const Line unweighted = fit({{100.0, 0.002, 1.0}, {200.0, 0.0, 1.0}, {300.0, 0.001, 1.0}});
    EXPECT_NEAR(unweighted.b, -5e-6, 1e-15);
    EXPECT_NEAR(unweighted.a, 0.002, 1e-15);
}

TEST(MassErrorLine, DegenerateFitsTakeTheWeightedMean) {
    const Line none = fit({});
    EXPECT_EQ(none.a, 0.0);
    EXPECT_EQ(none.b, 0.0);

    // A lone point at this mass leaves a computed determinant of rounding
    // residue far above the threshold; it still determines no slope.
    const double x = 1200.1479;
    FitSums lone;
    lone.add(x, -0.002628, x);
    ASSERT_GT(std::fabs(lone.Sw * lone.Sxx - lone.Sx * lone.Sx), 1e-12);
    const Line single = finalize_fit(lone);
    EXPECT_EQ(single.b, 0.0);
    EXPECT_EQ(single.a, lone.Sy / lone.Sw);
    EXPECT_NEAR(single.a, -0.002628, 1e-15);

    // Several points at one mass: their weighted mean, no slope.
    const Line stacked = fit({{x, 0.001, x}, {x, 0.003, 3.0 * x}});
    EXPECT_EQ(stacked.b, 0.0);
    EXPECT_NEAR(stacked.a, 0.0025, 1e-15);

    // Distinct masses whose determinant (2e-16) is below the absolute
    // threshold: the weighted mean again, not the line through both points
    // (slope 30).
    const Line tiny = fit({{1e-4, 0.001, 1e-4}, {2e-4, 0.004, 2e-4}});
    EXPECT_EQ(tiny.b, 0.0);
    EXPECT_NEAR(tiny.a, 0.003, 1e-15);

    // Determinant 2: an ordinary line through both points.
    const Line two = fit({{1.0, 0.001, 1.0}, {2.0, 0.003, 2.0}});
    EXPECT_NEAR(two.b, 0.002, 1e-15);
    EXPECT_NEAR(two.a, -0.001, 1e-15);
}

// ------------------------------------------------------------- the worker

class NormalizeSpectrum : public ::testing::Test {
  protected:
    Normalized normalize(const Formula& precursor, const std::vector<double>& masses,
                         const std::vector<double>& intensities, double precursor_mass, double limit) {
        return engine_.clean_and_normalize_spectrum_known_precursor(precursor, masses, intensities, precursor_mass,
                                                                    limit, params_);
    }
    std::vector<Formula> candidates(const Formula& precursor, double mass) {
        return engine_.decompose_spectrum_known_precursor(precursor, {mass}, params_)[0];
    }
    // Index of the candidate whose error (formula mass - mass) is nearest `model`.
    std::size_t nearest(const std::vector<Formula>& found, double mass, double model) {
        std::size_t best = 0;
        for (std::size_t k = 1; k < found.size(); ++k) {
            if (std::fabs(compute_mass_for(found[k]) - mass - model) <
                std::fabs(compute_mass_for(found[best]) - mass - model)) {
                best = k;
            }
        }
        return best;
    }

    MassDecomposer engine_{Formula{}, Formula{}};
    DecompositionParams params_ = known_precursor_params(10.0);
};

TEST_F(NormalizeSpectrum, NoFragmentsGiveAnEmptyResult) {
    const Normalized out = normalize(GLUCOSE, {}, {}, 180.0634, 5.0);
    EXPECT_TRUE(out.masses_normalized.empty());
    EXPECT_TRUE(out.intensities.empty());
    EXPECT_TRUE(out.fragment_formulas.empty());
    EXPECT_TRUE(out.fragment_errors_ppm.empty());
}

// Three fragments of C30H40O6S2, each with one candidate, measured with
// errors +0.002, 0.0 and +0.001 Da near 100, 200 and 300 Da, and no
// precursor mass.
class WeightedSpectrum : public NormalizeSpectrum {
  protected:
    void SetUp() override {
        params_ = known_precursor_params(20.0);
        for (std::size_t k = 0; k < 3; ++k) masses_.push_back(compute_mass_for(formulas_[k]) - errors_[k]);
        for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(candidates(precursor_, masses_[k]).size(), 1u);
    }

    struct Reference {
        long double a, b;
        double at(double mass) const { return static_cast<double>(a + b * mass); }
    };
    // Least-squares line through the three points from weighted centred
    // sums in long double; weights are the masses, or all equal.
    Reference reference_line(bool mass_weighted) const {
        long double sw = 0, swx = 0, swy = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const long double w = mass_weighted ? masses_[k] : 1.0L;
            sw += w;
            swx += w * masses_[k];
            swy += w * errors_[k];
        }
        const long double x_mean = swx / sw, y_mean = swy / sw;
        long double sxy = 0, sxx = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const long double w = mass_weighted ? masses_[k] : 1.0L;
            sxy += w * (masses_[k] - x_mean) * (errors_[k] - y_mean);
            sxx += w * (masses_[k] - x_mean) * (masses_[k] - x_mean);
        }
        const long double b = sxy / sxx;
        return {y_mean - b * x_mean, b};
    }

    const Formula precursor_ = formula({{C, 30}, {H, 40}, {O, 6}, {S, 2}});
    const Formula formulas_[3] = {formula({{C, 5}, {H, 8}, {O, 2}}), formula({{C, 11}, {H, 20}, {O, 3}}),
                                  formula({{C, 18}, {H, 36}, {O, 3}})};
    const double errors_[3] = {0.002, 0.0, 0.001};
    std::vector<double> masses_;
    const std::vector<double> intensities_ = {10.0, 20.0, 30.0};
};

TEST_F(WeightedSpectrum, CorrectsAlongTheMassWeightedLine) {
    const Reference line = reference_line(true);
    const Normalized out = normalize(precursor_, masses_, intensities_, 0.0, NO_LIMIT);
    ASSERT_EQ(out.fragment_formulas.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out.fragment_formulas[k], formulas_[k]);
        EXPECT_EQ(out.intensities[k], intensities_[k]);
        const double normalized = masses_[k] + line.at(masses_[k]);
        EXPECT_NEAR(out.masses_normalized[k], normalized, 1e-10);
        EXPECT_NEAR(out.fragment_errors_ppm[k],
                    (compute_mass_for(formulas_[k]) - normalized) * 1e6 / std::max(normalized, 200.0), 1e-6);
    }
    // Equal weights would have moved the first fragment 0.0004 Da further.
    EXPECT_NEAR(out.masses_normalized[0] - masses_[0], 0.0011, 1e-5);
    EXPECT_NEAR(reference_line(false).at(masses_[0]), 0.0015, 1e-5);
}

TEST_F(WeightedSpectrum, FirstFitGuidesTheChoiceAlongItsSlope) {
    const Reference weighted = reference_line(true);
    const Reference equal = reference_line(false);
    struct Case {
        double mass;
        Formula expected;
        double misleading_model;  // what a wrong line predicts there
    };
    const Case cases[] = {
        // The weighted line (about +0.00049 Da) points to C24H38O5, 0.00148
        // Da heavy; equal weights (about -0.00003 Da) to C28H38S.
        {406.270443, formula({{C, 24}, {H, 38}, {O, 5}}), equal.at(406.270443)},
        // The line (about +0.00046 Da) points to C29H40S, 0.00037 Da light;
        // its intercept alone (+0.0013 Da) to C25H40O5.
        {420.285443, formula({{C, 29}, {H, 40}, {S, 1}}), static_cast<double>(weighted.a)},
    };
    std::vector<double> masses = masses_;
    std::vector<double> intensities = intensities_;
    for (const Case& c : cases) {
        const std::vector<Formula> found = candidates(precursor_, c.mass);
        ASSERT_EQ(found.size(), 2u);
        const std::size_t right = nearest(found, c.mass, weighted.at(c.mass));
        ASSERT_EQ(found[right], c.expected);
        ASSERT_NE(right, nearest(found, c.mass, c.misleading_model));
        masses.push_back(c.mass);
        intensities.push_back(1.0);
    }
    const Normalized out = normalize(precursor_, masses, intensities, 0.0, NO_LIMIT);
    ASSERT_EQ(out.fragment_formulas.size(), 5u);
    EXPECT_EQ(out.fragment_formulas[3], cases[0].expected);
    EXPECT_EQ(out.fragment_formulas[4], cases[1].expected);
}

TEST_F(WeightedSpectrum, LimitIsInclusiveAndDroppedFragmentsStillShapeTheLine) {
    const Normalized all = normalize(precursor_, masses_, intensities_, 0.0, NO_LIMIT);
    ASSERT_EQ(all.fragment_errors_ppm.size(), 3u);
    // About +4.50, -4.50 and +1.00 ppm, the first the largest.
    const double middle = std::fabs(all.fragment_errors_ppm[1]);
    ASSERT_GT(std::fabs(all.fragment_errors_ppm[0]), middle);
    ASSERT_LT(std::fabs(all.fragment_errors_ppm[2]), middle);

    const Normalized at_limit = normalize(precursor_, masses_, intensities_, 0.0, middle);
    EXPECT_EQ(at_limit.masses_normalized, (std::vector<double>{all.masses_normalized[1], all.masses_normalized[2]}));
    EXPECT_EQ(at_limit.intensities, (std::vector<double>{20.0, 30.0}));
    EXPECT_EQ(at_limit.fragment_formulas, (std::vector<Formula>{formulas_[1], formulas_[2]}));
    EXPECT_EQ(at_limit.fragment_errors_ppm,
              (std::vector<double>{all.fragment_errors_ppm[1], all.fragment_errors_ppm[2]}));

    const Normalized below = normalize(precursor_, masses_, intensities_, 0.0, std::nextafter(middle, 0.0));
    EXPECT_EQ(below.masses_normalized, std::vector<double>{all.masses_normalized[2]});

    // Leaving the first fragment out of the input does move the others.
    const Normalized without_first =
        normalize(precursor_, {masses_[1], masses_[2]}, {intensities_[1], intensities_[2]}, 0.0, NO_LIMIT);
    EXPECT_GT(std::fabs(without_first.masses_normalized[1] - all.masses_normalized[2]), 1e-5);
}

TEST_F(WeightedSpectrum, LimitsThatKeepNothing) {
    for (double limit : {0.0, -1.0, NaN}) {
        SCOPED_TRACE(limit);
        const Normalized out = normalize(precursor_, masses_, intensities_, 0.0, limit);
        EXPECT_TRUE(out.masses_normalized.empty());
        EXPECT_TRUE(out.intensities.empty());
        EXPECT_TRUE(out.fragment_formulas.empty());
        EXPECT_TRUE(out.fragment_errors_ppm.empty());
    }
}

TEST_F(NormalizeSpectrum, ExactMeasurementsSurviveALimitOfZero) {
    const Formula c6h10o5 = formula({{C, 6}, {H, 10}, {O, 5}});
    const Formula c2h4o2 = formula({{C, 2}, {H, 4}, {O, 2}});
    const Normalized out = normalize(GLUCOSE, {compute_mass_for(c6h10o5), compute_mass_for(c2h4o2)}, {1.0, 2.0},
                                     compute_mass_for(GLUCOSE), 0.0);
    EXPECT_EQ(out.fragment_formulas, (std::vector<Formula>{c6h10o5, c2h4o2}));
    EXPECT_EQ(out.fragment_errors_ppm, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(out.masses_normalized, (std::vector<double>{compute_mass_for(c6h10o5), compute_mass_for(c2h4o2)}));
}

TEST_F(NormalizeSpectrum, LightFragmentReportsAgainstTheFloor) {
    // Glucose measured 0.0005 Da light, C5H10O5 measured 0.0010 Da light at
    // about 150 Da and C2H4O2 placed so that the line corrects the 150 Da
    // fragment by +0.0008 Da: 0.0002 Da remain, 1.0 ppm of 200 (1.33 of 150).
    const std::vector<double> masses = {150.051825, 60.0199301};
    const Formula c5h10o5 = formula({{C, 5}, {H, 10}, {O, 5}});
    ASSERT_EQ(candidates(GLUCOSE, masses[0]), std::vector<Formula>{c5h10o5});
    ASSERT_EQ(candidates(GLUCOSE, masses[1]).size(), 1u);

    const Normalized out = normalize(GLUCOSE, masses, {1.0, 2.0}, 180.06289, 5.0);
    ASSERT_EQ(out.fragment_formulas.size(), 2u);
    EXPECT_EQ(out.fragment_formulas[0], c5h10o5);
    const double chosen_error = compute_mass_for(c5h10o5) - masses[0];
    const double correction = out.masses_normalized[0] - masses[0];
    EXPECT_NEAR(chosen_error, 0.0010, 1e-10);
    EXPECT_NEAR(correction, 0.0008, 1e-7);
    EXPECT_NEAR(out.fragment_errors_ppm[0], 1.0, 1e-3);
    EXPECT_NEAR(out.fragment_errors_ppm[0], (chosen_error - correction) * 1e6 / 200.0, 1e-6);
}

TEST_F(NormalizeSpectrum, ZeroMassFragmentIsKeptButStaysOutOfTheFit) {
    const std::vector<double> masses = {150.051825, 60.0199301};
    const Normalized without = normalize(GLUCOSE, masses, {1.0, 2.0}, 180.06289, NO_LIMIT);
    const Normalized with = normalize(GLUCOSE, {0.0, masses[0], masses[1]}, {9.0, 1.0, 2.0}, 180.06289, NO_LIMIT);
    ASSERT_EQ(with.fragment_formulas.size(), 3u);
    EXPECT_EQ(with.fragment_formulas[0], Formula{});
    EXPECT_EQ(with.intensities[0], 9.0);
    EXPECT_EQ((std::vector<double>{with.masses_normalized[1], with.masses_normalized[2]}), without.masses_normalized);
    // Its correction is the intercept, its error that correction's negative.
    const double intercept = with.masses_normalized[0];
    EXPECT_NEAR(with.fragment_errors_ppm[0], -intercept * 1e6 / 200.0, 1e-9);
}

TEST_F(NormalizeSpectrum, OnlyTheShorterOfMassesAndIntensitiesTakesPart) {
    const std::vector<double> masses = {150.051825, 60.0199301};
    const Normalized both = normalize(GLUCOSE, masses, {1.0, 2.0}, 180.06289, NO_LIMIT);
    // An extra mass would enter the fit (162.0528 has one candidate) if it
    // took part; an extra intensity has nothing to belong to.
    const Normalized extra_mass = normalize(GLUCOSE, {masses[0], masses[1], 162.0528}, {1.0, 2.0}, 180.06289, NO_LIMIT);
    const Normalized extra_intensity = normalize(GLUCOSE, masses, {1.0, 2.0, 3.0}, 180.06289, NO_LIMIT);
    EXPECT_TRUE(extra_mass == both);
    EXPECT_TRUE(extra_intensity == both);
    const Normalized all_three =
        normalize(GLUCOSE, {masses[0], masses[1], 162.0528}, {1.0, 2.0, 3.0}, 180.06289, NO_LIMIT);
    ASSERT_EQ(all_three.masses_normalized.size(), 3u);
    EXPECT_NE(all_three.masses_normalized[0], both.masses_normalized[0]);

    // The ignored mass is decomposed all the same.
    expect_mass_too_large(
        [&] {
            normalize(GLUCOSE, {masses[0], 1e16}, {1.0}, 180.06289, NO_LIMIT);
        },
        "mass beyond the intensities");
}

// ------------------------------------------------ choice among candidates

TEST_F(NormalizeSpectrum, PrecursorAloneGuidesTheChoiceAt500Da) {
    // At exactly 500 Da every product of the fit is exact: determinant 0.
    const double x = 500.0;
    ASSERT_EQ(x * ((x * x) * x) - (x * x) * (x * x), 0.0);
    const std::vector<Formula> found = candidates(C26H12O7S2, TWO_CANDIDATE_MASS);
    ASSERT_EQ(found.size(), 2u);
    const double precursor_error = compute_mass_for(C26H12O7S2) - x;  // +0.002447 Da
    // Without the precursor the candidate nearer the measurement would win.
    ASSERT_EQ(found[nearest(found, TWO_CANDIDATE_MASS, 0.0)], C16H10OS);

    const Normalized out = normalize(C26H12O7S2, {TWO_CANDIDATE_MASS}, {1.0}, x, NO_LIMIT);
    ASSERT_EQ(out.fragment_formulas.size(), 1u);
    EXPECT_EQ(out.fragment_formulas[0], C12H10O6);
    EXPECT_EQ(found[nearest(found, TWO_CANDIDATE_MASS, precursor_error)], C12H10O6);
    // The refit passes through the precursor and the chosen fragment, so
    // nothing is left of the fragment's error.
    EXPECT_NEAR(out.fragment_errors_ppm[0], 0.0, 1e-6);
}

TEST_F(NormalizeSpectrum, LonePrecursorPointNeverTiltsTheLine) {
    const double x = 1200.1479;  // C62H40O22S2 measured 0.002628 Da heavy
    const double precursor_error = compute_mass_for(C62H40O22S2) - x;
    const std::vector<Formula> found = candidates(C62H40O22S2, TWO_CANDIDATE_MASS);
    ASSERT_EQ(found.size(), 2u);

    // The determinant of this one point, as computed, is rounding residue
    // well above 1e-12; the slope it would yield moves the model at 250 Da
    // enough to pick the other candidate.
    FitSums lone;
    lone.add(x, precursor_error, x);
    const double denom = lone.Sw * lone.Sxx - lone.Sx * lone.Sx;
    ASSERT_GT(std::fabs(denom), 1e-12);
    const double residue_slope = (lone.Sw * lone.Sxy - lone.Sx * lone.Sy) / denom;
    const double residue_model = (lone.Sy - residue_slope * lone.Sx) / lone.Sw + residue_slope * TWO_CANDIDATE_MASS;
    ASSERT_EQ(found[nearest(found, TWO_CANDIDATE_MASS, residue_model)], C12H10O6);

    const Normalized out = normalize(C62H40O22S2, {TWO_CANDIDATE_MASS}, {1.0}, x, NO_LIMIT);
    ASSERT_EQ(out.fragment_formulas.size(), 1u);
    EXPECT_EQ(out.fragment_formulas[0], C16H10OS);
    EXPECT_EQ(found[nearest(found, TWO_CANDIDATE_MASS, precursor_error)], C16H10OS);
}

TEST_F(NormalizeSpectrum, WithoutPrecursorMassTheNearerCandidateWins) {
    const Normalized out = normalize(C26H12O7S2, {TWO_CANDIDATE_MASS}, {5.0}, 0.0, NO_LIMIT);
    ASSERT_EQ(out.fragment_formulas.size(), 1u);
    EXPECT_EQ(out.fragment_formulas[0], C16H10OS);
    EXPECT_EQ(out.intensities[0], 5.0);
    // The refit's only point is this fragment: its own error is removed.
    EXPECT_NEAR(out.masses_normalized[0], compute_mass_for(C16H10OS), 1e-12);
    EXPECT_NEAR(out.fragment_errors_ppm[0], 0.0, 1e-9);
}

TEST_F(NormalizeSpectrum, EqualDeviationsChooseTheFirstCandidate) {
    // C9H10S and C5H10O5 lie exactly 0.001252 Da either side of this mass.
    const double mass = 150.051573;
    const std::vector<Formula> found = candidates(C26H12O7S2, mass);
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(std::fabs(compute_mass_for(found[0]) - mass), std::fabs(compute_mass_for(found[1]) - mass));
    ASSERT_NE(compute_mass_for(found[0]), compute_mass_for(found[1]));

    const Normalized out = normalize(C26H12O7S2, {mass}, {1.0}, 0.0, NO_LIMIT);
    ASSERT_EQ(out.fragment_formulas.size(), 1u);
    EXPECT_EQ(out.fragment_formulas[0], found[0]);
}

}  // namespace
