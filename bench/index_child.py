"""Builds an index of a tree in a child process and lists its certain call edges, for the benchmarks that grade
those edges against another tool."""
import bisect
import os
import subprocess
import sys

CERTAIN = ("exact", "constrained")


def build(tree, out):
    """Builds the index of `tree` into `out` in a child process; returns its one-line report, or exits naming the failure."""
    code = ("import sys, pelnar_py as p\nr = p.index_build_report(sys.argv[1], sys.argv[2])\n"
            "print(f'{r.indexed} files indexed, {r.nodes} nodes, {r.resolved} resolved')")
    cp = subprocess.run([sys.executable, "-c", code, tree, out], capture_output=True, text=True, timeout=1800)
    if cp.returncode != 0:
        sys.exit(f"index build failed (rc={cp.returncode}): {cp.stderr[-1000:]}")
    return cp.stdout.strip()


class Lines:
    """Byte offset -> 1-based line for the files of the tree."""
    def __init__(self):
        self.starts = {}

    def line(self, path, off):
        if path not in self.starts:
            with open(path, "rb") as f:
                data = f.read()
            self.starts[path] = [0] + [i + 1 for i, b in enumerate(data) if b == 10]
        return bisect.bisect_right(self.starts[path], off)


def certain_call_edges(ix, tree, endings, target):
    """Every call site graded exact or constrained whose caller's file ends in one of `endings`: one edge per `why`
    row of relation "calls", with the target described by `target(record, lines)` beside its file, name and kind."""
    return call_edges(ix, tree, endings, target, CERTAIN)


def call_edges(ix, tree, endings, target, grades):
    """As certain_call_edges, for the call sites of the grades named in `grades`."""
    lines, edges, i = Lines(), [], 0
    while (n := ix.node(i)) is not None:
        i += 1
        if not n["path"].endswith(endings):
            continue
        for r in ix.related("callees", n["name"], id=n["id"]).get("records", []):
            if r["grade"] not in grades:
                continue
            for w in ix.why(n["id"], to_id=r["id"]):
                if w.get("relation") == "calls" and w.get("grade") in grades:
                    edges.append({"grade": w["grade"], "reason": w.get("reason") or "-",
                                  "file": os.path.relpath(n["path"], tree), "span": list(w["span"]),
                                  "line": lines.line(n["path"], w["span"][0]),
                                  "target": {"file": os.path.relpath(r["path"], tree), "name": r["name"],
                                             "kind": r["kind"], **target(r, lines)}})
    return edges
