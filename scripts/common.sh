# Shared set-up for the project's commands: installs what a fresh Debian
# machine lacks and picks the Python interpreter.

log() { printf '==> %s\n' "$*"; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_updated=0
apt_install() {
    if [ "$apt_updated" -eq 0 ]; then
        as_root apt-get update -qq
        apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "$@" >/dev/null
}

ensure_build_tools() {
    local missing=()
    command -v g++ >/dev/null 2>&1 || missing+=(g++)
    command -v cmake >/dev/null 2>&1 || missing+=(cmake)
    command -v make >/dev/null 2>&1 || missing+=(make)
    if [ "${#missing[@]}" -gt 0 ]; then
        log "installing ${missing[*]}"
        apt_install "${missing[@]}"
    fi
}

ensure_gtest() {
    if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
        log "installing libgtest-dev"
        apt_install libgtest-dev
    fi
}

# Prefer CPython 3.13 (on PATH, in /usr/bin or as a pyenv version), else python3.
pick_python() {
    local candidate
    for candidate in python3.13 /usr/bin/python3.13 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
        if [ -x "$(command -v "$candidate" 2>/dev/null)" ] && "$candidate" --version >/dev/null 2>&1; then
            PYTHON=$(command -v "$candidate")
            return
        fi
    done
    PYTHON=$(command -v python3)
}

# A fresh virtual environment with the package and its test extra installed.
make_venv() {
    local venv=$1 extra=$2
    pick_python
    log "using $PYTHON ($("$PYTHON" --version 2>&1))"
    "$PYTHON" -c 'import venv' 2>/dev/null || apt_install python3-venv
    rm -rf "$venv"
    "$PYTHON" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q ".${extra}"
}

# The extension module built with AddressSanitizer and UndefinedBehaviorSanitizer
# against the interpreter `python` (whose environment has NumPy), laid out
# with the package's Python files in DIR/site for PYTHONPATH.
build_sanitized_module() {
    local dir=$1 python=$2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DMASSDEC_SANITIZE=ON -DMASSDEC_BUILD_PYTHON=ON \
        -DMASSDEC_BUILD_TESTS=OFF -DMASSDEC_WERROR=ON -DPython_EXECUTABLE="$PWD/$python" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
    rm -rf "$dir/site"
    cmake --install "$dir" --prefix "$dir/site" >/dev/null
    cp -r src/velkarotix/. "$dir/site/velkarotix/"
}
