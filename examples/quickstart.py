"""Decompose a few measured masses into candidate molecular formulas."""

import numpy as np
import polars as pl

from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

info = md.get_element_info()
symbols = info["order"]  # element order of every formula array

# Element bounds: C 0-40, H 0-80, N 0-6, O 0-12, P 0-2, S 0-3; the rest not allowed.
min_bounds = np.zeros(md.get_num_elements(), dtype=np.int32)
max_bounds = np.zeros(md.get_num_elements(), dtype=np.int32)
for symbol, count in {"C": 40, "H": 80, "N": 6, "O": 12, "P": 2, "S": 3}.items():
    max_bounds[symbols.index(symbol)] = count

# Glucose, caffeine and a mass with no formula inside the bounds.
masses = pl.Series("mass", [180.063388, 194.080376, 0.5])

formulas = md.decompose_mass_parallel(masses, min_bounds, max_bounds, tolerance_ppm=5.0)
print(pl.DataFrame({"mass": masses, "formulas": formulas}))

verbose = md.decompose_mass_parallel_verbose(masses, min_bounds, max_bounds, tolerance_ppm=5.0)
print(pl.DataFrame({"mass": masses}).with_columns(verbose.struct.unnest()))
