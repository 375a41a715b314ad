// The function definitions each function group's file provides; the exec
// step registers them in the order of its registration table
// (mass_decomposer_cpp.cpp).
#pragma once

#include "function_object.hpp"

namespace pyext {

extern const FunctionDef GET_NUM_ELEMENTS;
extern const FunctionDef GET_ELEMENT_INFO;
extern const FunctionDef DECOMPOSE_MASS_PARALLEL;
extern const FunctionDef DECOMPOSE_MASS_PARALLEL_VERBOSE;
extern const FunctionDef DECOMPOSE_MASS_PARALLEL_PER_BOUNDS;
extern const FunctionDef DECOMPOSE_MASS_PARALLEL_PER_BOUNDS_VERBOSE;
extern const FunctionDef DECOMPOSE_SPECTRA_PARALLEL;
extern const FunctionDef DECOMPOSE_SPECTRA_PARALLEL_PER_BOUNDS;
extern const FunctionDef DECOMPOSE_SPECTRA_KNOWN_PRECURSOR_PARALLEL;
extern const FunctionDef DECOMPOSE_SPECTRA_KNOWN_PRECURSOR_PARALLEL_VERBOSE;
extern const FunctionDef CLEAN_SPECTRA_KNOWN_PRECURSOR_PARALLEL;
extern const FunctionDef CLEAN_SPECTRA_KNOWN_PRECURSOR_PARALLEL_VERBOSE;
extern const FunctionDef CLEAN_AND_NORMALIZE_SPECTRA_KNOWN_PRECURSOR_PARALLEL;
extern const FunctionDef CLEAN_AND_NORMALIZE_SPECTRA_KNOWN_PRECURSOR_PARALLEL_VERBOSE;

}  // namespace pyext
