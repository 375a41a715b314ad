// Compact construction of engine bounds and search settings for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "mass_decomposer_common.hpp"

struct ElementRange {
    int element;
    int32_t min;
    int32_t max;
};

struct Bounds {
    Formula min{};
    Formula max{};
};

// bounds({{C, 0, 3}, {H, 0, 8}}): the listed ranges, every other element 0..0.
inline Bounds bounds(std::initializer_list<ElementRange> ranges) {
    Bounds b;
    for (const ElementRange& r : ranges) {
        b.min[static_cast<std::size_t>(r.element)] = r.min;
        b.max[static_cast<std::size_t>(r.element)] = r.max;
    }
    return b;
}

inline MassDecomposer make_engine(const Bounds& b) { return MassDecomposer(b.min, b.max); }

// Search settings; the count bounds of a search are the engine's own.
inline DecompositionParams search(double tolerance_ppm, double min_dbe, double max_dbe) {
    DecompositionParams p{};
    p.tolerance_ppm = tolerance_ppm;
    p.min_dbe = min_dbe;
    p.max_dbe = max_dbe;
    return p;
}
