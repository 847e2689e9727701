"""Precision of the index's certain call edges in JavaScript and TypeScript, against TypeScript's own checker.

    python3 bench/js_certain_edges.py TREE [--typescript DIR] [--sample N] [--seed S] [--no-tests]
                                      [--examples N] [--out F] [--compare F]

Copies TREE's JavaScript and TypeScript files (.js .jsx .mjs .cjs .ts .tsx .mts .cts; folders named node_modules
or starting with a dot left out) to a scratch folder, builds the index there in a child process, and lists every
call graded exact or constrained whose caller is in one of those files: one edge per call site (one `why` row of
relation "calls"). The edges are grouped by (grade, reason); up to --sample of each group are drawn with a fixed
seed, and TypeScript's language service, made over every copied file (JavaScript read too, the DOM and ESNext
libraries in scope, node module resolution), is asked where each sampled call goes: go-to-definition at the
callee's name. Each sampled edge is then:
  agree    the edge's target (same file, its lines holding the place) is the checker's definition or a declaration
           the name passes through on its way there: the binding where it stands (`const f = require(...)`, an
           import), an import alias, a shorthand property of `module.exports = { f }`, a variable or property
           initialised by a name
  builtin  the checker's definitions lie outside the tree (the DOM or ECMAScript libraries, a package)
  other    the checker names another definition in the tree
  unknown  the checker gives nothing (an untyped receiver, a dynamic callee), or no call stands at the span
precision = agree / (agree + builtin + other), with a Wilson 95% interval; after the table, up to --examples
contradictions per group. --compare F (an earlier --out) prints the groups whose precision fell below the low end
of F's interval or whose contradictions rose, and exits non-zero then.

Needs the module installed (pip install .) and TypeScript from the npm registry: --typescript names the folder of
the `typescript` package (or one with node_modules/typescript in it); by default node resolves it from the current
folder. Prints figures, asserts nothing.
"""
import argparse
import collections
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from index_child import build, certain_call_edges, compare_groups, wilson

CLASSES = ("agree", "builtin", "other", "unknown")
ENDINGS = (".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".mts", ".cts")
TEST_FOLDERS = {"test", "tests", "__tests__", "spec"}
CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "js_certain_edges_checker.cjs")


def copy_tree(src, dst, skip_tests):
    copied = []
    for dp, dns, fns in os.walk(src):
        dns[:] = sorted(d for d in dns if d != "node_modules" and not d.startswith(".")
                        and not (skip_tests and d in TEST_FOLDERS))
        for f in sorted(fns):
            if f.endswith(ENDINGS):
                rel = os.path.relpath(os.path.join(dp, f), src)
                os.makedirs(os.path.join(dst, os.path.dirname(rel)), exist_ok=True)
                shutil.copyfile(os.path.join(dp, f), os.path.join(dst, rel))
                copied.append(rel)
    return copied


def certain_edges(ix, tree):
    """Every certain call site whose caller is in a JavaScript or TypeScript file."""
    return certain_call_edges(ix, tree, ENDINGS, lambda r, lines: {
        "lines": [lines.line(r["path"], r["span"][0]), lines.line(r["path"], r["span"][1])]})


def typescript_dir(given):
    if given:
        for d in (given, os.path.join(given, "node_modules", "typescript")):
            if os.path.isfile(os.path.join(d, "package.json")) and os.path.isdir(os.path.join(d, "lib")):
                return os.path.abspath(d)
        sys.exit(f"no typescript package in {given}")
    cp = subprocess.run(["node", "-e", "console.log(require.resolve('typescript/package.json'))"],
                        capture_output=True, text=True)
    if cp.returncode != 0:
        sys.exit("typescript not found: install it (npm install typescript) and pass --typescript DIR")
    return os.path.dirname(cp.stdout.strip())


def ask_checker(ts_dir, tree, files, sample):
    request = {"root": tree, "files": files, "calls": [{"file": e["file"], "span": e["span"]} for e in sample]}
    cp = subprocess.run(["node", "--max-old-space-size=8192", CHECKER, ts_dir], input=json.dumps(request),
                        capture_output=True, text=True, timeout=3600)
    if cp.returncode != 0:
        sys.exit(f"the checker failed (rc={cp.returncode}): {cp.stderr[-1000:]}")
    return json.loads(cp.stdout)


def classify(tree, t, answer):
    if "error" in answer:
        return {"verdict": "unknown", "checker": answer["error"]}
    if not answer["defs"]:
        return {"verdict": "unknown", "checker": "-", "call": answer["call"]}
    root = os.path.realpath(tree) + os.sep
    for d in answer.get("chain", []):
        real = os.path.realpath(d["file"])
        if real.startswith(root) and os.path.relpath(real, root) == t["file"] \
                and t["lines"][0] <= d["line"] <= t["lines"][1]:
            return {"verdict": "agree", "checker": f"{t['file']}:{d['line']} {d['kind']} {d['name']}",
                    "call": answer["call"]}
    seen = []
    for d in answer["defs"]:
        real = os.path.realpath(d["file"])
        inside = real.startswith(root)
        rel = os.path.relpath(real, root) if inside else None
        where = (f"{rel}:{d['line']} {d['kind']} {d['name']}" if inside else
                 f"{os.path.basename(d['file'])} {d['kind']} {d['container'] + '.' if d['container'] else ''}{d['name']}")
        if inside and rel == t["file"] and t["lines"][0] <= d["line"] <= t["lines"][1]:
            return {"verdict": "agree", "checker": where, "call": answer["call"]}
        seen.append(("other" if inside else "builtin", where))
    verdict = "other" if any(v == "other" for v, _ in seen) else "builtin"
    return {"verdict": verdict, "checker": next(w for v, w in seen if v == verdict), "call": answer["call"]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tree")
    ap.add_argument("--typescript", help="the typescript package's folder, or one holding node_modules/typescript")
    ap.add_argument("--sample", type=int, default=200, help="edges drawn per (grade, reason) group (default 200)")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--no-tests", action="store_true", help="leave out folders named test, tests, __tests__, spec")
    ap.add_argument("--examples", type=int, default=10, help="contradictions printed per group (default 10)")
    ap.add_argument("--out", help="write the figures, and the sampled edges the checker does not agree with, here")
    ap.add_argument("--compare", help="a JSON file of an earlier run (--out)")
    a = ap.parse_args()
    import pelnar_py as p
    ts_dir = typescript_dir(a.typescript)
    t0 = time.time()
    scratch = tempfile.mkdtemp(prefix="js-certain-edges-")
    try:
        tree = os.path.join(scratch, "tree")
        files = copy_tree(os.path.abspath(a.tree), tree, a.no_tests)
        print("build:", build(tree, os.path.join(scratch, "index")), f"({time.time() - t0:.0f} s)")
        edges = certain_edges(p.Index.open(os.path.join(scratch, "index")), tree)
        groups = collections.defaultdict(list)
        for e in edges:
            groups[(e["grade"], e["reason"])].append(e)
        rng = random.Random(a.seed)
        sample = [e for k in sorted(groups) for e in rng.sample(groups[k], min(a.sample, len(groups[k])))]
        print(f"{len(edges)} certain call edges in {len(groups)} groups; asking TypeScript "
              f"{json.load(open(os.path.join(ts_dir, 'package.json')))['version']} about {len(sample)} "
              f"({time.time() - t0:.0f} s)")
        answers = ask_checker(ts_dir, tree, files, sample)
        judged = [dict(e, **classify(tree, e["target"], ans)) for e, ans in zip(sample, answers)]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    report(a, groups, judged, time.time() - t0)


def report(a, groups, judged, secs):
    per = collections.defaultdict(list)
    for e in judged:
        per[(e["grade"], e["reason"])].append(e)
    figures = {}
    print(f"\n{'grade':12s}{'reason':22s}{'edges':>8s}{'sampled':>8s}" + "".join(f"{c:>8s}" for c in CLASSES)
          + "   precision (95% interval)")
    for k in sorted(groups, key=lambda k: (-len(groups[k]), k)):
        c = collections.Counter(e["verdict"] for e in per[k])
        judged_n = c["agree"] + c["builtin"] + c["other"]
        prec, lo, hi = wilson(c["agree"], judged_n)
        figures[f"{k[0]} {k[1]}"] = {"edges": len(groups[k]), "sampled": len(per[k]), **{x: c[x] for x in CLASSES},
                                     "precision": round(prec, 4), "low": round(lo, 4), "high": round(hi, 4)}
        print(f"{k[0]:12s}{k[1]:22s}{len(groups[k]):8d}{len(per[k]):8d}" + "".join(f"{c[x]:8d}" for x in CLASSES)
              + (f"   {prec:6.1%} ({lo:.1%}-{hi:.1%})" if judged_n else "   -"))
    for k in sorted(per, key=lambda k: (-len(groups[k]), k)):
        bad = [e for e in per[k] if e["verdict"] in ("builtin", "other")]
        if bad:
            print(f"\n{k[0]} {k[1]}: {len(bad)} contradictions, for example")
            for e in bad[:a.examples]:
                t = e["target"]
                print(f"  {e['file']}:{e['line']} {e.get('call', '?')}\n      index: {t['file']}:{t['lines'][0]} "
                      f"{t['kind']} {t['name']}   checker ({e['verdict']}): {e['checker']}")
    print(f"\nwall time {secs:.0f} s")
    if a.out:
        with open(a.out, "w") as f:
            json.dump({"tree": a.tree, "sample": a.sample, "seed": a.seed, "no_tests": a.no_tests, "groups": figures,
                       "not_agreeing": [e for e in judged if e["verdict"] != "agree"]}, f, indent=1, sort_keys=True)
    if a.compare:
        sys.exit(1 if compare_groups(a.compare, figures, ("builtin", "other")) else 0)


if __name__ == "__main__":
    main()
