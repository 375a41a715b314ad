// Single-mass decomposition: reference answers, candidate order, edge cases and
// inputs that could hang a walk or overflow its integers.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bounds_helpers.hpp"
#include "brute_force.hpp"
#include "mass_decomposer_common.hpp"
#include "test_support.hpp"

using namespace FormulaAnnotation;
using Access = MassDecomposerTestAccess;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Every throw test compares what() against this exact text.
constexpr const char* kTooLarge = "Mass too large for 64-bit integer space.";

// Formulas are turned into their strings so a failing edge case prints readable texts.
std::vector<std::string> texts(const std::vector<Formula>& formulas) {
    std::vector<std::string> out;
    for (const Formula& f : formulas) out.push_back(MassDecomposer::formula_to_string(f));
    return out;
}

// Runs the query and returns the message of the runtime_error it throws, or
// "no exception".
std::string thrown_message(MassDecomposer& engine, double target, const DecompositionParams& params) {
    // Only std::runtime_error is caught. Any other exception escapes and fails the test.
    try {
        engine.decompose(target, params);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

// ---------------------------------------------------------------------------
// Reference search: 180.063388 Da at 5 ppm over C, H, N, O, P, S.

class GlucoseExample : public ::testing::Test {
  protected:
    static constexpr double kTarget = 180.063388;
    // Below the 200 Da floor, 5 ppm is that of 200 Da.
    static constexpr double kTolerance = 5.0 * (200.0 * 1e-6);

    // Carbon's minimum of 1 keeps the empty formula out of this search.
    static Bounds example_bounds() {
        return bounds({{C, 1, 12}, {H, 0, 30}, {N, 0, 4}, {O, 0, 8}, {P, 0, 1}, {S, 0, 2}});
    }

    MassDecomposer engine = make_engine(example_bounds());
    // The three arguments are tolerance in ppm, minimum DBE and maximum DBE, matching the fields
    // passed to search in the edge cases.
    const DecompositionParams params = search(5.0, 0.0, 40.0);

    const Formula glucose = formula({{C, 6}, {H, 12}, {O, 6}});
    const Formula c7h16os2 = formula({{C, 7}, {H, 16}, {O, 1}, {S, 2}});
};

// Glucose comes first because its integer mass, 1073778, is below 1073783 for C7H16OS2, as the
// window test shows.
TEST_F(GlucoseExample, FindsGlucoseThenC7H16OS2) {
    EXPECT_EQ(engine.decompose(kTarget, params), (std::vector<Formula>{glucose, c7h16os2}));
}

TEST_F(GlucoseExample, VerboseAddsTheTexts) {
    const std::vector<FormulaWithString> verbose = engine.decompose_verbose(kTarget, params);
    ASSERT_EQ(verbose.size(), 2u);
    EXPECT_EQ(verbose[0].formula, glucose);
    EXPECT_EQ(verbose[0].formula_string, "C6H12O6");
    EXPECT_EQ(verbose[1].formula, c7h16os2);
    EXPECT_EQ(verbose[1].formula_string, "C7H16OS2");
}

TEST_F(GlucoseExample, TablesAndIntegerWindow) {
    Access::initialize(engine);
    // The integer weights are element masses times 5963.337687 units per Da, rounded. For example,
    // 1.007825 x 5963.337687 is about 6010.0 for H, and 12 x 5963.337687 is about 71560.05 for C.
    const std::vector<std::pair<int, int64_t>> expected_weights = {{H, 6010},  {C, 71560},  {N, 83505},
                                                                   {O, 95383}, {P, 184707}, {S, 190660}};
    EXPECT_EQ(Access::weights(engine), expected_weights);
    EXPECT_NEAR(Access::min_error(engine), -1.3423e-06, 5e-11);  // sulfur
    EXPECT_EQ(Access::max_error(engine), 0.0);
    // The window 180.062388 to 180.064388 Da covers the 13 integer masses from 1073772 to 1073784.
    EXPECT_EQ(Access::integer_bound(engine, kTarget - kTolerance, kTarget + kTolerance),
              (std::pair<int64_t, int64_t>{1073772, 1073784}));
}

// Every candidate of the window before the exact-mass and DBE recheck.
TEST_F(GlucoseExample, CandidatesOfTheWindowInOrder) {
    Access::initialize(engine);
    struct Candidate {
        int64_t integer_mass;
        Formula formula;
        double mass;
        double dbe;
    };
    // Five formulas fall in the window. The two with half-whole DBE fail the DBE check, and
    // C1H17N4PS2's DBE of -3 is below the query's minimum of 0. That leaves only glucose and
    // C7H16OS2.
    const std::vector<Candidate> expected = {
        {1073775, formula({{C, 5}, {H, 14}, {N, 3}, {S, 2}}), 180.062914, 0.5},
        {1073777, formula({{C, 1}, {H, 17}, {N, 4}, {P, 1}, {S, 2}}), 180.063225, -3.0},
        {1073778, glucose, 180.063390, 1.0},
        {1073780, formula({{C, 2}, {H, 15}, {N, 1}, {O, 6}, {P, 1}}), 180.063701, -2.5},
        {1073783, c7h16os2, 180.064257, 0.0},
    };
    std::vector<std::pair<int64_t, Formula>> found;
    // Walking the integer masses upward and concatenating each mass's list gives the order
    // expected above.
    for (int64_t m = 1073772; m <= 1073784; ++m) {
        for (const Formula& f : Access::integer_decompose(engine, m)) found.emplace_back(m, f);
    }
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Candidate& c = expected[i];
        SCOPED_TRACE(MassDecomposer::formula_to_string(c.formula));
        EXPECT_EQ(found[i].first, c.integer_mass);
        EXPECT_EQ(found[i].second, c.formula);
        EXPECT_NEAR(compute_mass_for(c.formula), c.mass, 5e-7);
        EXPECT_LE(std::fabs(compute_mass_for(c.formula) - kTarget), kTolerance);
        // A half-whole DBE must fail even in the wide -40 to 40 window.
        const bool whole = c.dbe == std::round(c.dbe);
        EXPECT_EQ(Access::check_dbe(engine, c.formula, -40.0, 40.0), whole);
        if (whole) {
            // A one-point window at the DBE passes, and shifting either end by 1 past it fails.
            // Together these pin the exact DBE value.
            EXPECT_TRUE(Access::check_dbe(engine, c.formula, c.dbe, c.dbe));
            EXPECT_FALSE(Access::check_dbe(engine, c.formula, c.dbe + 1.0, 40.0));
            EXPECT_FALSE(Access::check_dbe(engine, c.formula, -40.0, c.dbe - 1.0));
        }
    }
}

// A query that throws keeps nothing and leaves the tables intact.
TEST_F(GlucoseExample, AnswersCorrectlyAfterAThrow) {
    // An infinite target throws, and afterwards the tables are still initialised.
    EXPECT_EQ(thrown_message(engine, kInf, params), kTooLarge);
    EXPECT_TRUE(Access::is_initialized(engine));
    EXPECT_EQ(engine.decompose(kTarget, params), (std::vector<Formula>{glucose, c7h16os2}));
    // An infinite ppm tolerance throws the same message, also without spoiling the next query.
    EXPECT_EQ(thrown_message(engine, kTarget, search(kInf, 0.0, 40.0)), kTooLarge);
    EXPECT_EQ(engine.decompose(kTarget, params), (std::vector<Formula>{glucose, c7h16os2}));
}

struct BoundCase {
    const char* name;
    double from;
    double to;
};

// Windows from degenerate ends are decided without converting NaN or
// infinities to integers.
TEST_F(GlucoseExample, IntegerBoundOfDegenerateEnds) {
    Access::initialize(engine);
    // A NaN start becomes integer mass 0, and the window is not reported empty.
    const auto [start0, end0] = Access::integer_bound(engine, kNaN, 100.0);
    EXPECT_EQ(start0, 0);
    EXPECT_GE(end0, start0);

    // A NaN end, whatever the start, gives an empty window with end below start.
    for (const BoundCase& tc : {BoundCase{"NaN to", 100.0, kNaN}, BoundCase{"NaN both", kNaN, kNaN},
                                BoundCase{"-inf from, NaN to", -kInf, kNaN}}) {
        const auto [start, end] = Access::integer_bound(engine, tc.from, tc.to);
        EXPECT_LT(end, start) << tc.name;
    }
    // An end below the start collapses the window to a single point with a positive start.
    for (const BoundCase& tc : {BoundCase{"-inf to", 100.0, -kInf}, BoundCase{"to below from", 100.0, 50.0},
                                BoundCase{"negative to", 100.0, -5.0}}) {
        const auto [start, end] = Access::integer_bound(engine, tc.from, tc.to);
        EXPECT_GT(start, 0) << tc.name;
        EXPECT_EQ(end, start) << tc.name;
    }
    // A range lying entirely below zero collapses to the pair {0, 0}.
    for (const BoundCase& tc : {BoundCase{"-inf both", -kInf, -kInf}, BoundCase{"negative both", -10.0, -5.0}}) {
        EXPECT_EQ(Access::integer_bound(engine, tc.from, tc.to), (std::pair<int64_t, int64_t>{0, 0})) << tc.name;
    }
    // An end of +inf or 2e15 Da exceeds what 2^63 units hold at 5963.337687 units per Da, about
    // 1.5467e15 Da, so integer_bound throws.
    for (const BoundCase& tc :
         {BoundCase{"+inf to", 100.0, kInf}, BoundCase{"+inf from", kInf, kInf}, BoundCase{"huge to", 100.0, 2e15}}) {
        try {
            Access::integer_bound(engine, tc.from, tc.to);
            ADD_FAILURE() << tc.name << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kTooLarge) << tc.name;
        }
    }
}

// ---------------------------------------------------------------------------
// Candidate order.

struct OrderCase {
    const char* name;
    Bounds bounds;
};

// PrintTo makes gtest print only the case name for a failing parameter.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OrderAcrossIntegerMasses : public ::testing::TestWithParam<OrderCase> {};

// A +-20 Da window over C 0-3, H 0-8: ascending integer mass; odd hydrogen
// counts fail the DBE test. Excluded elements change nothing, whatever their minimum.
TEST_P(OrderAcrossIntegerMasses, SixteenDaltonWindow) {
    MassDecomposer engine = make_engine(GetParam().bounds);
    // The sixteen formulas are C0 to C3 combined with even H0 to H8, in ascending integer mass. H8
    // at about 8.06 Da precedes C at 12 Da.
    const std::vector<std::string> expected = {"",    "H2",  "H4", "H6",   "H8",   "C",    "CH2",  "CH4",
                                               "CH6", "CH8", "C2", "C2H2", "C2H4", "C2H6", "C2H8", "C3"};
    // 100000 ppm of the 200 Da floor is 20 Da, so the window is -4 to 36 Da. C3 at exactly 36 Da
    // is inside, while C3H2 at about 38 Da is not. The minimum DBE of -10 admits CH8, whose DBE is
    // -2.
    const std::vector<FormulaWithString> verbose = engine.decompose_verbose(16.0, search(100000.0, -10.0, 40.0));
    const std::vector<Formula> plain = engine.decompose(16.0, search(100000.0, -10.0, 40.0));
    ASSERT_EQ(verbose.size(), expected.size());
    ASSERT_EQ(plain.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(verbose[i].formula_string, expected[i]) << i;
        EXPECT_EQ(verbose[i].formula, plain[i]) << i;
        // Index i maps to i / 5 carbons and 2 x (i % 5) hydrogens, so each row of five shares a
        // carbon count.
        const int32_t carbons = static_cast<int32_t>(i / 5);
        const int32_t hydrogens = static_cast<int32_t>(2 * (i % 5));
        EXPECT_EQ(plain[i], formula({{C, carbons}, {H, hydrogens}})) << i;
    }
}

// The lambda uses each case's name as the test-name suffix. The NegativeMinima case must give the
// same list as minima of 0.
INSTANTIATE_TEST_SUITE_P(Bounds, OrderAcrossIntegerMasses,
                         ::testing::Values(OrderCase{"CarbonHydrogen", bounds({{C, 0, 3}, {H, 0, 8}})},
                                           OrderCase{"NegativeMinima", bounds({{C, -2, 3}, {H, -7, 8}})},
                                           OrderCase{"ExcludedWithMinimum",
                                                     bounds({{C, 0, 3}, {H, 0, 8}, {N, 3, 0}, {O, 2, -1}})}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Integer walk against an exhaustive search over the same bounds, bucketed by
// integer mass; also pins which of two formulas of one integer mass comes first.
TEST(OrderWithinIntegerMass, OneSulfurBeforeTwo) {
    const Bounds b = bounds({{C, 0, 20}, {H, 0, 40}, {N, 0, 5}, {O, 0, 10}, {P, 0, 2}, {S, 0, 3}});
    MassDecomposer engine = make_engine(b);
    Access::initialize(engine);
    // The exact comparison checks that, with common divisor 1, precision stays exactly 1 /
    // 5963.337687.
    ASSERT_EQ(Access::precision(engine), 1.0 / 5963.337687);  // common divisor 1

    // Integer mass 1073700 holds both sulfur formulas, so their relative position tests ordering
    // within one integer mass.
    const std::vector<Formula> found = Access::integer_decompose(engine, 1073700);
    const Formula one_sulfur = formula({{C, 3}, {H, 18}, {O, 2}, {P, 2}, {S, 1}});
    const Formula two_sulfur = formula({{C, 4}, {H, 12}, {N, 4}, {S, 2}});
    const auto first = std::find(found.begin(), found.end(), one_sulfur);
    const auto second = std::find(found.begin(), found.end(), two_sulfur);
    ASSERT_NE(first, found.end());
    ASSERT_NE(second, found.end());
    EXPECT_LT(first, second);

    // EngineOrder rebuilds integer masses and the within-mass order from the engine's weights. It
    // serves as an independent reference for the walk.
    const brute_force::EngineOrder order(Access::weights(engine));
    std::map<int64_t, std::vector<Formula>> by_mass;
    brute_force::for_each_formula(b.min, b.max, [&](const Formula& f) {
        const int64_t m = order.integer_mass(f);
        // Only formulas with integer masses 1073690 to 1073790 are kept, 101 buckets in all.
        if (m >= 1073690 && m <= 1073790) by_mass[m].push_back(f);
    });
    // Each bucket is sorted into engine order, so the lists below must match element by element,
    // not just as sets.
    for (auto& [m, formulas] : by_mass) order.sort(formulas);
    for (int64_t m = 1073690; m <= 1073790; ++m) {
        // by_mass[m] inserts an empty list for masses with no formula, so the engine must also
        // return empty there.
        EXPECT_EQ(Access::integer_decompose(engine, m), by_mass[m]) << "integer mass " << m;
    }
}

// ---------------------------------------------------------------------------
// Edge cases of a single query.

struct EdgeCase {
    const char* name;
    Bounds bounds;
    double target;
    double tolerance_ppm;
    double min_dbe;
    double max_dbe;
    std::vector<Formula> expected;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class DecomposeEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(DecomposeEdgeCase, GivesExpectedFormulas) {
    const EdgeCase& tc = GetParam();
    MassDecomposer engine = make_engine(tc.bounds);
    const std::vector<Formula> found = engine.decompose(tc.target, search(tc.tolerance_ppm, tc.min_dbe, tc.max_dbe));
    // On failure, the found formulas are printed as strings.
    EXPECT_EQ(found, tc.expected) << ::testing::PrintToString(texts(found));
}

const Bounds kCH = bounds({{C, 0, 5}, {H, 0, 8}});
const Bounds kCarbon = bounds({{C, 0, 5}});
const Bounds kHydrogen = bounds({{H, 0, 4}});
// Carbon's maximum of 0, and minima above maxima for H and O, admit no element and exclude even
// the empty formula, as ZeroMassNoElementAllowed shows.
const Bounds kNothing = bounds({{C, 0, 0}, {H, 3, -1}, {O, 2, 0}});
// Carbon's minimum of 1 excludes the all-zero formula, so a zero-mass query finds nothing.
const Bounds kCarbonRequired = bounds({{C, 1, 5}, {H, 0, 8}});
// Carbon 4 to 2 admits nothing even though hydrogen is allowed, so every formula fails.
const Bounds kMinAboveMax = bounds({{C, 4, 2}, {H, 0, 8}});
const Formula kZero{};
const Formula kC2 = formula({{C, 2}});
const Formula kC5 = formula({{C, 5}});

// 5 ppm at the 200 Da floor is 0.001 Da, so targets of +-0.0009 still match the empty formula,
// whose DBE is 1. A NaN minimum DBE rejects everything, while a NaN maximum leaves the window open
// above. C5 has DBE 6, so a maximum of 5 rejects it. A negative or NaN tolerance finds nothing.
INSTANTIATE_TEST_SUITE_P(Cases, DecomposeEdgeCase,
                         ::testing::Values(
                             // Around zero mass only the all-zero formula (DBE 1) can match.
                             EdgeCase{"ZeroMass", kCH, 0.0, 5.0, 0.0, 40.0, {kZero}},
                             EdgeCase{"JustAboveZero", kCH, 0.0009, 5.0, 0.0, 40.0, {kZero}},
                             EdgeCase{"JustBelowZero", kCH, -0.0009, 5.0, 0.0, 40.0, {kZero}},
                             EdgeCase{"ZeroMassDbeWindowWithoutOne", kCH, 0.0, 5.0, 2.0, 40.0, {}},
                             EdgeCase{"ZeroMassWithRequiredCarbon", kCarbonRequired, 0.0, 5.0, 0.0, 40.0, {}},
                             EdgeCase{"ZeroMassNoElementAllowed", kNothing, 0.0, 5.0, 0.0, 40.0, {}},
                             EdgeCase{"NoElementAllowed", kNothing, 24.0, 5.0, -100.0, 100.0, {}},
                             // Targets no formula can reach.
                             EdgeCase{"NegativeTarget", kCH, -5.0, 5.0, 0.0, 40.0, {}},
                             EdgeCase{"NegativeInfinity", kCH, -kInf, 5.0, 0.0, 40.0, {}},
                             EdgeCase{"NaNTarget", kCH, kNaN, 5.0, 0.0, 40.0, {}},
                             EdgeCase{"PositiveInfinityAtZeroTolerance", kCH, kInf, 0.0, 0.0, 40.0, {}},
                             // Tolerance.
                             EdgeCase{"ExactMatchAtZeroTolerance", kCarbon, 24.0, 0.0, 0.0, 40.0, {kC2}},
                             EdgeCase{"NoCarbonMultiple", kCarbon, 25.0, 5.0, 0.0, 40.0, {}},
                             EdgeCase{"NegativeTolerance", kCarbon, 24.0, -5.0, 0.0, 40.0, {}},
                             EdgeCase{"NaNTolerance", kCarbon, 24.0, kNaN, 0.0, 40.0, {}},
                             // DBE window; C2 has DBE 3, C5 DBE 6.
                             EdgeCase{"DbeWindowOfOnePoint", kCarbon, 24.0, 5.0, 3.0, 3.0, {kC2}},
                             EdgeCase{"MinDbeAboveMaxDbe", kCarbon, 24.0, 5.0, 4.0, 2.0, {}},
                             EdgeCase{"NaNMinDbe", kCarbon, 24.0, 5.0, kNaN, 40.0, {}},
                             EdgeCase{"NaNMaxDbeIsOpen", kCarbon, 60.0, 5.0, 0.0, kNaN, {kC5}},
                             EdgeCase{"MaxDbeBelowFormula", kCarbon, 60.0, 5.0, 0.0, 5.0, {}},
                             // H has DBE 0.5, H2 DBE 0: only whole values pass, even with an open window.
                             EdgeCase{"HalfWholeDbe", kHydrogen, 1.007825, 1.0, -kInf, kInf, {}},
                             EdgeCase{"WholeDbe", kHydrogen, 2.01565, 1.0, -kInf, kInf, {formula({{H, 2}})}},
                             // An allowed element with minimum above maximum admits nothing.
                             EdgeCase{"MinimumAboveMaximum", kMinAboveMax, 16.0, 100000.0, -10.0, 40.0, {}},
                             EdgeCase{"MinimumAboveMaximumExactMass", kMinAboveMax, 48.0, 5.0, -10.0, 40.0, {}}),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

class ExactSingleElementMass : public ::testing::TestWithParam<int> {};

// Only one element allowed, so it has the largest discretisation error and
// each of its formulas sits exactly at the lower end of the widened integer
// window; at 0 ppm its own mass must still find it (when its DBE is whole).
TEST_P(ExactSingleElementMass, FoundAtZeroTolerance) {
    const int e = GetParam();
    MassDecomposer engine = make_engine(bounds({{e, 0, 40}}));
    for (int32_t n = 1; n <= 40; ++n) {
        const Formula f = formula({{e, n}});
        // The expected result is empty when twice the DBE is odd. Since the DBE window is
        // infinite, only that parity decides.
        const std::vector<Formula> expected =
            (brute_force::twice_dbe(f) % 2 == 0) ? std::vector<Formula>{f} : std::vector<Formula>{};
        // At 0 ppm the target is the formula's own computed mass, so only discretisation error can
        // make it miss.
        EXPECT_EQ(engine.decompose(compute_mass_for(f), search(0.0, -kInf, kInf)), expected)
            << MassDecomposer::formula_to_string(f);
    }
}

// Every element index from 0 up to NUM_ELEMENTS is tested, each named by its symbol.
INSTANTIATE_TEST_SUITE_P(Elements, ExactSingleElementMass, ::testing::Range(0, NUM_ELEMENTS),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(element_symbol_at(info.param));
                         });

struct ThrowCase {
    const char* name;
    Bounds bounds;
    double target;
    double tolerance_ppm;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class DecomposeThrows : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(DecomposeThrows, MassTooLargeForIntegerSpace) {
    const ThrowCase& tc = GetParam();
    MassDecomposer engine = make_engine(tc.bounds);
    // Each case must throw exactly the integer-space message.
    EXPECT_EQ(thrown_message(engine, tc.target, search(tc.tolerance_ppm, 0.0, 40.0)), kTooLarge);
}

// C, H, N, O keep the constructor's precision, where 2^63 units are about
// 1.5467e15 Da.
const Bounds kCHNO = bounds({{C, 0, 60}, {H, 0, 120}, {N, 0, 10}, {O, 0, 20}});

// 1.6e15 Da lies beyond about 1.5467e15 Da. At 100000 ppm, 1.5e15 Da gets 0.1 x 1.5e15 = 1.5e14 Da
// of tolerance, so the window's upper end passes the limit.
INSTANTIATE_TEST_SUITE_P(Cases, DecomposeThrows,
                         ::testing::Values(ThrowCase{"PositiveInfinityTarget", kCH, kInf, 5.0},
                                           ThrowCase{"PositiveInfiniteTolerance", kCH, 180.0, kInf},
                                           ThrowCase{"NegativeInfiniteTolerance", kCH, 180.0, -kInf},
                                           ThrowCase{"InfiniteToleranceAtZeroMass", kCarbon, 0.0, kInf},
                                           ThrowCase{"TargetBeyondIntegerSpace", kCHNO, 1.6e15, 0.0},
                                           ThrowCase{"ToleranceBeyondIntegerSpace", kCHNO, 1.5e15, 100000.0}),
                         [](const ::testing::TestParamInfo<ThrowCase>& info) { return std::string(info.param.name); });

TEST(DecomposeLimits, JustInsideIntegerSpaceFindsNothing) {
    MassDecomposer engine = make_engine(kCHNO);
    // 1.5e15 Da at 0 ppm fits the integer space, so nothing is thrown. With C60H120N10O20 reaching
    // only about 1.3 kDa, nothing is found.
    EXPECT_TRUE(engine.decompose(1.5e15, search(0.0, 0.0, 40.0)).empty());
}

// ---------------------------------------------------------------------------
// Inputs that used to walk practically forever or overflow 32-bit counts.

// Far beyond what the bounds can reach: the old walk visited every integer
// mass of a window of up to 10^10 units before finding nothing.
TEST(UnreachableMass, ReturnsEmptyAndEngineStaysUsable) {
    MassDecomposer engine = make_engine(kCHNO);
    const DecompositionParams params = search(5.0, 0.0, 40.0);
    // Both targets are far beyond about 1.3 kDa but within integer space. They return empty, and
    // the glucose query after them still succeeds.
    EXPECT_TRUE(engine.decompose(1e6, params).empty());
    EXPECT_TRUE(engine.decompose(1e12, params).empty());
    const std::vector<Formula> glucose_window = engine.decompose(180.063388, params);
    EXPECT_NE(std::find(glucose_window.begin(), glucose_window.end(), formula({{C, 6}, {H, 12}, {O, 6}})),
              glucose_window.end());
}

class HydrogenUpToInt32Max : public ::testing::Test {
  protected:
    // Hydrogen's maximum is INT32_MAX, so counts near the 32-bit limit are reachable.
    MassDecomposer engine = make_engine(bounds({{H, 0, INT32_MAX}}));
};

TEST_F(HydrogenUpToInt32Max, BeyondLargestCountFindsNothing) {
    // 1e10 Da would need about 9.9e9 hydrogens.
    EXPECT_TRUE(engine.decompose(1e10, search(0.0, -kInf, kInf)).empty());
}

TEST_F(HydrogenUpToInt32Max, FindsCountNextToInt32Max) {
    // H2147483646 has DBE -1073741822; at 1e-4 ppm (about 0.22 Da) no other
    // hydrogen count is in tolerance.
    const Formula huge = formula({{H, INT32_MAX - 1}});
    // The minimum DBE of -2e9 admits DBE -1073741822. At 1e-4 ppm, the tolerance on about 2.16e9
    // Da is about 0.22 Da, well under one hydrogen's 1.008 Da.
    const std::vector<Formula> found = engine.decompose(compute_mass_for(huge), search(1e-4, -2e9, 40.0));
    EXPECT_EQ(found, std::vector<Formula>{huge});
}

struct DbeCase {
    const char* name;
    Formula formula;
    double dbe;  // NaN where the DBE is half-whole
};

void PrintTo(const DbeCase& c, std::ostream* os) { *os << c.name; }

class DbeOfHugeCounts : public ::testing::TestWithParam<DbeCase> {};

// Counts near INT32_MAX: the DBE sums exceed 32 bits and must still be exact.
TEST_P(DbeOfHugeCounts, IsComputedExactly) {
    const DbeCase& tc = GetParam();
    // check_dbe is called on a const engine, and its result depends only on the formula and the
    // window.
    const MassDecomposer engine = make_engine(kCH);
    // NaN marks a half-whole DBE, which must fail even with a window from -inf to inf.
    if (std::isnan(tc.dbe)) {
        EXPECT_FALSE(Access::check_dbe(engine, tc.formula, -kInf, kInf));
        return;
    }
    // A point window at the value passes and windows just beyond it fail, so the 64-bit sum must
    // be exact, not rounded.
    EXPECT_TRUE(Access::check_dbe(engine, tc.formula, tc.dbe, tc.dbe));
    EXPECT_FALSE(Access::check_dbe(engine, tc.formula, tc.dbe + 1.0, kInf));
    EXPECT_FALSE(Access::check_dbe(engine, tc.formula, -kInf, tc.dbe - 1.0));
}

constexpr int32_t kMax = INT32_MAX;

INSTANTIATE_TEST_SUITE_P(
    Cases, DbeOfHugeCounts,
    ::testing::Values(
        // (2 x (2147483647 + 1) - 2147483646) / 2
        DbeCase{"CarbonAndHydrogen", formula({{C, kMax}, {H, kMax - 1}}), 1073741825.0},
        // (2 x (2 x 2147483647 + 1)) / 2
        DbeCase{"CarbonAndSilicon", formula({{C, kMax}, {Si, kMax}}), 4294967295.0},
        // (2 - 4 x 2147483647) / 2
        DbeCase{"FourHalogens", formula({{F, kMax}, {Cl, kMax}, {Br, kMax}, {I, kMax}}), -4294967293.0},
        // (2 + 3 x 2147483647 + 3 x 2147483647) / 2
        DbeCase{"TrivalentAndPhosphorus", formula({{N, kMax}, {B, kMax}, {As, kMax}, {P, kMax}}), 6442450942.0},
        // Oxygen, sulfur and the alkali metals do not count.
        DbeCase{"UncountedElements", formula({{O, kMax}, {S, kMax}, {Na, kMax}, {K, kMax}}), 1.0},
        DbeCase{"HalfWholeHydrogen", formula({{H, kMax}}), kNaN},
        DbeCase{"HalfWholePhosphorus", formula({{P, 1}}), kNaN}),
    [](const ::testing::TestParamInfo<DbeCase>& info) { return std::string(info.param.name); });

}  // namespace
