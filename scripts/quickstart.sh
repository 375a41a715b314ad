#!/usr/bin/env bash
# Installs the package into a fresh virtual environment and runs the quickstart example.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_build_tools
make_venv build/quickstart-venv ""
build/quickstart-venv/bin/python examples/quickstart.py
