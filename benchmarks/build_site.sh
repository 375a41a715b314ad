#!/usr/bin/env bash
# Installs the package of a git revision, or of this working tree, into a
# directory of its own and prints that directory: the SITE_DIR that
# call_benchmark.py takes as --build NAME=SITE_DIR and peer_benchmark.py as
# --build SITE_DIR.
#
# usage: benchmarks/build_site.sh REV [DIR]     a revision, exported with git archive
#        benchmarks/build_site.sh --tree [DIR]  this working tree as it is, uncommitted edits included
#   DIR  default build/site-HASH (HASH: REV's short hash) or build/site-tree.
#        A revision's DIR that already holds the module is reused as it is;
#        the tree's is brought up to date (its CMake build dir is kept, so
#        only what changed is compiled).
#
# The module is built for the interpreter that runs the benchmarks:
# $PYTHON if set, else build/call-venv/bin/python, a virtual environment made
# here on first use with the package's runtime dependencies. Run the
# benchmarks with that interpreter. Build output goes to stderr; stdout is
# only the directory.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

[ $# -ge 1 ] || { sed -n '2,18p' "$0" >&2; exit 2; }
rev=$1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

if [ -z "${PYTHON:-}" ]; then
    PYTHON=build/call-venv/bin/python
    if [ ! -x "$PYTHON" ]; then
        pick_python
        log "making build/call-venv with $PYTHON" >&2
        "$PYTHON" -m venv build/call-venv
        PYTHON=build/call-venv/bin/python
        # The dependencies only: each build lives in its own directory.
        "$PYTHON" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["dependencies"]))' \
            | xargs "$PYTHON" -m pip install -q >&2
    fi
fi
# Absolute paths: a revision is built from inside its exported tree.
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
case $PYTHON in */*) PYTHON=$(absolute "$PYTHON") ;; *) PYTHON=$(command -v "$PYTHON") ;; esac

# Refuses to empty a directory that is not an earlier site.
clear_site() {
    if [ -e "$1" ] && [ ! -d "$1/velkarotix" ] && [ -n "$(ls -A "$1")" ]; then
        log "$1 exists and holds no earlier build; not emptying it" >&2
        exit 1
    fi
    rm -rf "$1"
}
module_in() { compgen -G "$1/velkarotix/formula_annotation/mass_decomposition_impl/mass_decomposer_cpp*.so" >/dev/null; }

if [ "$rev" = "--tree" ]; then
    dir=$(absolute "${2:-build/site-tree}")
    log "installing this working tree into $dir" >&2
    clear_site "$dir"
    "$PYTHON" -m pip install -q --no-deps --target "$dir" \
        --config-settings=build-dir=build/site-tree-cmake . >&2
else
    hash=$(git rev-parse --short "$rev^{commit}")
    dir=$(absolute "${2:-build/site-$hash}")
    if module_in "$dir"; then
        log "reusing $dir ($rev = $hash)" >&2
    else
        src=build/src-$hash
        log "exporting $rev ($hash) into $src and installing it into $dir" >&2
        clear_site "$dir"
        rm -rf "$src" && mkdir -p "$src"
        git archive "$hash" | tar -x -C "$src"
        (cd "$src" && "$PYTHON" -m pip install -q --no-deps --target "$dir" .) >&2
    fi
fi
module_in "$dir" || { log "no module in $dir" >&2; exit 1; }
echo "$dir"
