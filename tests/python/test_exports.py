"""The extension's dynamic symbol table: the init function and nothing else.

Any other exported symbol (an engine method, a template instantiation) can be
bound by the dynamic linker to a same-named symbol of another library loaded
into the process, so the build hides everything else."""

import shutil
import subprocess
import sys

import pytest

INIT_FUNCTION = "PyInit_mass_decomposer_cpp"


def defined_dynamic_symbols(path):
    listing = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True)
    return sorted(line.split()[-1] for line in listing.stdout.splitlines() if line.strip())


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads an ELF dynamic symbol table")
@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_extension_exports_only_its_init_function(mod):
    assert defined_dynamic_symbols(mod.__file__) == [INIT_FUNCTION]
