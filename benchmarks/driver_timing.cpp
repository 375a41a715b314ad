// Times the mass-list batch driver alone on masses read from a file, so that
// the Python benchmark can tell how much of a call is spent outside it. The
// plain and the verbose functions share one driver (the formula texts are
// written while the result is built), so "verbose" times the same driver.
//
// usage: driver_timing MASSES_FILE BOUNDS_FILE REPEATS [verbose]
//   MASSES_FILE: raw little-endian float64 values
//   BOUNDS_FILE: 30 whitespace-separated integers (15 minima, 15 maxima)
// prints: seconds per call (best of REPEATS) and the number of formulas
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "formula_blocks.hpp"
#include "mass_decomposer_common.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MASSES_FILE BOUNDS_FILE REPEATS [verbose]\n", argv[0]);
        return 2;
    }
    std::ifstream masses_in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(masses_in)), std::istreambuf_iterator<char>());
    std::vector<double> masses(bytes.size() / sizeof(double));
    std::memcpy(masses.data(), bytes.data(), masses.size() * sizeof(double));

    DecompositionParams params{5.0, 0.0, 40.0, {}, {}};
    std::ifstream bounds_in(argv[2]);
    for (auto& v : params.min_bounds) bounds_in >> v;
    for (auto& v : params.max_bounds) bounds_in >> v;
    const int repeats = std::max(1, std::atoi(argv[3]));

    double best = 1e300;
    std::size_t formulas = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        formulas = 0;
        const FormulaBlocks blocks = MassDecomposer::decompose_parallel_blocks(masses, params);
        for (std::size_t i = 0; i < blocks.items(); ++i) formulas += blocks.span(i).count;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    std::cout << best << ' ' << formulas << '\n';
    return 0;
}
