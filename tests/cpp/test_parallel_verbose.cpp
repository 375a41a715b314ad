// Verbose twins: the plain result, unchanged, with the text of every formula
// beside it.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "batch_control.hpp"
#include "batch_test_support.hpp"

namespace {

// Random inputs plus the cases that shape the texts: a mass without any
// formula, and a zero mass whose formula is the empty one (empty text).
class VerboseTwins : public ::testing::Test {
  protected:
    // Builds the shared inputs once for the whole suite from the fixed seed 17, so every run sees
    // the same lists. The hand-made cases are appended after the random ones, and the tests find
    // them by position from the end.
    static void SetUpTestSuite() {
        std::mt19937_64 rng(17);
        masses_ = random_masses(rng, 60);
        // Under mass_params this mass has no formula: MassLists asserts that the second-to-last
        // plain result is empty, so 100.5 must stay just before 0.0.
        masses_.push_back(100.5);
        masses_.push_back(0.0);
        // Bounds are drawn only after both extra masses are pushed, which gives one bound pair per
        // mass. That way back() belongs to the 0.0 mass, whose first bound is then set to the
        // empty formula.
        for (std::size_t i = 0; i < masses_.size(); ++i) bounds_.push_back(random_bounds(rng));
        bounds_.back().first = Formula{};

        spectra_ = random_spectra(rng, 20);
        // This spectrum's first decomposition is checked in SpectrumDecomposition. Its fragment
        // texts must come out one list per fragment, in input order: {""} for 0.0, {} for 100.5
        // and {"C6H10O5"} for 162.0528.
        spectra_.push_back({180.063388, {0.0, 100.5, 162.0528}});
        spectra_with_bounds_ = random_spectra_with_bounds(rng, 20);
        known_ = random_known_precursor_spectra(rng, 20);
        // Glucose (C6H12O6) as the known precursor, with the same three fragments as the hand-made
        // spectrum.
        known_.push_back({formula({{C, 6}, {H, 12}, {O, 6}}), {0.0, 100.5, 162.0528}});
        clean_ = random_clean_inputs(rng, 15);
        // Glucose again with the same three fragments plus intensities. CleaningAndNormalizing
        // expects only two formula lists back for these three fragments.
        clean_.push_back({formula({{C, 6}, {H, 12}, {O, 6}}), {0.0, 100.5, 162.0528}, {1.0, 2.0, 3.0}, 0.0, 5.0});
    }

    // The CHNOPS parameters with carbon's lower bound lowered to zero. The zero mass needs this to
    // decompose to the empty formula.
    static DecompositionParams mass_params() {
        DecompositionParams p = chnops_params();
        p.min_bounds[C] = 0;  // lets the zero mass have its empty formula
        return p;
    }

    // Static members are shared by every test in the suite; the tests only read them after
    // SetUpTestSuite fills them.
    static inline std::vector<double> masses_;
    static inline per_mass_bounds bounds_;
    static inline std::vector<Spectrum> spectra_;
    static inline std::vector<SpectrumWithBounds> spectra_with_bounds_;
    static inline std::vector<SpectrumWithKnownPrecursor> known_;
    static inline std::vector<CleanInput> clean_;
};

// Checks the text form on its own, so later failures in the twins point at the batches and not at
// the spelling.
TEST_F(VerboseTwins, FormulaTextsAreTheFormulaForm) {
    // Ground the texts themselves once: carbon, hydrogen, then table order;
    // the empty formula has the empty text.
    EXPECT_EQ(text(formula({{C, 7}, {H, 16}, {O, 1}, {S, 2}})), "C7H16OS2");
    // Without this, a missing text for the empty formula could not be told from an empty one.
    EXPECT_EQ(text(Formula{}), "");
}

TEST_F(VerboseTwins, MassLists) {
    const DecompositionParams params = mass_params();
    // The plain result serves twice: to confirm the edge cases are present and as the reference
    // the verbose twin must match.
    const auto plain = MassDecomposer::decompose_parallel(masses_, params);
    // The edge cases are really there: an empty list and the empty formula.
    ASSERT_TRUE(plain[plain.size() - 2].empty());
    // The zero mass yields exactly one formula, the empty one, whose text is "".
    ASSERT_EQ(plain.back(), std::vector<Formula>{Formula{}});
    expect_verbose(MassDecomposer::decompose_parallel_verbose(masses_, params), plain);
    expect_verbose(MassDecomposer::decompose_masses_parallel_per_bounds_verbose(masses_, bounds_, params),
                   MassDecomposer::decompose_masses_parallel_per_bounds(masses_, bounds_, params));
}

TEST_F(VerboseTwins, SpectrumDecomposition) {
    const DecompositionParams params = chnops_params();
    expect_verbose(MassDecomposer::decompose_spectra_parallel_verbose(spectra_, params),
                   MassDecomposer::decompose_spectra_parallel(spectra_, params));
    expect_verbose(MassDecomposer::decompose_spectra_parallel_per_bounds_verbose(spectra_with_bounds_, params),
                   MassDecomposer::decompose_spectra_parallel_per_bounds(spectra_with_bounds_, params));

    // An engine on the parameters' own bounds, so its member twins can be compared spectrum by
    // spectrum with the batch results.
    MassDecomposer engine(params.min_bounds, params.max_bounds);
    for (const Spectrum& s : spectra_) {
        expect_verbose(engine.decompose_spectrum_verbose(s.precursor_mass, s.fragment_masses, params),
                       engine.decompose_spectrum(s.precursor_mass, s.fragment_masses, params));
    }
    // The hand-made spectrum is decomposed again to read its texts directly, not just compare
    // them.
    const ProperSpectrumResultsVerbose last =
        engine.decompose_spectrum_verbose(spectra_.back().precursor_mass, spectra_.back().fragment_masses, params);
    ASSERT_FALSE(last.decompositions.empty());
    EXPECT_EQ(last.decompositions[0].fragment_strings, (std::vector<std::vector<std::string>>{{""}, {}, {"C6H10O5"}}));

    // The member twin searches the precursor within its own object's bounds.
    MassDecomposer glucose_only(Formula{}, formula({{C, 6}, {H, 12}, {O, 6}}));
    // With no fragments and bounds that top out at glucose, 180.063388 has exactly one
    // decomposition. This shows the search uses the object's bounds and not those in params.
    const ProperSpectrumResultsVerbose narrow = glucose_only.decompose_spectrum_verbose(180.063388, {}, params);
    ASSERT_EQ(narrow.decompositions.size(), 1u);
    EXPECT_EQ(narrow.decompositions[0].precursor_string, "C6H12O6");
}

TEST_F(VerboseTwins, KnownPrecursor) {
    const DecompositionParams params = known_precursor_params(5.0);
    expect_verbose(MassDecomposer::decompose_spectra_known_precursor_parallel_verbose(known_, params),
                   MassDecomposer::decompose_spectra_known_precursor_parallel(known_, params));

    // Both bounds are empty, and each known-precursor twin must still match its plain result for
    // every input.
    MassDecomposer any_engine(Formula{}, Formula{});
    for (const SpectrumWithKnownPrecursor& s : known_) {
        expect_verbose(
            any_engine.decompose_spectrum_known_precursor_verbose(s.precursor_formula, s.fragment_masses, params),
            any_engine.decompose_spectrum_known_precursor(s.precursor_formula, s.fragment_masses, params));
    }
}

TEST_F(VerboseTwins, CleaningAndNormalizing) {
    const DecompositionParams params = known_precursor_params(5.0);
    expect_verbose(MassDecomposer::clean_spectra_known_precursor_parallel_verbose(clean_, params),
                   MassDecomposer::clean_spectra_known_precursor_parallel(clean_, params));
    expect_verbose(MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel_verbose(clean_, params),
                   MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel(clean_, params));

    MassDecomposer any_engine(Formula{}, Formula{});
    for (const CleanInput& s : clean_) {
        expect_verbose(any_engine.clean_spectrum_known_precursor_verbose(s.precursor_formula, s.fragment_masses,
                                                                         s.fragment_intensities, params),
                       any_engine.clean_spectrum_known_precursor(s.precursor_formula, s.fragment_masses,
                                                                 s.fragment_intensities, params));
        // The normalizing twin also takes the precursor mass and the ppm limit, passed unchanged
        // to both calls.
        expect_verbose(any_engine.clean_and_normalize_spectrum_known_precursor_verbose(
                           s.precursor_formula, s.fragment_masses, s.fragment_intensities, s.precursor_mass,
                           s.max_allowed_normalized_mass_error_ppm, params),
                       any_engine.clean_and_normalize_spectrum_known_precursor(
                           s.precursor_formula, s.fragment_masses, s.fragment_intensities, s.precursor_mass,
                           s.max_allowed_normalized_mass_error_ppm, params));
    }
    // Reads the texts of the glucose clean input directly. The fragment without a formula leaves
    // no entry, so the two lists belong to 0.0 and 162.0528.
    const CleanedVerbose glucose = any_engine.clean_spectrum_known_precursor_verbose(
        clean_.back().precursor_formula, clean_.back().fragment_masses, clean_.back().fragment_intensities, params);
    EXPECT_EQ(glucose.fragment_formulas_strings, (std::vector<std::vector<std::string>>{{""}, {"C6H10O5"}}));
}

// The interrupt check of the next test, counting its questions.
std::atomic<int> polls{0};
// fetch_add returns the count before this question, so +1 numbers the questions from 1. The check
// is true only on question number stop_at_poll: with 3, questions 1 and 2 return false, 3 returns
// true, 4 returns false. Since numbering starts at 1, a value of 0 never matches.
int stop_at_poll = 0;  // 0: never
bool counting_check() noexcept { return polls.fetch_add(1) + 1 == stop_at_poll; }

// A twin spells its texts in the calling thread once its batch is done, and
// asks the caller's interrupt check there too: stopped just after the last
// question of its batch, it throws instead of finishing.
TEST_F(VerboseTwins, TheirTextsStopWhenAsked) {
    // A single thread keeps the number of questions a batch asks the same from run to run, so the
    // plain count can predict the verbose run.
    const OmpThreads one(1);
    // counting_check is given to the scope as the check that every batch below asks.
    const FormulaAnnotation::InterruptCheckScope scope(counting_check);
    const DecompositionParams params = mass_params();
    const DecompositionParams known = known_precursor_params(5.0);
    // Pairs each plain batch call with its verbose twin on the same inputs; the name labels a
    // failing expectation.
    struct Twins {
        const char* name;
        std::function<void()> plain;
        std::function<void()> verbose;
    };
    const std::vector<Twins> twins = {
        {"mass lists", [&] { MassDecomposer::decompose_parallel(masses_, params); },
         [&] { MassDecomposer::decompose_parallel_verbose(masses_, params); }},
        {"mass lists per bounds",
         [&] { MassDecomposer::decompose_masses_parallel_per_bounds(masses_, bounds_, params); },
         [&] { MassDecomposer::decompose_masses_parallel_per_bounds_verbose(masses_, bounds_, params); }},
        {"spectra", [&] { MassDecomposer::decompose_spectra_parallel(spectra_, params); },
         [&] { MassDecomposer::decompose_spectra_parallel_verbose(spectra_, params); }},
        {"spectra per bounds",
         [&] { MassDecomposer::decompose_spectra_parallel_per_bounds(spectra_with_bounds_, params); },
         [&] { MassDecomposer::decompose_spectra_parallel_per_bounds_verbose(spectra_with_bounds_, params); }},
        {"known precursor", [&] { MassDecomposer::decompose_spectra_known_precursor_parallel(known_, known); },
         [&] { MassDecomposer::decompose_spectra_known_precursor_parallel_verbose(known_, known); }},
        {"cleaning", [&] { MassDecomposer::clean_spectra_known_precursor_parallel(clean_, known); },
         [&] { MassDecomposer::clean_spectra_known_precursor_parallel_verbose(clean_, known); }},
        {"clean and normalize",
         [&] { MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel(clean_, known); },
         [&] { MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel_verbose(clean_, known); }},
    };
    for (const Twins& t : twins) {
        polls = 0;
        stop_at_poll = 0;
        // The plain run asks only during its batch, so polls then holds that batch's question
        // count.
        t.plain();
        const int batch_polls = polls.load();
        polls = 0;
        // The verbose twin asks the same questions during its batch and then one more while
        // spelling texts. Stopping at count + 1 (a plain count of 40 gives 41) hits exactly that
        // question, so the twin must throw.
        stop_at_poll = batch_polls + 1;
        EXPECT_THROW(t.verbose(), FormulaAnnotation::BatchInterrupted) << t.name;
        // Reset to never-stop, so the same twin has to run to the end, showing the throw came from
        // the check alone.
        stop_at_poll = 0;
        polls = 0;
        EXPECT_NO_THROW(t.verbose()) << t.name << " once the check no longer asks to stop";
    }
}

}  // namespace
