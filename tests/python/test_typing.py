"""The shipped type information: the stub and the py.typed marker are
installed beside the module, stubtest finds the stub true to the module, each
of the README's Python snippets on its own, the quickstart example, a typed
use of every function and every public attribute of the module type-check
clean under mypy --strict, and mypy flags a table of wrong uses with the
error code each should give and the names it should name.

Messages are matched by error code and names, not by their wording, which
mypy rewords between releases; the test extra pins mypy to the releases
this was run with."""

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from support import MODULE_NAME, worked_calls

ROOT = Path(__file__).resolve().parents[2]
SOURCE_STUB = ROOT / "src" / Path(*MODULE_NAME.split(".")).with_suffix(".pyi")
README_SNIPPETS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), flags=re.DOTALL)


@pytest.fixture(scope="module", autouse=True)
def installed_package_only(request):
    # The types are what pip installs; the sanitizer build adds nothing for mypy to check.
    if request.config.getoption("--sanitized-module"):
        pytest.skip("the shipped types are checked against the installed package")


def run_mypy(args, cwd):
    """{file name: [(line, code, message)]} of mypy's errors over `args`, run
    with no config file and a cache of its own, against the installed package."""
    env = {name: value for name, value in os.environ.items() if name != "MYPYPATH"}
    done = subprocess.run([sys.executable, "-m", "mypy", "--config-file=", "--cache-dir", str(cwd / ".mypy_cache"),
                           "--no-error-summary", "--no-pretty", "--no-color-output", "--show-error-codes", *args],
                          cwd=cwd, env=env, capture_output=True, text=True)
    # 1 is "found errors"; anything else is a crash or a usage error.
    assert done.returncode in (0, 1), done.stdout + done.stderr
    errors = {}
    for line in done.stdout.splitlines():
        found = re.fullmatch(r"(.+?):(\d+): error: (.*?)\s+\[([a-z-]+)\]", line)
        if found:
            path, number, message, code = found.groups()
            errors.setdefault(path, []).append((int(number), code, message))
        else:
            assert ": note: " in line, done.stdout
    assert (done.returncode == 0) == (not errors), done.stdout + done.stderr
    return errors


# ------------------------------------------------------------ the stub itself

def test_stub_and_marker_are_installed_beside_the_module(mod):
    module_file = Path(mod.__file__)
    assert module_file.with_name("mass_decomposer_cpp.pyi").read_text() == SOURCE_STUB.read_text()
    package_dir = module_file.parents[2]
    assert package_dir.name == "velkarotix"
    assert (package_dir / "py.typed").is_file()


def test_stubtest_finds_the_stub_true_to_the_module(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", MODULE_NAME], cwd=tmp_path, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_stub_checks_strictly_for_the_oldest_supported_python(tmp_path):
    # Strict: no bare generics or untyped names; 3.11: nothing newer in its syntax or imports.
    assert run_mypy(["--strict", "--python-version", "3.11", "-m", MODULE_NAME], tmp_path) == {}


def typed_dict_fields(name):
    tree = ast.parse(SOURCE_STUB.read_text())
    body = next(node.body for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name)
    return [statement.target.id for statement in body if isinstance(statement, ast.AnnAssign)]


# TypedDict of the stub -> a dict the module returns as one.
RETURNED_DICTS = {
    "_ElementInfo": lambda mod: mod.get_element_info(),
    "_PrecursorCandidate":
        lambda mod: mod.decompose_spectra_parallel(*worked_calls()["decompose_spectra_parallel"])[0][0],
}


@pytest.mark.parametrize("typed_dict", list(RETURNED_DICTS))
def test_typed_dict_keys_are_the_returned_keys(mod, typed_dict):
    # stubtest compares parameters only; the keys of returned dicts are checked here.
    assert list(RETURNED_DICTS[typed_dict](mod)) == typed_dict_fields(typed_dict)


# ------------------------------------------------------------ snippets through mypy

# Every function called as the stub allows, the results used as it says; run
# as well as type-checked, so that these calls and uses hold at run time too.
TYPED_USE = """\
import numpy as np
import numpy.typing as npt
import polars as pl
from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

info = md.get_element_info()
symbols: list[str] = info["order"]
element_masses: list[float] = info["masses"]
count: int = info["count"]
assert count == md.get_num_elements() == len(symbols) == len(element_masses)

lo = np.zeros(count, dtype=np.int32)
hi = np.zeros(count, dtype=np.int32)
glucose = np.zeros(count, dtype=np.int32)
for symbol, most in {"C": 6, "H": 12, "O": 6}.items():
    hi[symbols.index(symbol)] = glucose[symbols.index(symbol)] = most
masses = pl.Series([180.063388])
lo_rows = pl.Series([lo.tolist()], dtype=pl.Array(pl.Int32, count))
hi_rows = pl.Series([hi.tolist()], dtype=pl.Array(pl.Int32, count))
precursors = pl.Series([glucose.tolist()], dtype=pl.Array(pl.Int32, count))
fragments = pl.Series([[18.010565]])
intensities = pl.Series([[1.0]])

spectra = [{"precursor_mass": 180.063388, "fragment_masses": [18.010565], "min_bounds": lo, "max_bounds": hi}]
per_spectrum = md.decompose_spectra_parallel(spectra, lo, hi, tolerance_ppm=5.0)
per_spectrum += md.decompose_spectra_parallel_per_bounds(iter(spectra), 5.0, 0.0, 40.0)
for candidates in per_spectrum:
    assert len(candidates) == 1
    for candidate in candidates:
        precursor: npt.NDArray[np.int32] = candidate["precursor"]
        assert precursor.dtype == np.int32
        assert isinstance(candidate["precursor_mass"], float)
        assert isinstance(candidate["precursor_error_ppm"], float)
        for formulas_of_fragment in candidate["fragments"]:
            assert all(formula.dtype == np.int32 for formula in formulas_of_fragment)
        assert all(isinstance(mass, float) for row in candidate["fragment_masses"] for mass in row)
        assert all(isinstance(error, float) for row in candidate["fragment_errors_ppm"] for error in row)

known_formulas, known_texts = md.decompose_spectra_known_precursor_parallel_verbose(precursors, fragments)
series: list[pl.Series] = [
    md.decompose_mass_parallel(masses, lo, hi),
    md.decompose_mass_parallel_verbose(masses, lo, hi, 5.0, 0.0, 40.0, 100.0),
    md.decompose_mass_parallel_per_bounds(masses, lo_rows, hi_rows, tolerance_ppm=5.0),
    md.decompose_mass_parallel_per_bounds_verbose(masses, min_bounds_per_mass=lo_rows, max_bounds_per_mass=hi_rows),
    md.decompose_spectra_known_precursor_parallel(precursors, fragments, 5.0),
    known_formulas,
    known_texts,
    md.clean_spectra_known_precursor_parallel(precursors, fragments, intensities),
    md.clean_spectra_known_precursor_parallel_verbose(precursors, fragments, intensities, tolerance_ppm=5.0),
    md.clean_and_normalize_spectra_known_precursor_parallel(precursors, masses, fragments, intensities, 5.0, 5.0),
    md.clean_and_normalize_spectra_known_precursor_parallel_verbose(
        precursors, masses, fragments, intensities, tolerance_ppm=5.0, max_allowed_normalized_mass_error_ppm=5.0),
]
assert all(isinstance(s, pl.Series) and len(s) == 1 for s in series)
"""

# Each of the README's snippets is a file of its own, as a reader copies it:
# one that leans on names from another fails here.
GOOD_SOURCES = {
    **{f"readme_{i}.py": snippet for i, snippet in enumerate(README_SNIPPETS, 1)},
    "quickstart.py": (ROOT / "examples" / "quickstart.py").read_text(),
    "typed_use.py": TYPED_USE,
}


def public_attributes_source(mod):
    """Every public attribute of the module as it is at run time, reached
    through the module and by a star import: one that the stub leaves out, or
    imports without re-exporting (np, say, which the README's Errors table
    tells users about), is an error."""
    names = sorted(name for name in dir(mod) if not name.startswith("_"))
    assert {"np", "pl", "pa", "decompose_mass_parallel"} <= set(names)
    return (f"import {MODULE_NAME} as md\nfrom {MODULE_NAME} import *\n\n"
            + "".join(f"print(md.{name}, {name})\n" for name in names))


WRONG_HEADER = """\
import numpy as np
import polars as pl
from velkarotix.formula_annotation.mass_decomposition_impl import mass_decomposer_cpp as md

bounds = np.zeros(md.get_num_elements(), dtype=np.int32)
masses = pl.Series([180.063388])
formulas = pl.Series([bounds.tolist()], dtype=pl.Array(pl.Int32, md.get_num_elements()))
fragments = pl.Series([[18.010565]])
intensities = pl.Series([[1.0]])
spectra = [{"precursor_mass": 180.063388, "fragment_masses": [18.010565]}]
"""

# id -> (the one wrong line after WRONG_HEADER, mypy's error code, names its message must name).
WRONG_USES = {
    # Arguments of the wrong type.
    "float64-bounds": ("md.decompose_mass_parallel(masses, np.zeros(15), bounds)",
                       "arg-type", ["decompose_mass_parallel"]),
    "masses-as-list": ("md.decompose_mass_parallel([180.063388], bounds, bounds)",
                       "arg-type", ["decompose_mass_parallel", "list", "Series"]),
    "per-mass-bounds-as-array": ("md.decompose_mass_parallel_per_bounds(masses, bounds, formulas)",
                                 "arg-type", ["decompose_mass_parallel_per_bounds", "ndarray", "Series"]),
    "tolerance-as-text": ('md.decompose_spectra_known_precursor_parallel(formulas, fragments, tolerance_ppm="5")',
                          "arg-type", ["tolerance_ppm", "decompose_spectra_known_precursor_parallel", "str", "float"]),
    "one-spectrum-not-a-list": ("md.decompose_spectra_parallel(spectra[0], bounds, bounds)",
                                "arg-type", ["decompose_spectra_parallel", "dict", "Iterable", "Mapping"]),
    # Misspelt names.
    "misspelt-function": ("md.decompose_mass_paralel(masses, bounds, bounds)",
                          "attr-defined", ["decompose_mass_paralel", "decompose_mass_parallel"]),
    "misspelt-import": (f"from {MODULE_NAME} import get_element_infos",
                        "attr-defined", [MODULE_NAME, "get_element_infos"]),
    # Return values used as what they are not.
    "series-as-list-of-str": ("texts: list[str] = md.decompose_mass_parallel_verbose(masses, bounds, bounds)",
                              "assignment", ["Series", "list", "str"]),
    "tuple-as-series": ('md.decompose_spectra_known_precursor_parallel_verbose(formulas, fragments).struct',
                        "attr-defined", ["tuple", "Series", "struct"]),
    "element-info-unknown-key": ('md.get_element_info()["symbols"]', "typeddict-item", ["_ElementInfo", "symbols"]),
    "element-count-as-list": ('md.get_element_info()["count"][0]', "index", ["int"]),
    "spectra-result-one-level-short": ('md.decompose_spectra_parallel(spectra, bounds, bounds)[0]["precursor"]',
                                       "call-overload", ["__getitem__", "list", "str"]),
    "candidate-mass-as-text": (
        'md.decompose_spectra_parallel(spectra, bounds, bounds)[0][0]["precursor_mass"].upper()',
        "attr-defined", ["float", "upper"]),
    # Arguments in the wrong place, by the wrong name or missing.
    "keyword-only-passed-positionally": (
        "md.clean_and_normalize_spectra_known_precursor_parallel_verbose("
        "formulas, masses, fragments, intensities, 5.0)",
        "call-arg", ["clean_and_normalize_spectra_known_precursor_parallel_verbose"]),
    "unknown-keyword": ("md.decompose_mass_parallel(masses, bounds, bounds, tolerance=5.0)",
                        "call-arg", ["tolerance", "decompose_mass_parallel"]),
    "bounds-left-out": ("md.decompose_spectra_parallel(spectra)",
                        "call-arg", ["min_bounds", "max_bounds", "decompose_spectra_parallel"]),
    "argument-to-no-argument-function": ("md.get_num_elements(15)", "call-arg", ["get_num_elements"]),
}


def wrong_file(case):
    return f"wrong_{case.replace('-', '_')}.py"


@pytest.fixture(scope="module")
def snippet_errors(tmp_path_factory, mod):
    """mypy's errors over every good and wrong snippet, in one run; each file
    is a module of its own, so no snippet sees another's names."""
    directory = tmp_path_factory.mktemp("snippets")
    sources = {**GOOD_SOURCES, "public_attributes.py": public_attributes_source(mod),
               **{wrong_file(case): WRONG_HEADER + line + "\n" for case, (line, _, _) in WRONG_USES.items()}}
    for name, source in sources.items():
        (directory / name).write_text(source)
    return run_mypy(["--strict", *sources], directory)


@pytest.mark.parametrize("name", [*GOOD_SOURCES, "public_attributes.py"])
def test_good_snippet_type_checks_clean(snippet_errors, name):
    assert snippet_errors.get(name, []) == []


def test_typed_use_runs():
    exec(compile(TYPED_USE, "typed_use.py", "exec"), {"__name__": "typed_use"})


@pytest.mark.parametrize("case", list(WRONG_USES))
def test_wrong_use_is_flagged(snippet_errors, case):
    _, code, names = WRONG_USES[case]
    errors = snippet_errors.get(wrong_file(case), [])
    # One error, on the wrong line: the header is clean.
    assert [(line, found_code) for line, found_code, _ in errors] == [(WRONG_HEADER.count("\n") + 1, code)], errors
    # Each name whole, so that "tolerance" is not found in "tolerance_ppm".
    assert [name for name in names if not re.search(rf"(?<!\w){re.escape(name)}(?!\w)", errors[0][2])] == [], errors
