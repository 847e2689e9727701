#!/usr/bin/env bash
# Set up, build, and run every test: the C++ unit tests (ctest) in a release
# build and again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the Python behaviour tests (pytest against the module installed by pip).
# Every suite runs even when an earlier one failed; the summary at the end
# names those that failed, and the exit status is non-zero if any did.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
# Debian's own Python refuses pip installs outside a virtual environment.
export PIP_BREAK_SYSTEM_PACKAGES="${PIP_BREAK_SYSTEM_PACKAGES:-1}"
# One compiler name for every build tree: pip's build takes Python's own
# (gcc, g++) where none is set, and ccache keys its entries by the name, so
# with CMake's default (cc, c++) elsewhere the wheel would compile it all
# again.
export CC="${CC:-gcc}" CXX="${CXX:-g++}"

jobs="$(nproc)"
build="build/dev"
asan="build/asan"
failed=()
started=$SECONDS

# suite NAME COMMAND...: runs one step, records it as failed on a non-zero
# exit, and goes on.
suite() {
  local name="$1" t0=$SECONDS rc=0
  shift
  echo "=== $name"
  "$@" || rc=$?
  if ((rc != 0)); then
    failed+=("$name (exit $rc)")
    echo "=== $name: FAILED (exit $rc, $((SECONDS - t0)) s)"
  else
    echo "=== $name: passed ($((SECONDS - t0)) s)"
  fi
  return 0
}

# A step that depends on an earlier one that failed is reported as not run.
skipped() {
  failed+=("$1 (not run: $2 failed)")
  echo "=== $1: NOT RUN ($2 failed)"
}

release_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    ninja -C "$build" -j "$jobs"
}

# The C++ tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (Debug): our own code and the tests; the grammars and the parser runtime
# compile as they do everywhere. Line tables are all the sanitizers' reports
# need, and cost a fifth less to compile than full debug information.
sanitizer_build() {
  cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELNAR_SANITIZE=ON \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DPELNAR_BUILD_MODULE=OFF -DPELNAR_BUILD_TOOLS=OFF >/dev/null &&
    ninja -C "$asan" -j "$jobs" pelnar_tests
}

# Left out under the sanitizers: a test that asks the allocator for
# terabytes (the sanitizer's allocator dies where the real one throws) and
# one whose deliberately deep rule needs release-size stack frames.
# Undefined behaviour traps (an illegal instruction); with handle_sigill,
# AddressSanitizer reports it with the stack of the offending line.
sanitizer_ctest() {
  ASAN_OPTIONS=detect_stack_use_after_return=0:handle_sigill=1 \
  LSAN_OPTIONS="suppressions=$here/tests/cpp/lsan.supp" \
    ctest --test-dir "$asan" -j "$jobs" --output-on-failure \
    -E 'SafeTensorsOpen.HugeWidenedClaimsFailWithText|RulesRuleRelation.DeepRulesInRecursiveUtilitiesGiveUp'
}

# Names the test-only extensions explicitly, so a missing one fails instead
# of skipping. pytest exits 5 when it collected nothing; that is not a
# failure here.
pytest_suite() {
  local rc=0
  PELNAR_TEST_EXT_DIR="$here/$build/tests/py" python3 -m pytest -q tests/py || rc=$?
  ((rc == 0 || rc == 5))
}

suite "release build" release_build
if [[ " ${failed[*]} " == *"release build"* ]]; then
  skipped "release ctest" "release build"
else
  suite "release ctest" ctest --test-dir "$build" -j "$jobs" --output-on-failure
fi

suite "sanitizer build" sanitizer_build
if [[ " ${failed[*]} " == *"sanitizer build"* ]]; then
  skipped "sanitizer ctest" "sanitizer build"
else
  suite "sanitizer ctest" sanitizer_ctest
fi

suite "module install" python3 -m pip install -q --no-build-isolation .
if [[ " ${failed[*]} " == *"module install"* || " ${failed[*]} " == *"release build"* ]]; then
  skipped "pytest" "module install or release build"
else
  suite "pytest" pytest_suite
fi

echo "=== all suites: $((SECONDS - started)) s"
if ((${#failed[@]})); then
  echo "=== failed:"
  printf '    %s\n' "${failed[@]}"
  exit 1
fi
echo "=== every suite passed"
