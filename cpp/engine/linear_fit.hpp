// Mass-weighted least-squares line of mass error against mass, used by the
// clean-and-normalize worker. Kept in its own header so that the fit can be
// checked on exact numbers without building spectra around them.
#pragma once

#include <cmath>
#include <cstddef>

namespace FormulaAnnotation::detail {

struct FitSums {
    double Sw = 0.0, Sx = 0.0, Sy = 0.0, Sxx = 0.0, Sxy = 0.0;
    std::size_t points = 0;
    double first_x = 0.0;
    bool same_x = true;  // every point added so far has the x of the first

    // Each sum is its own rounded operation, in this order, so that results
    // are the same on every machine.
    void add(double x, double y, double w) {
        if (points == 0) {
            first_x = x;
        } else if (x != first_x) {
            same_x = false;
        }
        ++points;
        Sw += w;
        Sx += w * x;
        Sy += w * y;
        Sxx += (w * x) * x;
        Sxy += (w * x) * y;
    }
};

struct Line {
    double a;  // intercept, Da
    double b;  // slope, Da per Da
};

// Below this the fit's determinant is taken for rounding residue: the points
// determine no slope.
constexpr double SINGULAR_DETERMINANT = 1e-12;

inline Line finalize_fit(const FitSums& s) {
    if (!(s.Sw > 0.0)) return {0.0, 0.0};
    const double denom = s.Sw * s.Sxx - s.Sx * s.Sx;
    // Points that all share one x determine no slope; the computed
    // determinant is then rounding residue and must not pick one.
    if (!s.same_x && std::fabs(denom) > SINGULAR_DETERMINANT) {
        const double b = (s.Sw * s.Sxy - s.Sx * s.Sy) / denom;
        return {(s.Sy - b * s.Sx) / s.Sw, b};
    }
    return {s.Sy / s.Sw, 0.0};
}

}  // namespace FormulaAnnotation::detail
