// A query's formulas as the walk finds them, each with its integer mass, and
// their hand-over to the caller ordered stably by integer mass.
//
// The walk finds the formulas of a whole window in an order of its own;
// sorting them stably by integer mass gives the order of decomposing each
// integer mass in turn. A result within tuning::SCRATCH_KEEP_BYTES is placed
// straight into the room its destination gives. A larger one is sorted where
// it lies and handed over piece by piece, its pages given back as the
// destination fills, so that one enormous query holds little more than its
// result at any moment (a sorted copy would hold it twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formula_sink.hpp"
#include "mass_decomposer_common.hpp"
#include "scratch_buffer.hpp"

namespace FormulaAnnotation::detail {

class FoundFormulas {
  public:
    void clear() {
        formulas_.clear();
        integer_masses_.clear();
    }
    // The walk calls this for every formula it finds.
    void add(const Formula& formula, int64_t integer_mass) {
        formulas_.push_back(formula);
        integer_masses_.push_back(integer_mass);
    }
    std::size_t size() const { return formulas_.size(); }

    // Hands every formula to `out` by ascending integer mass (each in
    // [first, last]), those of one integer mass in the order they were
    // found, then gives back scratch beyond what a query keeps.
    void hand_over(int64_t first, int64_t last, FormulaSink& out);

  private:
    void place_by_mass(int64_t first, int64_t last);
    void order_by_digits(int64_t first, int64_t span);
    void sort_into(int64_t first, int64_t last, Formula* out);
    void sort_in_place(int64_t first, int64_t last);
    void hand_over_in_pieces(FormulaSink& out);
    void release_large_scratch();

    // Once place_by_mass() has run: each formula's place in the order,
    // written over its integer mass.
    int64_t* places() { return integer_masses_.data(); }

    // Kept between queries to spare an allocation per query.
    ScratchBuffer<Formula> formulas_;
    ScratchBuffer<int64_t> integer_masses_;  // beside each formula; see places()
    // The counting sort's next position for each integer mass of the window.
    std::vector<std::size_t> bucket_starts_;
    // The other sorts' positions of the formulas, in the order by mass.
    std::vector<std::size_t> order_;
};

// Moves formula i to position place[i] for every i < n, where `place` is a
// permutation of [0, n); `place` is used up on the way. It can stop between
// pieces of a few milliseconds when the running batch is stopped.
void permute_to_places(Formula* formulas, int64_t* place, std::size_t n);

}  // namespace FormulaAnnotation::detail
