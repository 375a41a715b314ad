// Where one query's formulas go, in their final order.
//
// A query hands its formulas over once they are sorted: a batch of mass lists
// has them written straight into its blocks, other callers into a vector. A
// small result is written through room() in one go; a very large one is
// sorted in place and handed over piece by piece (begin(), then append()),
// so that its scratch can be given back as the destination fills.
#pragma once

#include <cstddef>
#include <vector>

#include "mass_decomposer_common.hpp"

namespace FormulaAnnotation {

class FormulaSink {
  public:
    // Room for `n` formulas, which the caller writes before any other call.
    virtual Formula* room(std::size_t n) = 0;
    // `n` formulas will follow through append(), in pieces that add up to n.
    virtual void begin(std::size_t n) = 0;
    virtual void append(const Formula* formulas, std::size_t count) = 0;

  protected:
    ~FormulaSink() = default;
};

// Appends to a vector.
class VectorSink final : public FormulaSink {
  public:
    explicit VectorSink(std::vector<Formula>& out) : out_(out) {}
    Formula* room(std::size_t n) override {
        const std::size_t base = out_.size();
        out_.resize(base + n);
        return out_.data() + base;
    }
    void begin(std::size_t n) override { out_.reserve(out_.size() + n); }
    void append(const Formula* formulas, std::size_t count) override {
        out_.insert(out_.end(), formulas, formulas + count);
    }

  private:
    std::vector<Formula>& out_;
};

}  // namespace FormulaAnnotation
