"""ctags_recall: how many of the definitions universal-ctags tags in a real tree are nodes of the index.

    python3 bench/ctags_recall.py [--out FILE.json] [--compare BEFORE.json] [--show N] LANG=DIR ...

LANG is a ctags language name (Kotlin, C#, C, C++, JavaScript, Java, ...) or Scala, which this ctags release has no
parser for: it is tagged by the regular expressions below (class, trait, object, def, val, var, type), and a
definition inside a `def`'s body is told by indentation (the body ends at the next line indented no deeper than the
`def`). DIR is a source tree; the index is built from it into a temporary folder with the installed pelnar_py (run
with the venv's python, or with PYTHONPATH naming the folder that holds the extension).

A tag counts as found when a node of its file whose name is the tag's name, or whose last `::` or `.` segment is,
spans the tag's line; each node answers one tag (tags are taken in file order, each the innermost free node).
Tags inside function bodies (a tag whose ctags scope is a function, method or constructor, or, in Scala, one
inside a `def`'s body) are left out: the index holds no local definitions.

--out writes every tag with its verdict; --compare reads such a file (of the code before a change) and lists each
tag found before and missed now ("lost") and the reverse ("gained"), and exits 1 when any was lost.
"""
import argparse
import bisect
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

FUNCTION_SCOPES = {"function", "method", "constructor", "func", "subroutine", "getter", "setter", "accessor",
                   "generator", "singletonMethod"}

SCALA_OPTIONS = [
    "--langdef=ScalaRegex",
    "--map-ScalaRegex=+.scala",
    "--kinddef-ScalaRegex=c,class,classes",
    "--kinddef-ScalaRegex=t,trait,traits",
    "--kinddef-ScalaRegex=o,object,objects",
    "--kinddef-ScalaRegex=m,method,methods",
    "--kinddef-ScalaRegex=v,value,values",
    "--kinddef-ScalaRegex=T,type,types",
]
_SCALA_PREFIX = (r"^[ \t]*(@[A-Za-z_][A-Za-z0-9_.]*(\([^)]*\))?[ \t]+)*"
                 r"((private|protected)(\[[A-Za-z0-9_.]*\])?[ \t]+|(final|sealed|abstract|implicit|override|lazy|case"
                 r"|inline|transparent|open|opaque)[ \t]+)*")
_SCALA_NAME = r"([A-Za-z_$][A-Za-z0-9_$]*[!#%&*+<=>?@^|~-]*|`[^`]+`|[!#%&*+:<=>?@^|~-]+)"
for kw, kind in (("class", "c"), ("trait", "t"), ("object", "o"), ("def", "m"), ("va[lr]", "v"), ("type", "T")):
    SCALA_OPTIONS.append(f"--regex-ScalaRegex=/{_SCALA_PREFIX}{kw}[ \\t]+{_SCALA_NAME}/\\7/{kind}/")


def run_ctags(lang, tree):
    if lang == "Scala":
        args = ["ctags", *SCALA_OPTIONS, "--languages=ScalaRegex"]
    else:
        args = ["ctags", f"--languages={lang}"]
    args += ["-R", "--fields=+nKZ", "--output-format=json", "-f", "-", "."]
    out = subprocess.run(args, cwd=tree, check=True, capture_output=True, text=True).stdout
    tags = []
    for line in out.splitlines():
        t = json.loads(line)
        if t.get("_type") != "tag":
            continue
        if t.get("scopeKind") in FUNCTION_SCOPES:
            continue
        tags.append({"path": os.path.normpath(t["path"]), "name": t["name"].strip(), "line": t["line"], "kind": t["kind"]})
    if lang == "Scala":
        tags = drop_scala_locals(tree, tags)
    return tags


def indent(line):
    return len(line) - len(line.lstrip(" \t"))


def drop_scala_locals(tree, tags):
    """The tags outside every `def`'s body: the body runs from the line after the `def` to the line before the
    next non-blank line indented no deeper than the `def` (a line opening with `}` or `)` closes it)."""
    by_file = collections.defaultdict(list)
    for t in tags:
        by_file[t["path"]].append(t)
    kept = []
    for path, ts in by_file.items():
        with open(os.path.join(tree, path), encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
        ts.sort(key=lambda t: t["line"])
        open_until = 0  # a line past the body of the `def` that holds the lines before it
        for t in ts:
            if t["line"] <= open_until:
                continue
            kept.append(t)
            if t["kind"] != "method":
                continue
            i = t["line"] - 1
            base = indent(lines[i])
            end = i
            for j in range(i + 1, len(lines)):
                s = lines[j].strip()
                if not s:
                    continue
                if indent(lines[j]) <= base:
                    break
                end = j
            open_until = end + 1
    return kept


def build_nodes(tree):
    import pelnar_py as p
    with tempfile.TemporaryDirectory(prefix="ctags-recall-") as tmp:
        out = os.path.join(tmp, "idx")
        p.index_build(tree, out)
        ix = p.Index.open(out)
        nodes, i = [], 0
        while (n := ix.node(i)) is not None:
            if n["kind"] != "File":
                nodes.append((n["path"], n["name"], n["span"][0], n["span"][1]))
            i += 1
    by_file = collections.defaultdict(list)
    newlines = {}
    root = os.path.realpath(tree)
    for path, name, start, end in nodes:
        rel = os.path.normpath(os.path.relpath(os.path.realpath(path), root))
        if rel not in newlines:
            with open(os.path.join(root, rel), "rb") as f:
                text = f.read()
            newlines[rel] = [m.start() for m in re.finditer(b"\n", text)]
        nl = newlines[rel]
        first = 1 + bisect.bisect_left(nl, start)
        last = 1 + bisect.bisect_left(nl, max(start, end - 1))
        by_file[rel].append({"names": {name, re.split(r"::|\.", name)[-1]}, "first": first, "last": last})
    return by_file


def grade(tags, nodes):
    by_file = collections.defaultdict(list)
    for t in tags:
        by_file[t["path"]].append(t)
    for path, ts in by_file.items():
        free = list(nodes.get(path, []))
        used = [False] * len(free)
        for t in sorted(ts, key=lambda t: t["line"]):
            best = None
            for k, n in enumerate(free):
                if used[k] or t["name"] not in n["names"] or not n["first"] <= t["line"] <= n["last"]:
                    continue
                if best is None or n["last"] - n["first"] < free[best]["last"] - free[best]["first"]:
                    best = k
            t["found"] = best is not None
            if best is not None:
                used[best] = True
    return tags


def key(t):
    return f"{t['lang']} {t['path']}:{t['line']} {t['kind']} {t['name']}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("trees", nargs="+", metavar="LANG=DIR")
    ap.add_argument("--out")
    ap.add_argument("--compare")
    ap.add_argument("--show", type=int, default=10, help="missed tags shown per language")
    a = ap.parse_args()
    every = []
    print(f"{'language':<12}{'tags':>8}{'found':>8}{'recall':>9}")
    for spec in a.trees:
        lang, _, tree = spec.partition("=")
        tags = grade(run_ctags(lang, tree), build_nodes(tree))
        for t in tags:
            t["lang"] = lang
        every += tags
        found = sum(t["found"] for t in tags)
        print(f"{lang:<12}{len(tags):>8}{found:>8}{found / max(1, len(tags)):>9.3f}")
        missed = collections.Counter(t["kind"] for t in tags if not t["found"])
        if missed:
            print("  missed by kind: " + ", ".join(f"{k} {v}" for k, v in missed.most_common()))
        for t in [t for t in tags if not t["found"]][: a.show]:
            print("    " + key(t))
    if a.out:
        with open(a.out, "w") as f:
            json.dump(every, f)
    if a.compare:
        with open(a.compare) as f:
            before = {key(t): t["found"] for t in json.load(f)}
        now = {key(t): t["found"] for t in every}
        lost = sorted(k for k, v in before.items() if v and not now.get(k, False))
        gained = sorted(k for k, v in now.items() if v and not before.get(k, False))
        print(f"lost {len(lost)}, gained {len(gained)} against {a.compare}")
        for k in lost:
            print("  lost   " + k)
        for k in gained[: a.show]:
            print("  gained " + k)
        return 1 if lost else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
