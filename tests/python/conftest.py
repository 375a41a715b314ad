import importlib
import os

import pytest

from formula_oracle import BruteForce
from support import MODULE_NAME, restored_namespace


def pytest_addoption(parser):
    parser.addoption("--sanitized-module", action="store_true",
                     help="the module under test must be the sanitizer build, running with the ASan runtime")


def pytest_configure(config):
    if not config.getoption("--sanitized-module"):
        return
    # Otherwise the run would quietly test the installed Release module.
    module_file = importlib.import_module(MODULE_NAME).__file__
    with open("/proc/self/maps") as maps:
        asan_loaded = "libasan" in maps.read()
    if "site-packages" in module_file.split(os.sep) or not asan_loaded:
        raise pytest.UsageError(f"not the sanitizer build: {module_file}, ASan runtime loaded: {asan_loaded}")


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
