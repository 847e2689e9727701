"""Builds an index of a tree in a child process and lists its certain call edges, for the benchmarks that grade
those edges against another tool; with the precision interval and the before/after comparison they share."""
import bisect
import json
import math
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


def wilson(k, n, z=1.96):
    """The share k/n with its Wilson score interval at z: (share, low, high); (0, 0, 1) when nothing was judged."""
    if n == 0:
        return 0.0, 0.0, 1.0
    p = k / n
    c = (p + z * z / (2 * n)) / (1 + z * z / n)
    h = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return p, max(0.0, c - h), min(1.0, c + h)


def compare_groups(path, figures, contradictions, also=None):
    """Compares this run's groups with those of an earlier run's --out file at `path`: prints each group whose
    precision fell below the low end of the earlier interval, or whose contradictions (the sum of the verdicts named
    in `contradictions`) rose, or whose `also` count (a field, where given) rose; then the groups gone and new.
    Returns how many groups are worse."""
    with open(path) as f:
        old = json.load(f)["groups"]
    worse = 0
    print("\ncompared with", path)
    for k in sorted(set(old) & set(figures)):
        o, n = old[k], figures[k]
        was, now = sum(o[v] for v in contradictions), sum(n[v] for v in contradictions)
        rose = also is not None and n[also] > o.get(also, n[also])
        if n["precision"] < o["low"] or now > was or rose:
            worse += 1
            print(f"  WORSE {k}: precision {o['precision']:.1%} -> {n['precision']:.1%}, contradictions {was} -> {now}"
                  + (f", {also} {o.get(also, '?')} -> {n[also]}" if also is not None else ""))
    for k in sorted(set(old) - set(figures)):
        print(f"  group gone {k}: was {old[k]['edges']} edges")
    for k in sorted(set(figures) - set(old)):
        print(f"  new group {k}: {figures[k]['edges']} edges, precision {figures[k]['precision']:.1%}")
    print(f"{worse} groups worse")
    return worse
