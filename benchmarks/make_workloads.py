"""Writes the engine benchmark's workloads W1 and W3 into a directory.

usage: make_workloads.py OUT_DIR

Files (raw little-endian arrays, row after row):
  w1_masses.f64              W1: 20,000 masses, uniform in [100, 1000) Da, default_rng(1)
  w3_meta.txt                W3: "<spectra> <peaks per spectrum>"
  w3_formulas.i32            W3: 15 counts per spectrum, element order H B C N O F Na Si P S Cl K As Br I
  w3_precursor_masses.f64    W3: one measured precursor mass per spectrum
  w3_fragment_masses.f64     W3: peaks per spectrum
  w3_intensities.f64         W3: peaks per spectrum

W3 is made with default_rng(3): precursor counts C 5-40, H 5-80, N 0-6,
O 0-12, P 0-1, S 0-2 (uniform integers), kept only with a mass in
[150, 900) Da; 20 fragments, each a random sub-formula (every count uniform
from 0 to the precursor's) measured with a relative error of 3 ppm plus
normal noise of 1 ppm; then 5 noise peaks uniform in [50, precursor mass);
intensities uniform in [1, 1000). The measured precursor mass carries the
same kind of error as the fragments, so that normalization has a precursor
point.
"""

import sys
from pathlib import Path

import numpy as np

ATOMIC_MASSES = np.array([
    1.007825, 11.009305, 12.0, 14.003074, 15.994915, 18.998403, 22.98977, 27.9769265,
    30.973762, 31.972071, 34.96885271, 38.963707, 74.921596, 78.918338, 126.904468,
])
H, C, N, O, P, S = 0, 2, 3, 4, 8, 9
# (element, lowest, highest) of the precursor counts, in drawing order.
PRECURSOR_RANGES = [(C, 5, 40), (H, 5, 80), (N, 0, 6), (O, 0, 12), (P, 0, 1), (S, 0, 2)]

W3_SPECTRA = 5_000
W3_FRAGMENTS = 20
W3_NOISE_PEAKS = 5


def measured(rng, true_mass):
    return true_mass * (1.0 + (3.0 + rng.normal(0.0, 1.0)) * 1e-6)


def make_w3():
    rng = np.random.default_rng(3)
    peaks = W3_FRAGMENTS + W3_NOISE_PEAKS
    formulas = np.zeros((W3_SPECTRA, 15), dtype=np.int32)
    precursor_masses = np.zeros(W3_SPECTRA)
    fragment_masses = np.zeros((W3_SPECTRA, peaks))
    intensities = np.zeros((W3_SPECTRA, peaks))
    made = 0
    while made < W3_SPECTRA:
        counts = np.zeros(15, dtype=np.int32)
        for element, lo, hi in PRECURSOR_RANGES:
            counts[element] = rng.integers(lo, hi, endpoint=True)
        mass = float(counts @ ATOMIC_MASSES)
        if not 150.0 <= mass < 900.0:
            continue
        formulas[made] = counts
        precursor_masses[made] = measured(rng, mass)
        for k in range(W3_FRAGMENTS):
            sub = rng.integers(0, counts, endpoint=True)
            fragment_masses[made, k] = measured(rng, float(sub @ ATOMIC_MASSES))
        fragment_masses[made, W3_FRAGMENTS:] = rng.uniform(50.0, mass, W3_NOISE_PEAKS)
        intensities[made] = rng.uniform(1.0, 1000.0, peaks)
        made += 1
    return formulas, precursor_masses, fragment_masses, intensities


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)

    w1 = np.random.default_rng(1).uniform(100.0, 1000.0, 20_000)
    w1.astype("<f8").tofile(out / "w1_masses.f64")

    formulas, precursor_masses, fragment_masses, intensities = make_w3()
    (out / "w3_meta.txt").write_text(f"{W3_SPECTRA} {W3_FRAGMENTS + W3_NOISE_PEAKS}\n")
    formulas.astype("<i4").tofile(out / "w3_formulas.i32")
    precursor_masses.astype("<f8").tofile(out / "w3_precursor_masses.f64")
    fragment_masses.astype("<f8").tofile(out / "w3_fragment_masses.f64")
    intensities.astype("<f8").tofile(out / "w3_intensities.f64")
    print(f"workloads written to {out}")


if __name__ == "__main__":
    main()
