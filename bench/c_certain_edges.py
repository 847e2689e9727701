"""Precision of the index's certain call edges in C and C++, against clang's own binding of each call (libclang).

    python3 bench/c_certain_edges.py TREE [--mode auto|c|c++] [--sample N] [--seed S] [--jobs N] [--examples N]
                                     [--clang-arg ARG]... [--resource-dir DIR] [--out F] [--compare F]

Copies TREE's C and C++ files (sources .c .cc .cpp .cxx .c++, headers .h .hh .hpp .hxx, and the included-only
.inc .inl .ipp .tcc .def; folders starting with a dot left out) to a scratch folder, builds the index there in a
child process, and lists every call edge whose caller is in one of those files: one edge per call site (one `why`
row of relation "calls"). The certain ones (graded exact or constrained) are grouped by (grade, reason) and up to
--sample of each group are drawn with a fixed seed (0, the default, takes every edge).

libclang (PyPI `libclang`) then parses every translation unit of the copy, in --jobs worker processes: each
source file, with -I for every folder the tree's include directives need (the folder a named header's path
is relative to, where it is not beside the including file; never for a name the system headers hold, so that a
tree header called `stdio.h` shadows nothing), `-x c` for .c files and `-x c++ -std=c++17` for
the others (--mode c or c++ forces one language on every file); headers are reached through the includes, and a
header holding edges that no translation unit includes is parsed on its own afterwards (as C++ when the mode is
c++, or when it is auto and the tree has a C++ source; as C otherwise). Every call expression and every
function-like macro's expansion in the tree is recorded with what clang binds it to: the callee's definition
(looked for in every translation unit, by the callee's USR; a header's `static` function has one definition per
including unit, all at one place of the header), else its declarations. Each sampled edge is then:
  agree    clang's callee is the edge's target: the target lies in the file clang names and its lines hold the
           callee's definition, or one of its declarations (the `decl` column counts the edges whose target holds a
           declaration and not the definition: a prototype, a method declared in its class and defined elsewhere)
  outside  clang binds a function the tree does not define or declare (the C library, std::)
  other    clang binds another function of the tree
  unknown  clang gives no function (a call through a pointer, a unit that failed), or no call stands at the span
           in any unit clang parsed: code the preprocessor leaves out, a macro's definition, a macro's argument
           the macro drops, a header no unit reaches; or clang parsed the code there and saw no call (a member
           initializer, a functional cast: the `nocall` column counts these, and they are listed after the
           contradictions)
A virtual call is judged by the function clang binds statically (the one the receiver's declared type names).
precision = agree / (agree + outside + other), with a Wilson 95% interval; after the table, up to --examples
contradictions per group. Then recall, over clang's in-tree call sites (a call whose callee is a function defined
in the tree and whose name is written at the call; operators and implicit constructions left out): the share whose
best edge (the highest grade at that call) goes to clang's callee, goes elsewhere, and the share with no edge.
--compare F (an earlier --out) prints the groups whose precision fell below the low end of F's interval or whose
contradictions or `nocall` edges rose, and exits non-zero then.

clang needs its built-in headers (stddef.h, stdarg.h), which the PyPI wheel does not ship: --resource-dir names
clang's resource folder (the one holding include/stddef.h); by default the newest /usr/lib/llvm-*/lib/clang/*
(Debian's libclang-common-NN-dev) is taken. Run with PYTHONPATH naming the folder that holds the built module.
Prints figures, asserts nothing.
"""
import argparse
import collections
import glob
from importlib import metadata
import json
import multiprocessing
import os
import random
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from index_child import CERTAIN, Lines, build, call_edges, compare_groups, wilson  # noqa: E402

CLASSES = ("agree", "outside", "other", "unknown")
SOURCES = (".c", ".cc", ".cpp", ".cxx", ".c++")
HEADERS = (".h", ".hh", ".hpp", ".hxx")
INCLUDED = (".inc", ".inl", ".ipp", ".tcc", ".def")
# The files the index reads as C or C++ (the others are copied for clang's includes only).
INDEXED = (".c", ".h", ".cc", ".hpp", ".cpp", ".c++", ".hh", ".cxx")
GRADES = ("exact", "constrained", "heuristic")
NO_CALL = "no call where clang parsed the code"
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def copy_tree(src, dst):
    copied = []
    for dp, dns, fns in os.walk(src):
        dns[:] = sorted(d for d in dns if not d.startswith("."))
        for f in sorted(fns):
            if f.endswith(SOURCES + HEADERS + INCLUDED):
                rel = os.path.relpath(os.path.join(dp, f), src)
                os.makedirs(os.path.join(dst, os.path.dirname(rel)), exist_ok=True)
                shutil.copyfile(os.path.join(dp, f), os.path.join(dst, rel))
                copied.append(rel)
    return copied


def resource_dir(given):
    if given:
        if not os.path.isfile(os.path.join(given, "include", "stddef.h")):
            sys.exit(f"no include/stddef.h in {given}")
        return given
    found = [d for d in glob.glob("/usr/lib/llvm-*/lib/clang/*") if os.path.isfile(os.path.join(d, "include", "stddef.h"))]
    if not found:
        sys.exit("clang's built-in headers not found: apt-get install libclang-common-16-dev, or pass --resource-dir")
    return max(found, key=lambda d: [int(x) if x.isdigit() else 0 for x in d.replace("-", "/").split("/")])


INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)


def include_dirs(tree, files, res):
    """The folders the tree's own include directives need on the search path: for each header a directive names
    that is not beside the including file (nor a system header), the folder its name is relative to. A folder
    merely holding headers is not added, so that a tree header named like a system one (`stdio.h`) shadows
    nothing."""
    system = [res + "/include", "/usr/local/include", "/usr/include/x86_64-linux-gnu", "/usr/include"]
    system += sorted(glob.glob("/usr/include/c++/*")) + sorted(glob.glob("/usr/include/x86_64-linux-gnu/c++/*"))
    by_tail = collections.defaultdict(set)
    for f in files:
        parts = f.split(os.sep)
        for i in range(len(parts)):
            by_tail["/".join(parts[i:])].add(os.sep.join(parts[:i]))
    dirs = set()
    for f in files:
        with open(os.path.join(tree, f), "rb") as fh:
            data = fh.read()
        for kind, name in INCLUDE.findall(data):
            name = name.decode("utf-8", "replace").strip()
            if kind == b'"' and os.path.isfile(os.path.join(tree, os.path.dirname(f), name)):
                continue
            if name not in by_tail or any(os.path.isfile(os.path.join(d, name)) for d in system):
                continue
            dirs.update(by_tail[name])
    return sorted(os.path.join(tree, d) if d else tree for d in dirs)


# ---------------------------------------------------------------------------------------------------------------
# The clang side: runs in the worker processes.

_W = {}


def _init_worker(root, args_c, args_cxx):
    import ctypes
    import clang.cindex as ci
    fl = ci.conf.lib.clang_getFileLocation
    fl.argtypes = [ci.SourceLocation, ctypes.POINTER(ci.c_object_p)] + [ctypes.POINTER(ctypes.c_uint)] * 3
    fl.restype = None

    class RangeList(ctypes.Structure):
        _fields_ = [("count", ctypes.c_uint), ("ranges", ctypes.POINTER(ci.SourceRange))]

    sk = ci.conf.lib.clang_getAllSkippedRanges
    sk.argtypes = [ctypes.c_void_p]
    sk.restype = ctypes.POINTER(RangeList)
    dispose = ci.conf.lib.clang_disposeSourceRangeList
    dispose.argtypes = [ctypes.POINTER(RangeList)]
    dispose.restype = None
    _W.update(ci=ci, ctypes=ctypes, file_location=fl, skipped=sk, dispose=dispose, index=ci.Index.create(),
              root=root, args={"c": args_c, "c++": args_cxx})


def _skipped(tu):
    """The ranges of the tree the preprocessor left out in this unit, as [file, start, end]."""
    out = []
    lst = _W["skipped"](tu.obj)
    if not lst:
        return out
    try:
        for i in range(lst.contents.count):
            fs = _file_span(lst.contents.ranges[i])
            if fs is not None:
                out.append(list(fs))
    finally:
        _W["dispose"](lst)
    return out


def _file_span(ext):
    """A cursor's extent as (tree-relative file, start, end) where its text is written: inside a macro's argument
    where it was written there, at the macro's use where it comes from the macro's body; None outside the tree."""
    ct, fl = _W["ctypes"], _W["file_location"]
    out = []
    for loc in (ext.start, ext.end):
        f, line, col, off = _W["ci"].c_object_p(), ct.c_uint(), ct.c_uint(), ct.c_uint()
        fl(loc, ct.byref(f), ct.byref(line), ct.byref(col), ct.byref(off))
        if not f:
            return None
        out.append((_W["ci"].File(f).name, off.value))
    (f0, s), (f1, e) = out
    rel = _rel(f0)
    if rel is None or f1 != f0 or e < s:
        return None
    return rel, s, e


def _rel(path):
    """The tree-relative path of a file clang names, or None outside the tree (remembered per name)."""
    cache = _W.setdefault("rel", {})
    if path not in cache:
        root = _W["root"]
        p = os.path.realpath(path)
        cache[path] = os.path.relpath(p, root) if p.startswith(root + os.sep) else None
    return cache[path]


def _qualified(c):
    K = _W["ci"].CursorKind
    parts = [c.spelling]
    p = c.semantic_parent
    while p is not None and p.kind != K.TRANSLATION_UNIT and p.spelling:
        parts.append(p.spelling)
        p = p.semantic_parent
    return "::".join(reversed(parts))


def _where(c):
    """(relative file or None, absolute file, line) of a cursor's location."""
    loc = c.location
    if loc.file is None:
        return None, "", 0
    return _rel(loc.file.name), loc.file.name, loc.line


def _function_like(kind):
    K = _W["ci"].CursorKind
    return kind in (K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR, K.CONVERSION_FUNCTION,
                    K.FUNCTION_TEMPLATE)


def _binding(ref):
    """What a call's referenced cursor says: its USR, kind, qualified name, and the in-tree places (definition and
    declarations) this unit knows of, or the outside place."""
    K = _W["ci"].CursorKind
    b = {"usr": ref.get_usr() or "", "kind": ref.kind.name, "name": ref.spelling, "qname": _qualified(ref),
         "defs": [], "decls": [], "outside": ""}
    seen = [ref]
    for c in (ref.get_definition(), ref.canonical):
        if c is not None and c not in seen:
            seen.append(c)
    for c in seen:
        rel, path, line = _where(c)
        if rel is None:
            if path and not b["outside"]:
                b["outside"] = f"{os.path.basename(path)}:{line}"
            continue
        (b["defs"] if c.is_definition() or c.kind == K.MACRO_DEFINITION else b["decls"]).append([rel, line])
    return b


def _parse_unit(job):
    rel, lang = job
    ci = _W["ci"]
    K = ci.CursorKind
    path = os.path.join(_W["root"], rel)
    out = {"unit": rel, "lang": lang, "sites": [], "defs": [], "decls": [], "files": [], "errors": 0, "failed": "",
           "skipped": [], "macros": []}
    try:
        tu = _W["index"].parse(path, _W["args"][lang],
                               options=ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)
    except ci.TranslationUnitLoadError as x:
        out["failed"] = str(x)
        return out
    errs = [d for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
    out["errors"] = len(errs)
    if errs:
        out["first_error"] = str(errs[0])
    files = set()
    for inc in tu.get_includes():
        r = _rel(inc.include.name)
        if r is not None:
            files.add(r)
    files.add(rel)
    out["files"] = sorted(files)
    out["skipped"] = _skipped(tu)
    texts = {}

    def text(frel):
        if frel not in texts:
            with open(os.path.join(_W["root"], frel), "rb") as f:
                texts[frel] = f.read()
        return texts[frel]

    # Declarations carry their file; what lies inside one is taken to stand in its file (a call's own extent is
    # checked below), so only declarations pay for a location. An initializer list without a parenthesis in its
    # text (a table of constants) holds no call and is not walked.
    stack = [(c, None) for c in tu.cursor.get_children()]
    while stack:
        c, frel = stack.pop()
        k = c.kind
        if frel is None or k.is_declaration() or k == K.MACRO_INSTANTIATION:
            loc = c.location
            if loc.file is None:
                stack.extend((x, None) for x in c.get_children())
                continue
            frel = _rel(loc.file.name)
            if frel is None:
                continue
        if k == K.MACRO_INSTANTIATION:
            ref = c.referenced
            fs = _file_span(c.extent) if ref is not None and ref.kind == K.MACRO_DEFINITION else None
            if fs is not None:
                f, s, e = fs
                out["sites"].append([f, s, e, "macro", _binding(ref), text(f)[s:e].decode("utf-8", "replace")])
            continue
        if k == K.MACRO_DEFINITION:
            fs = _file_span(c.extent)
            if fs is not None:
                out["macros"].append(list(fs))
            continue
        if k == K.INCLUSION_DIRECTIVE:
            continue
        if _function_like(k):
            line = c.location.line
            if c.is_definition():
                out["defs"].append([c.get_usr(), frel, line])
            else:
                out["decls"].append([c.get_usr(), frel, line])
        elif k == K.CALL_EXPR:
            fs = _file_span(c.extent)
            if fs is not None:
                f, s, e = fs
                ref = c.referenced
                if ref is None:
                    b = None
                elif _function_like(ref.kind):
                    b = _binding(ref)
                else:
                    b = {"usr": "", "kind": ref.kind.name, "name": ref.spelling, "qname": _qualified(ref),
                         "defs": [], "decls": [], "outside": "", "pointer": True}
                out["sites"].append([f, s, e, "call", b, text(f)[s:e].decode("utf-8", "replace")])
        elif k == K.INIT_LIST_EXPR:
            ext = c.extent
            if ext.start.file is not None and _rel(ext.start.file.name) == frel \
                    and b"(" not in text(frel)[ext.start.offset:ext.end.offset]:
                continue
        stack.extend((x, frel) for x in c.get_children())
    return out


# ---------------------------------------------------------------------------------------------------------------
# Joining the two sides.

class Clang:
    """Every call site of the tree as clang binds it, over every unit parsed."""

    def __init__(self):
        self.sites = collections.defaultdict(dict)   # file -> (start, end) -> {"kind", "text", "bindings": [...]}
        self.defs = collections.defaultdict(set)     # usr -> {(file, line)}
        self.decls = collections.defaultdict(set)
        self.reached = set()
        self.units = []
        self.reaching = collections.Counter()                  # file -> units that reach it
        self.skipped = collections.defaultdict(list)           # file -> [(start, end, unit)] left out by the preprocessor
        self.macros = collections.defaultdict(set)             # file -> {(start, end)} of macro definitions

    def add(self, r):
        self.units.append({k: r.get(k) for k in ("unit", "lang", "errors", "failed", "first_error")})
        self.reached.update(r["files"])
        self.reaching.update(r["files"])
        for f, a, b in r["skipped"]:
            self.skipped[f].append((a, b, r["unit"]))
        for f, a, b in r["macros"]:
            self.macros[f].add((a, b))
        for usr, f, line in r["defs"]:
            self.defs[usr].add((f, line))
        for usr, f, line in r["decls"]:
            self.decls[usr].add((f, line))
        for f, s, e, kind, b, txt in r["sites"]:
            site = self.sites[f].setdefault((s, e, kind), {"kind": kind, "text": txt, "bindings": []})
            if b is not None and not any(_same(b, o) for o in site["bindings"]):
                site["bindings"].append(b)

    def places(self, b):
        """(definitions, declarations) of a binding in the tree, over every unit."""
        defs = {tuple(x) for x in b["defs"]} | (self.defs.get(b["usr"], set()) if b["usr"] else set())
        decls = {tuple(x) for x in b["decls"]} | (self.decls.get(b["usr"], set()) if b["usr"] else set())
        return defs, decls - defs

    def at(self, f, span):
        """The sites at an edge's span: the call of that very extent and the macros expanded where it starts (an
        object-like macro naming the callee), else the sites starting there whose end is nearest the span's."""
        sites = self.starts.get(f, {}).get(span[0], [])
        exact = [v for v in sites if v["end"] == span[1]]
        if exact:
            return exact + [v for v in sites if v["kind"] == "macro" and v["end"] != span[1]]
        if not sites:
            return []
        near = min(abs(v["end"] - span[1]) for v in sites)
        return [v for v in sites if abs(v["end"] - span[1]) == near]

    def why_no_call(self, f, at):
        """Why clang saw no call at an offset: the file is reached by no unit, the preprocessor left the place out in
        every unit reaching it, it lies in a macro's definition, or clang parsed the code there and found none."""
        if f not in self.reached:
            return "no unit reaches the file"
        if any(a <= at < b for a, b in self.macros.get(f, ())):
            return "in a macro's definition"
        units = {u for a, b, u in self.skipped.get(f, ()) if a <= at < b}
        if len(units) >= self.reaching[f]:
            return "in code the preprocessor leaves out"
        if any(kind == "macro" and a < at < b for a, b, kind in self.sites.get(f, {})):
            return "in a macro's argument"
        return NO_CALL

    def index_starts(self):
        self.starts = collections.defaultdict(lambda: collections.defaultdict(list))
        for f, sites in self.sites.items():
            for (s, e, _), v in sites.items():
                v["end"] = e
                self.starts[f][s].append(v)


def _same(a, b):
    return a["usr"] == b["usr"] and a["qname"] == b["qname"] and a["defs"] == b["defs"] and a["kind"] == b["kind"]


def _written(b, txt):
    """Whether a binding's name is written at the call, before its argument list."""
    name = b["name"]
    return bool(name) and not name.startswith("operator") and name in IDENT.findall(txt.split("(", 1)[0])


def bindings_at(clang, f, span):
    """The bindings clang gives the call at an edge's span, preferring the callee whose name is written there (an
    implicit construction or conversion may share the call's extent), and the site's text."""
    sites = clang.at(f, span)
    if not sites:
        return None, ""
    all_b = [(b, s["text"]) for s in sites for b in s["bindings"]]
    written = [b for b, t in all_b if _written(b, t)]
    return (written or [b for b, _ in all_b]), sites[0]["text"]


def describe(clang, b):
    defs, decls = clang.places(b)
    if defs:
        f, line = sorted(defs)[0]
        return f"{f}:{line} {b['qname']}"
    if decls:
        f, line = sorted(decls)[0]
        return f"{f}:{line} {b['qname']} (declaration)"
    return f"{b['outside'] or '?'} {b['qname']}"


def judge(clang, e, tree):
    t = e["target"]
    bs, txt = bindings_at(clang, e["file"], e["span"])
    if bs is None:
        with open(os.path.join(tree, e["file"]), "rb") as f:
            f.seek(e["span"][0])
            txt = f.read(min(e["span"][1] - e["span"][0], 200)).decode("utf-8", "replace")
        return {"verdict": "unknown", "clang": clang.why_no_call(e["file"], e["span"][0]),
                "call": " ".join(txt.split())[:70]}
    call = " ".join(txt.split())[:70]
    if not bs:
        return {"verdict": "unknown", "clang": "no callee", "call": call}
    real = [b for b in bs if not b.get("pointer")]
    if not real:
        return {"verdict": "unknown", "clang": f"through {bs[0]['kind']} {bs[0]['qname']}", "call": call}

    def holds(places):
        return any(f == t["file"] and t["lines"][0] <= line <= t["lines"][1] for f, line in places)

    for b in real:
        defs, decls = clang.places(b)
        if holds(defs):
            return {"verdict": "agree", "decl": False, "clang": describe(clang, b), "call": call}
    for b in real:
        defs, decls = clang.places(b)
        if holds(decls):
            return {"verdict": "agree", "decl": True, "clang": describe(clang, b), "call": call}
    inside = [b for b in real if any(clang.places(b))]
    b = (inside or real)[0]
    return {"verdict": "other" if inside else "outside", "clang": describe(clang, b), "call": call}


def recall(clang, edges, tree):
    """Over clang's in-tree call sites (a function the tree defines, its name written at the call): the best edge
    at each (the highest grade; right when an edge of that grade goes to clang's callee), or none."""
    calls = {(f, s, e) for f, sites in clang.sites.items() for (s, e, kind) in sites if kind == "call"}
    by_site = collections.defaultdict(list)
    for e in edges:
        by_site[(e["file"], tuple(e["span"]))].append(e)
        if (e["file"], *e["span"]) not in calls:     # an edge whose span is no call's: placed by its start
            by_site[(e["file"], e["span"][0])].append(e)
    counts = collections.Counter()
    missed = collections.Counter()
    no_edge, lines = [], Lines()
    total = 0
    for f, sites in clang.sites.items():
        for (s, end, kind), site in sites.items():
            if kind != "call":
                continue
            bs = [b for b in site["bindings"] if not b.get("pointer") and _written(b, site["text"])
                  and clang.places(b)[0]]
            if not bs:
                continue
            total += 1
            es = by_site.get((f, (s, end))) or by_site.get((f, s)) or []
            if not es:
                counts["none"] += 1
                missed[f] += 1
                df = sorted(clang.places(bs[0])[0])[0][0]
                where = "same file" if df == f else "a header" if df.endswith(HEADERS + INCLUDED) else "another source"
                no_edge.append({"file": f, "line": lines.line(os.path.join(tree, f), s), "span": [s, end],
                                "call": " ".join(site["text"].split())[:70], "clang": describe(clang, bs[0]),
                                "defined_in": where})
                continue
            best = min(GRADES.index(e["grade"]) for e in es if e["grade"] in GRADES)
            right = False
            for e in es:
                if e["grade"] != GRADES[best]:
                    continue
                t = e["target"]
                for b in bs:
                    defs, decls = clang.places(b)
                    if any(x == t["file"] and t["lines"][0] <= line <= t["lines"][1] for x, line in defs | decls):
                        right = True
            counts[(GRADES[best], right)] += 1
    no_edge.sort(key=lambda x: (x["file"], x["span"]))
    return total, counts, missed, no_edge


# ---------------------------------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tree")
    ap.add_argument("--mode", choices=("auto", "c", "c++"), default="auto",
                    help="auto: .c as C, other sources as C++, a header parsed alone as C++ when the tree has C++ sources")
    ap.add_argument("--sample", type=int, default=0, help="edges drawn per (grade, reason) group (default 0: all)")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--jobs", type=int, default=4, help="libclang worker processes (default 4)")
    ap.add_argument("--examples", type=int, default=10, help="contradictions printed per group (default 10)")
    ap.add_argument("--clang-arg", action="append", default=[], help="one more argument for every unit (-D...)")
    ap.add_argument("--resource-dir", help="clang's resource folder (holding include/stddef.h)")
    ap.add_argument("--out", help="write the figures, and the sampled edges clang does not agree with, here")
    ap.add_argument("--compare", help="a JSON file of an earlier run (--out)")
    a = ap.parse_args()
    import pelnar_py as p
    try:
        from clang import cindex
    except ImportError:
        sys.exit("libclang's Python bindings not found: pip install libclang")
    del cindex
    res = resource_dir(a.resource_dir)
    if not os.path.isdir(a.tree):
        sys.exit(f"no folder {a.tree}")
    t0 = time.time()
    scratch = tempfile.mkdtemp(prefix="c-certain-edges-")
    try:
        tree = os.path.realpath(os.path.join(scratch, "tree"))
        files = copy_tree(os.path.abspath(a.tree), tree)
        if not any(f.endswith(SOURCES + HEADERS) for f in files):
            sys.exit(f"no C or C++ file in {a.tree}")
        print("build:", build(tree, os.path.join(scratch, "index")), f"({time.time() - t0:.0f} s)")
        edges = call_edges(p.Index.open(os.path.join(scratch, "index")), tree, INDEXED,
                           lambda r, lines: {"span": list(r["span"]), "lines": [lines.line(r["path"], r["span"][0]),
                                                                                lines.line(r["path"], r["span"][1])]},
                           GRADES)
        certain = [e for e in edges if e["grade"] in CERTAIN]
        groups = collections.defaultdict(list)
        for e in certain:
            groups[(e["grade"], e["reason"])].append(e)
        rng = random.Random(a.seed)
        sample = [e for k in sorted(groups) for e in
                  (rng.sample(groups[k], min(a.sample, len(groups[k]))) if a.sample > 0 else groups[k])]
        has_cxx = any(f.endswith(SOURCES[1:]) for f in files)
        inc = include_dirs(tree, files, res)
        common = ["-resource-dir", res, "-ferror-limit=0", "-Wno-everything"] + [f"-I{d}" for d in inc] + a.clang_arg
        args = {"c": ["-x", "c", "-std=gnu11"] + common, "c++": ["-x", "c++", "-std=c++17"] + common}
        print(f"{len(certain)} certain call edges in {len(groups)} groups ({len(edges)} call edges in all); "
              f"libclang {metadata.version('libclang')} parsing with the built-in headers of {res}, mode {a.mode}"
              f" ({time.time() - t0:.0f} s)", flush=True)

        def lang(f, header):
            if a.mode != "auto":
                return a.mode
            if header:
                return "c++" if has_cxx else "c"
            return "c" if f.endswith(".c") else "c++"

        clang = Clang()
        units = [(f, lang(f, False)) for f in files if f.endswith(SOURCES)]
        run_units(clang, units, tree, args, a.jobs)
        alone = sorted({e["file"] for e in edges if e["file"] not in clang.reached and e["file"].endswith(HEADERS)})
        if alone:
            hargs = {k: [x if x not in ("c", "c++") else x + "-header" for x in v[:2]] + v[2:] for k, v in args.items()}
            run_units(clang, [(f, lang(f, True)) for f in alone], tree, hargs, a.jobs)
        print(f"clang: {len(clang.units)} units ({len(alone)} headers alone), "
              f"{sum(1 for u in clang.units if u['errors'] or u['failed'])} with errors, "
              f"{sum(len(s) for s in clang.sites.values())} call sites ({time.time() - t0:.0f} s)", flush=True)
        clang.index_starts()
        judged = [dict(e, **judge(clang, e, tree)) for e in sample]
        rec = recall(clang, edges, tree)
        bad_units = [u for u in clang.units if u["errors"] or u["failed"]]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    report(a, groups, judged, rec, bad_units, time.time() - t0)


def run_units(clang, units, tree, args, jobs):
    if not units:
        return
    with multiprocessing.get_context("fork").Pool(max(1, jobs), _init_worker, (tree, args["c"], args["c++"])) as pool:
        for r in pool.imap_unordered(_parse_unit, units, chunksize=1):
            clang.add(r)


def report(a, groups, judged, rec, bad_units, secs):
    per = collections.defaultdict(list)
    for e in judged:
        per[(e["grade"], e["reason"])].append(e)
    figures = {}
    print(f"\n{'grade':12s}{'reason':22s}{'edges':>8s}{'sampled':>8s}" + "".join(f"{c:>8s}" for c in CLASSES)
          + f"{'decl':>6s}{'nocall':>7s}   precision (95% interval)")
    for k in sorted(groups, key=lambda k: (-len(groups[k]), k)):
        c = collections.Counter(e["verdict"] for e in per[k])
        decl = sum(1 for e in per[k] if e.get("decl"))
        nocall = sum(1 for e in per[k] if e["clang"] == NO_CALL)
        judged_n = c["agree"] + c["outside"] + c["other"]
        prec, lo, hi = wilson(c["agree"], judged_n)
        figures[f"{k[0]} {k[1]}"] = {"edges": len(groups[k]), "sampled": len(per[k]), **{x: c[x] for x in CLASSES},
                                     "decl": decl, "nocall": nocall, "precision": round(prec, 4), "low": round(lo, 4),
                                     "high": round(hi, 4)}
        print(f"{k[0]:12s}{k[1]:22s}{len(groups[k]):8d}{len(per[k]):8d}" + "".join(f"{c[x]:8d}" for x in CLASSES)
              + f"{decl:6d}{nocall:7d}" + (f"   {prec:6.1%} ({lo:.1%}-{hi:.1%})" if judged_n else "   -"))
    for k in sorted(per, key=lambda k: (-len(groups[k]), k)):
        bad = [e for e in per[k] if e["verdict"] in ("outside", "other")]
        if bad:
            print(f"\n{k[0]} {k[1]}: {len(bad)} contradictions, for example")
            for e in bad[:a.examples]:
                t = e["target"]
                print(f"  {e['file']}:{e['line']} {e['call']}\n      index: {t['file']}:{t['lines'][0]} "
                      f"{t['kind']} {t['name']}   clang ({e['verdict']}): {e['clang']}")
    for k in sorted(per, key=lambda k: (-len(groups[k]), k)):
        bad = [e for e in per[k] if e["clang"] == NO_CALL]
        if bad:
            print(f"\n{k[0]} {k[1]}: {len(bad)} edges where clang parsed the code and saw no call, for example")
            for e in bad[:a.examples]:
                t = e["target"]
                print(f"  {e['file']}:{e['line']} {e['call']}\n      index: {t['file']}:{t['lines'][0]} "
                      f"{t['kind']} {t['name']}")
    unknown = collections.Counter(e["clang"] if not e["clang"].startswith("through") else "through a pointer"
                                  for e in judged if e["verdict"] == "unknown")
    if unknown:
        print("\nunknown: " + ", ".join(f"{n} {w}" for w, n in unknown.most_common()))
    total, counts, missed, no_edge = rec
    rows = {}
    print(f"\nrecall over {total} clang call sites of functions defined in the tree (best edge at each call)")
    for g in GRADES:
        r, w = counts[(g, True)], counts[(g, False)]
        rows[g] = {"right": r, "wrong": w}
        print(f"  {g:12s} right {r:6d} ({r / max(total, 1):6.1%})   wrong {w:6d} ({w / max(total, 1):6.1%})")
    rows["none"] = counts["none"]
    certain_right = counts[("exact", True)] + counts[("constrained", True)]
    print(f"  {'no edge':12s}       {counts['none']:6d} ({counts['none'] / max(total, 1):6.1%})")
    print(f"  a certain edge to clang's callee at {certain_right / max(total, 1):.1%}, any edge at "
          f"{(total - counts['none']) / max(total, 1):.1%}, no edge at {counts['none'] / max(total, 1):.1%}")
    if missed:
        print("  no edge, by file: " + ", ".join(f"{f} {n}" for f, n in missed.most_common(8)))
        where = collections.Counter(x["defined_in"] for x in no_edge)
        print("  no edge, by where the callee is defined: " + ", ".join(f"{w} {n}" for w, n in where.most_common()))
        callee = collections.Counter(x["clang"] for x in no_edge)
        print("  no edge, most called: " + ", ".join(f"{c} {n}" for c, n in callee.most_common(6)))
    if bad_units:
        print(f"\n{len(bad_units)} units with errors, for example: " +
              "; ".join(f"{u['unit']}: {u['failed'] or u.get('first_error', '')}" for u in bad_units[:3]))
    print(f"\nwall time {secs:.0f} s")
    if a.out:
        with open(a.out, "w") as f:
            json.dump({"tree": a.tree, "mode": a.mode, "sample": a.sample, "seed": a.seed, "groups": figures,
                       "recall": {"sites": total, **rows, "certain_right": certain_right}, "no_edge": no_edge,
                       "units_with_errors": [u["unit"] for u in bad_units],
                       "not_agreeing": [e for e in judged if e["verdict"] != "agree"]}, f, indent=1, sort_keys=True)
    if a.compare:
        sys.exit(1 if compare_groups(a.compare, figures, ("outside", "other"), also="nocall") else 0)


if __name__ == "__main__":
    main()
