// Throughput of the engine and its batch drivers on the fixed workloads W1
// (mass list, CHNOPS bounds), W3 (known-precursor spectra) and W4 (spectra
// decomposed with shared bounds).
//
// usage: engine_benchmark DATA_DIR [REPEATS]
//   DATA_DIR: the files written by benchmarks/make_workloads.py
//   REPEATS:  runs per measurement, the best one is reported (default 1)
//
// Measures and prints; it never fails on a number.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mass_decomposer_common.hpp"
#include "mass_order.hpp"

using FormulaAnnotation::detail::mass_order;

using namespace FormulaAnnotation;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
std::vector<T> read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> values(bytes.size() / sizeof(T));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(values.size() * sizeof(T)),
              reinterpret_cast<char*>(values.data()));
    return values;
}

// Seconds of the fastest of `repeats` runs of `run`.
double best_seconds(int repeats, const std::function<void()>& run) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

DecompositionParams w1_params() {
    DecompositionParams p{};
    p.tolerance_ppm = 5.0;
    p.min_dbe = 0.0;
    p.max_dbe = 40.0;
    p.max_bounds[C] = 60;
    p.max_bounds[H] = 120;
    p.max_bounds[N] = 10;
    p.max_bounds[O] = 20;
    p.max_bounds[P] = 4;
    p.max_bounds[S] = 4;
    return p;
}

std::size_t count_formulas(const std::vector<std::vector<Formula>>& lists) {
    std::size_t n = 0;
    for (const auto& list : lists) n += list.size();
    return n;
}

struct W3 {
    std::vector<SpectrumWithKnownPrecursor> known;
    std::vector<MassDecomposer::CleanSpectrumWithKnownPrecursor> clean;
};

W3 read_w3(const std::string& dir) {
    std::ifstream meta(dir + "/w3_meta.txt");
    std::size_t spectra = 0, peaks = 0;
    if (!(meta >> spectra >> peaks)) throw std::runtime_error("cannot read " + dir + "/w3_meta.txt");
    const auto formulas = read_raw<int32_t>(dir + "/w3_formulas.i32");
    const auto precursor_masses = read_raw<double>(dir + "/w3_precursor_masses.f64");
    const auto fragment_masses = read_raw<double>(dir + "/w3_fragment_masses.f64");
    const auto intensities = read_raw<double>(dir + "/w3_intensities.f64");
    if (formulas.size() != spectra * NUM_ELEMENTS || precursor_masses.size() != spectra ||
        fragment_masses.size() != spectra * peaks || intensities.size() != spectra * peaks) {
        throw std::runtime_error("W3 files do not match w3_meta.txt");
    }
    W3 w3;
    for (std::size_t i = 0; i < spectra; ++i) {
        Formula f{};
        std::copy_n(formulas.begin() + static_cast<std::ptrdiff_t>(i * NUM_ELEMENTS), NUM_ELEMENTS, f.begin());
        const auto first = static_cast<std::ptrdiff_t>(i * peaks);
        const auto last = first + static_cast<std::ptrdiff_t>(peaks);
        std::vector<double> masses(fragment_masses.begin() + first, fragment_masses.begin() + last);
        std::vector<double> peak_intensities(intensities.begin() + first, intensities.begin() + last);
        w3.known.push_back({f, masses});
        w3.clean.push_back({f, std::move(masses), std::move(peak_intensities), precursor_masses[i], 5.0});
    }
    return w3;
}

// Runs `run` with one thread and with `all` threads and prints items/s for
// both and the speed-up.
void one_and_all(const char* name, const char* unit, std::size_t items, int all, int repeats,
                 const std::function<void()>& run) {
    omp_set_num_threads(1);
    const double one = best_seconds(repeats, run);
    omp_set_num_threads(all);
    const double many = best_seconds(repeats, run);
    std::printf("  %-52s 1 thread: %10.1f %s/s   %2d threads: %10.1f %s/s   speed-up %.2fx\n", name,
                static_cast<double>(items) / one, unit, all, static_cast<double>(items) / many, unit, one / many);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DATA_DIR [REPEATS]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const int all = omp_get_max_threads();

    std::printf("machine: %u hardware threads, %d OpenMP processors; all-core runs use %d threads; best of %d\n",
                std::thread::hardware_concurrency(), omp_get_num_procs(), all, repeats);

    const std::vector<double> w1 = read_raw<double>(dir + "/w1_masses.f64");
    const DecompositionParams params = w1_params();

    // ---- residue table with all fifteen elements allowed
    {
        Formula ones{};
        ones.fill(1);
        DecompositionParams p = params;
        constexpr int engines = 20;
        double first_total = 0.0, second_total = 0.0;
        for (int k = 0; k < engines; ++k) {
            MassDecomposer engine(Formula{}, ones);
            auto start = Clock::now();
            engine.decompose(250.0, p);
            first_total += std::chrono::duration<double>(Clock::now() - start).count();
            start = Clock::now();
            engine.decompose(250.0, p);
            second_total += std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::printf("\nResidue table, all fifteen elements 0-1, mean of %d engines:\n", engines);
        std::printf("  %-52s %10.3f ms\n", "first decompose (builds the table)", 1e3 * first_total / engines);
        std::printf("  %-52s %10.3f ms\n", "second decompose (table ready)", 1e3 * second_total / engines);
    }

    // ---- W1: a lone engine beside the batch driver. An engine of its own
    // walks with the residue tables for its first 63 queries and lists the
    // lightest combinations from its 64th, as a batch's engines do from the
    // start; the two at one thread show what a caller who loops over the
    // masses with one engine gives up.
    std::size_t w1_formulas = 0;
    MassDecomposer engine(params.min_bounds, params.max_bounds);
    engine.decompose(w1.front(), params);  // builds the tables outside the timing
    const double lone = best_seconds(repeats, [&] {
        w1_formulas = 0;
        for (double m : w1) w1_formulas += engine.decompose(m, params).size();
    });
    std::printf("\nW1: %zu masses, C60 H120 N10 O20 P4 S4, 5 ppm, DBE 0-40: %zu formulas\n", w1.size(), w1_formulas);
    std::printf("  %-52s %10.1f masses/s   %12.1f formulas/s\n", "MassDecomposer::decompose, one engine, 1 thread",
                static_cast<double>(w1.size()) / lone, static_cast<double>(w1_formulas) / lone);
    std::size_t driver_formulas = 0;
    auto w1_driver = [&] { driver_formulas = count_formulas(MassDecomposer::decompose_parallel(w1, params)); };
    omp_set_num_threads(1);
    const double w1_one = best_seconds(repeats, w1_driver);
    omp_set_num_threads(all);
    const double w1_all = best_seconds(repeats, w1_driver);
    std::printf("  %-52s %10.1f masses/s   %12.1f formulas/s\n", "decompose_parallel, 1 thread",
                static_cast<double>(w1.size()) / w1_one, static_cast<double>(driver_formulas) / w1_one);
    std::printf("  %-52s %10.1f masses/s   %12.1f formulas/s\n",
                ("decompose_parallel, " + std::to_string(all) + " threads").c_str(),
                static_cast<double>(w1.size()) / w1_all, static_cast<double>(driver_formulas) / w1_all);
    std::printf("  %-52s %10.2fx (formulas found: %zu)\n", "speed-up", w1_one / w1_all, driver_formulas);
    std::printf("  %-52s %10.2fx\n", "decompose_parallel over one engine, 1 thread", lone / w1_one);

    // Visiting the masses in mass order: the one engine over them sorted
    // (what a batch gains, its queries' windows next to each other), and
    // what the order costs a batch: W1's, W1's sorted (only checked) and
    // its first 100.
    const std::vector<double> w1_sorted = [&] {
        std::vector<double> sorted = w1;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }();
    const double lone_sorted = best_seconds(repeats, [&] {
        for (double m : w1_sorted) engine.decompose(m, params);
    });
    std::printf("  %-52s %10.2fx\n", "one engine, masses by ascending mass over as given", lone / lone_sorted);
    const std::vector<double> w1_first_100(w1.begin(), w1.begin() + 100);
    for (const auto& [name, masses] :
         {std::pair{"mass order of W1's masses", &w1}, std::pair{"mass order of W1's masses sorted", &w1_sorted},
          std::pair{"mass order of W1's first 100 masses", &w1_first_100}}) {
        std::size_t ordered = 0;
        const double seconds = best_seconds(repeats * 20, [&] { ordered = mass_order(*masses).size(); });
        std::printf("  %-52s %10.1f us (%zu reordered)\n", name, 1e6 * seconds, ordered);
    }

    // ---- W3 through the three known-precursor drivers
    const W3 w3 = read_w3(dir);
    DecompositionParams kp{};
    kp.tolerance_ppm = 10.0;
    kp.min_dbe = 0.0;
    kp.max_dbe = KNOWN_PRECURSOR_MAX_DBE;
    std::size_t fragments_with_formula = 0, kept_clean = 0, kept_normalized = 0;
    std::printf("\nW3: %zu known-precursor spectra of %zu peaks, 10 ppm, DBE 0-30, limit 5 ppm:\n", w3.known.size(),
                w3.known.empty() ? std::size_t{0} : w3.known.front().fragment_masses.size());
    one_and_all("decompose_spectra_known_precursor_parallel", "spectra", w3.known.size(), all, repeats, [&] {
        fragments_with_formula = 0;
        for (const auto& spectrum : MassDecomposer::decompose_spectra_known_precursor_parallel(w3.known, kp)) {
            for (const auto& list : spectrum) fragments_with_formula += list.empty() ? 0 : 1;
        }
    });
    one_and_all("clean_spectra_known_precursor_parallel", "spectra", w3.clean.size(), all, repeats, [&] {
        kept_clean = 0;
        for (const auto& r : MassDecomposer::clean_spectra_known_precursor_parallel(w3.clean, kp)) {
            kept_clean += r.masses.size();
        }
    });
    one_and_all("clean_and_normalize_spectra_known_precursor_parallel", "spectra", w3.clean.size(), all, repeats, [&] {
        kept_normalized = 0;
        for (const auto& r : MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel(w3.clean, kp)) {
            kept_normalized += r.masses_normalized.size();
        }
    });
    std::printf("  peaks with a formula: %zu; kept by cleaning: %zu; kept after normalization: %zu\n",
                fragments_with_formula, kept_clean, kept_normalized);

    // ---- W4: the first 500 W3 spectra by measured precursor mass, W1 bounds
    std::vector<Spectrum> w4;
    for (std::size_t i = 0; i < std::min<std::size_t>(500, w3.clean.size()); ++i) {
        w4.push_back({w3.clean[i].precursor_mass, w3.clean[i].fragment_masses});
    }
    std::size_t w4_candidates = 0;
    std::printf("\nW4: %zu spectra with shared bounds C60 H120 N10 O20 P4 S4, 5 ppm, DBE 0-40:\n", w4.size());
    one_and_all("decompose_spectra_parallel", "spectra", w4.size(), all, repeats, [&] {
        w4_candidates = 0;
        for (const auto& r : MassDecomposer::decompose_spectra_parallel(w4, params)) {
            w4_candidates += r.decompositions.size();
        }
    });
    std::printf("  precursor candidates: %zu\n", w4_candidates);
    return 0;
}
