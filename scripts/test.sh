#!/usr/bin/env bash
# Set up, build, and run every test: the C++ unit tests (ctest) and the
# Python behaviour tests (pytest against the module installed by pip).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
# Debian's own Python refuses pip installs outside a virtual environment.
export PIP_BREAK_SYSTEM_PACKAGES="${PIP_BREAK_SYSTEM_PACKAGES:-1}"

jobs="$(nproc)"
build="build/dev"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure

python3 -m pip install -q --no-build-isolation .
set +e
# Name the test-only extension explicitly, so a missing one fails instead of
# skipping.
PELNAR_TEST_EXT_DIR="$here/$build/tests/py" python3 -m pytest -q tests/py
rc=$?
set -e
# pytest exits 5 when it collected nothing; that is not a failure here.
if [[ $rc -ne 0 && $rc -ne 5 ]]; then exit $rc; fi
