// Helpers shared by the suites of the batch drivers and spectrum workers:
// record comparison, thread-count control, common parameters and seeded
// random inputs.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "formula_blocks.hpp"
#include "test_support.hpp"

using namespace FormulaAnnotation;

using CleanInput = MassDecomposer::CleanSpectrumWithKnownPrecursor;
using Cleaned = MassDecomposer::CleanedSpectrumResult;
using CleanedVerbose = MassDecomposer::CleanedSpectrumResultVerbose;
using Normalized = MassDecomposer::CleanedAndNormalizedSpectrumResult;
using NormalizedVerbose = MassDecomposer::CleanedAndNormalizedSpectrumResultVerbose;

// ---- record equality (doubles compared exactly: results must not depend on
// ---- the thread that computed them)

inline bool operator==(const FormulaWithString& a, const FormulaWithString& b) {
    return a.formula == b.formula && a.formula_string == b.formula_string;
}
inline bool operator==(const SpectrumDecomposition& a, const SpectrumDecomposition& b) {
    return a.precursor == b.precursor && a.fragments == b.fragments && a.precursor_mass == b.precursor_mass &&
           a.precursor_error_ppm == b.precursor_error_ppm && a.fragment_masses == b.fragment_masses &&
           a.fragment_errors_ppm == b.fragment_errors_ppm;
}
inline bool operator==(const ProperSpectrumResults& a, const ProperSpectrumResults& b) {
    return a.decompositions == b.decompositions;
}
inline bool operator==(const Cleaned& a, const Cleaned& b) {
    return a.masses == b.masses && a.intensities == b.intensities && a.fragment_formulas == b.fragment_formulas &&
           a.fragment_errors_ppm == b.fragment_errors_ppm;
}
inline bool operator==(const Normalized& a, const Normalized& b) {
    return a.masses_normalized == b.masses_normalized && a.intensities == b.intensities &&
           a.fragment_formulas == b.fragment_formulas && a.fragment_errors_ppm == b.fragment_errors_ppm;
}

// ---- verbose records: the plain record, unchanged, with the text of every
// ---- formula beside it

inline std::string text(const Formula& f) { return MassDecomposer::formula_to_string(f); }

inline void expect_texts(const std::vector<std::string>& texts, const std::vector<Formula>& formulas) {
    ASSERT_EQ(texts.size(), formulas.size());
    for (std::size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(texts[k], text(formulas[k])) << "entry " << k;
}

inline void expect_texts(const std::vector<std::vector<std::string>>& texts,
                         const std::vector<std::vector<Formula>>& lists) {
    ASSERT_EQ(texts.size(), lists.size());
    for (std::size_t j = 0; j < texts.size(); ++j) expect_texts(texts[j], lists[j]);
}

inline void expect_verbose(const std::vector<FormulaWithString>& verbose, const std::vector<Formula>& plain) {
    ASSERT_EQ(verbose.size(), plain.size());
    for (std::size_t k = 0; k < plain.size(); ++k) {
        EXPECT_EQ(verbose[k].formula, plain[k]);
        EXPECT_EQ(verbose[k].formula_string, text(plain[k]));
    }
}

inline void expect_verbose(const ProperSpectrumResultsVerbose& verbose, const ProperSpectrumResults& plain) {
    ASSERT_EQ(verbose.decompositions.size(), plain.decompositions.size());
    for (std::size_t k = 0; k < plain.decompositions.size(); ++k) {
        const SpectrumDecompositionVerbose& v = verbose.decompositions[k];
        const SpectrumDecomposition& p = plain.decompositions[k];
        EXPECT_EQ(v.precursor, p.precursor);
        EXPECT_EQ(v.precursor_string, text(p.precursor));
        EXPECT_EQ(v.fragments, p.fragments);
        expect_texts(v.fragment_strings, p.fragments);
        EXPECT_EQ(v.precursor_mass, p.precursor_mass);
        EXPECT_EQ(v.precursor_error_ppm, p.precursor_error_ppm);
        EXPECT_EQ(v.fragment_masses, p.fragment_masses);
        EXPECT_EQ(v.fragment_errors_ppm, p.fragment_errors_ppm);
    }
}

inline void expect_verbose(const CleanedVerbose& verbose, const Cleaned& plain) {
    EXPECT_EQ(verbose.masses, plain.masses);
    EXPECT_EQ(verbose.intensities, plain.intensities);
    EXPECT_EQ(verbose.fragment_formulas, plain.fragment_formulas);
    expect_texts(verbose.fragment_formulas_strings, plain.fragment_formulas);
    EXPECT_EQ(verbose.fragment_errors_ppm, plain.fragment_errors_ppm);
}

inline void expect_verbose(const NormalizedVerbose& verbose, const Normalized& plain) {
    EXPECT_EQ(verbose.masses_normalized, plain.masses_normalized);
    EXPECT_EQ(verbose.intensities, plain.intensities);
    EXPECT_EQ(verbose.fragment_formulas, plain.fragment_formulas);
    expect_texts(verbose.fragment_formulas_strings, plain.fragment_formulas);
    EXPECT_EQ(verbose.fragment_errors_ppm, plain.fragment_errors_ppm);
}

// Lists of items, compared item by item with the overloads above.
template <class Verbose, class Plain>
void expect_verbose(const std::vector<Verbose>& verbose, const std::vector<Plain>& plain) {
    ASSERT_EQ(verbose.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        expect_verbose(verbose[i], plain[i]);
    }
}

// Sets the OpenMP default team size for one scope; the drivers themselves
// never choose a thread count.
class OmpThreads {
  public:
    explicit OmpThreads(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~OmpThreads() { omp_set_num_threads(saved_); }
    OmpThreads(const OmpThreads&) = delete;
    OmpThreads& operator=(const OmpThreads&) = delete;

  private:
    int saved_;
};

// Bounds C 1-12, H 0-30, N 0-4, O 0-8, P 0-1, S 0-2, 5 ppm, DBE 0-40.
inline DecompositionParams chnops_params() {
    DecompositionParams p{};
    p.tolerance_ppm = 5.0;
    p.min_dbe = 0.0;
    p.max_dbe = 40.0;
    p.min_bounds = formula({{C, 1}});
    p.max_bounds = formula({{C, 12}, {H, 30}, {N, 4}, {O, 8}, {P, 1}, {S, 2}});
    return p;
}

// What the known-precursor, cleaning and normalizing roads are called with:
// a tolerance, the fixed DBE window 0-30 and bounds nobody reads.
inline DecompositionParams known_precursor_params(double tolerance_ppm) {
    DecompositionParams p{};
    p.tolerance_ppm = tolerance_ppm;
    p.min_dbe = 0.0;
    p.max_dbe = KNOWN_PRECURSOR_MAX_DBE;
    return p;
}

// Expects `call` to fail the way the engine reports a mass outside its
// integer space.
inline void expect_mass_too_large(const std::function<void()>& call, const std::string& what) {
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Mass too large for 64-bit integer space.") << what;
    } catch (...) {
        ADD_FAILURE() << what << ": not a std::runtime_error";
    }
}

// ---- seeded random inputs

// A formula within the chnops_params() bounds whose DBE is a whole number
// between 0 and 40, so that its own mass always finds it.
inline Formula random_chnops_formula(std::mt19937_64& rng) {
    auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Formula f{};
    f[C] = uniform(1, 12);
    f[N] = uniform(0, 4);
    f[O] = uniform(0, 8);
    f[P] = uniform(0, 1);
    f[S] = uniform(0, 2);
    // DBE = C + 1 + (N + 3P - H) / 2: whole when H has the parity of N + P.
    const int h_max = std::min(30, 2 * f[C] + 2 + f[N] + 3 * f[P]);
    int h = uniform(0, h_max);
    if ((h - f[N] - f[P]) % 2 != 0) h = (h > 0) ? h - 1 : h + 1;
    f[H] = h;
    return f;
}

inline Formula random_sub_formula(std::mt19937_64& rng, const Formula& of) {
    Formula f{};
    for (int e = 0; e < NUM_ELEMENTS; ++e) {
        f[e] = std::uniform_int_distribution<int32_t>(0, std::max(of[e], 0))(rng);
    }
    return f;
}

// A measured mass: the true mass off by up to `ppm` parts per million.
inline double measured(std::mt19937_64& rng, double true_mass, double ppm) {
    return true_mass * (1.0 + std::uniform_real_distribution<double>(-ppm, ppm)(rng) * 1e-6);
}

// Masses of which half come from formulas inside chnops_params() and half
// are uniform noise (mostly without any candidate).
inline std::vector<double> random_masses(std::mt19937_64& rng, std::size_t n) {
    std::vector<double> masses;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            masses.push_back(measured(rng, compute_mass_for(random_chnops_formula(rng)), 3.0));
        } else {
            masses.push_back(std::uniform_real_distribution<double>(20.0, 500.0)(rng));
        }
    }
    return masses;
}

// Fragment masses of a precursor: sub-formula masses measured within 3 ppm,
// plus one noise peak.
inline std::vector<double> random_fragments(std::mt19937_64& rng, const Formula& precursor, int count) {
    std::vector<double> fragments;
    for (int k = 0; k < count; ++k) {
        fragments.push_back(measured(rng, compute_mass_for(random_sub_formula(rng, precursor)), 3.0));
    }
    fragments.push_back(std::uniform_real_distribution<double>(20.0, compute_mass_for(precursor))(rng));
    return fragments;
}

inline std::vector<double> random_intensities(std::mt19937_64& rng, std::size_t count) {
    std::vector<double> intensities;
    for (std::size_t k = 0; k < count; ++k) {
        intensities.push_back(std::uniform_real_distribution<double>(1.0, 1000.0)(rng));
    }
    return intensities;
}

// Per-mass bounds: the chnops_params() bounds with some maxima lowered and
// the carbon minimum sometimes dropped.
inline std::pair<Formula, Formula> random_bounds(std::mt19937_64& rng) {
    auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Formula lo{};
    Formula hi = chnops_params().max_bounds;
    for (int e : {C, H, N, O, P, S}) {
        if (uniform(0, 3) == 0) hi[e] = uniform(0, hi[e]);
    }
    lo[C] = uniform(0, 1);
    return {lo, hi};
}

inline std::vector<Spectrum> random_spectra(std::mt19937_64& rng, std::size_t n) {
    std::vector<Spectrum> spectra;
    for (std::size_t i = 0; i < n; ++i) {
        const Formula precursor = random_chnops_formula(rng);
        spectra.push_back({measured(rng, compute_mass_for(precursor), 3.0), random_fragments(rng, precursor, 4)});
    }
    return spectra;
}

inline std::vector<SpectrumWithBounds> random_spectra_with_bounds(std::mt19937_64& rng, std::size_t n) {
    std::vector<SpectrumWithBounds> spectra;
    for (const Spectrum& s : random_spectra(rng, n)) {
        const auto [lo, hi] = random_bounds(rng);
        spectra.push_back({s.precursor_mass, s.fragment_masses, lo, hi});
    }
    return spectra;
}

inline std::vector<SpectrumWithKnownPrecursor> random_known_precursor_spectra(std::mt19937_64& rng, std::size_t n) {
    std::vector<SpectrumWithKnownPrecursor> spectra;
    for (std::size_t i = 0; i < n; ++i) {
        const Formula precursor = random_chnops_formula(rng);
        spectra.push_back({precursor, random_fragments(rng, precursor, 6)});
    }
    return spectra;
}

// Spectra to clean: every fifth has no precursor mass, every seventh one
// intensity fewer than masses, every eleventh one more.
inline std::vector<CleanInput> random_clean_inputs(std::mt19937_64& rng, std::size_t n) {
    std::vector<CleanInput> spectra;
    for (std::size_t i = 0; i < n; ++i) {
        const Formula precursor = random_chnops_formula(rng);
        CleanInput s{};
        s.precursor_formula = precursor;
        s.fragment_masses = random_fragments(rng, precursor, 6);
        std::size_t intensities = s.fragment_masses.size();
        if (i % 7 == 3) --intensities;
        if (i % 11 == 4) ++intensities;
        s.fragment_intensities = random_intensities(rng, intensities);
        s.precursor_mass = (i % 5 == 2) ? 0.0 : measured(rng, compute_mass_for(precursor), 3.0);
        s.max_allowed_normalized_mass_error_ppm = 5.0;
        spectra.push_back(std::move(s));
    }
    return spectra;
}

// Drains `blocks` into a flat buffer and splits it back into one list per item.
inline std::vector<std::vector<Formula>> drained(FormulaBlocks blocks) {
    std::vector<std::size_t> counts;
    std::size_t total = 0;
    for (std::size_t i = 0; i < blocks.items(); ++i) {
        counts.push_back(blocks.span(i).count);
        total += counts.back();
    }
    std::vector<int32_t> flat(total * NUM_ELEMENTS + 1, -7);  // one sentinel past the end
    blocks.drain(flat.data());
    EXPECT_EQ(flat.back(), -7) << "drain wrote past its formulas";
    std::vector<std::vector<Formula>> rows;
    std::size_t at = 0;
    for (std::size_t count : counts) {
        std::vector<Formula> row(count);
        for (Formula& f : row) {
            std::memcpy(f.data(), &flat[at * NUM_ELEMENTS], sizeof(Formula));
            ++at;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}
