"""Precision of the index's certain call edges in Go code, measured against go/types.

Copies the Go files of TREE (or of the folders DIR... under it) to a scratch folder (TREE is never written to),
builds the index there in a child process, lists every call graded exact or constrained whose caller is in a .go
file (one edge per call site, that is per `why` row of relation "calls"), and hands them to check.go, which
type-checks the packages of TREE holding the calls and compares each call's callee with the edge's target. Every
edge is checked, none sampled.

Usage (from the project's root, with the module installed):
  python3 bench/go_certain_edges/run.py TREE [DIR...] [--importpath P] [--out F] [--compare F] [--edges F]
    TREE          the tree (GOROOT/src, a module's root)
    DIR...        folders under TREE to copy, each with its sub-folders (default: all of TREE)
    --importpath  the import path of TREE's root (empty for GOROOT/src, the module's path for a module)
    --edges F     also write the edges listed, for a before/after comparison (compare_edges.py)
    --out/--compare  as check.go's -out and -compare
"""
import argparse, json, os, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from index_child import build, certain_call_edges  # noqa: E402


def copy_go(tree, dirs, dst):
    files = []
    for d in dirs or ["."]:
        for dp, dns, fns in os.walk(os.path.join(tree, d)):
            dns[:] = sorted(x for x in dns if x != "testdata" and not x.startswith((".", "_")))
            for f in sorted(fns):
                if f.endswith(".go"):
                    rel = os.path.relpath(os.path.join(dp, f), tree)
                    if rel in files:
                        continue
                    os.makedirs(os.path.join(dst, os.path.dirname(rel)), exist_ok=True)
                    shutil.copyfile(os.path.join(dp, f), os.path.join(dst, rel))
                    files.append(rel)
    return files


def certain_edges(ix, tree):
    return certain_call_edges(ix, tree, ".go", lambda r, lines: {"span": list(r["span"])})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tree")
    ap.add_argument("dirs", nargs="*")
    ap.add_argument("--importpath", default="")
    ap.add_argument("--edges")
    ap.add_argument("--out")
    ap.add_argument("--compare")
    ap.add_argument("--examples", type=int, default=10)
    a = ap.parse_args()
    import pelnar_py as p
    t0 = time.time()
    tree = os.path.abspath(a.tree)
    scratch = tempfile.mkdtemp(prefix="go-certain-edges-")
    try:
        copy = os.path.join(scratch, "tree")
        files = copy_go(tree, a.dirs, copy)
        print("build:", build(copy, os.path.join(scratch, "index")), f"({time.time() - t0:.0f} s)")
        edges = certain_edges(p.Index.open(os.path.join(scratch, "index")), copy)
        listed = os.path.join(scratch, "edges.json")
        with open(listed, "w") as f:
            json.dump({"files": files, "edges": edges}, f)
        if a.edges:
            shutil.copyfile(listed, a.edges)
        print(f"{len(edges)} certain call edges listed ({time.time() - t0:.0f} s)", flush=True)
        cmd = ["go", "run", ".", "-tree", tree, "-edges", listed, "-importpath", a.importpath,
               "-examples", str(a.examples)]
        if a.out:
            cmd += ["-out", os.path.abspath(a.out)]
        if a.compare:
            cmd += ["-compare", os.path.abspath(a.compare)]
        rc = subprocess.run(cmd, cwd=HERE).returncode
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"\nwall time {time.time() - t0:.0f} s")
    sys.exit(rc)


if __name__ == "__main__":
    main()
