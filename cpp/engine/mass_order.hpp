// The order a shared-bounds batch visits its masses in.
#pragma once

#include <cstddef>
#include <vector>

#include "tuning.hpp"

namespace FormulaAnnotation::detail {

// The indices of `masses` run by run, each run of `run` consecutive masses
// (the last may be shorter) by ascending mass, to within 2^-16 of a mass (15
// ppm), ties and masses that are not positive (which come first: their
// queries find nothing) in input order; nothing where every run comes in
// that order already. A batch that visits its masses so finds the window of
// each query next to the last one's in its listing and tables, still in
// cache: one engine answers W1's masses 1.18 to 1.21x as fast in that
// order, and the order costs 192 us for W1's 20,000 masses, 24 us for them
// sorted (engine_benchmark, two runs). Runs keep the drain's writes within a
// stretch of the result (tuning.hpp).
std::vector<std::size_t> mass_order(const std::vector<double>& masses, std::size_t run = tuning::MASS_ORDER_RUN);

}  // namespace FormulaAnnotation::detail
