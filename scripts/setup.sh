#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs to build and test pelnar_py:
# Debian -dev packages, the Python build/test tools, and the pinned grammar
# sources (fetched once into a cache outside the work tree). Idempotent and
# quick when everything is already there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# Debian's own Python refuses pip installs outside a virtual environment.
export PIP_BREAK_SYSTEM_PACKAGES="${PIP_BREAK_SYSTEM_PACKAGES:-1}"

debs=(
  build-essential cmake ninja-build ccache patch pkg-config git
  libtbb-dev libxxhash-dev libre2-dev libyaml-dev nlohmann-json3-dev libicu-dev
  libssl-dev libcurl4-openssl-dev libopenblas-dev libjemalloc-dev libfmt-dev
  libgtest-dev librust-blake3-dev
  # The encoder's GPU back end: Vulkan headers, the GLSL-to-SPIR-V compiler,
  # and Mesa's drivers, whose lavapipe is a Vulkan device on the processor
  # (the GPU tests run on it).
  libvulkan-dev glslc mesa-vulkan-drivers
)
# The registry clients that fetch the pinned sources, and what a bare Debian
# Python lacks to build and install the module: asked for only when absent,
# so an existing toolchain (rustup, nvm, pyenv) is left alone.
command -v npm >/dev/null 2>&1 || debs+=(npm)
# Debian 12's cargo-web (Rust 1.85+) builds the regex engine; its plain cargo
# is too old for it.
command -v cargo >/dev/null 2>&1 || debs+=(cargo-web)
python3 -c 'import os, sys, sysconfig; sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
  2>/dev/null || debs+=(python3-dev)
python3 -m pip --version >/dev/null 2>&1 || debs+=(python3-pip)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  # Through env: sudo would drop a plain variable assignment.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# Build tools, plus packages that only the tests use (independent reference
# implementations to check our own against). A check is a Python statement
# that fails when the package is missing or of a series the tests cannot
# use: tokenizers 1.0 dropped `Tokenizer.encode`, which the WordPiece
# agreement test calls, so the reference stays on the 0.x series.
pychecks=("import scikit_build_core" "import pytest" "import numpy" "import safetensors"
  "import tokenizers; assert tokenizers.__version__.startswith('0.')")
pypkgs=(scikit-build-core pytest numpy safetensors "tokenizers<1")
need=()
for i in "${!pychecks[@]}"; do
  python3 -c "${pychecks[$i]}" 2>/dev/null || need+=("${pypkgs[$i]}")
done
if ((${#need[@]})); then
  echo "setup: pip installing ${need[*]}"
  python3 -m pip install -q "${need[@]}"
fi

python3 "$here/scripts/fetch_deps.py" --manifest "$here/deps/manifest.json"
