"""Precision of the index's certain call edges in Java code, measured against javac.

Copies the .java files of TREE to a scratch folder (TREE is never written to), builds the index there in a child
process, lists every call graded exact or constrained whose caller is in a .java file (one edge per call site, that
is per `why` row of relation "calls"), and has Check.java (run on the JDK's `java`, with javac's tree API) compile
the copied files together against --classpath and name the declaration each method invocation and constructor call
binds to. Each edge is then
  agree    javac's declaration lies inside the edge's target (same file, the target's span holds its start)
  outside  javac's declaration lies outside the copied files (the JDK, a jar of the class path)
  other    javac's declaration is another one of the copied files
  unknown  no call of the callee's name stands in the edge's span, or javac binds it to nothing
precision = agree / (agree + outside + other), per (grade, reason), with a Wilson 95% interval. Every edge is
checked, none sampled. Prints figures, asserts nothing.

Usage (from the project's root, with the module on PYTHONPATH):
  python3 bench/java_certain_edges/run.py TREE [--classpath JARS] [--examples N] [--out F] [--compare F]
    TREE         a source tree (an unpacked Maven sources jar)
    --classpath  jars the sources compile against (the artifact's own jar and its dependencies)
    --out F      write the figures per group and every edge javac does not agree with
    --compare F  an earlier --out: print the groups whose precision fell below the low end of F's interval, or
                 whose contradictions rose, and exit non-zero then
"""
import argparse, bisect, collections, json, os, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from index_child import build, certain_call_edges, compare_groups, wilson  # noqa: E402

VERDICTS = ("agree", "outside", "other", "unknown")


def copy_java(tree, dst):
    files = []
    for dp, dns, fns in os.walk(tree):
        dns[:] = sorted(x for x in dns if not x.startswith("."))
        for f in sorted(fns):
            if f.endswith(".java"):
                rel = os.path.relpath(os.path.join(dp, f), tree)
                os.makedirs(os.path.join(dst, os.path.dirname(rel)), exist_ok=True)
                shutil.copyfile(os.path.join(dp, f), os.path.join(dst, rel))
                files.append(rel)
    return files


def read_calls(path, root):
    """(file -> sorted [(name_start, name_end, name, decl)]) from Check.java's lines."""
    calls = collections.defaultdict(list)
    with open(path, encoding="utf-8") as f:
        for line in f:
            file, s, e, name, dfile, ds, de = line.rstrip("\n").split("\t")
            if dfile not in ("-", "?"):
                dfile = os.path.relpath(dfile, root)
            calls[os.path.relpath(file, root)].append((int(s), int(e), name, (dfile, int(ds), int(de))))
    for v in calls.values():
        v.sort()
    return calls


def judge(edge, calls):
    """The verdict of one edge and javac's declaration."""
    rows = calls.get(edge["file"], [])
    lo, hi = edge["span"]
    name = edge["target"]["name"]
    found = None
    i = bisect.bisect_left(rows, (lo, -1, "", ("", 0, 0)))
    while i < len(rows) and rows[i][0] < hi:
        if rows[i][2] == name and rows[i][1] <= hi:
            found = rows[i]
            break
        i += 1
    if found is None:
        return "unknown", None
    dfile, ds, _ = found[3]
    if dfile == "?":
        return "unknown", None
    if dfile == "-":
        return "outside", "outside the sources"
    t = edge["target"]
    if dfile == t["file"] and t["span"][0] <= ds < t["span"][1]:
        return "agree", f"{dfile}@{ds}"
    return "other", f"{dfile}@{ds}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tree")
    ap.add_argument("--classpath", default="")
    ap.add_argument("--examples", type=int, default=10)
    ap.add_argument("--out")
    ap.add_argument("--compare")
    a = ap.parse_args()
    import pelnar_py as p
    t0 = time.time()
    tree = os.path.abspath(a.tree)
    scratch = tempfile.mkdtemp(prefix="java-certain-edges-")
    try:
        copy = os.path.join(scratch, "tree")
        files = copy_java(tree, copy)
        print("build:", build(copy, os.path.join(scratch, "index")), f"({time.time() - t0:.0f} s)")
        edges = certain_call_edges(p.Index.open(os.path.join(scratch, "index")), copy, ".java",
                                   lambda r, lines: {"span": list(r["span"])})
        print(f"{len(edges)} certain call edges listed ({time.time() - t0:.0f} s)", flush=True)
        listed = os.path.join(scratch, "files.txt")
        with open(listed, "w") as f:
            f.write("".join(os.path.join(copy, x) + "\n" for x in files))
        out = os.path.join(scratch, "calls.tsv")
        subprocess.run(["java", os.path.join(HERE, "Check.java"), a.classpath or ".", listed, out], check=True)
        calls = read_calls(out, copy)
        print(f"javac: {sum(len(v) for v in calls.values())} calls ({time.time() - t0:.0f} s)")
    finally:
        pass
    groups = collections.defaultdict(lambda: collections.Counter())
    wrong = collections.defaultdict(list)
    for e in edges:
        v, decl = judge(e, calls)
        key = f"{e['grade']} {e['reason']}"
        groups[key][v] += 1
        if v in ("outside", "other"):
            wrong[key].append({"file": e["file"], "line": e["line"], "name": e["target"]["name"],
                               "target": f"{e['target']['file']}@{e['target']['span'][0]}", "javac": decl,
                               "verdict": v})
    shutil.rmtree(scratch, ignore_errors=True)
    figures = {}
    print(f"\n{'grade':<12}{'reason':<22}{'edges':>7}{'agree':>7}{'outside':>8}{'other':>7}{'unknown':>8}  precision (95%)")
    for key in sorted(groups, key=lambda k: -sum(groups[k].values())):
        c = groups[key]
        judged = c["agree"] + c["outside"] + c["other"]
        prec, low, high = wilson(c["agree"], judged)
        figures[key] = {"edges": sum(c.values()), **{v: c[v] for v in VERDICTS}, "precision": prec, "low": low,
                        "high": high}
        grade, reason = key.split(" ", 1)
        print(f"{grade:<12}{reason:<22}{sum(c.values()):>7}{c['agree']:>7}{c['outside']:>8}{c['other']:>7}"
              f"{c['unknown']:>8}  {100 * prec:.1f}% ({100 * low:.1f}-{100 * high:.1f})")
    for key, rows in wrong.items():
        print(f"\n{key}: {len(rows)} contradicted")
        for w in rows[:a.examples]:
            print(f"  {w['file']}:{w['line']} {w['name']}: index {w['target']}, javac {w['javac']}")
    if a.out:
        with open(a.out, "w") as f:
            json.dump({"groups": figures, "contradicted": wrong}, f, indent=1)
    rc = 1 if a.compare and compare_groups(a.compare, figures, ("outside", "other")) else 0
    print(f"\nwall time {time.time() - t0:.0f} s")
    sys.exit(rc)


if __name__ == "__main__":
    main()
