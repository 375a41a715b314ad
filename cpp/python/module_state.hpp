// Process-wide state of the module: one copy, reset in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "listing_cache.hpp"
#include "py_ref.hpp"
#include "tuning.hpp"

namespace pyext {

constexpr const char* MODULE_NAME = "mass_decomposer_cpp";
constexpr const char* MODULE_DOTTED_NAME = "velkarotix.formula_annotation.mass_decomposition_impl.mass_decomposer_cpp";

// The names every call hands to Python (namespace lookups, keywords, result
// columns, spectrum dict keys), interned once at import rather than made anew
// per call or per spectrum.
enum class Name : int {
    NP,
    PA,
    PL,
    BUILTINS,
    DTYPE,
    ARROW_C_ARRAY,
    DECOMPOSED_FORMULA,
    DECOMPOSED_FORMULAS,
    DECOMPOSED_FORMULAS_STR,
    NORMALIZED_MASSES,
    MASSES_NORMALIZED,
    CLEANED_INTENSITIES,
    FRAGMENT_FORMULAS,
    FRAGMENT_FORMULAS_STR,
    FRAGMENT_ERRORS_PPM,
    PRECURSOR,
    PRECURSOR_MASS,
    PRECURSOR_ERROR_PPM,
    FRAGMENTS,
    FRAGMENT_MASSES,
    MIN_BOUNDS,
    MAX_BOUNDS,
    ORDER,
    MASSES,
    COUNT,
};

struct NameText {
    Name name;
    const char* text;
};

constexpr NameText NAME_TEXTS[] = {
    {Name::NP, "np"},
    {Name::PA, "pa"},
    {Name::PL, "pl"},
    {Name::BUILTINS, "__builtins__"},
    {Name::DTYPE, "dtype"},
    {Name::ARROW_C_ARRAY, "__arrow_c_array__"},
    {Name::DECOMPOSED_FORMULA, "decomposed_formula"},
    {Name::DECOMPOSED_FORMULAS, "decomposed_formulas"},
    {Name::DECOMPOSED_FORMULAS_STR, "decomposed_formulas_str"},
    {Name::NORMALIZED_MASSES, "normalized_masses"},
    {Name::MASSES_NORMALIZED, "masses_normalized"},
    {Name::CLEANED_INTENSITIES, "cleaned_intensities"},
    {Name::FRAGMENT_FORMULAS, "fragment_formulas"},
    {Name::FRAGMENT_FORMULAS_STR, "fragment_formulas_str"},
    {Name::FRAGMENT_ERRORS_PPM, "fragment_errors_ppm"},
    {Name::PRECURSOR, "precursor"},
    {Name::PRECURSOR_MASS, "precursor_mass"},
    {Name::PRECURSOR_ERROR_PPM, "precursor_error_ppm"},
    {Name::FRAGMENTS, "fragments"},
    {Name::FRAGMENT_MASSES, "fragment_masses"},
    {Name::MIN_BOUNDS, "min_bounds"},
    {Name::MAX_BOUNDS, "max_bounds"},
    {Name::ORDER, "order"},
    {Name::MASSES, "masses"},
    {Name::COUNT, "count"},
};

constexpr std::size_t NAME_COUNT = std::size(NAME_TEXTS);

// Entry i of the table is the text of Name i, so that the enum indexes it.
constexpr bool names_in_enum_order() {
    for (std::size_t i = 0; i < NAME_COUNT; ++i) {
        if (static_cast<std::size_t>(NAME_TEXTS[i].name) != i) return false;
    }
    return true;
}
static_assert(names_in_enum_order(), "NAME_TEXTS lists every Name once, in enum order");
static_assert(static_cast<std::size_t>(Name::COUNT) + 1 == NAME_COUNT, "every Name has its text");

// Slots of NumPy's C-API table: its versions and byte order, and the two
// functions that make an array as numpy.empty() does.
constexpr int NUMPY_ABI_VERSION_SLOT = 0;
constexpr int NUMPY_DESCR_FROM_TYPE_SLOT = 45;
constexpr int NUMPY_NEW_FROM_DESCR_SLOT = 94;
constexpr int NUMPY_ENDIANNESS_SLOT = 210;
constexpr int NUMPY_FEATURE_VERSION_SLOT = 211;
// And its memory handlers: the one in force for a context, and its own.
constexpr int NUMPY_SET_HANDLER_SLOT = 304;
constexpr int NUMPY_DEFAULT_HANDLER_SLOT = 306;

struct ModuleState {
    int64_t interpreter_id = -1;                // the one interpreter allowed to import the module
    PyObject* singleton = nullptr;              // strong reference to the one module object
    PyObject* ndarray_type = nullptr;           // strong reference to numpy.ndarray
    void** numpy_api = nullptr;                 // NumPy's C-API table, once the import has checked it
    PyObject* numpy_empty = nullptr;            // strong reference to NumPy's own empty()
    PyObject* function_type = nullptr;          // strong reference to the type of the module's functions
    PyObject* arrow_export_type = nullptr;      // strong reference to the type that hands arrays to Polars
    PyObject* names[NAME_COUNT] = {};           // strong references to the interned names, made by the exec step
    PyObject* pooled_arrays_handler = nullptr;  // strong reference to the capsule of NumPy's handler for results
    // Listings of the lightest weights that calls over the same bounds share,
    // installed for every call's batches (guarded by their own lock).
    FormulaAnnotation::ListingCache listings{FormulaAnnotation::tuning::LISTING_CACHE_BYTES};
};

ModuleState& module_state();

// The interned name; held by the module state for the life of the process.
inline PyObject* name(Name which) { return module_state().names[static_cast<std::size_t>(which)]; }

}  // namespace pyext
