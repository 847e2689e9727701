#!/usr/bin/env bash
# Raw parsing throughput per language: caches on and off, one thread and all
# cores. Corpus: the Python standard library of this machine, the grammar
# packages' own sources and examples, and any directories given.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELNAR_BUILD_DIR:-$here/build/dev}"
bin="$build/bench/parse_throughput"
if [[ ! -x "$bin" ]]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" parse_throughput >/dev/null
fi
stdlib="$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')"
cache="$(python3 "$here/scripts/fetch_deps.py" --print-cache)"
corpus=("$stdlib" "$cache" "$@")
cores="$(nproc)"
for threads in 1 "$cores"; do
  echo "== caches on, $threads thread(s)"
  "$bin" --threads "$threads" "${corpus[@]}"
  echo "== caches off, $threads thread(s)"
  TS_CHILDREN_CACHE_CAP=0 TS_LEAF_CACHE_CAP=0 TS_STACK_NODE_POOL=0 \
    "$bin" --threads "$threads" "${corpus[@]}"
done
