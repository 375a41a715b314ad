// The function specifications each interface unit provides, registered by
// the module body in this order.
#pragma once

#include "function_object.hpp"

namespace pyext {

extern const FunctionSpec GET_NUM_ELEMENTS;
extern const FunctionSpec GET_ELEMENT_INFO;
extern const FunctionSpec DECOMPOSE_MASS_PARALLEL;
extern const FunctionSpec DECOMPOSE_MASS_PARALLEL_VERBOSE;
extern const FunctionSpec DECOMPOSE_MASS_PARALLEL_PER_BOUNDS;
extern const FunctionSpec DECOMPOSE_MASS_PARALLEL_PER_BOUNDS_VERBOSE;

}  // namespace pyext
