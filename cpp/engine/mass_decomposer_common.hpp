// Element table, formula records and the MassDecomposer engine class.
//
// Pure C++: nothing here knows about Python. "Mass" always means a real
// monoisotopic mass in daltons; "weight" / "integer mass" means a mass scaled
// to integer units of `precision_`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace FormulaAnnotation {

constexpr int NUM_ELEMENTS = 15;

enum ElementIndex {
    H = 0,
    B = 1,
    C = 2,
    N = 3,
    O = 4,
    F = 5,
    Na = 6,
    Si = 7,
    P = 8,
    S = 9,
    Cl = 10,
    K = 11,
    As = 12,
    Br = 13,
    I = 14
};

constexpr std::array<const char*, NUM_ELEMENTS> ELEMENT_SYMBOLS = {"H", "B", "C",  "N", "O",  "F",  "Na", "Si",
                                                                   "P", "S", "Cl", "K", "As", "Br", "I"};

// Monoisotopic masses in Da; they ascend strictly with the index, which the
// weight ordering of the engine relies on.
constexpr std::array<double, NUM_ELEMENTS> ATOMIC_MASSES = {1.007825,    11.009305, 12.0,       14.003074, 15.994915,
                                                            18.998403,   22.98977,  27.9769265, 30.973762, 31.972071,
                                                            34.96885271, 38.963707, 74.921596,  78.918338, 126.904468};

// Masses below this take the tolerance window of this mass; also the floor of
// the normalized-error denominator.
constexpr double PPM_MASS_FLOOR = 200.0;

// Upper end of the fixed DBE window 0..30 used with a known precursor.
constexpr double KNOWN_PRECURSOR_MAX_DBE = 30.0;

// What one atom of each element adds to twice a formula's double-bond
// equivalent, DBE = (2 (C + Si + 1) + N + B + As + 3 P - H - F - Cl - Br - I) / 2;
// O, S, Na and K add nothing.
constexpr std::array<int, NUM_ELEMENTS> DBE_TWICE_PER_ATOM = {-1, 1, 2, 1, 0, -1, 0, 2, 3, 0, -1, 0, 1, -1, -1};

using Formula = std::array<int32_t, NUM_ELEMENTS>;

inline const char* element_symbol_at(int i) { return ELEMENT_SYMBOLS[static_cast<std::size_t>(i)]; }

inline const int32_t* formula_data_const(const Formula& f) { return f.data(); }

// The formula text (C first, H second, then table order; counts of one bare,
// zero and negative counts left out) without building a string: its length,
// and writing it at `out`, returning the end.
std::size_t formula_text_size(const Formula& formula);
// The text bytes of formulas [0, count) at `formulas`.
std::uint64_t formula_text_bytes(const Formula* formulas, std::size_t count);
char* write_formula_text(const Formula& formula, char* out);
// The same, but it may write up to TEXT_PADDING bytes past the end it
// returns: for a writer whose next text overwrites them.
char* write_formula_text_padded(const Formula& formula, char* out);
constexpr std::size_t TEXT_PADDING = 3;
// The longest text: every symbol with a ten-digit count.
constexpr std::size_t MAX_FORMULA_TEXT = NUM_ELEMENTS * (2 + 10);

// The elements with a count above zero, a bit per element index: those an
// engine bounded above by `formula` searches with. Engines with one element
// set share their integer weights and residue tables.
inline uint32_t element_set_of(const Formula& formula) {
    uint32_t set = 0;
    for (std::size_t e = 0; e < formula.size(); ++e) {
        if (formula[e] > 0) set |= uint32_t{1} << e;
    }
    return set;
}

// Twice the formula's DBE: 2 plus what its atoms add.
int64_t dbe_twice(const Formula& formula);

// Whether a DBE of twice / 2 is a whole number within [min_dbe, max_dbe]; a
// NaN min_dbe rejects every DBE, a NaN max_dbe sets no upper limit. Inline:
// the walk asks it of every combination it considers.
inline bool dbe_passes(int64_t twice, double min_dbe, double max_dbe) {
    // A DBE is whole or half-whole: whole exactly when twice it is even.
    if (twice % 2 != 0) return false;
    // Exact in a double: |twice| stays far below 2^53 for 32-bit counts.
    const double dbe = static_cast<double>(twice) * 0.5;
    return dbe >= min_dbe && !(dbe > max_dbe);
}

// dbe_passes() as a range of twice the DBE, worked out once for the many
// formulas of one query: a whole DBE in [min_dbe, max_dbe] is an even twice
// the DBE in [ceil(2 min_dbe), floor(2 max_dbe)].
class DbeWindow {
  public:
    DbeWindow(double min_dbe, double max_dbe);
    bool passes(int64_t twice) const { return twice % 2 == 0 && contains(twice); }
    // For a twice the DBE already known to be even.
    bool contains(int64_t twice) const { return twice >= least_ && twice <= most_; }

  private:
    int64_t least_;
    int64_t most_;
};

}  // namespace FormulaAnnotation

using FormulaAnnotation::Formula;
using FormulaAnnotation::PPM_MASS_FLOOR;

// Theoretical (neutral) mass of a formula: sum of count x atomic mass.
double compute_mass_for(const Formula& formula);

struct FormulaWithString {
    Formula formula;
    std::string formula_string;
};

// The formulas with their texts, and their texts alone, in the same order.
// Both ask the running batch whether to stop every so many formulas.
std::vector<FormulaWithString> with_formula_texts(const std::vector<Formula>& formulas);
std::vector<std::string> formula_texts(const std::vector<Formula>& formulas);

struct DecompositionParams {
    double tolerance_ppm;
    double min_dbe;
    double max_dbe;
    Formula min_bounds;
    Formula max_bounds;
};

// One (minimum, maximum) pair of bounds per mass.
using per_mass_bounds = std::vector<std::pair<Formula, Formula>>;

struct Spectrum {
    double precursor_mass;
    std::vector<double> fragment_masses;
};

struct SpectrumWithBounds {
    double precursor_mass;
    std::vector<double> fragment_masses;
    Formula precursor_min_bounds;
    Formula precursor_max_bounds;
};

struct SpectrumWithKnownPrecursor {
    Formula precursor_formula;
    std::vector<double> fragment_masses;
};

// One precursor candidate of a spectrum. The `_ppm` fields hold differences in
// Da (the names are kept for the callers that read them).
struct SpectrumDecomposition {
    Formula precursor;
    std::vector<std::vector<Formula>> fragments;
    double precursor_mass;
    double precursor_error_ppm;
    std::vector<std::vector<double>> fragment_masses;
    std::vector<std::vector<double>> fragment_errors_ppm;
};

struct SpectrumDecompositionVerbose {
    Formula precursor;
    std::string precursor_string;
    std::vector<std::vector<Formula>> fragments;
    std::vector<std::vector<std::string>> fragment_strings;
    double precursor_mass;
    double precursor_error_ppm;
    std::vector<std::vector<double>> fragment_masses;
    std::vector<std::vector<double>> fragment_errors_ppm;
};

struct ProperSpectrumResults {
    std::vector<SpectrumDecomposition> decompositions;
};

struct ProperSpectrumResultsVerbose {
    std::vector<SpectrumDecompositionVerbose> decompositions;
};

namespace FormulaAnnotation {
class FormulaBlocks;
class FormulaSink;
namespace detail {
struct ResidueTables;
class WindowWalk;
}  // namespace detail
}  // namespace FormulaAnnotation
using FormulaAnnotation::FormulaBlocks;

class MassDecomposer {
  private:
    struct Weight {
        int original_index;
        double mass;
        int64_t integer_mass;
        int min_count;
        int max_count;
    };

    Formula min_bounds_;
    Formula max_bounds_;
    std::vector<Weight> weights_;
    double precision_;
    double min_error_;
    double max_error_;
    bool is_initialized_;

    // How many queries the engine expects to answer, which chooses the
    // walk's path: a shared-bounds batch says so for its engines and a
    // spectrum for its fragment engines; any other engine expects one.
    std::size_t expected_queries_ = 1;
    // The walk over the weights, set up with them; null with no weight.
    std::unique_ptr<FormulaAnnotation::detail::WindowWalk> walk_;
    // The flat residue table, built only for the reference walk below (the
    // window walk keeps what it reads of it in its own tables).
    mutable std::vector<int64_t> reference_ert_;

    // Lets the engine's white-box tests read the tables and call the integer walk.
    friend class MassDecomposerTestAccess;

    void init_money_changing();
    bool check_dbe(const Formula& formula, double min_dbe, double max_dbe) const;
    int64_t gcd(int64_t u, int64_t v) const;
    void discretize_masses();
    void divide_by_gcd();
    // The flat residue table, a1 rows of one entry per weight.
    std::vector<int64_t> calc_ert() const;
    void compute_errors();
    std::pair<int64_t, int64_t> integer_bound(double mass_from, double mass_to) const;
    bool decomposable(int i, int64_t m, int64_t a1) const;
    bool decomposable_fast(int i, int64_t m) const;
    // The reference: each integer mass decomposed on its own, which the
    // tests cross-check the window walk against.
    std::vector<Formula> integer_decompose(int64_t mass) const;

    int64_t ert_at(int64_t residue, int j) const;
    const std::vector<int64_t>& reference_ert() const;
    // The residue tables of this element set, from the running batch's store
    // where there is one.
    std::shared_ptr<const FormulaAnnotation::detail::ResidueTables> residue_tables() const;
    // An engine that expects `queries` queries over these bounds (a batch's
    // masses, a spectrum's fragments), set up in the calling thread where it
    // expects any; its siblings share its listing or tables.
    static MassDecomposer for_batch(const Formula& min_bounds, const Formula& max_bounds, std::size_t queries);
    MassDecomposer sibling() const;

    // Initialisation, when a batch makes the engine (for_batch) or else on
    // its first query: the weights, the walk over them on the path chosen
    // for it, and the error range.
    void ensure_initialized();
    void set_up_walk();
    std::pair<int64_t, int64_t> reachable_integer_masses() const;

  public:
    MassDecomposer(const Formula& min_bounds, const Formula& max_bounds);
    MassDecomposer(MassDecomposer&&) noexcept;
    MassDecomposer& operator=(MassDecomposer&&) noexcept;
    ~MassDecomposer();

    static std::string formula_to_string(const Formula& formula);

    std::vector<Formula> decompose(double target_mass, const DecompositionParams& params);
    // The same query, appending to `out` (a batch reuses one buffer).
    void decompose_into(double target_mass, const DecompositionParams& params, std::vector<Formula>& out);
    // The same query, handing its formulas to `out` (formula_sink.hpp).
    void decompose_into(double target_mass, const DecompositionParams& params, FormulaAnnotation::FormulaSink& out);
    std::vector<FormulaWithString> decompose_verbose(double target_mass, const DecompositionParams& params);

    // Mass lists.
    static std::vector<std::vector<Formula>> decompose_parallel(const std::vector<double>& target_masses,
                                                                const DecompositionParams& params);
    static std::vector<std::vector<FormulaWithString>> decompose_parallel_verbose(
        const std::vector<double>& target_masses, const DecompositionParams& params);
    static std::vector<std::vector<Formula>> decompose_masses_parallel_per_bounds(
        const std::vector<double>& target_masses, const per_mass_bounds& per_mass_bounds,
        const DecompositionParams& params);
    static std::vector<std::vector<FormulaWithString>> decompose_masses_parallel_per_bounds_verbose(
        const std::vector<double>& target_masses, const per_mass_bounds& per_mass_bounds,
        const DecompositionParams& params);

    // Mass lists whose formulas stay in large blocks until the caller copies
    // them out (see formula_blocks.hpp); same formulas as the two above.
    // With `size_texts`, each mass's thread also works out the text bytes of
    // its formulas while they are still in cache, for a caller that spells
    // them (FormulaBlocks::text_chunk_bytes).
    static FormulaBlocks decompose_parallel_blocks(const std::vector<double>& target_masses,
                                                   const DecompositionParams& params, bool size_texts = false);
    static FormulaBlocks decompose_masses_parallel_per_bounds_blocks(const std::vector<double>& target_masses,
                                                                     const per_mass_bounds& per_mass_bounds,
                                                                     const DecompositionParams& params,
                                                                     bool size_texts = false);

    // Spectra with a precursor mass.
    ProperSpectrumResults decompose_spectrum(double precursor_mass, const std::vector<double>& fragment_masses,
                                             const DecompositionParams& params);
    ProperSpectrumResultsVerbose decompose_spectrum_verbose(double precursor_mass,
                                                            const std::vector<double>& fragment_masses,
                                                            const DecompositionParams& params);
    // `made_on_thread`, where given, gets the thread of the batch that made
    // each spectrum's records (0: the calling thread): memory a worker thread
    // allocated sits in that thread's arena of the C library's allocator.
    static std::vector<ProperSpectrumResults> decompose_spectra_parallel(const std::vector<Spectrum>& spectra,
                                                                         const DecompositionParams& params,
                                                                         std::vector<int>* made_on_thread = nullptr);
    static std::vector<ProperSpectrumResultsVerbose> decompose_spectra_parallel_verbose(
        const std::vector<Spectrum>& spectra, const DecompositionParams& params);
    static std::vector<ProperSpectrumResults> decompose_spectra_parallel_per_bounds(
        const std::vector<SpectrumWithBounds>& spectra, const DecompositionParams& params,
        std::vector<int>* made_on_thread = nullptr);
    static std::vector<ProperSpectrumResultsVerbose> decompose_spectra_parallel_per_bounds_verbose(
        const std::vector<SpectrumWithBounds>& spectra, const DecompositionParams& params);

    // Spectra with a known precursor formula.
    std::vector<std::vector<Formula>> decompose_spectrum_known_precursor(const Formula& precursor_formula,
                                                                         const std::vector<double>& fragment_masses,
                                                                         const DecompositionParams& params);
    std::vector<std::vector<FormulaWithString>> decompose_spectrum_known_precursor_verbose(
        const Formula& precursor_formula, const std::vector<double>& fragment_masses,
        const DecompositionParams& params);
    static std::vector<std::vector<std::vector<Formula>>> decompose_spectra_known_precursor_parallel(
        const std::vector<SpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params);
    static std::vector<std::vector<std::vector<FormulaWithString>>> decompose_spectra_known_precursor_parallel_verbose(
        const std::vector<SpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params);

    // Cleaning.
    struct CleanSpectrumWithKnownPrecursor {
        Formula precursor_formula;
        std::vector<double> fragment_masses;
        std::vector<double> fragment_intensities;
        double precursor_mass;
        double max_allowed_normalized_mass_error_ppm;
    };

    struct CleanedSpectrumResult {
        std::vector<double> masses;
        std::vector<double> intensities;
        std::vector<std::vector<Formula>> fragment_formulas;
        std::vector<std::vector<double>> fragment_errors_ppm;
    };

    struct CleanedSpectrumResultVerbose {
        std::vector<double> masses;
        std::vector<double> intensities;
        std::vector<std::vector<Formula>> fragment_formulas;
        std::vector<std::vector<std::string>> fragment_formulas_strings;
        std::vector<std::vector<double>> fragment_errors_ppm;
    };

    CleanedSpectrumResult clean_spectrum_known_precursor(const Formula& precursor_formula,
                                                         const std::vector<double>& fragment_masses,
                                                         const std::vector<double>& fragment_intensities,
                                                         const DecompositionParams& params);
    CleanedSpectrumResultVerbose clean_spectrum_known_precursor_verbose(const Formula& precursor_formula,
                                                                        const std::vector<double>& fragment_masses,
                                                                        const std::vector<double>& fragment_intensities,
                                                                        const DecompositionParams& params);
    static std::vector<CleanedSpectrumResult> clean_spectra_known_precursor_parallel(
        const std::vector<CleanSpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params);
    static std::vector<CleanedSpectrumResultVerbose> clean_spectra_known_precursor_parallel_verbose(
        const std::vector<CleanSpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params);

    // Cleaning with mass normalization.
    struct CleanedAndNormalizedSpectrumResult {
        std::vector<double> masses_normalized;
        std::vector<double> intensities;
        std::vector<Formula> fragment_formulas;
        std::vector<double> fragment_errors_ppm;
    };

    struct CleanedAndNormalizedSpectrumResultVerbose {
        std::vector<double> masses_normalized;
        std::vector<double> intensities;
        std::vector<Formula> fragment_formulas;
        std::vector<std::string> fragment_formulas_strings;
        std::vector<double> fragment_errors_ppm;
    };

    CleanedAndNormalizedSpectrumResult clean_and_normalize_spectrum_known_precursor(
        const Formula& precursor_formula, const std::vector<double>& fragment_masses,
        const std::vector<double>& fragment_intensities, double precursor_mass,
        double max_allowed_normalized_mass_error_ppm, const DecompositionParams& params);
    CleanedAndNormalizedSpectrumResultVerbose clean_and_normalize_spectrum_known_precursor_verbose(
        const Formula& precursor_formula, const std::vector<double>& fragment_masses,
        const std::vector<double>& fragment_intensities, double precursor_mass,
        double max_allowed_normalized_mass_error_ppm, const DecompositionParams& params);
    static std::vector<CleanedAndNormalizedSpectrumResult> clean_and_normalize_spectra_known_precursor_parallel(
        const std::vector<CleanSpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params);
    static std::vector<CleanedAndNormalizedSpectrumResultVerbose>
    clean_and_normalize_spectra_known_precursor_parallel_verbose(
        const std::vector<CleanSpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params);
};
