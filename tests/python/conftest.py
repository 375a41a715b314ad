import importlib

import pytest

from formula_oracle import BruteForce
from support import MODULE_NAME, restored_namespace


@pytest.fixture(scope="session")
def mod():
    return importlib.import_module(MODULE_NAME)


@pytest.fixture(scope="session")
def element_masses(mod):
    return mod.get_element_info()["masses"]


@pytest.fixture(scope="session")
def oracle(element_masses):
    """oracle(min_bounds, max_bounds) -> BruteForce, cached per bounds."""
    cache = {}

    def make(lo, hi):
        key = (tuple(int(v) for v in lo), tuple(int(v) for v in hi))
        if key not in cache:
            cache[key] = BruteForce(lo, hi, element_masses)
        return cache[key]

    return make


@pytest.fixture
def restore_module_attrs(mod):
    """Puts back whatever module attributes a test rebinds or deletes."""
    with restored_namespace(mod):
        yield mod
