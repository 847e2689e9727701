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

# The C++ tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (Debug). Left out there: a test that asks the allocator for terabytes (the
# sanitizer's allocator dies where the real one throws) and one whose
# deliberately deep rule needs release-size stack frames.
asan="build/asan"
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELNAR_SANITIZE=ON \
  -DPELNAR_BUILD_MODULE=OFF -DPELNAR_BUILD_TOOLS=OFF >/dev/null
ninja -C "$asan" -j "$jobs" pelnar_tests
ASAN_OPTIONS=detect_stack_use_after_return=0 \
LSAN_OPTIONS="suppressions=$here/tests/cpp/lsan.supp" \
UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$asan" -j "$jobs" --output-on-failure \
  -E 'SafeTensorsOpen.HugeWidenedClaimsFailWithText|RulesRuleRelation.DeepRulesInRecursiveUtilitiesGiveUp'

python3 -m pip install -q --no-build-isolation .
set +e
# Name the test-only extension explicitly, so a missing one fails instead of
# skipping.
PELNAR_TEST_EXT_DIR="$here/$build/tests/py" python3 -m pytest -q tests/py
rc=$?
set -e
# pytest exits 5 when it collected nothing; that is not a failure here.
if [[ $rc -ne 0 && $rc -ne 5 ]]; then exit $rc; fi
