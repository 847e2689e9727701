"""Builds an index of a tree in a child process, for the benchmarks that grade its edges against another tool."""
import subprocess
import sys


def build(tree, out):
    """Builds the index of `tree` into `out` in a child process; returns its one-line report, or exits naming the failure."""
    code = ("import sys, pelnar_py as p\nr = p.index_build_report(sys.argv[1], sys.argv[2])\n"
            "print(f'{r.indexed} files indexed, {r.nodes} nodes, {r.resolved} resolved')")
    cp = subprocess.run([sys.executable, "-c", code, tree, out], capture_output=True, text=True, timeout=1800)
    if cp.returncode != 0:
        sys.exit(f"index build failed (rc={cp.returncode}): {cp.stderr[-1000:]}")
    return cp.stdout.strip()
