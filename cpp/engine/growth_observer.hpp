// What the tables a batch shares report before they grow.
//
// The window minima and the leaf hit tables of an element set grow inside
// queries, as new window lengths come. The store that keeps them for a batch
// counts each growth before it is made, so that what it keeps never exceeds
// its budget (residue_tables.hpp).
#pragma once

#include <cstddef>

namespace FormulaAnnotation::detail {

// Told before a table that a batch may share grows, so that whoever keeps
// it can count the growth first.
class GrowthObserver {
  public:
    virtual void will_grow(std::size_t bytes) const = 0;

  protected:
    ~GrowthObserver() = default;
};

}  // namespace FormulaAnnotation::detail
