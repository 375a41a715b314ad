"""Independent reference for the mass-list functions, and through the
`oracle` fixture for the spectrum, known-precursor and cleaning suites.

An exhaustive enumeration over small count bounds: every count vector inside
the bounds is tried, so the expected candidates never depend on the pruning,
residue tables or integer windows of the module under test. Only the ordering
rule (ascending integer mass, then odometer order) is taken from the
documented behaviour.
"""

from __future__ import annotations

import bisect
import itertools
import math

import numpy as np

SYMBOLS = ("H", "B", "C", "N", "O", "F", "Na", "Si", "P", "S", "Cl", "K", "As", "Br", "I")
INDEX = {symbol: i for i, symbol in enumerate(SYMBOLS)}
NUM_ELEMENTS = len(SYMBOLS)
# The documented monoisotopic masses, in the order above.
ATOMIC_MASSES = (
    1.007825, 11.009305, 12.0, 14.003074, 15.994915, 18.998403, 22.98977, 27.9769265,
    30.973762, 31.972071, 34.96885271, 38.963707, 74.921596, 78.918338, 126.904468,
)
# Formula text writes carbon, then hydrogen, then the rest in table order.
TEXT_ORDER = ("C", "H") + tuple(s for s in SYMBOLS if s not in ("C", "H"))
INTEGER_MASS_UNIT = 1 / 5963.337687
PPM_MASS_FLOOR = 200.0


def formula(**counts: int) -> list[int]:
    """A 15-count formula from symbol counts, e.g. formula(C=6, H=12, O=6)."""
    out = [0] * NUM_ELEMENTS
    for symbol, count in counts.items():
        out[INDEX[symbol]] = count
    return out


def formula_text(counts) -> str:
    parts = []
    for symbol in TEXT_ORDER:
        count = int(counts[INDEX[symbol]])
        if count <= 0:
            continue
        parts.append(symbol if count == 1 else f"{symbol}{count}")
    return "".join(parts)


def bounds(**ranges: tuple[int, int]) -> tuple[np.ndarray, np.ndarray]:
    """Minimum and maximum bounds arrays, e.g. bounds(C=(1, 12), H=(0, 30))."""
    lo = np.zeros(NUM_ELEMENTS, dtype=np.int32)
    hi = np.zeros(NUM_ELEMENTS, dtype=np.int32)
    for symbol, (low, high) in ranges.items():
        lo[INDEX[symbol]] = low
        hi[INDEX[symbol]] = high
    return lo, hi


def dbe_twice(counts) -> int:
    """Twice the double-bond equivalent, an integer for any count vector."""
    c = lambda s: int(counts[INDEX[s]])  # noqa: E731
    return (
        2 * (c("C") + c("Si") + 1)
        + (c("N") + c("B") + c("As"))
        + 3 * c("P")
        - c("H")
        - (c("F") + c("Cl") + c("Br") + c("I"))
    )


class BruteForce:
    """All count vectors of one pair of bounds, searchable by mass."""

    def __init__(self, min_bounds, max_bounds, masses=ATOMIC_MASSES):
        # Elements whose maximum is not positive never take part, whatever
        # their minimum; a negative minimum means no lower limit.
        allowed = [i for i in range(NUM_ELEMENTS) if int(max_bounds[i]) > 0]
        ranges = [range(max(int(min_bounds[i]), 0), int(max_bounds[i]) + 1) for i in allowed]
        # Ordering only needs integer masses up to a common positive factor,
        # so the common divisor of the element integer masses is left out.
        integer_masses = [math.floor(masses[i] / INTEGER_MASS_UNIT) for i in allowed]
        entries = []
        if allowed:
            for combo in itertools.product(*ranges):
                counts = [0] * NUM_ELEMENTS
                exact = 0.0
                for i, c in zip(allowed, combo):
                    counts[i] = c
                    exact += c * masses[i]
                integer_mass = sum(c * w for c, w in zip(combo, integer_masses))
                # Heaviest allowed element most significant; the lightest
                # follows from the rest and takes no part in the order.
                odometer = tuple(reversed(combo[1:]))
                entries.append((exact, (integer_mass, odometer), counts))
        entries.sort(key=lambda e: e[0])
        self._entries = entries
        self._exact = [e[0] for e in entries]

    @property
    def formulas(self) -> list[list[int]]:
        return [e[2] for e in self._entries]

    def decompose(self, target: float, tolerance_ppm: float = 5.0, min_dbe: float = 0.0,
                  max_dbe: float = 40.0) -> list[list[int]]:
        if math.isnan(target) or not self._entries:
            return []
        tolerance = tolerance_ppm * (max(target, PPM_MASS_FLOOR) * 1e-6)
        if not tolerance >= 0.0:  # negative or NaN tolerance: nothing passes
            return []
        slack = 1e-6
        lo = bisect.bisect_left(self._exact, target - tolerance - slack)
        hi = bisect.bisect_right(self._exact, target + tolerance + slack)
        hits = []
        for exact, key, counts in self._entries[lo:hi]:
            if abs(exact - target) > tolerance:
                continue
            twice = dbe_twice(counts)
            if twice % 2:
                continue
            dbe = twice / 2
            if not dbe >= min_dbe or dbe > max_dbe:
                continue
            hits.append((key, counts))
        hits.sort(key=lambda h: h[0])
        return [counts for _, counts in hits]
