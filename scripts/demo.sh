#!/usr/bin/env bash
# Set up, install the module, and parse a small real tree (this repository
# by default, or the directories given), printing per-language counts; by
# default then index this repository's sources through the Python API and
# print the build line, a search and a graph answer.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
# Debian's own Python refuses pip installs outside a virtual environment.
export PIP_BREAK_SYSTEM_PACKAGES="${PIP_BREAK_SYSTEM_PACKAGES:-1}"

python3 -m pip install -q --no-build-isolation .
python3 -c "import pelnar_py; print('pelnar_py imported:', pelnar_py.__doc__)"

build="build/dev"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" pelnar_parse >/dev/null
if (($#)); then
  "$build/tools/pelnar_parse" "$@"
else
  # This repository's own sources plus the tree-sitter runtime's C sources.
  runtime="$(python3 scripts/fetch_deps.py --print-dir tree-sitter)"
  "$build/tools/pelnar_parse" src tests tools bench scripts cmake deps docs README.md "$runtime"
  # The index lives in the build tree; a second run reuses it unchanged.
  python3 - src "$build/demo-index" <<'PY'
import sys

import pelnar_py as p

src, out = sys.argv[1], sys.argv[2]
print("index_build:", p.index_build(src, out))
print("index_search 'parse args':")
print(p.index_search(out, "parse args", k=5), end="")
print("index_graph callers parse_args:")
print(p.index_graph(out, "callers", "parse_args"), end="")
ix = p.Index.open(out)
hit = ix.search("resolve index dir", k=1)[0]
print(f"Index {ix.generation}: {hit['name']} [{hit['kind']}] {hit['path']} {hit['span']}")
PY
fi
