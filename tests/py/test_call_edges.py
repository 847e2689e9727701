# Call edges claim only what the resolver knows: a member call whose
# receiver's type is unknown (or defined outside the tree) never points at
# its own caller, and a target found by its name alone is graded "heuristic";
# true recursion stays exact; an import that names its module binds the
# module's private names. Calls follow each language's scoping: a bare name
# reaches a method only through an implicit receiver (Java, not Python or
# JavaScript), a name rebound in the calling function is not the module's
# function, a path names its module, and an @overload stub is no definition.
import os

import pytest

import pelnar_py as p
from trees import build_tree

BASE_PY = """def _private(x):
    return x


def _other(x):
    return x


class Base:
    def shutdown(self):
        return 0
"""

CONN_PY = """import threading

from .base import _private
from .base import _other as renamed
from .base import Base


class Conn(Base):
    def fileno(self):
        return self.sock.fileno()

    def shutdown(self):
        return super().shutdown()

    def close(self):
        return self.close()

    def use(self):
        return _private(1) + renamed(2)


def walk(n):
    return walk(n - 1)


class Listener:
    def start(self):
        t = threading.Thread(target=None)
        t.start()
"""

SCOPES_PY = """from urllib.parse import urlencode

from .util.url import _normalize_host as normalize_host
from .util.url import _normalize_host


class QueryDict:
    def urlencode(self):
        return urlencode({})

    def tuple(self):
        return tuple(self.coords)


def describe(x):
    return set(x)


def wait(s):
    global wait
    wait = _poll
    return wait(s)


def _poll(s):
    return s


def rule(h):
    return h


def run(h, _rules):
    for rule in _rules:
        rule(h)


def templatize(src):
    from .template import templatize
    return templatize(src)


def host(url):
    return normalize_host(url)


def host2(url):
    return _normalize_host(url)


def fact(n):
    return fact(n - 1)
"""

MORSEL_PY = """class Morsel:
    def set(self, k, v):
        return k
"""

TEMPLATE_PY = """def templatize(src):
    return src
"""

URL_PY = """from typing import overload


@overload
def _normalize_host(host: None) -> None: ...


@overload
def _normalize_host(host: str) -> str: ...


def _normalize_host(host):
    return host
"""

ESQUERY_JS = """const { matches } = require("./esquery_impl");

class T {
  matches(n) {
    return matches(n);
  }
}

module.exports = T;
"""

LIB_RS = """mod imp;

pub struct Span {
    inner: imp::Span,
}

impl Span {
    pub fn call_site() -> Span {
        Span { inner: imp::Span::call_site() }
    }
}
"""

IMP_RS = """pub struct Span {}

impl Span {
    pub fn call_site() -> Span {
        Span {}
    }
}
"""

REPO_JAVA = """class Repo {
    void save() {
        check();
    }

    void check() {
    }
}
"""

PAIR_PY = """class Left:
    def fileno(self):
        return self.sock.fileno()


class Right:
    def fileno(self):
        return 3
"""


@pytest.fixture(scope="module")
def ix(tmp_path_factory):
    root = tmp_path_factory.mktemp("calls")
    (root / "pkg").mkdir()
    (root / "pkg" / "__init__.py").write_text("")
    (root / "pkg" / "base.py").write_text(BASE_PY)
    (root / "pkg" / "conn.py").write_text(CONN_PY)
    (root / "pkg" / "pair.py").write_text(PAIR_PY)
    (root / "pkg" / "scopes.py").write_text(SCOPES_PY)
    (root / "pkg" / "morsel.py").write_text(MORSEL_PY)
    (root / "pkg" / "template.py").write_text(TEMPLATE_PY)
    (root / "pkg" / "util").mkdir()
    (root / "pkg" / "util" / "__init__.py").write_text("")
    (root / "pkg" / "util" / "url.py").write_text(URL_PY)
    (root / "js").mkdir()
    (root / "js" / "esquery.js").write_text(ESQUERY_JS)
    (root / "src").mkdir()
    (root / "src" / "lib.rs").write_text(LIB_RS)
    (root / "src" / "imp.rs").write_text(IMP_RS)
    (root / "java").mkdir()
    (root / "java" / "Repo.java").write_text(REPO_JAVA)
    out = root / "index"
    p.index_build(str(root), str(out))
    return p.Index.open(str(out))


def node_id(ix, name, file, nth=0):
    """The id of the nth definition of `name` in `file`, in source order."""
    found = sorted((r["span"], r["id"]) for r in ix.nodes(name, all=True) if r["path"].endswith("/" + file))
    return found[nth][1]


def call_rows(ix, source, target):
    return [(r["outcome"], r["grade"], r["reason"])
            for r in ix.why(source, to_id=target) if r["relation"] == "calls"]


# (case, caller, callee or None, [(outcome, grade, reason)] of the edge)
CASES = [
    ("unknown receiver in the only same-named method: no edge at all",
     ("fileno", "conn.py"), None, []),
    ("receiver typed by a class outside the tree, in the only same-named method: no edge at all",
     ("start", "conn.py"), None, []),
    ("unknown receiver beside another same-named method: a heuristic guess",
     ("fileno", "pair.py", 0), ("fileno", "pair.py", 1), [("edge", "heuristic", "same-file")]),
    ("super() with the base class in another file: the base's method, guessed",
     ("shutdown", "conn.py"), ("shutdown", "base.py"), [("edge", "heuristic", "visible-export")]),
    ("self.close() inside close: recursion kept exact",
     ("close", "conn.py"), ("close", "conn.py"), [("edge", "exact", "qualifier-match")]),
    ("walk() inside walk: recursion kept exact",
     ("walk", "conn.py"), ("walk", "conn.py"), [("edge", "exact", "same-file")]),
    ("from .base import _private, then a call",
     ("use", "conn.py"), ("_private", "base.py"), [("edge", "constrained", "import-bound")]),
    ("from .base import _other as renamed, then a call",
     ("use", "conn.py"), ("_other", "base.py"), [("edge", "constrained", "import-bound")]),
    ("bare call of an imported name inside the same-named method: no edge",
     ("urlencode", "scopes.py"), None, []),
    ("bare call of a builtin inside the same-named method: no edge",
     ("tuple", "scopes.py"), None, []),
    ("bare call never reaches another class's method",
     ("describe", "scopes.py"), None, []),
    ("a name rebound through `global` is not the function",
     ("wait", "scopes.py"), None, []),
    ("a loop variable is not the module's function of that name",
     ("run", "scopes.py"), None, []),
    ("an import inside the function: the imported function, not the caller",
     ("templatize", "scopes.py"), ("templatize", "template.py"), [("edge", "constrained", "import-bound")]),
    ("an aliased import of an overloaded function: the implementation",
     ("host", "scopes.py"), ("_normalize_host", "url.py"), [("edge", "constrained", "import-bound")]),
    ("an import of an overloaded function: the implementation",
     ("host2", "scopes.py"), ("_normalize_host", "url.py"), [("edge", "constrained", "import-bound")]),
    ("fact() inside fact: recursion kept exact",
     ("fact", "scopes.py"), ("fact", "scopes.py"), [("edge", "exact", "same-file")]),
    ("javascript: a required name called inside the same-named method: no edge",
     ("matches", "esquery.js"), None, []),
    ("rust: a path names its module's type, not the caller's namesake",
     ("call_site", "lib.rs"), ("call_site", "imp.rs"), [("edge", "constrained", "qualifier-match")]),
    ("java: a bare call has an implicit receiver",
     ("save", "Repo.java"), ("check", "Repo.java"), [("edge", "exact", "qualifier-match")]),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_call_edges(ix, caller, callee, rows):
    source = node_id(ix, *caller)
    callees = ix.related("callees", caller[0], id=source)["records"]
    if callee is None:
        assert callees == []
        assert call_rows(ix, source, source) == []
        return
    target = node_id(ix, *callee)
    assert call_rows(ix, source, target) == rows
    if target != source:
        assert call_rows(ix, source, source) == []
        assert source not in [r["id"] for r in callees]


def assert_call_edge(ix, caller, callee, rows):
    source = node_id(ix, *caller)
    callees = ix.related("callees", caller[0], id=source)["records"]
    if callee is None:
        assert callees == []
        assert call_rows(ix, source, source) == []
        return
    target = node_id(ix, *callee)
    assert call_rows(ix, source, target) == rows
    if target != source:
        assert call_rows(ix, source, source) == []
        assert source not in [r["id"] for r in callees]
    return callees


# A Go package is its folder: a bare call reaches the package's other files,
# never another package; `pkg.F()` follows the import path through go.mod's
# module to the package's folder, aliased or not, and a package outside the
# tree is no target in it.
GO_FILES = {
    "go.mod": "module example.com/shop\n\ngo 1.21\n",
    "cart/total.go": """package cart

func Total(n int) int {
	return price(n)
}

func Loop(n int) int {
	return Loop(n - 1)
}
""",
    "cart/price.go": """package cart

func price(n int) int {
	return n
}
""",
    "tax/tax.go": """package tax

func price(n int) int {
	return 2 * n
}

func Total(n int) int {
	return n
}

func Rate() int {
	return 7
}
""",
    "cmd/main.go": """package main

import (
	"strings"

	"example.com/shop/cart"
	levy "example.com/shop/tax"
)

func Rate() int {
	return 0
}

func Trim(s string) string {
	return s
}

func Clean() string {
	return strings.Trim("x", "y")
}

func main() {
	cart.Total(1)
	levy.Rate()
}
""",
}


@pytest.fixture(scope="module")
def go_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "gocalls", GO_FILES)


GO_CASES = [
    ("an unexported function of the same package in another file",
     ("Total", "cart/total.go"), ("price", "cart/price.go"), [("edge", "constrained", "visible-export")]),
    ("recursion stays exact",
     ("Loop", "cart/total.go"), ("Loop", "cart/total.go"), [("edge", "exact", "same-file")]),
    ("pkg.F() into a package of the module",
     ("main", "cmd/main.go"), ("Total", "cart/total.go"), [("edge", "constrained", "import-path")]),
    ("an aliased import: the package, not the caller file's namesake",
     ("main", "cmd/main.go"), ("Rate", "tax/tax.go"), [("edge", "constrained", "import-path")]),
    ("a package outside the tree is never the caller file's namesake",
     ("Clean", "cmd/main.go"), None, []),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in GO_CASES], ids=[c[0] for c in GO_CASES])
def test_go_calls_resolve_by_package(go_ix, caller, callee, rows):
    callees = assert_call_edge(go_ix, caller, callee, rows)
    # Nothing reaches into another package by a bare name.
    for r in callees or []:
        assert not (r["name"] in ("price", "Total") and r["path"].endswith("tax/tax.go"))
    if caller == ("main", "cmd/main.go"):
        assert node_id(go_ix, "Rate", "cmd/main.go") not in [r["id"] for r in callees]
    if callee is None:
        # The package the qualifier names holds no Trim of the tree.
        rows = go_ix.why(node_id(go_ix, *caller), name="Trim")
        assert [(r["outcome"], r["reason"]) for r in rows] == [("masked", "qualifier-unmatched")]


# Relative script imports and requires name a file: the call binds to that
# file's definition, never a namesake elsewhere, aliases and destructuring
# included; a namespace import reaches the file's names through it.
SCRIPT_FILES = {
    "js/b.js": "function h() { return 1; }\nmodule.exports = { h };\n",
    "js/c.js": "function h() { return 2; }\nmodule.exports = { h };\n",
    "js/a.js": """const { h } = require("./b");
const { h: k } = require("./b");
const bm = require("./b");

function useReq() { return h(); }
function useAlias() { return k(); }
function useMod() { return bm.h(); }
""",
    "js/npm.js": "class Npm {\n  static cmd(c) { return c; }\n}\nmodule.exports = Npm;\n",
    "js/other.js": "class Other {\n  static cmd(c) { return c; }\n}\nmodule.exports = Other;\n",
    "js/set.js": """const Npm = require("./npm.js");

function cmd() { return 0; }
function completion() { return Npm.cmd("config"); }
""",
    "ts/only.ts": "export function only() { return 5; }\n",
    "ts/pkg.ts": 'import { only } from "some-package";\n\nfunction usePackage() { return only(); }\n',
    "ts/n.ts": "export function g() { return 1; }\n",
    "ts/o.ts": "export function g() { return 3; }\nexport function area() { return 0; }\n",
    "ts/ov.ts": "export function ov(a: string): string;\nexport function ov(a: number): number;\n"
                "export function ov(a: any) { return a; }\n",
    "ts/ov2.ts": "export function ov(a: any) { return 0; }\n",
    "ts/useov.ts": 'import { ov } from "./ov";\n\nfunction useOverloads() { return ov(1); }\n',
    "ts/lib/index.ts": "export function w() { return 2; }\n",
    "ts/lib2/index.ts": "export function w() { return 4; }\n",
    "ts/m.ts": """import { g as gg } from "./n";
import { w } from "./lib";
import * as nn from "./n";

function useAliased() { return gg(); }
function useIndex() { return w(); }
function useNamespace() { return nn.g(); }

namespace Shapes {
  export function area() { return side(); }
  function side() { return 1; }
}

function useShapes() { return Shapes.area(); }
""",
    "ts/nsf.ts": """function f(): number { return 0; }

namespace NS {
  export function f(): number { return 1; }
  export function g(): number { return f(); }
}

function outside(): number { return NS.f(); }

function plain(): number { return f(); }
""",
    "ts/nsa.ts": "namespace NM {\n  export function k(): number { return 1; }\n}\n",
    "ts/nsb.ts": """function k(): number { return 0; }

namespace NM {
  export function merged(): number { return k(); }
}
""",
}


@pytest.fixture(scope="module")
def script_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "scriptcalls", SCRIPT_FILES)


SCRIPT_CASES = [
    ("const { h } = require('./b'): b's h, not c's",
     ("useReq", "js/a.js"), ("h", "js/b.js"), [("edge", "constrained", "import-bound")]),
    ("const { h: k } = require('./b')",
     ("useAlias", "js/a.js"), ("h", "js/b.js"), [("edge", "constrained", "import-bound")]),
    ("const bm = require('./b'); bm.h()",
     ("useMod", "js/a.js"), ("h", "js/b.js"), [("edge", "constrained", "import-path")]),
    ("a required module exporting a class: the class's static method, not the caller file's namesake",
     ("completion", "js/set.js"), ("cmd", "js/npm.js"), [("edge", "constrained", "qualifier-match")]),
    ("a name imported from a package outside the tree: a namesake in the tree is only a guess",
     ("usePackage", "ts/pkg.ts"), ("only", "ts/only.ts"), [("edge", "heuristic", "visible-export")]),
    ("import { g as gg } from './n'",
     ("useAliased", "ts/m.ts"), ("g", "ts/n.ts"), [("edge", "constrained", "import-bound")]),
    ("import { w } from './lib': the folder's index file",
     ("useIndex", "ts/m.ts"), ("w", "ts/lib/index.ts"), [("edge", "constrained", "import-bound")]),
    ("import * as nn from './n'; nn.g()",
     ("useNamespace", "ts/m.ts"), ("g", "ts/n.ts"), [("edge", "constrained", "import-path")]),
    ("NS.f(): the namespace's member, not an exported namesake",
     ("useShapes", "ts/m.ts"), ("area", "ts/m.ts"), [("edge", "exact", "qualifier-match")]),
    ("a namespace member called bare inside it",
     ("area", "ts/m.ts"), ("side", "ts/m.ts"), [("edge", "exact", "qualifier-match")]),
    ("NS.f() beside a top-level f: the namespace's",
     ("outside", "ts/nsf.ts"), ("f", "ts/nsf.ts", 1), [("edge", "exact", "qualifier-match")]),
    ("a bare f() inside the namespace: the namespace's",
     ("g", "ts/nsf.ts"), ("f", "ts/nsf.ts", 1), [("edge", "exact", "qualifier-match")]),
    ("a bare f() outside the namespace: the top-level f",
     ("plain", "ts/nsf.ts"), ("f", "ts/nsf.ts", 0), [("edge", "exact", "same-file")]),
    ("a bare call in a namespace merged across files: its exported member in the other file",
     ("merged", "ts/nsb.ts"), ("k", "ts/nsa.ts"), [("edge", "constrained", "qualifier-match")]),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in SCRIPT_CASES], ids=[c[0] for c in SCRIPT_CASES])
def test_script_imports_name_files(script_ix, caller, callee, rows):
    callees = assert_call_edge(script_ix, caller, callee, rows)
    # The namesake in the file the import does not name gets no edge.
    assert [r["path"].rsplit("/", 2)[-2:] for r in callees] == [callee[1].rsplit("/", 2)[-2:]]


def test_an_import_of_overloads_ties_among_the_named_files_definitions(script_ix):
    # Each overload is a definition of its own: the call ties among those of
    # the file the import names, never the namesake in another file.
    source = node_id(script_ix, "useOverloads", "ts/useov.ts")
    callees = script_ix.related("callees", "useOverloads", id=source)["records"]
    assert callees and {r["path"].rsplit("/", 2)[-1] for r in callees} == {"ov.ts"}
    target = callees[0]["id"]
    assert call_rows(script_ix, source, target) == [("edge", "heuristic", "qualifier-tie")]


# Every ending the language table gives a language is that language to the
# resolver too: per language, a small tree whose caller file takes each
# ending in turn (its imports naming the script ending it compiles to), and
# the edges a file of the plain ending gets.
def ending_tree_ts(ending, script_ending):
    return {f"a.{ending}": f"import {{ h }} from './util.{script_ending}';\n"
                           "export function useIt() { return h(); }\n",
            f"util.{ending}": "export function h() { return 1; }\n",
            f"other.{ending}": "export function h() { return 2; }\n"}


def ending_tree_py(ending):
    return {f"main.{ending}": """from helpers import f
import helpers as hh

def main():
    return f()

def viamod():
    return hh.g()

class App:
    class Config:
        @staticmethod
        def load():
            return 1

def dotted():
    return App.Config.load()
""",
            "helpers.py": "def f():\n    return 1\n\ndef g():\n    return 1\n",
            "other.py": "def f():\n    return 2\n\ndef g():\n    return 2\n\n"
                        "class Config:\n    def load(self):\n        return 2\n"}


def ending_tree_rb(ending):
    return {f"cat.{ending}": "class Cat\n  include Util\n  def go\n    helper\n  end\nend\n\n"
                             "def lone\n  helper\nend\n",
            "util.rb": "module Util\n  def helper\n    1\n  end\nend\n"}


def ending_tree_kt(ending):
    return {"A.kt": "package p\n\nclass A {\n    companion object {\n        fun make(): Int = 1\n    }\n}\n",
            f"b.{ending}": "package p\n\nfun use(): Int = A.make()\n\nfun make(): Int = 2\n"}


def ending_tree_r(ending):
    return {f"a.{ending}": "helper <- function() { 1 }\n",
            f"b.{ending}": "other <- function() { helper() }\n"}


# language: (tree of the endings, [(caller, callee or None, rows)]), "{e}"
# standing for the caller file's ending.
ENDING_SHAPES = {
    "ts": (ending_tree_ts, [(("useIt", "a.{e}"), ("h", "util.{e}"), [("edge", "constrained", "import-bound")])]),
    "py": (ending_tree_py, [
        (("main", "main.{e}"), ("f", "helpers.py"), [("edge", "constrained", "import-bound")]),
        (("viamod", "main.{e}"), ("g", "helpers.py"), [("edge", "constrained", "import-path")]),
        (("dotted", "main.{e}"), ("load", "main.{e}"), [("edge", "exact", "qualifier-match")]),
    ]),
    "rb": (ending_tree_rb, [
        (("go", "cat.{e}"), ("helper", "util.rb"), [("edge", "constrained", "qualifier-match")]),
        (("lone", "cat.{e}"), None, []),
    ]),
    "kt": (ending_tree_kt, [(("use", "b.{e}"), ("make", "A.kt"), [("edge", "constrained", "qualifier-match")])]),
    "r": (ending_tree_r, [(("other", "b.{e}"), ("helper", "a.{e}"), [("edge", "constrained", "visible-export")])]),
}

# (language, the tree's arguments: the caller's ending first)
ENDINGS = [("ts", ("ts", "js")), ("ts", ("cts", "cjs")), ("ts", ("mts", "mjs")),
           ("py", ("py",)), ("py", ("py3",)), ("py", ("bzl",)),
           ("rb", ("rb",)), ("rb", ("rbw",)), ("rb", ("gemspec",)),
           ("kt", ("kt",)), ("kt", ("ktm",)),
           ("r", ("r",)), ("r", ("R",))]


@pytest.mark.parametrize("language, args", ENDINGS, ids=[a[0] for _, a in ENDINGS])
def test_every_ending_of_a_language_resolves_alike(tmp_path_factory, language, args):
    tree, shapes = ENDING_SHAPES[language]
    ix = build_tree(tmp_path_factory, "ending", tree(*args))
    def at(place):
        return place and tuple(x.format(e=args[0]) if isinstance(x, str) else x for x in place)
    for caller, callee, rows in shapes:
        assert_call_edge(ix, at(caller), at(callee), rows)


# Python module-attribute calls follow the import, aliased or not, into
# modules and packages, never to the caller file's namesake.
PY_IMPORT_FILES = {
    "m.py": "def f():\n    return 1\n",
    "n.py": "def f():\n    return 2\n",
    "a/__init__.py": "def g():\n    return 4\n",
    "a/b.py": "def f():\n    return 3\n",
    "use.py": """import m
import n as nn
import a.b
from a import b


def f():
    return 0


def plain():
    return m.f()


def aliased():
    return nn.f()


def from_package():
    return b.f()


def dotted():
    return a.b.f()


def g():
    return 0


def head():
    return a.g()
""",
    "rebind.py": """import m

before = m.f()


def own():
    import m
    return m.f()


def f():
    return 0


del m
""",
    "native.py": "class Lock:\n    def f(self):\n        return 1\n",
    "sync.py": """from native import Lock


class Lock(Lock):
    def f(self):
        return 2


class RLock(Lock):
    def g(self):
        return Lock.f(self)
""",
}


@pytest.fixture(scope="module")
def py_import_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "pyimports", PY_IMPORT_FILES)


PY_IMPORT_CASES = [
    ("import m; m.f()", ("plain", "use.py"), ("f", "m.py"), [("edge", "constrained", "import-path")]),
    ("import n as nn; nn.f()", ("aliased", "use.py"), ("f", "n.py"), [("edge", "constrained", "import-path")]),
    ("import a.b; a.b.f()", ("dotted", "use.py"), ("f", "a/b.py"), [("edge", "constrained", "import-path")]),
    ("import a.b binds the package a too: a.g() is its __init__'s",
     ("head", "use.py"), ("g", "a/__init__.py"), [("edge", "constrained", "import-path")]),
    ("from a import b; b.f()", ("from_package", "use.py"), ("f", "a/b.py"), [("edge", "constrained", "import-path")]),
    ("a module-level call before the module's `del`",
     ("before", "rebind.py"), ("f", "m.py"), [("edge", "constrained", "import-path")]),
    ("a function's own import, beside a module-level `del` of the name",
     ("own", "rebind.py"), ("f", "m.py"), [("edge", "constrained", "import-path")]),
    ("a class defined under an imported name: the class the file defines",
     ("g", "sync.py"), ("f", "sync.py"), [("edge", "exact", "qualifier-match")]),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in PY_IMPORT_CASES], ids=[c[0] for c in PY_IMPORT_CASES])
def test_python_module_attribute_calls(py_import_ix, caller, callee, rows):
    callees = assert_call_edge(py_import_ix, caller, callee, rows)
    assert node_id(py_import_ix, callee[0], "use.py") not in [r["id"] for r in callees]


# What an import binds, by each language's rules: a Python from-import
# names its module in every form (relative, absolute, a package's
# __init__) whatever other modules share the file's name; a JavaScript
# default import is the module's default export, whatever it is named
# there, so its name alone is only a guess; Java's inherited method comes
# before a static import of the name, which names its type's member (not a
# namesake of another package's type); Java's `import static p.Util.*` and
# C#'s `using static P.Util` bring the type's members to bare calls.
IMPORT_FILES = {
    "pkg/__init__.py": "def f():\n    return 0\n",
    "pkg/a.py": "def f():\n    return 1\n",
    "pkg/sub/__init__.py": "",
    "pkg/sub/a.py": "def f():\n    return 2\n",
    "other/a.py": "def f():\n    return 3\n",
    "pkg/sub/use_rel.py": "from .a import f\n\n\ndef rel():\n    return f()\n",
    "pkg/sub/deep/__init__.py": "",
    "pkg/sub/deep/use_up.py": "from ..a import f\n\n\ndef up():\n    return f()\n",
    "pkg/use_abs.py": "from pkg.sub.a import f\n\n\ndef absolute():\n    return f()\n",
    "pkg/sub/use_init.py": "from .. import f\n\n\ndef init():\n    return f()\n",
    "pkg/use_near.py": "from .a import f\n\n\ndef near():\n    return f()\n",
    "pkg/dataclasses.py": "def dataclass(cls):\n    return cls\n\n\ndef field():\n    return 5\n",
    "pkg/use_std.py": "from dataclasses import dataclass\n\n\ndef std():\n    return dataclass(1)\n",
    "pkg/use_own_dc.py": "from .dataclasses import field\n\n\ndef own_rel():\n    return field()\n",
    "pkg/sub/use_std_mod.py": "import dataclasses\n\n\ndef std_mod():\n    return dataclasses.field()\n",
    "pkg/sub/use_std_from.py": "from dataclasses import field\n\n\ndef std_from():\n    return field()\n",
    "pkg/sub/use_own_abs.py": "from pkg.dataclasses import field\n\n\ndef own_abs():\n    return field()\n",
    "js/m.js": "export default function main() { return 1; }\n",
    "js/other.js": "export function start() { return 2; }\n",
    "js/usedef.js": 'import start from "./m";\n\nfunction run() { return start(); }\n',
    "js/Foo.js": "export default function Foo() { return 3; }\n",
    "js/Foo2.js": "export function Foo() { return 4; }\n",
    "js/usefoo.js": 'import Foo from "./Foo";\n\nfunction runFoo() { return Foo(); }\n',
    "java/p/Util.java": "package p;\npublic class Util {\n  public static int helper() { return 1; }\n}\n",
    "java/r/Base.java": "package r;\npublic class Base {\n  protected int helper() { return 2; }\n}\n",
    "java/q/A.java": "package q;\nimport static p.Util.helper;\nimport r.Base;\n"
                     "public class A extends Base {\n  int inherits() { return helper(); }\n}\n",
    "java/q/B.java": "package q;\nimport static p.Util.helper;\n"
                     "public class B {\n  int imports() { return helper(); }\n}\n",
    "java/q/C.java": "package q;\nimport static p.Util.helper;\n"
                     "public class C extends Remote {\n  int guesses() { return helper(); }\n}\n",
    "java/q/D.java": "package q;\nimport static p.Util.*;\n"
                     "public class D {\n  int demand() { return helper(); }\n}\n",
    "java/s/Other.java": "package s;\npublic class Other {\n  public static int helper() { return 3; }\n}\n",
    "cs/Util.cs": "namespace P\n{\n    public static class Util\n    {\n"
                  "        public static int Helper() { return 1; }\n    }\n}\n",
    "cs/Other.cs": "namespace Q\n{\n    public static class Other\n    {\n"
                   "        public static int Helper() { return 2; }\n    }\n}\n",
    "cs/C.cs": "using static P.Util;\nusing static A.B.Dotted;\nusing static A.B.Nested;\n\nnamespace R\n{\n"
               "    class C\n    {\n        int Run() { return Helper(); }\n"
               "        int RunDotted() { return Far(); }\n        int RunNested() { return Near(); }\n    }\n}\n",
    "cs/Dotted.cs": "namespace A.B\n{\n    public static class Dotted\n    {\n"
                    "        public static int Far() { return 1; }\n    }\n}\n",
    "cs/Nested.cs": "namespace A\n{\n    namespace B\n    {\n        public static class Nested\n        {\n"
                    "            public static int Near() { return 1; }\n        }\n    }\n}\n",
    "py/twice.py": "import sys\n\nif sys.platform == 'win32':\n    def f():\n        return 1\nelse:\n"
                   "    def f():\n        return 2\n",
    "py/fallback.py": "try:\n    from _native import f\nexcept ImportError:\n    def f():\n        return 3\n",
    "py/f_elsewhere.py": "def f():\n    return 4\n",
    "py/use_twice.py": """import twice
from twice import f


def top():
    return f()


def local():
    from twice import f as g
    return g()


def dotted():
    return twice.f()

""",
    "py/use_fallback.py": "def fallback():\n    from fallback import f\n    return f()\n",
    "py/launch_a.py": "def launch():\n    return 1\n",
    "py/launch_b.py": "def launch():\n    return 2\n",
    "py/ctx.py": "def fork():\n    from launch_a import launch\n    return launch()\n\n\n"
                 "def spawn():\n    from launch_b import launch\n    return launch()\n",
    "js/rep.js": "if (globalThis.win) {\n  function jrep() { return 1; }\n} else {\n  function jrep() { return 2; }\n}\n"
                 "export { jrep };\n",
    "js/userep.js": 'import { jrep } from "./rep";\n\nfunction useRep() { return jrep(); }\n',
    "js/jrep.js": "export function jrep() { return 3; }\n",
    "java/p/Over.java": "package p;\npublic class Over {\n  public static int twice(int x) { return 1; }\n"
                        "  public static int twice(String s) { return 2; }\n}\n",
    "java/q/E.java": "package q;\nimport static p.Over.twice;\n"
                     "public class E {\n  int overloads() { return twice(1); }\n}\n",
    "java/s/Twice.java": "package s;\npublic class Twice {\n  public static int twice(int x) { return 3; }\n}\n",
    "java/t/Util.java": "package t;\npublic class Util {\n  public static int tally(int x) { return 1; }\n}\n",
    "java/u/Util.java": "package u;\npublic class Util {\n  public static int tally(int x) { return 2; }\n}\n",
    "java/v/Util.java": "package v;\npublic class Util {\n  public static int tally(int x) { return 3; }\n}\n",
    "java/q/F.java": "package q;\nimport u.Util;\n"
                     "public class F {\n  int named() { return Util.tally(1); }\n}\n",
    "java/p/Counted.java": "package p;\npublic class Counted {\n  public static int count(int x) { return 1; }\n"
                           "  public static int count(int x, int y) { return 2; }\n}\n",
    "java/q/G.java": "package q;\nimport static p.Counted.count;\n"
                     "public class G {\n  int counted() { return count(1, 2); }\n}\n",
    "kt/a/Base.kt": "package a\n\nopen class Base<T> {\n    open fun m(): Int = 1\n}\n",
    "kt/b/Base.kt": "package b\n\nopen class Base<T> {\n    open fun m(): Int = 2\n}\n",
    "kt/a/C.kt": "package a\n\nclass C : Base<String>() {\n    override fun m(): Int = super.m() + 10\n}\n",
    "scala/util/hashing/MurmurHash3.scala": "package scala\npackage util.hashing\n\nobject MurmurHash3 {\n"
                                            "  private[scala] def seqHash(x: Int): Int = x * 31\n}\n",
    "scala/collection/Seq.scala": "package scala\npackage collection\n\nimport scala.util.hashing.MurmurHash3\n\n"
                                  "class Seq {\n  def hash(): Int = MurmurHash3.seqHash(1)\n}\n",
    "cs/Decoys.cs": "namespace Z\n{\n    public static class Dotted\n    {\n        public static int Far() { return 2; }\n"
                    "    }\n    public static class Nested\n    {\n        public static int Near() { return 2; }\n    }\n}\n",
}


@pytest.fixture(scope="module")
def import_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "importrules", IMPORT_FILES)


IMPORT_CASES = [
    ("python: from .a import f, another a.py elsewhere", ("rel", "pkg/sub/use_rel.py"), ("f", "pkg/sub/a.py"),
     [("edge", "constrained", "import-bound")]),
    ("python: from ..a import f", ("up", "pkg/sub/deep/use_up.py"), ("f", "pkg/sub/a.py"),
     [("edge", "constrained", "import-bound")]),
    ("python: from pkg.sub.a import f", ("absolute", "pkg/use_abs.py"), ("f", "pkg/sub/a.py"),
     [("edge", "constrained", "import-bound")]),
    ("python: from .. import f names the package's __init__", ("init", "pkg/sub/use_init.py"),
     ("f", "pkg/__init__.py"), [("edge", "constrained", "import-bound")]),
    ("python: from .a import f in the package holding a.py", ("near", "pkg/use_near.py"), ("f", "pkg/a.py"),
     [("edge", "constrained", "import-bound")]),
    ("python: from .dataclasses import field names the package's own dataclasses.py",
     ("own_rel", "pkg/use_own_dc.py"), ("field", "pkg/dataclasses.py"), [("edge", "constrained", "import-bound")]),
    ("python: from pkg.dataclasses import field in a subpackage", ("own_abs", "pkg/sub/use_own_abs.py"),
     ("field", "pkg/dataclasses.py"), [("edge", "constrained", "import-bound")]),
    ("javascript: a default import of a file naming it otherwise: another file's namesake only guessed",
     ("run", "js/usedef.js"), ("start", "js/other.js"), [("edge", "heuristic", "visible-export")]),
    ("javascript: a default import of a file defining the name: that file's, guessed",
     ("runFoo", "js/usefoo.js"), ("Foo", "js/Foo.js"), [("edge", "heuristic", "qualifier-match")]),
    ("java: the inherited method before a static import", ("inherits", "java/q/A.java"),
     ("helper", "java/r/Base.java"), [("edge", "constrained", "qualifier-match")]),
    ("java: a static import in a class without bases", ("imports", "java/q/B.java"),
     ("helper", "java/p/Util.java"), [("edge", "constrained", "import-bound")]),
    ("java: a static import where a base outside the tree may hold the name: a guess",
     ("guesses", "java/q/C.java"), ("helper", "java/p/Util.java"), [("edge", "heuristic", "import-bound")]),
    ("java: import static p.Util.* brings the type's members in",
     ("demand", "java/q/D.java"), ("helper", "java/p/Util.java"), [("edge", "constrained", "qualifier-match")]),
    ("python: from m import f, m defining f in both branches of an if: a tie among m's, not a namesake's",
     ("top", "py/use_twice.py"), ("f", "py/twice.py"), [("edge", "heuristic", "qualifier-tie")]),
    ("python: a function's own from m import f as g, m defining f twice: a tie among m's",
     ("local", "py/use_twice.py"), ("f", "py/twice.py"), [("edge", "heuristic", "qualifier-tie")]),
    ("python: import m; m.f(), m defining f twice: a tie among m's",
     ("dotted", "py/use_twice.py"), ("f", "py/twice.py"), [("edge", "heuristic", "qualifier-tie")]),
    ("python: from m import f, m importing f and defining it where the import fails: m's f, guessed",
     ("fallback", "py/use_fallback.py"), ("f", "py/fallback.py"), [("edge", "heuristic", "import-bound")]),
    ("python: functions of one file importing a name each from its own module: each its own",
     ("fork", "py/ctx.py"), ("launch", "py/launch_a.py"), [("edge", "constrained", "import-bound")]),
    ("javascript: an import of a function declared in both branches of an if: a tie among its file's",
     ("useRep", "js/userep.js"), ("jrep", "js/rep.js"), [("edge", "heuristic", "qualifier-tie")]),
    ("java: import static p.Over.twice of overloads: a tie among Over's",
     ("overloads", "java/q/E.java"), ("twice", "java/p/Over.java"), [("edge", "heuristic", "qualifier-tie")]),
    ("java: import static of overloads told apart by the argument count: the one that takes them",
     ("counted", "java/q/G.java"), ("count", "java/p/Counted.java", 1), [("edge", "constrained", "import-bound")]),
    ("java: import u.Util, a Util in several packages: Util.tally() is the imported type's",
     ("named", "java/q/F.java"), ("tally", "java/u/Util.java"), [("edge", "constrained", "qualifier-match")]),
    ("kotlin: super.m() of a base in the caller's package, a namesake in another",
     ("m", "kt/a/C.kt"), ("m", "kt/a/Base.kt"), [("edge", "constrained", "qualifier-match")]),
    ("scala: private[scala] is seen across the package scala",
     ("hash", "scala/collection/Seq.scala"), ("seqHash", "scala/util/hashing/MurmurHash3.scala"),
     [("edge", "constrained", "qualifier-match")]),
    ("c#: using static P.Util brings the type's members in",
     ("Run", "cs/C.cs"), ("Helper", "cs/Util.cs"), [("edge", "constrained", "qualifier-match")]),
    ("c#: using static of a type in namespace A.B",
     ("RunDotted", "cs/C.cs"), ("Far", "cs/Dotted.cs"), [("edge", "constrained", "qualifier-match")]),
    ("c#: using static of a type in namespace B nested in A",
     ("RunNested", "cs/C.cs"), ("Near", "cs/Nested.cs"), [("edge", "constrained", "qualifier-match")]),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in IMPORT_CASES], ids=[c[0] for c in IMPORT_CASES])
def test_imports_bind_what_the_language_binds(import_ix, caller, callee, rows):
    callees = assert_call_edge(import_ix, caller, callee, rows)
    assert len(callees) == 1


# An absolute Python import starts where Python's path does, at a folder
# that is no package: inside a package holding its own dataclasses.py (or a
# subpackage of it), `import dataclasses` and `from dataclasses import ...`
# name the standard library's module, out of the tree, and the package's
# namesake is no certain target.
STD_NAMESAKE_CASES = [
    ("from dataclasses import dataclass in the package", ("std", "pkg/use_std.py"), ("dataclass", "pkg/dataclasses.py")),
    ("import dataclasses; dataclasses.field() in a subpackage", ("std_mod", "pkg/sub/use_std_mod.py"),
     ("field", "pkg/dataclasses.py")),
    ("from dataclasses import field in a subpackage", ("std_from", "pkg/sub/use_std_from.py"),
     ("field", "pkg/dataclasses.py")),
]


@pytest.mark.parametrize("caller, namesake", [c[1:] for c in STD_NAMESAKE_CASES],
                         ids=[c[0] for c in STD_NAMESAKE_CASES])
def test_python_absolute_imports_skip_a_packages_namesake(import_ix, caller, namesake):
    rows = call_rows(import_ix, node_id(import_ix, *caller), node_id(import_ix, *namesake))
    assert all(grade == "heuristic" for _, grade, _ in rows), rows


# What a name reaches by each language's scoping: a Rust enum's variant
# only where a `use` brings it in, and no path naming a child module is the
# caller itself; a Go bare call never names a method; a module's name
# rebound after its import, or bound in the calling function, is no module.
SCOPE_RULE_FILES = {
    "src/parse.rs": """enum Unexpected { None, Some(u8) }

fn peek(v: &[u8]) -> Option<u8> { Some(v[0]) }

mod used {
    use super::Unexpected::*;
    fn glob(v: &[u8]) -> super::Unexpected { Some(v[0]) }
}
""",
    "src/lazy.rs": """mod lazy {
    pub struct Lazy;
}
pub struct Lazy;
impl Lazy {
    pub fn new() -> Lazy { lazy::Lazy::new(); Lazy }
}
""",
    "go.mod": "module example.com/g\n\ngo 1.21\n",
    "g/types.go": "package g\n\ntype T struct{}\n",
    "g/mark.go": "package g\n\nfunc Mark() int { return 0 }\n\nfunc (t *T) Mark() int { return Mark() }\n",
    "py/a.py": "def f():\n    return 1\n",
    "py/b.py": "def f():\n    return 2\n",
    "py/rebound.py": "import a\nimport b\na = b\n\n\ndef later():\n    return a.f()\n",
    "py/shadow.py": "import a\n\n\ndef param(a):\n    return a.f()\n\n\ndef kept():\n    return a.f()\n",
    "py/outside.py": "from a import f\n\n\ndef outside():\n    from external_pkg import f\n    return f()\n",
    "py/later.py": "import a\n\n\ndef early():\n    x = a.f()\n    a = 3\n    return x\n",
    "js/m.js": "export function f() { return 1 }\n",
    "js/n.js": "export function f() { return 2 }\n",
    "mixed/call.py": "def caller():\n    return run()\n",
    "mixed/run.js": "function run() { return 1 }\n",
    "mixed/run.go": "package mixed\n\nfunc run() int { return 2 }\n",
    "mixed/run.c": "int run(void) { return 3; }\n",
    "mixed/only.py": "def only_python():\n    return 4\n",
    "mixed/call.js": "function jsCaller() { return only_python() }\n",
    "mixed/lib.js": "export function fromJs() { return 5 }\n",
    "mixed/lib.py": "def fromJs():\n    return 6\n",
    "mixed/page.html": "<html><body><script>\nfunction page() { return fromJs() }\n</script></body></html>\n",
    "c/err.h": "#ifndef ERR_H\n#define ERR_H\n#define ERROR(e) (-(e))\nstatic int err_is(int c) { return c < 0; }\n#endif\n",
    "c/dead.c": ("#include \"err.h\"\n\n#ifndef ERR_H\n#define ERR_H\n#define ERROR(e) (-(e))\n"
                 "static int err_is(int c) { return c < 0; }\n#endif\n\n"
                 "static int own(int c) { return c; }\nint check(int x) { return err_is(x) + own(x); }\n"
                 "int code(int x) { return ERROR(x); }\n"),
    "c/api.c": ("#define ZSTDLIB_API __attribute__((visibility(\"default\")))\n#define MEM_STATIC static\n"
                "typedef struct ZSTD_CStream_s ZSTD_CStream;\ntypedef int BIT_DStream_status;\n\n"
                "ZSTDLIB_API ZSTD_CStream* ZSTD_createCStream(void);\n"
                "MEM_STATIC BIT_DStream_status BIT_reloadDStream(ZSTD_CStream* bitD);\n\n"
                "ZSTD_CStream* ZSTD_createCStream(void) { return 0; }\n"
                "MEM_STATIC BIT_DStream_status BIT_reloadDStream(ZSTD_CStream* bitD) { return bitD != 0; }\n"),
    "cpp/ns.cpp": ("namespace ns {\nint f() { return 1; }\n}\n\nint f() { return 0; }\n\n"
                   "namespace ns {\nint g() { return f(); }\n}\n\nint h() { return f(); }\n"),
    "js/later.js": ("import * as m from './m'\n"
                    "function early() { const x = m.f(); var m = 1; return x }\n"
                    "function kept() { return m.f() }\n"),
    "unbound/mp_dummy.py": "list = list\n\n\ndef jhelper():\n    return 1\n",
    "unbound/use.py": "def make():\n    return list(range(3))\n\n\ndef other():\n    return jhelper()\n",
    "star/pkg/__init__.py": "",
    "star/pkg/a.py": "def f():\n    return 1\n",
    "star/pkg/b.py": "def f():\n    return 2\n",
    "star/pkg/c.py": "from .a import *\n",
    "star/pkg/shadow.py": "def open(p):\n    return p\n",
    "star/main.py": "from pkg.a import *\n\n\ndef use():\n    return f()\n",
    "star/later.py": "from pkg.a import *\nfrom external_pkg import *\n\n\ndef use2():\n    return f()\n",
    "star/via.py": "from pkg.c import *\n\n\ndef use3():\n    return f()\n",
    "star/opener.py": "from pkg.shadow import *\n\n\ndef use4():\n    return open('x')\n",
    "imp/a.py": "def f():\n    return 1\n",
    "imp/b.py": "def f():\n    return 2\n",
    "imp/mix.py": ("from a import f\n\n\ndef g():\n    from b import f\n    return f()\n\n\n"
                   "def h():\n    return f()\n"),
    "imp/branches.py": "try:\n    from a import f\nexcept ImportError:\n    from b import f\n\n\ndef k():\n    return f()\n",
    "imp/fallback.py": ("try:\n    from _speedups import f\nexcept ImportError:\n    from a import f\n\n\n"
                        "def m():\n    return f()\n"),
    "reexp/pkg/__init__.py": "from .impl import start\n",
    "reexp/pkg/impl.py": "def start():\n    return 1\n",
    "reexp/other.py": "def start():\n    return 2\n",
    "reexp/main.py": ("import pkg\nfrom pkg import start\n\n\ndef use_attr():\n    return pkg.start()\n\n\n"
                      "def use_name():\n    return start()\n"),
    "mk/Makefile": "build:\n\techo built\n",
    "mk/run.py": "def go():\n    return build()\n",
    "mk/run.c": "int go_c(void) { return build(); }\n",
    "glob/umd.ts": "export const fetch = (x: string) => x;\n",
    "glob/fetch.ts": "export function fromFetch(input: string) {\n  return fetch(input);\n}\n",
    "glob/lib.js": "export function helperJs() { return 1 }\n",
    "glob/use.js": "export function useIt() { return helperJs() }\n",
    "recv/zipped.py": "class Decompressor:\n    def decompress(self, data):\n        return data\n",
    "recv/use.py": ("from lzma_ext import Decompressor\n\n\ndef unpack(b):\n    d = Decompressor()\n"
                    "    return d.decompress(b)\n"),
    "recv/own.py": ("from zipped import Decompressor\n\n\ndef unpack2(b):\n    d = Decompressor()\n"
                    "    return d.decompress(b)\n"),
    "own/types.d.ts": "export declare class Source {\n  getBefore(): number;\n}\n",
    "own/store.js": "export class Store {\n  getBefore() { return 1; }\n}\n",
    "own/source.js": ("import { Store } from './store.js';\nexport class Source extends Store {\n"
                      "  run() { return this.getBefore(); }\n}\n"),
    "rules/lib/rules/index.js": "module.exports = new Map();\n",
    "rules/lib/linter/rules.js": "class Rules {\n  get(id) { return id; }\n}\nmodule.exports = Rules;\n",
    "rules/lib/config/default.js": ("const Rules = require('../rules');\nfunction lookup(p) { return Rules.get(p); }\n"
                                    "module.exports = { lookup };\n"),
    "iife/o.js": ("function ia() { return 0; }\n(function () {\n  function ia() { return 1; }\n"
                  "  function ib() { return ia(); }\n  ib();\n})();\nfunction ic() { return ia(); }\n"),
    "ns/x.ts": "namespace M {\n  function hidden(): number {\n    return 1;\n  }\n}\n",
    "ns/y.ts": ("function hidden(): number {\n  return 0;\n}\n\nnamespace M {\n  export function g(): number {\n"
                "    return hidden();\n  }\n}\n"),
    "ns/dotted.ts": ("namespace A.B {\n  export function f(): number {\n    return 1;\n  }\n}\n\n"
                     "function f(): number {\n  return 0;\n}\n\nfunction callDotted(): number {\n  return A.B.f();\n}\n"),
}


@pytest.fixture(scope="module")
def scope_rule_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "scoperules", SCOPE_RULE_FILES)


SCOPE_RULE_CASES = [
    ("rust: a same-file enum's variant no use brings in scope", ("peek", "src/parse.rs"), None, []),
    ("rust: a variant a glob use brings in", ("glob", "src/parse.rs"), ("Some", "src/parse.rs"),
     [("edge", "exact", "same-file")]),
    ("rust: a path naming a child module is not the caller", ("new", "src/lazy.rs"), None, []),
    ("go: a bare call inside a method names the package's function, not the method",
     ("Mark", "g/mark.go", 1), ("Mark", "g/mark.go", 0), [("edge", "exact", "same-file")]),
    ("python: a module name a later assignment rebinds", ("later", "py/rebound.py"), None, []),
    ("python: a parameter named like an imported module", ("param", "py/shadow.py"), None, []),
    ("python: the import itself still names the module", ("kept", "py/shadow.py"), ("f", "py/a.py"),
     [("edge", "constrained", "import-path")]),
    ("python: a module name the calling function binds after the call", ("early", "py/later.py"), None, []),
    ("python: a function's own import from outside the tree, beside the module's import of the name: no edge",
     ("outside", "py/outside.py"), None, []),
    ("python: a call never reaches a JavaScript, Go or C function of the name", ("caller", "mixed/call.py"), None, []),
    ("javascript: a call never reaches a Python function of the name", ("jsCaller", "mixed/call.js"), None, []),
    ("html: a page's script reaches the JavaScript module's export, not the Python namesake, as a guess (no import)",
     ("page", "mixed/page.html"), ("fromJs", "mixed/lib.js"), [("edge", "heuristic", "visible-export")]),
    ("javascript: a namespace the calling function declares after the call", ("early", "js/later.js"), None, []),
    ("javascript: the namespace import itself still names the module", ("kept", "js/later.js"),
     ("f", "js/m.js"), [("edge", "constrained", "import-path")]),
    ("c: a function the file defines again after including a header that defines it: the header's, guessed",
     ("check", "c/dead.c"), ("err_is", "c/err.h"), [("edge", "heuristic", "visible-export")]),
    ("c: a macro the file defines again after including a header that defines it: the header's, guessed",
     ("code", "c/dead.c"), ("ERROR", "c/err.h"), [("edge", "heuristic", "visible-export")]),
    ("c: a function only the file defines stays exact", ("check", "c/dead.c"), ("own", "c/dead.c"),
     [("edge", "exact", "same-file")]),
    ("c++: a file-scope call of a name a namespace of the file also defines: the file-scope one",
     ("h", "cpp/ns.cpp"), ("f", "cpp/ns.cpp", 1), [("edge", "exact", "same-file")]),
    ("c++: a call inside the namespace opened again: the namespace's own", ("g", "cpp/ns.cpp"),
     ("f", "cpp/ns.cpp", 0), [("edge", "exact", "qualifier-match")]),
    ("python: a builtin another module binds a variable to", ("make", "unbound/use.py"), None, []),
    ("python: a name only a sibling module defines (a NameError): a guess", ("other", "unbound/use.py"),
     ("jhelper", "unbound/mp_dummy.py"), [("edge", "heuristic", "visible-export")]),
    ("python: a star import's module defines the name", ("use", "star/main.py"), ("f", "star/pkg/a.py"),
     [("edge", "constrained", "import-bound")]),
    ("python: a star import of a module outside the tree after it: a guess", ("use2", "star/later.py"),
     ("f", "star/pkg/a.py"), [("edge", "heuristic", "import-bound")]),
    ("python: a star import of a module that star-imports the name", ("use3", "star/via.py"),
     ("f", "star/pkg/a.py"), [("edge", "constrained", "import-bound")]),
    ("python: a star import binds a builtin's name", ("use4", "star/opener.py"), ("open", "star/pkg/shadow.py"),
     [("edge", "constrained", "import-bound")]),
    ("python: the module's import, not another function's own import", ("h", "imp/mix.py"), ("f", "imp/a.py"),
     [("edge", "constrained", "import-bound")]),
    ("python: a function's own import", ("g", "imp/mix.py"), ("f", "imp/b.py"),
     [("edge", "constrained", "import-bound")]),
    ("python: an import in each branch of a try: the last, a guess", ("k", "imp/branches.py"), ("f", "imp/b.py"),
     [("edge", "heuristic", "import-bound")]),
    ("python: an import from outside the tree in a try, the tree's in its except: a guess", ("m", "imp/fallback.py"),
     ("f", "imp/a.py"), [("edge", "heuristic", "import-bound")]),
    ("python: a name a package's __init__ re-exports, through the package", ("use_attr", "reexp/main.py"),
     ("start", "reexp/pkg/impl.py"), [("edge", "constrained", "import-bound")]),
    ("python: a name a package's __init__ re-exports, imported from it", ("use_name", "reexp/main.py"),
     ("start", "reexp/pkg/impl.py"), [("edge", "constrained", "import-bound")]),
    ("python: a make target beside the caller, a guess", ("go", "mk/run.py"), ("build", "mk/Makefile"),
     [("edge", "heuristic", "visible-export")]),
    ("c: a make target beside the caller, a guess", ("go_c", "mk/run.c"), ("build", "mk/Makefile"),
     [("edge", "heuristic", "visible-export")]),
    ("python: a receiver constructed from a class imported from outside the tree: a namesake's method, a guess",
     ("unpack", "recv/use.py"), ("decompress", "recv/zipped.py"), [("edge", "heuristic", "receiver-constructed")]),
    ("python: a receiver constructed from the class the module imports", ("unpack2", "recv/own.py"),
     ("decompress", "recv/zipped.py"), [("edge", "constrained", "receiver-constructed")]),
    ("javascript: this.m() in a class without m: its base's, never a namesake class's of another file",
     ("run", "own/source.js"), ("getBefore", "own/store.js"), [("edge", "constrained", "qualifier-match")]),
    ("javascript: a name bound to a module reaches no namesake type of another file", ("lookup", "rules/lib/config/default.js"),
     None, []),
    ("typescript: a global the module never imports, another module exporting the name",
     ("fromFetch", "glob/fetch.ts"), None, []),
    ("javascript: another module's export the module never imports: a guess", ("useIt", "glob/use.js"),
     ("helperJs", "glob/lib.js"), [("edge", "heuristic", "visible-export")]),
    ("javascript: a top-level call, the module's function, not an IIFE's namesake", ("ic", "iife/o.js"),
     ("ia", "iife/o.js", 0), [("edge", "exact", "same-file")]),
    ("javascript: inside the IIFE, its own function", ("ib", "iife/o.js"), ("ia", "iife/o.js", 1),
     [("edge", "exact", "same-file")]),
    ("typescript: another file's private member of the namespace hides no global", ("g", "ns/y.ts"),
     ("hidden", "ns/y.ts"), [("edge", "exact", "same-file")]),
    ("typescript: a dotted namespace's function by its whole path", ("callDotted", "ns/dotted.ts"),
     ("f", "ns/dotted.ts", 0), [("edge", "exact", "qualifier-match")]),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in SCOPE_RULE_CASES],
                         ids=[c[0] for c in SCOPE_RULE_CASES])
def test_names_follow_each_languages_scoping(scope_rule_ix, caller, callee, rows):
    assert_call_edge(scope_rule_ix, caller, callee, rows)


# C and C++ as projects write them: a C++ class in a `.h` header with its
# methods defined out of line in a `.cc` file (members under every access
# label), a C header's `static inline` helper that each including file
# compiles a copy of, and a C header that guards itself for C++ callers.
HEADER_FILES = {
    "cpph/vec.h": """#pragma once
#include <cstdint>
namespace fasttext {
enum class model_name : int { cbow = 1, sg, sup };
class Vector {
 protected:
  float* data_;
  int64_t n_;
  float scale() const;

 public:
  explicit Vector(int64_t);
  int64_t size() const { return n_; }
  float norm() const;

 private:
  void cbow(int x);

 public:
  void train(int x);
};
}
""",
    "cpph/utils.h": "#pragma once\n#include <fstream>\nnamespace fasttext {\nnamespace utils {\nint64_t size(std::ifstream&);\n}\n}\n",
    "cpph/utils.cc": ("#include \"utils.h\"\nnamespace fasttext {\nnamespace utils {\n"
                      "int64_t size(std::ifstream& ifs) { return 0; }\n}\n}\n"),
    "cpph/vec.cc": """#include "vec.h"
#include "utils.h"
namespace fasttext {
Vector::Vector(int64_t m) : data_(nullptr), n_(m) {}
float Vector::scale() const { return 1.0f; }
float Vector::norm() const { return size() * scale(); }
void Vector::cbow(int x) {}
void Vector::train(int x) { cbow(x); }
}
""",
    "ch/util.h": ("#ifndef UTIL_H\n#define UTIL_H\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
                  "static int calls = 0;\nstatic inline int helper(int x) { return x + 1; }\n"
                  "static int twice(int x) { return 2 * x; }\n"
                  "#ifdef __cplusplus\n}\n#endif\n#endif\n"),
    "ch/a.c": "#include \"util.h\"\nint use_a(int x) { return helper(x) + twice(x); }\n",
    "ch/b.c": "#include \"util.h\"\nint use_b(int x) { return helper(x); }\n",
    "ch/other.c": "static int helper(int x) { return x; }\nint lone(int x) { return helper(x); }\n",
    "ch/none.c": "int stray(int x) { return twice(x); }\n",
    "ch/alt.h": ("#if LITTLE\n#define LOAD(p) read_le(p)\n#else\n"
                 "static inline int LOAD(int p) { return p; }\n#endif\n"),
    "ch/c.c": "#include \"alt.h\"\nint use_alt(int p) { return LOAD(p); }\n",
    "ch/tmpl_inc.h": "static int run_tmpl(int x) { return helper(x) + local_rand(x); }\n",
    "ch/d.c": ("#include \"util.h\"\nstatic int local_rand(int x) { return x; }\n#include \"tmpl_inc.h\"\n"
               "int use_d(int x) { return run_tmpl(x); }\n"),
    "ch/caps.h": ("static inline int LOAD_PTR(int p) { return p; }\n"
                  "#if LITTLE\n#define LOAD64 read64\n#elif BIG\n"
                  "static inline int LOAD64(int p) { return swap64(p); }\n#else\n"
                  "static inline int LOAD64(int p) { return p; }\n#endif\n"),
    "ch/e.c": ("#include \"caps.h\"\nint use_e(int p) { return LOAD_PTR(p); }\n"
               "int use_e64(int p) { return LOAD64(p); }\n"),
}


@pytest.fixture(scope="module")
def header_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "headers", HEADER_FILES)


# (case, name, file, kind): what the outline makes of each header.
HEADER_OUTLINE_CASES = [
    ("c++ in a .h: its class is a node", "Vector", "cpph/vec.h", "Class"),
    ("c++ in a .h: a member under the first (protected) label", "scale", "cpph/vec.h", "Method"),
    ("c++ in a .h: a member under a private label", "cbow", "cpph/vec.h", "Method"),
    ("c++ in a .h: a member under a second public label", "train", "cpph/vec.h", "Method"),
    ("c++ in a .h: an enum class's member", "cbow", "cpph/vec.h", "EnumMember"),
    ("a C header guarded for C++ stays C: its static variable is a node (C++ has no such rule)",
     "calls", "ch/util.h", "Variable"),
]


@pytest.mark.parametrize("name, file, kind", [c[1:] for c in HEADER_OUTLINE_CASES],
                         ids=[c[0] for c in HEADER_OUTLINE_CASES])
def test_a_headers_language_is_what_it_holds(header_ix, name, file, kind):
    kinds = [r["kind"] for r in header_ix.nodes(name, all=True) if r["path"].endswith("/" + file)]
    assert kind in kinds


HEADER_CASES = [
    ("c++: an out-of-line method's bare call of its class's member (the class in a .h), not a free function",
     ("Vector::norm", "cpph/vec.cc"), ("size", "cpph/vec.h"), [("edge", "constrained", "qualifier-match")]),
    ("c++: an out-of-line method's bare call of a protected member",
     ("Vector::norm", "cpph/vec.cc"), ("scale", "cpph/vec.h"), [("edge", "constrained", "qualifier-match")]),
    ("c++: an out-of-line method's bare call of a private member, not an enum class's member",
     ("Vector::train", "cpph/vec.cc"), ("cbow", "cpph/vec.h", 1), [("edge", "constrained", "qualifier-match")]),
    ("c: a header's static inline function, from the first file that includes it",
     ("use_a", "ch/a.c"), ("helper", "ch/util.h"), [("edge", "constrained", "visible-export")]),
    ("c: a header's static inline function, from the second file that includes it",
     ("use_b", "ch/b.c"), ("helper", "ch/util.h"), [("edge", "constrained", "visible-export")]),
    ("c: a header's static function",
     ("use_a", "ch/a.c"), ("twice", "ch/util.h"), [("edge", "constrained", "visible-export")]),
    ("c: a header's static function in one branch of a conditional, a macro in the other: a guess between them",
     ("use_alt", "ch/c.c"), ("LOAD", "ch/alt.h"), [("edge", "heuristic", "visible-tie")]),
    ("c: a template header a source pastes in calls a static of the source's unit (its header's)",
     ("run_tmpl", "ch/tmpl_inc.h"), ("helper", "ch/util.h"), [("edge", "constrained", "visible-export")]),
    ("c: a template header a source pastes in calls a static the source defines",
     ("run_tmpl", "ch/tmpl_inc.h"), ("local_rand", "ch/d.c"), [("edge", "constrained", "visible-export")]),
    ("c: the source calls the template header's static",
     ("use_d", "ch/d.c"), ("run_tmpl", "ch/tmpl_inc.h"), [("edge", "constrained", "visible-export")]),
    ("c: a header's static function named in capitals, alone: certain like any other",
     ("use_e", "ch/e.c"), ("LOAD_PTR", "ch/caps.h"), [("edge", "constrained", "visible-export")]),
    ("c: a macro in the first branch, a static function in each of the others: a guess among them",
     ("use_e64", "ch/e.c"), ("LOAD64", "ch/caps.h"), [("edge", "heuristic", "visible-tie")]),
    ("c: a file's own static function, not the header's it never includes",
     ("lone", "ch/other.c"), ("helper", "ch/other.c"), [("edge", "exact", "same-file")]),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in HEADER_CASES], ids=[c[0] for c in HEADER_CASES])
def test_headers_calls(header_ix, caller, callee, rows):
    source = node_id(header_ix, *caller)
    target = node_id(header_ix, *callee)
    assert call_rows(header_ix, source, target) == rows


def test_a_header_is_read_in_the_language_its_text_holds_across_builds(tmp_path):
    tree, index = tmp_path / "tree", str(tmp_path / "index")
    tree.mkdir()
    (tree / "x.h").write_text("int f(void) { return 1; }\n")
    (tree / "y.c").write_text("int g(void) { return 2; }\n")
    p.index_build(str(tree), index)
    assert p.Index.open(index).nodes("K", all=True) == []
    # An edit that writes C++ into the header: read again, as C++.
    (tree / "x.h").write_text("int f(void) { return 1; }\nclass K {\n public:\n  int m();\n};\n")
    p.index_build(str(tree), index)
    assert [r["kind"] for r in p.Index.open(index).nodes("K", all=True)] == ["Class"]
    # An edit elsewhere: the C++ header's product is reused as it is.
    (tree / "y.c").write_text("int g(void) { return 3; }\n")
    report = p.index_build_report(str(tree), index)
    assert report.indexed == 1
    assert [r["kind"] for r in p.Index.open(index).nodes("m", all=True)] == ["Method"]


def test_a_static_function_of_a_header_the_file_never_includes_is_not_visible(header_ix):
    source = node_id(header_ix, "stray", "ch/none.c")
    assert [(r["outcome"], r["reason"]) for r in header_ix.why(source, name="twice")
            if r["relation"] == "calls"] == [("masked", "not-visible")]


def test_a_prototype_a_macro_stands_before_is_no_call(scope_rule_ix):
    # `API T* f(void);` at file scope, which the grammar splits into a
    # declaration `API T` and a statement `*f(void);`: a declaration; the
    # file calls nothing.
    found = scope_rule_ix.nodes("ZSTD_createCStream", all=True) + scope_rule_ix.nodes("BIT_reloadDStream", all=True)
    assert len(found) == 2
    for r in found:
        assert scope_rule_ix.related("callers", r["name"], id=r["id"])["records"] == []


# A script a page embeds (Vue, Svelte, Astro, HTML) is a module of its
# script language: its imports bind as a JavaScript module's do, named,
# aliased, through a namespace, by default (a guess at the imported file's
# definition, as in a module) and for their side effects alone, with or
# without the file's ending; never the namesakes another file defines.
PAGE_SCRIPT = """import { fmt } from './util.js';
import { fmt as f } from './util';
import * as U from './util.js';
import start from './util.js';
import './side';
import { gone } from './util.js';
import { fromPkg } from 'pkg';
function named() { return fmt(1); }
function aliased() { return f(1); }
function spaced() { return U.fmt(1); }
function dflt() { return start(); }
function spacedMissing() { return U.onlyOther(1); }
function lost() { return gone(1) + fromPkg(2); }
function shadowed(fmt) { return fmt(1); }
"""

PAGE_HOSTS = {
    "js module": ("src/mod.js", PAGE_SCRIPT),
    "vue script": ("src/App.vue", "<template><div/></template>\n<script>\n" + PAGE_SCRIPT + "</script>\n"),
    "vue script setup, ts": ("src/Setup.vue",
                             '<template><div/></template>\n<script setup lang="ts">\n' + PAGE_SCRIPT + "</script>\n"),
    "svelte script": ("src/Comp.svelte", "<script>\n" + PAGE_SCRIPT + "</script>\n<p>hi</p>\n"),
    "svelte script, ts": ("src/CompTs.svelte", '<script lang="ts">\n' + PAGE_SCRIPT + "</script>\n<p>hi</p>\n"),
    "astro front matter": ("src/page.astro", "---\n" + PAGE_SCRIPT + "---\n<p>hi</p>\n"),
    "html module script": ("src/page.html",
                           '<html><body><script type="module">\n' + PAGE_SCRIPT + "</script></body></html>\n"),
    "htm module script": ("src/page.htm",
                          '<html><body><script type="module">\n' + PAGE_SCRIPT + "</script></body></html>\n"),
}

PAGE_FILES = {
    "src/util.js": "export function fmt(x) { return String(x); }\nexport default function start() { return 1; }\n",
    "src/side.js": "export function side() { return 0; }\n",
    "lib/other.js": ("export function fmt(x) { return x; }\nexport function start() { return 2; }\n"
                     "export function onlyOther() { return 3; }\n"),
    **dict(PAGE_HOSTS.values()),
}

# (form, caller, callee, [(outcome, grade, reason)] of the edge)
PAGE_FORMS = [
    ("named import", "named", ("fmt", "src/util.js"), [("edge", "constrained", "import-bound")]),
    ("aliased import, no ending", "aliased", ("fmt", "src/util.js"), [("edge", "constrained", "import-bound")]),
    ("namespace import", "spaced", ("fmt", "src/util.js"), [("edge", "constrained", "import-path")]),
    ("default import: the imported file's definition, a guess", "dflt", ("start", "src/util.js"),
     [("edge", "heuristic", "qualifier-match")]),
    ("a namespace's name its module lacks (it may re-export it): another file's, a guess", "spacedMissing",
     ("onlyOther", "lib/other.js"), [("edge", "heuristic", "visible-export")]),
]


@pytest.fixture(scope="module")
def page_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "pages", PAGE_FILES)


@pytest.mark.parametrize("host", list(PAGE_HOSTS))
@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in PAGE_FORMS], ids=[c[0] for c in PAGE_FORMS])
def test_a_page_script_binds_its_imports_as_a_module_does(page_ix, host, caller, callee, rows):
    page = PAGE_HOSTS[host][0]
    assert_call_edge(page_ix, (caller, page), callee, rows)
    for namesake in page_ix.nodes(callee[0], all=True):
        if namesake["path"].endswith("/lib/other.js") and callee[1] != "lib/other.js":
            assert call_rows(page_ix, node_id(page_ix, caller, page), namesake["id"]) == []


def file_node(ix, path):
    """The id of the File node of `path` (named by its whole path)."""
    [util] = [r["path"] for r in ix.nodes("fmt", all=True) if r["path"].endswith("/src/util.js")]
    [node] = ix.nodes(util[: -len("src/util.js")] + path)
    return node["id"]


@pytest.mark.parametrize("host", list(PAGE_HOSTS))
def test_a_page_scripts_side_effect_import_names_its_file(page_ix, host):
    page = file_node(page_ix, PAGE_HOSTS[host][0])
    side = file_node(page_ix, "src/side.js")
    assert [(r["outcome"], r["grade"], r["reason"]) for r in page_ix.why(page, to_id=side)
            if r["relation"] == "imports"] == [("edge", "constrained", "import-path")]


# (case, caller, called name, [(outcome, reason)]) of a call left without a target
PAGE_UNRESOLVED = [
    ("a parameter named like the import", "shadowed", "fmt", [("masked", "local-binding")]),
    ("an import of a name nothing in the tree defines", "lost", "gone", [("external", "no-definition")]),
]


@pytest.mark.parametrize("host", list(PAGE_HOSTS))
@pytest.mark.parametrize("caller, name, rows", [c[1:] for c in PAGE_UNRESOLVED], ids=[c[0] for c in PAGE_UNRESOLVED])
def test_a_page_scripts_unresolved_call_says_why_as_a_module_does(page_ix, host, caller, name, rows):
    source = node_id(page_ix, caller, PAGE_HOSTS[host][0])
    assert [(r["outcome"], r["reason"]) for r in page_ix.why(source, name=name) if r["relation"] == "calls"] == rows


# What a bare call names in a package or namespace: Perl's sub of the
# package the call is declared in (a `package` statement holds what
# follows it in its block, a `package NAME { }` its block, after which the
# statement's package holds again), `A::helper()` and `A->helper()` A's;
# PHP's function of the call's namespace, in its file or another, else the
# function outside every namespace, never another namespace's; `\NA\f()`
# the function of NA.
PACKAGE_FILES = {
    "pl/pk.pl": """package A;
sub helper { return 1; }

package B;
sub helper { return 2; }
sub run { return helper(); }

package C {
    sub helper { return 3; }
    sub run2 { return helper(); }
}

sub run3 { return helper(); }

package main;
sub go { return A::helper(); }
sub go2 { return A->helper(); }
""",
    "php/a.php": "<?php\nnamespace NA;\n\nfunction helper() { return 1; }\n",
    "php/b.php": "<?php\nnamespace NB;\n\nfunction helper() { return 2; }\nfunction run() { return helper(); }\n",
    "php/c.php": "<?php\nnamespace NB;\n\nfunction run2() { return helper(); }\n",
    "php/d.php": "<?php\nnamespace ND;\n\nfunction run4() { return \\NA\\helper(); }\n",
    "php/e.php": "<?php\nnamespace NE;\n\nfunction run5() { return helper(); }\n",
    "php/g.php": "<?php\nfunction helper() { return 0; }\n",
    "php/lib.php": "<?php\nnamespace NL;\n\nfunction helper() { return 5; }\n\nclass Util {\n    static function make() { return 1; }\n}\n",
    "php/decoy.php": "<?php\nnamespace NO;\n\nclass U {\n    static function make() { return 2; }\n}\nclass Util {\n    static function make() { return 3; }\n}\n",
    "php/use.php": ("<?php\nnamespace NU;\n\nuse function NL\\helper;\nuse NL\\Util as U;\nuse NL\\Util;\n\n"
                    "function run6() { return helper(); }\nfunction run7() { return U::make(); }\n"
                    "function run8() { return Util::make(); }\n"),
    "pl/isa.pl": """package Base;
sub greet { return 1; }

package Other;
sub greet { return 2; }

package Kid;
our @ISA = ('Base');
sub greet { my $s = shift; return $s->SUPER::greet(); }

package Kid2;
use parent -norequire, 'Other';
sub greet { my $s = shift; return $s->SUPER::greet(); }

package Kid3;
sub greet { my $s = shift; return $s->SUPER::greet(); }
""",
}


@pytest.fixture(scope="module")
def package_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "packages", PACKAGE_FILES)


PACKAGE_CASES = [
    ("perl: after package B;", ("run", "pl/pk.pl"), ("helper", "pl/pk.pl", 1), [("edge", "exact", "qualifier-match")]),
    ("perl: inside package C { }", ("run2", "pl/pk.pl"), ("helper", "pl/pk.pl", 2),
     [("edge", "exact", "qualifier-match")]),
    ("perl: after a package block, the package before it", ("run3", "pl/pk.pl"), ("helper", "pl/pk.pl", 1),
     [("edge", "exact", "qualifier-match")]),
    ("perl: A::helper() from main", ("go", "pl/pk.pl"), ("helper", "pl/pk.pl", 0),
     [("edge", "exact", "qualifier-match")]),
    ("perl: A->helper() from main", ("go2", "pl/pk.pl"), ("helper", "pl/pk.pl", 0),
     [("edge", "exact", "qualifier-match")]),
    ("php: the namespace's function in the caller's file", ("run", "php/b.php"), ("helper", "php/b.php"),
     [("edge", "exact", "qualifier-match")]),
    ("php: the namespace's function in another file", ("run2", "php/c.php"), ("helper", "php/b.php"),
     [("edge", "constrained", "qualifier-match")]),
    ("php: a fully qualified name", ("run4", "php/d.php"), ("helper", "php/a.php"),
     [("edge", "constrained", "qualifier-match")]),
    ("php: no such function in the namespace: the one outside every namespace", ("run5", "php/e.php"),
     ("helper", "php/g.php"), [("edge", "constrained", "visible-export")]),
    ("php: use function NL\\helper", ("run6", "php/use.php"), ("helper", "php/lib.php"),
     [("edge", "constrained", "import-bound")]),
    ("php: use NL\\Util as U; U::make()", ("run7", "php/use.php"), ("make", "php/lib.php"),
     [("edge", "constrained", "qualifier-match")]),
    ("php: use NL\\Util; Util::make()", ("run8", "php/use.php"), ("make", "php/lib.php"),
     [("edge", "constrained", "qualifier-match")]),
    ("perl: $s->SUPER::greet() with our @ISA = ('Base')", ("greet", "pl/isa.pl", 2), ("greet", "pl/isa.pl", 0),
     [("edge", "exact", "qualifier-match")]),
    ("perl: $s->SUPER::greet() with use parent", ("greet", "pl/isa.pl", 3), ("greet", "pl/isa.pl", 1),
     [("edge", "exact", "qualifier-match")]),
    ("perl: $s->SUPER::greet() in a package naming no base: never the caller's own", ("greet", "pl/isa.pl", 4),
     None, []),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in PACKAGE_CASES], ids=[c[0] for c in PACKAGE_CASES])
def test_bare_calls_look_in_their_package_first(package_ix, caller, callee, rows):
    callees = assert_call_edge(package_ix, caller, callee, rows)
    assert callee is None or len(callees) == 1


def write_tree(root, files, stamp):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        os.utime(path, ns=(stamp * 10**9,) * 2)


def callee_places(index_dir, name, file):
    ix = p.Index.open(index_dir)
    source = node_id(ix, name, file)
    return sorted((r["name"], r["path"].rsplit("/", 2)[-2] + "/" + r["path"].rsplit("/", 1)[-1],
                   call_rows(ix, source, r["id"]))
                  for r in ix.related("callees", name, id=source)["records"])


COST_GO = "\nfunc cost() int {\n\treturn 0\n}\n"

# (edit, files written over the tree, the composition expected, Total's callees)
GO_EDITS = [
    ("a call site moves inside a function", {"cart/total.go": GO_FILES["cart/total.go"].replace(
        "return price(n)", "return price(n) + Loop(n)")}, "defs-stable",
     [("Loop", "cart/total.go", [("edge", "exact", "same-file")]),
      ("price", "cart/price.go", [("edge", "constrained", "visible-export")])]),
    ("the definition moves to another file of the package",
     {"cart/price.go": "package cart\n", "cart/cost.go": GO_FILES["cart/price.go"] + COST_GO}, "defs-changed",
     [("price", "cart/cost.go", [("edge", "constrained", "visible-export")])]),
]


@pytest.mark.parametrize("files, strategy, want", [c[1:] for c in GO_EDITS], ids=[c[0] for c in GO_EDITS])
def test_go_package_calls_stay_right_incrementally(tmp_path, monkeypatch, capfd, files, strategy, want):
    src, out, full = tmp_path / "src", str(tmp_path / "out"), str(tmp_path / "full")
    write_tree(src, {**GO_FILES, "cart/cost.go": "package cart\n" + COST_GO}, 1_600_000_000)
    p.index_build_report(str(src), out)
    write_tree(src, files, 1_700_000_000)
    monkeypatch.setenv("PELNAR_PHASE_TRACE", "1")
    capfd.readouterr()
    p.index_build_report(str(src), out)
    err = capfd.readouterr().err
    assert f"{strategy}: scoped resolution done" in err, [l for l in err.splitlines() if "defs-" in l or "compose" in l]
    monkeypatch.delenv("PELNAR_PHASE_TRACE")
    p.index_build_report(str(src), full)
    assert callee_places(out, "Total", "cart/total.go") == callee_places(full, "Total", "cart/total.go") == want
    assert callee_places(out, "main", "cmd/main.go") == callee_places(full, "main", "cmd/main.go")


# A path's scopes, a companion object, a statically imported type, a
# Python star import, a builtin's name and a dotted TypeScript namespace are
# found the same way when an edit re-resolves only the edited file.
SCOPED_PATH_FILES = {
    "rb/outer.rb": "module Outer\n  class Inner\n    def self.helper\n      1\n    end\n  end\nend\n",
    "rb/other.rb": "class Inner\n  def self.helper\n    2\n  end\nend\n",
    "rb/use.rb": "def use_it\n  Outer::Inner.helper\nend\n",
    "kt/A.kt": "class A {\n    companion object {\n        fun make(): A = A()\n    }\n}\n",
    "kt/B.kt": "class B {\n    companion object {\n        fun make(): B = B()\n    }\n}\n",
    "kt/Use.kt": "fun useA(): A = A.make()\n",
    "cs/Util.cs": "namespace P\n{\n    public static class Util\n    {\n        public static int Helper() { return 1; }\n    }\n}\n",
    "cs/Other.cs": "namespace Q\n{\n    public static class Util\n    {\n        public static int Helper() { return 2; }\n    }\n}\n",
    "cs/C.cs": "using static P.Util;\n\nclass C\n{\n    int Run() { return Helper(); }\n}\n",
    "java/p/Counted.java": "package p;\npublic class Counted {\n  public static int count(int x) { return 1; }\n"
                           "  public static int count(int x, int y) { return 2; }\n}\n",
    "java/r/Counted.java": "package r;\npublic class Counted {\n  public static int count(int x, int y) { return 3; }\n}\n",
    "java/q/Uses.java": "package q;\nimport p.Counted;\npublic class Uses {\n  int go() { return Counted.count(1, 2); }\n}\n",
    "kt/Sink.kt": "interface Sink {\n    fun append(value: CharSequence?): Sink\n}\n\n"
                  "fun <T : Sink> T.append(vararg value: CharSequence?): T = this\n",
    "kt/Put.kt": "fun Sink.put(x: CharSequence) {\n    append(x)\n}\n",
    "py/pkg/__init__.py": "",
    "py/pkg/a.py": "def f():\n    return 1\n",
    "py/pkg/b.py": "def f():\n    return 2\n",
    "py/mp.py": "list = list\n",
    "py/star.py": "from pkg.a import *\n\n\ndef use():\n    return f()\n\n\ndef make():\n    return list(range(3))\n",
    "ts/dotted.ts": ("namespace A.B {\n  export function f(): number {\n    return 1;\n  }\n}\n\n"
                     "function f(): number {\n  return 0;\n}\n\nfunction callDotted(): number {\n  return A.B.f();\n}\n"),
}

# Each call site moves inside its function.
SCOPED_PATH_EDITS = {
    "rb/use.rb": "def use_it\n  x = 1\n  Outer::Inner.helper\nend\n",
    "kt/Use.kt": "fun useA(): A { val x = 1; return A.make() }\n",
    "cs/C.cs": "using static P.Util;\n\nclass C\n{\n    int Run() { int x = 1; return Helper(); }\n}\n",
    "java/q/Uses.java": "package q;\nimport p.Counted;\npublic class Uses {\n  int go() { int z = 1; return Counted.count(z, 2); }\n}\n",
    "kt/Put.kt": "fun Sink.put(x: CharSequence) {\n    val y = x\n    append(y)\n}\n",
    "py/star.py": ("from pkg.a import *\n\n\ndef use():\n    x = 1\n    return f()\n\n\n"
                   "def make():\n    x = 1\n    return list(range(3))\n"),
    "ts/dotted.ts": SCOPED_PATH_FILES["ts/dotted.ts"].replace("return A.B.f();", "const x = 1;\n  return A.B.f();"),
}


def test_paths_and_imported_types_stay_right_incrementally(tmp_path, monkeypatch, capfd):
    src, out, full = tmp_path / "src", str(tmp_path / "out"), str(tmp_path / "full")
    write_tree(src, SCOPED_PATH_FILES, 1_600_000_000)
    p.index_build_report(str(src), out)
    write_tree(src, SCOPED_PATH_EDITS, 1_700_000_000)
    monkeypatch.setenv("PELNAR_PHASE_TRACE", "1")
    capfd.readouterr()
    p.index_build_report(str(src), out)
    err = capfd.readouterr().err
    assert "scoped resolution done" in err, [l for l in err.splitlines() if "defs-" in l or "compose" in l]
    monkeypatch.delenv("PELNAR_PHASE_TRACE")
    p.index_build_report(str(src), full)
    for caller, file, want in [
        ("use_it", "rb/use.rb", [("helper", "rb/outer.rb", [("edge", "constrained", "qualifier-match")])]),
        ("useA", "kt/Use.kt", [("make", "kt/A.kt", [("edge", "constrained", "qualifier-match")])]),
        ("Run", "cs/C.cs", [("Helper", "cs/Util.cs", [("edge", "constrained", "qualifier-match")])]),
        ("go", "java/q/Uses.java", [("count", "p/Counted.java", [("edge", "constrained", "qualifier-match")])]),
        ("put", "kt/Put.kt", [("append", "kt/Sink.kt", [("edge", "constrained", "qualifier-match")])]),
        ("use", "py/star.py", [("f", "pkg/a.py", [("edge", "constrained", "import-bound")])]),
        ("make", "py/star.py", []),
        ("callDotted", "ts/dotted.ts", [("f", "ts/dotted.ts", [("edge", "exact", "qualifier-match")])]),
    ]:
        assert callee_places(out, caller, file) == callee_places(full, caller, file) == want


# ---- scoping: what a bare call's receiver reaches, what a path names, what
# a function binds ---------------------------------------------------------------

SCOPE_FILES = {
    "lib.rs": """use std::fmt;
mod util;
pub struct X;
impl crate::X {
    fn debug(&self, f: &mut fmt::Formatter, s: &str) -> fmt::Result { Ok(()) }
}
impl fmt::Debug for crate::X {
    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result { self.debug(f, "X") }
}
pub fn top() -> u32 { 1 }
pub fn first() -> u32 { self::second() }
pub fn second() -> u32 { 2 }
pub mod inner {
    pub fn top() -> u32 { super::top() }
    pub fn here() -> u32 { self::helper() }
    pub fn helper() -> u32 { 3 }
}
pub trait Tr { fn go(self); }
pub fn go<P: Tr>(p: P) { P::go(p) }
pub fn run() { fn run() {} run() }
pub fn apply(top: fn() -> u32) -> u32 { top() }
pub fn closure() -> u32 { let top = || 4; top() }
pub fn fact(n: u32) -> u32 { if n == 0 { 1 } else { n * fact(n - 1) } }
pub struct Point;
impl Point { pub fn new() -> u32 { 1 } }
pub fn local_point() -> u32 { struct Point; impl Point { fn new() -> u32 { 2 } } Point::new() }
pub fn top_point() -> u32 { Point::new() }
pub mod shapes { pub fn area() -> u32 { 1 } }
pub fn measure(shapes: u32) -> u32 { shapes + shapes::area() }
""",
    "util.rs": """mod util { pub fn helper() -> u32 { 1 } }
pub fn helper() -> u32 { util::helper() }
""",
    "Outer.java": """class Outer {
    void ping() {}
    static void sping() {}
    class Inner {
        void go() { ping(); }
    }
    static class Nested {
        void go2() { sping(); }
    }
    static class Over {
        void ping() {}
        void go3() { ping(); }
    }
}
""",
    "kid.rb": """def helper()
  1
end

class Base
  def helper()
    2
  end
end

class Kid < Base
  def go
    helper()
  end
end
""",
    "Kid.kt": """fun helper(): Int = 1

open class Base {
    fun helper(): Int = 2
}

class Kid : Base() {
    fun go(): Int = helper()
}

object Util {
    fun util2(): Int = 3
}

class User {
    fun util2(): Int = 4
    fun go(): Int = Util.util2()
    fun apply(util2: () -> Int): Int = util2()
}

fun solo(): Int = 5

class Ext : Remote() {
    fun go3(): Int = solo()
}

class Plain {
    fun go4(): Int = solo()
}

class Made {
    companion object {
        fun make(): Made = Made()
    }
    fun go5(): Made = make()
}

class Named {
    companion object Factory {
        fun create(): Named = Named()
    }
    fun go6(): Named = create()
}

class Held {
    companion object {
        fun hold(): Held = Held()
    }
    fun go7(): Held = this.hold()
}
""",
    "Nest.kt": """fun assist(): Int = 1

class Shell {
    fun assist(): Int = 2
    class Part
    class Nested {
        fun run(): Int = assist()
        fun part(): Part = Part()
    }
    inner class Inner {
        fun run2(): Int = assist()
    }
}

class First {
    companion object {
        fun build(): Int = 10
    }
}

class Second {
    companion object {
        fun build(): Int = 20
    }
    fun use(): Int = build()
}
""",
    "inc.rb": """module Monitoring
  def synchronize()
    1
  end
end

module NullLock
  def self.synchronize()
    2
  end

  def synchronize()
    3
  end
end

class Guarded
  include Monitoring

  def go
    synchronize()
  end
end

class Unguarded
  def go2
    synchronize()
  end
end

module Hooks
  module ClassMethods
    def before_run()
      1
    end
  end
end

class Job
  include Hooks
  before_run()
end
""",
    "kid.cpp": """int helper() { return 1; }

class Base {
 public:
  int helper() { return 2; }
};

class Kid : public Base {
 public:
  int go() { return helper(); }
};
""",
    "Kid.swift": """func helper() -> Int { return 1 }

class Base {
    func helper() -> Int { return 2 }
}

class Kid: Base {
    func go() -> Int { return helper() }
}
""",
    "User.scala": """object Util {
  def helper(): Int = 1
}

class User {
  def helper(): Int = 2
  def go(): Int = Util.helper()
}
""",
    "Use.kt": """object Decoy {
    fun make(): Made = Made()
    fun create(): Named = Named()
}

fun make(): Int = 3

fun viaClass(): Made = Made.make()
fun viaNamed(): Named = Named.Factory.create()
fun viaCompanion(): Made = Made.Companion.make()
""",
    "mod.rb": """def helper
  0
end

module Mod
  def self.helper
    1
  end

  def self.run
    helper
  end
end

module Outer
  module Mid
    class Inner
      def self.helper
        2
      end
    end
  end
end

class Other
  def self.helper
    3
  end
end

def use_it
  Outer::Mid::Inner.helper
end
""",
    "attrs.rb": """module Notes
  def self.instrumenter
    1
  end

  class Probe
    attr_reader :instrumenter

    def probe
      instrumenter
    end
  end
end
""",
    "nest.ts": """namespace Outer {
  export namespace Inner {
    export function h(): number { return 1; }
  }
}

function h(): number { return 0; }

function viaPath(): number { return Outer.Inner.h(); }
""",
    "nest.rs": """mod a {
    pub mod b {
        pub fn f() -> u32 { 1 }
    }
}

mod c {
    pub mod b {
        pub fn f() -> u32 { 2 }
    }
}

pub fn f() -> u32 { 0 }

pub fn through() -> u32 { a::b::f() }
""",
    "app.ex": """defmodule MyApp.Util do
  def helper(x), do: x
end

defmodule MyApp.B do
  alias MyApp.Util, as: U
  def helper(x), do: x + 1
  def whole(x), do: MyApp.Util.helper(x)
  def aliased(x), do: U.helper(x)
end

defmodule MyApp.C do
  import MyApp.Util
  def imported(x), do: helper(x)
end
""",
    "user.ex": """defmodule Util do
  def helper(x), do: x
end

defmodule User do
  def helper(x), do: x + 1
  def go(x), do: Util.helper(x)
end
""",
    "nest.ex": """defmodule Outer do
  defmodule Inner do
    def nhelper(x), do: x
  end
end

defmodule Near do
  def nhelper(x), do: x + 1
  def erl(x), do: :emod.nhelper(x)
end

defmodule Caller do
  alias Outer.Inner
  def nhelper(x), do: x + 2
  def nested(x), do: Inner.nhelper(x)
end
""",
    "emod.erl": """-module(emod).
-export([nhelper/1]).

nhelper(X) -> X.
""",
    "body.py": """def build():
    return 1


def key(x):
    return x


class C:
    def build():
        return 2

    other = build()


class R:
    def _router_func(action):
        return action

    db_for_read = _router_func("db_for_read")


def apply(key, x):
    return key(x)


def lam(xs):
    return list(map(lambda key: key(1), xs))


def comp(fs):
    return [key(1) for key in fs]


def nested():
    def key(x):
        return x
    return key(2)
""",
    "ns.ts": "namespace NS {\n  export function only(): number { return 1; }\n}\n\nfunction outer(): number { return only(); }\n",
    "first.py": "class First:\n    def m(self):\n        return 1\n\n    def run(self):\n        return self.m()\n",
    "bind.js": """function key(x) { return x; }
function apply(key, x) { return key(x); }
function loc(x) { const key = (y) => y; return key(x); }
function nest(x) { function key(y) { return y; } return key(x); }
function arrow(xs) { return xs.map((key) => key(1)); }
function walk(n) { return walk(n - 1); }
class Holder { k = key(1); key(y) { return y; } }
""",
    "reqlib.js": """function report(x) { return x; }
module.exports = { report };
""",
    "req.js": """function report(x) { return x + 1; }
function show(x) {
  const { report } = require("./reqlib.js");
  return report(x);
}
""",
    "bind.ts": """function key(x: number): number { return x; }
function apply(key: (n: number) => number, x: number): number { return key(x); }
function loc(x: number): number { let key = (y: number) => y; return key(x); }
""",
    "bind.go": """package bind

func key(x int) int { return x }

func apply(key func(int) int, x int) int { return key(x) }

func loc(x int) int {
	key := func(y int) int { return y }
	return key(x)
}

func loc2(x int) int {
	var key = func(y int) int { return y }
	return key(x)
}
""",
    "Bind.cs": """using System;
class Bind {
    static int key(int x) { return x; }
    static int apply(Func<int, int> key, int x) { return key(x); }
    static int loc(int x) { Func<int, int> key = y => y; return key(x); }
    static int nest(int x) { int key(int y) { return y; } return key(x); }
    static int call(int x) { return key(x); }
}
""",
    # Overloads told apart by their argument count: a Format subclass
    # declares the 3-argument format and 2-argument parseObject; the
    # 1-argument ones are Format's own, outside the tree.
    "MyFormat.java": """import java.text.FieldPosition;
import java.text.Format;
import java.text.ParsePosition;

public class MyFormat extends Format {
    public StringBuffer format(Object obj, StringBuffer to, FieldPosition pos) { return to; }
    public Object parseObject(String source, ParsePosition pos) { return source; }
    public String reformat(String input) throws java.text.ParseException { return format(parseObject(input)); }
    public String own(Object o) { return format(o, new StringBuffer(), null).toString(); }
}
""",
    # An anonymous class, a lambda and a member class inside Anon.
    "Anon.java": """public class Anon {
    void helper() {}
    void other() {}
    String getName() { return "anon"; }
    void run1() {
        Runnable r = new Runnable() {
            void helper() {}
            public void run() { helper(); }
        };
    }
    void run2() {
        Runnable r = new Runnable() {
            public void run() { other(); }
        };
    }
    void run3() {
        Runnable r = () -> other();
    }
    class Worker extends Thread {
        public void run() { getName(); }
    }
}
""",
    "Sink.kt": """interface Sink {
    fun append(value: CharSequence?): Sink
}

fun <T : Sink> T.append(vararg value: CharSequence?): T {
    for (item in value) append(item)
    return this
}

fun Sink.appendElement(x: CharSequence) {
    append(x)
}
""",
    "Ref.kt": """class Ref(val j: Int) {
    fun isInstance(value: Any?): Boolean = isInstance(value, j)

    companion object {
        fun isInstance(value: Any?, j: Int): Boolean = value != null && j > 0
    }
}
""",
    "dog.rb": """module Loud
  def speak
    "LOUD " + super
  end
end

class Dog
  prepend Loud

  def speak
    "woof"
  end

  def go
    speak
  end
end
""",
    # Argument counts past six: a method of seven parameters, and overloads
    # of one to seven; calls of 0, 7 and 8 arguments.
    "Seven.java": """class Seven {
    void f(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {}
    void none() { f(); }
    void eight() { f(1, 2, 3, 4, 5, 6, 7, 8); }
    void seven() { f(1, 2, 3, 4, 5, 6, 7); }
}
""",
    "Over7.java": "class Over7 {\n"
    + "".join("    void g(%s) {}\n" % ", ".join("int a%d" % j for j in range(i)) for i in range(1, 8))
    + "    void none() { g(); }\n    void eight() { g(1, 2, 3, 4, 5, 6, 7, 8); }\n"
    + "    void seven() { g(1, 2, 3, 4, 5, 6, 7); }\n}\n",
    "Seven.cs": """class Seven {
    void F(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {}
    void None() { F(); }
    void Eight() { F(1, 2, 3, 4, 5, 6, 7, 8); }
}
""",
    # A member beside a generic extension of the same name, called through
    # a typed parameter.
    "Sb.kt": """class Sb {
    fun append(s: String): Sb = this
}

fun <T> T.append(vararg xs: CharSequence?): T = this

fun use(b: Sb) = b.append("x")
""",
    # A type declaring get(int) beside the get(Object) it inherits, called
    # through a typed parameter and through a field of a nested class, with
    # an argument that is no int; and a count only its own method takes.
    "Lom.java": """class LomBase {
    public Object get(Object key) { return key; }
    public int size(int hint) { return hint; }
}
class Lom extends LomBase {
    public Object get(int index) { return null; }
    public int size() { return 0; }
    Object viaParam(Lom m, Object key) { return m.get(key); }
    int onlyFits(Lom m) { return m.size(); }
    static class Entry {
        private final Lom parent;
        Entry(Lom parent) { this.parent = parent; }
        Object viaField(Object key) { return parent.get(key); }
    }
}
""",
    # A class naming more bases than a call's reach list holds (64 names).
    "Wide.java": "".join("interface B%d { default void m%d() {} }\n" % (i, i) for i in range(70))
    + "class Wide implements " + ", ".join("B%d" % i for i in range(70)) + " {\n"
    + "    void first() { m0(); }\n    void last() { m69(); }\n    void lastThis() { this.m69(); }\n}\n",
}


@pytest.fixture(scope="module")
def scoped(tmp_path_factory):
    root = tmp_path_factory.mktemp("scoping")
    for name, text in SCOPE_FILES.items():
        (root / name).write_text(text)
    out = root / "index"
    p.index_build(str(root), str(out))
    return p.Index.open(out.as_posix())


def check_edge(ix, caller, callee, rows):
    source = node_id(ix, *caller)
    callees = ix.related("callees", caller[0], id=source)["records"]
    target = node_id(ix, *callee)
    assert call_rows(ix, source, target) == rows
    if target != source:
        assert call_rows(ix, source, source) == []
        assert source not in [r["id"] for r in callees]


# What a bare call's implicit receiver reaches (the caller's type, the bases
# its header names, the enclosing types), what a class body's call names,
# and a qualifier followed to the type or object it names.
RECEIVER_CASES = [
    ("rust: self in an impl whose target is written as a path",
     ("fmt", "lib.rs"), ("debug", "lib.rs"), [("edge", "exact", "qualifier-match")]),
    ("java: an inner class calls the enclosing class's method",
     ("go", "Outer.java"), ("ping", "Outer.java"), [("edge", "exact", "qualifier-match")]),
    ("java: a static nested class calls the enclosing class's static method",
     ("go2", "Outer.java"), ("sping", "Outer.java"), [("edge", "exact", "qualifier-match")]),
    ("java: a nested class calls its own method, not the enclosing class's namesake",
     ("go3", "Outer.java"), ("ping", "Outer.java", 1), [("edge", "exact", "qualifier-match")]),
    ("kotlin: a class calls its companion object's function bare",
     ("go5", "Kid.kt"), ("make", "Kid.kt"), [("edge", "exact", "qualifier-match")]),
    ("kotlin: a class calls its named companion object's function bare",
     ("go6", "Kid.kt"), ("create", "Kid.kt"), [("edge", "exact", "qualifier-match")]),
    ("kotlin: this.m() never names a companion object's function (the instance has none)",
     ("go7", "Kid.kt"), ("hold", "Kid.kt"), []),
    ("ruby: the base's method, not the top-level function of that name",
     ("go", "kid.rb"), ("helper", "kid.rb", 1), [("edge", "exact", "qualifier-match")]),
    ("kotlin: the base's method, not the top-level function of that name",
     ("go", "Kid.kt"), ("helper", "Kid.kt", 1), [("edge", "exact", "qualifier-match")]),
    ("c++: the base's method, not the free function of that name",
     ("go", "kid.cpp"), ("helper", "kid.cpp", 1), [("edge", "exact", "qualifier-match")]),
    ("swift: the base's method, not the top-level function of that name",
     ("go", "Kid.swift"), ("helper", "Kid.swift", 1), [("edge", "exact", "qualifier-match")]),
    ("kotlin: a base outside the tree may hold the name: the top-level function is a guess",
     ("go3", "Kid.kt"), ("solo", "Kid.kt"), [("edge", "heuristic", "same-file")]),
    ("kotlin: a class without bases calls the top-level function",
     ("go4", "Kid.kt"), ("solo", "Kid.kt"), [("edge", "exact", "same-file")]),
    ("scala: Util.helper() follows the object, not the caller's own helper",
     ("go", "User.scala"), ("helper", "User.scala", 0), [("edge", "exact", "qualifier-match")]),
    ("elixir: Util.helper() follows the module, not the caller's own helper",
     ("go", "user.ex"), ("helper", "user.ex", 0), [("edge", "exact", "qualifier-match")]),
    ("kotlin: Util.util2() follows the object declaration",
     ("go", "Kid.kt", 1), ("util2", "Kid.kt", 0), [("edge", "exact", "qualifier-match")]),
    ("kotlin: a class's name reaches its companion object's function",
     ("viaClass", "Use.kt"), ("make", "Kid.kt"), [("edge", "constrained", "qualifier-match")]),
    ("kotlin: a named companion object written out",
     ("viaNamed", "Use.kt"), ("create", "Kid.kt"), [("edge", "constrained", "qualifier-match")]),
    ("kotlin: the unnamed companion object written out",
     ("viaCompanion", "Use.kt"), ("make", "Kid.kt"), [("edge", "constrained", "qualifier-match")]),
    ("ruby: a bare word in a module's singleton method names its sibling, not the top-level method",
     ("run", "mod.rb"), ("helper", "mod.rb", 1), [("edge", "exact", "qualifier-match")]),
    ("ruby: a word in a class nested in a module is no certain call of the module's method",
     ("probe", "attrs.rb"), ("instrumenter", "attrs.rb"), [("edge", "heuristic", "same-file")]),
    ("ruby: Outer::Mid::Inner.helper follows each scope of the path",
     ("use_it", "mod.rb"), ("helper", "mod.rb", 2), [("edge", "exact", "qualifier-match")]),
    ("typescript: Outer.Inner.h() follows the nested namespaces",
     ("viaPath", "nest.ts"), ("h", "nest.ts", 0), [("edge", "exact", "qualifier-match")]),
    ("elixir: a module's whole name, not the caller's own helper",
     ("whole", "app.ex"), ("helper", "app.ex", 0), [("edge", "exact", "qualifier-match")]),
    ("elixir: an alias names the module it stands for",
     ("aliased", "app.ex"), ("helper", "app.ex", 0), [("edge", "exact", "qualifier-match")]),
    ("elixir: an imported module's function, called bare",
     ("imported", "app.ex"), ("helper", "app.ex", 0), [("edge", "exact", "qualifier-match")]),
    ("elixir: alias Outer.Inner names a module defined inside Outer",
     ("nested", "nest.ex"), ("nhelper", "nest.ex", 0), [("edge", "exact", "qualifier-match")]),
    ("elixir: :emod.nhelper() calls the Erlang module's function",
     ("erl", "nest.ex"), ("nhelper", "emod.erl"), [("edge", "constrained", "qualifier-match")]),
    ("javascript: a class field's value names the module's function, not the class's method",
     ("k", "bind.js"), ("key", "bind.js", 0), [("edge", "exact", "same-file")]),
    ("python: a class body's call names the body's function, not the module's",
     ("other", "body.py"), ("build", "body.py", 1), [("edge", "exact", "qualifier-match")]),
    ("python: a class body's call of the body's own function keeps its edge",
     ("db_for_read", "body.py"), ("_router_func", "body.py"), [("edge", "exact", "qualifier-match")]),
    ("java: a base among the first the reach list holds",
     ("first", "Wide.java"), ("m0", "Wide.java"), [("edge", "exact", "qualifier-match")]),
    ("java: a base past the reach list's cut is a guess",
     ("last", "Wide.java"), ("m69", "Wide.java"), [("edge", "heuristic", "same-file")]),
    ("java: this.m() to a base past the reach list's cut is a guess",
     ("lastThis", "Wide.java"), ("m69", "Wide.java"), [("edge", "heuristic", "same-file")]),
    ("python: self.m() in a class that starts the file",
     ("run", "first.py"), ("m", "first.py"), [("edge", "exact", "qualifier-match")]),
    ("kotlin: a nested class (not inner) has no outer instance: the top-level function",
     ("run", "Nest.kt"), ("assist", "Nest.kt", 0), [("edge", "exact", "same-file")]),
    ("kotlin: a nested class still names the outer class's other nested classes",
     ("part", "Nest.kt"), ("Part", "Nest.kt"), [("edge", "exact", "qualifier-match")]),
    ("kotlin: an inner class calls the outer class's method",
     ("run2", "Nest.kt"), ("assist", "Nest.kt", 1), [("edge", "exact", "qualifier-match")]),
    ("kotlin: a companion's member called bare is the caller's own class's companion's",
     ("use", "Nest.kt"), ("build", "Nest.kt", 1), [("edge", "exact", "qualifier-match")]),
    ("ruby: a bare call reaches the module the class includes, not another module's namesake",
     ("go", "inc.rb"), ("synchronize", "inc.rb", 0), [("edge", "exact", "qualifier-match")]),
    ("ruby: an included module's ClassMethods, called in the class body",
     ("Job", "inc.rb"), ("before_run", "inc.rb"), [("edge", "exact", "qualifier-match")]),
    ("ruby: never a module's method the class does not include",
     ("go2", "inc.rb"), ("synchronize", "inc.rb", 2), []),
    ("ruby: never a module's singleton method",
     ("go2", "inc.rb"), ("synchronize", "inc.rb", 1), []),
    ("rust: a path names the top-level type outside a function declaring its own",
     ("top_point", "lib.rs"), ("new", "lib.rs"), [("edge", "exact", "qualifier-match")]),
    ("java: an own overload the argument count rules out, where the base outside the tree takes it: no edge",
     ("reformat", "MyFormat.java"), ("format", "MyFormat.java"), []),
    ("java: an own overload whose count fits",
     ("own", "MyFormat.java"), ("format", "MyFormat.java"), [("edge", "exact", "qualifier-match")]),
    ("java: a method an anonymous class declares is its own, not the enclosing class's",
     ("run1", "Anon.java"), ("helper", "Anon.java"), []),
    ("java: in an anonymous class the enclosing class's method is a guess (its base may hold the name)",
     ("run2", "Anon.java"), ("other", "Anon.java"), [("edge", "heuristic", "qualifier-match")]),
    ("java: a lambda declares no method: the enclosing class's",
     ("run3", "Anon.java"), ("other", "Anon.java"), [("edge", "exact", "qualifier-match")]),
    ("java: a member class extending a type outside the tree: the enclosing class's method is a guess",
     ("run", "Anon.java"), ("getName", "Anon.java"), [("edge", "heuristic", "qualifier-match")]),
    ("kotlin: in an extension function a member of the receiver's type beats an extension",
     ("appendElement", "Sink.kt"), ("append", "Sink.kt", 0), [("edge", "exact", "qualifier-match")]),
    ("kotlin: an extension function whose receiver is a bounded type parameter: the bound's member",
     ("append", "Sink.kt", 1), ("append", "Sink.kt", 0), [("edge", "exact", "qualifier-match")]),
    ("kotlin: the argument count rules out the caller itself: the companion's function",
     ("isInstance", "Ref.kt", 0), ("isInstance", "Ref.kt", 1), [("edge", "exact", "qualifier-match")]),
    ("java: a seven-parameter method called with no argument: no edge",
     ("none", "Seven.java"), ("f", "Seven.java"), []),
    ("java: a seven-parameter method called with eight arguments: no edge",
     ("eight", "Seven.java"), ("f", "Seven.java"), []),
    ("java: a seven-parameter method called with seven arguments",
     ("seven", "Seven.java"), ("f", "Seven.java"), [("edge", "exact", "qualifier-match")]),
    ("java: overloads of one to seven parameters, no argument: never the seven-parameter one",
     ("none", "Over7.java"), ("g", "Over7.java", 6), []),
    ("java: overloads of one to seven parameters, eight arguments: never the seven-parameter one",
     ("eight", "Over7.java"), ("g", "Over7.java", 6), []),
    ("java: overloads of one to seven parameters, seven arguments: the seven-parameter one",
     ("seven", "Over7.java"), ("g", "Over7.java", 6), [("edge", "exact", "qualifier-match")]),
    ("c#: a seven-parameter method called with no argument: no edge",
     ("None", "Seven.cs"), ("F", "Seven.cs"), []),
    ("c#: a seven-parameter method called with eight arguments: no edge",
     ("Eight", "Seven.cs"), ("F", "Seven.cs"), []),
    ("kotlin: through a typed parameter the member beats a generic extension",
     ("use", "Sb.kt"), ("append", "Sb.kt", 0), [("edge", "constrained", "receiver-param-typed")]),
    ("kotlin: through a typed parameter never the extension",
     ("use", "Sb.kt"), ("append", "Sb.kt", 1), []),
    ("java: through a typed parameter, an own get(int) beside an inherited get(Object) is a guess",
     ("viaParam", "Lom.java"), ("get", "Lom.java", 1), [("edge", "heuristic", "receiver-param-typed")]),
    ("java: through a field, an own get(int) beside an inherited get(Object) is a guess",
     ("viaField", "Lom.java"), ("get", "Lom.java", 1), [("edge", "heuristic", "receiver-field-typed")]),
    ("java: through a typed parameter, the own method the count leaves alone stays certain",
     ("onlyFits", "Lom.java"), ("size", "Lom.java", 1), [("edge", "constrained", "receiver-param-typed")]),
    ("ruby: a prepended module's method runs first",
     ("go", "dog.rb"), ("speak", "dog.rb", 0), [("edge", "exact", "qualifier-match")]),
    ("ruby: never the class's own method a prepended module's overrides",
     ("go", "dog.rb"), ("speak", "dog.rb", 1), []),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in RECEIVER_CASES], ids=[c[0] for c in RECEIVER_CASES])
def test_receiver_reach(scoped, caller, callee, rows):
    check_edge(scoped, caller, callee, rows)


# A name only a namespace or module holds, called bare where it is not
# visible: no edge, and `why` says it is not visible.
NOT_VISIBLE_CASES = [
    ("ruby: a module's method, in a class that does not include the module", ("go2", "inc.rb"), "synchronize"),
    ("typescript: a namespace's member, outside the namespace", ("outer", "ns.ts"), "only"),
]


@pytest.mark.parametrize("caller, name", [c[1:] for c in NOT_VISIBLE_CASES], ids=[c[0] for c in NOT_VISIBLE_CASES])
def test_names_not_visible_from_the_caller(scoped, caller, name):
    source = node_id(scoped, *caller)
    assert scoped.related("callees", caller[0], id=source)["records"] == []
    rows = [(r["outcome"], r["grade"], r["reason"]) for r in scoped.why(source, name=name) if r["relation"] == "calls"]
    assert rows == [("masked", "unresolved", "not-visible")]


# A path relative to the caller's module: `self`, `super`, an inline module
# named like the file, a type parameter; real recursion stays exact.
PATH_CASES = [
    ("rust: self::f() at a file's top level names the file's f",
     ("first", "lib.rs"), ("second", "lib.rs"), [("edge", "exact", "qualifier-match")]),
    ("rust: super::f() names the parent module's f, not the caller",
     ("top", "lib.rs", 1), ("top", "lib.rs", 0), [("edge", "exact", "qualifier-match")]),
    ("rust: self::f() inside an inline module names that module's f",
     ("here", "lib.rs"), ("helper", "lib.rs"), [("edge", "exact", "qualifier-match")]),
    ("rust: a path's first segment is the inline module named like the file",
     ("helper", "util.rs", 1), ("helper", "util.rs", 0), [("edge", "exact", "qualifier-match")]),
    ("rust: a path through inline modules names the function the modules hold",
     ("through", "nest.rs"), ("f", "nest.rs", 0), [("edge", "exact", "qualifier-match")]),
    ("rust: a type parameter's member is matched by name alone",
     ("go", "lib.rs", 1), ("go", "lib.rs", 0), [("edge", "heuristic", "same-file")]),
    ("rust: a value named like a module leaves the module's path as it is",
     ("measure", "lib.rs"), ("area", "lib.rs"), [("edge", "exact", "qualifier-match")]),
    ("rust: recursion through a parameter-taking function stays exact",
     ("fact", "lib.rs"), ("fact", "lib.rs"), [("edge", "exact", "same-file")]),
    ("javascript: recursion stays exact",
     ("walk", "bind.js"), ("walk", "bind.js"), [("edge", "exact", "same-file")]),
    ("javascript: a require in the function binds its name to the import",
     ("show", "req.js"), ("report", "reqlib.js"), [("edge", "constrained", "import-bound")]),
    ("c#: a static method without a local namesake keeps its edge",
     ("call", "Bind.cs"), ("key", "Bind.cs"), [("edge", "exact", "qualifier-match")]),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in PATH_CASES], ids=[c[0] for c in PATH_CASES])
def test_module_paths(scoped, caller, callee, rows):
    check_edge(scoped, caller, callee, rows)


# A name the calling function binds (a parameter, a lambda's or a
# comprehension's variable, a local, a nested function) is not the module's
# definition: no edge, and `why` says the name is bound locally.
LOCAL_CASES = [
    ("python: a parameter", ("apply", "body.py"), "key"),
    ("python: a lambda's parameter", ("lam", "body.py"), "key"),
    ("python: a comprehension's variable", ("comp", "body.py"), "key"),
    ("python: a nested def", ("nested", "body.py"), "key"),
    ("javascript: a parameter", ("apply", "bind.js"), "key"),
    ("javascript: a const", ("loc", "bind.js"), "key"),
    ("javascript: a nested function", ("nest", "bind.js"), "key"),
    ("javascript: an arrow function's parameter", ("arrow", "bind.js"), "key"),
    ("typescript: a parameter", ("apply", "bind.ts"), "key"),
    ("typescript: a let", ("loc", "bind.ts"), "key"),
    ("go: a parameter", ("apply", "bind.go"), "key"),
    ("go: a := binding", ("loc", "bind.go"), "key"),
    ("go: a var", ("loc2", "bind.go"), "key"),
    ("c#: a parameter", ("apply", "Bind.cs"), "key"),
    ("c#: a local", ("loc", "Bind.cs"), "key"),
    ("c#: a local function", ("nest", "Bind.cs"), "key"),
    ("rust: a parameter", ("apply", "lib.rs"), "top"),
    ("rust: a let-bound closure", ("closure", "lib.rs"), "top"),
    ("rust: a nested fn named like its caller", ("run", "lib.rs"), "run"),
    ("kotlin: a parameter", ("apply", "Kid.kt"), "util2"),
    ("rust: a type the function declares itself, then Type::f()", ("local_point", "lib.rs"), "new"),
]


@pytest.mark.parametrize("caller, name", [c[1:] for c in LOCAL_CASES], ids=[c[0] for c in LOCAL_CASES])
def test_local_bindings(scoped, caller, name):
    source = node_id(scoped, *caller)
    assert scoped.related("callees", caller[0], id=source)["records"] == []
    rows = [(r["outcome"], r["grade"], r["reason"]) for r in scoped.why(source, name=name) if r["relation"] == "calls"]
    assert rows == [("masked", "unresolved", "local-binding")]


# ---- types by their simple name or their path -----------------------------------
#
# A type declared inside another type is named by its simple name only from
# inside that type; elsewhere the simple name is the type declared outside
# any other, and a path (`App.Config`, `ns::A`, `N::A`, `p.Base`) names the
# type it leads to, bases included.

TYPE_PATH_FILES = {
    "cs/App.cs": """namespace P {
class App {
    private class Config { public static int Load() { return 1; } }
    int Run() { return Config.Load(); }
}
class Other {
    int Go() { return Config.Load(); }
}
}
""",
    "cs/Config.cs": "namespace P {\npublic class Config { public static int Load() { return 2; } }\n}\n",
    "java/p/App.java": """package p;
class App {
    private static class Config { static int load() { return 1; } }
    int run() { return Config.load(); }
}
class Other {
    int go() { return Config.load(); }
}
""",
    "java/p/Config.java": "package p;\npublic class Config { public static int load() { return 2; } }\n",
    "java/f/Fn.java": "package f;\npublic interface Fn {\n    int apply();\n}\n",
    "java/f/Functions.java": """package f;
public class Functions {
    public interface Fn {
        int apply();
    }

    static int inside(Fn fn) {
        return fn.apply();
    }
}
""",
    "java/f/User.java": "package f;\nclass User {\n    static int outside(Fn fn) {\n        return fn.apply();\n    }\n}\n",
    "java/b/Base.java": "package b;\npublic class Base {\n  public int helper() { return 1; }\n}\n",
    "java/q/Base.java": "package q;\npublic class Base {\n  public int helper() { return 2; }\n}\n",
    "java/r/Derived.java": "package r;\nclass Derived extends b.Base {\n  int go() { return helper(); }\n}\n",
    "nest.cpp": """struct Settings { static int load() { return 2; } };
struct App {
  struct Settings { static int load() { return 1; } };
  int run() { return Settings::load(); }
};
int go() { return Settings::load(); }
""",
    "nest.py": """class Options:
    @staticmethod
    def load():
        return 2


class App:
    class Options:
        @staticmethod
        def load():
            return 1


def go():
    return Options.load()


def go_path():
    return App.Options.load()
""",
    "bases.hpp": """namespace ns {
struct A {
  int helper() { return 1; }
};
}

namespace other {
struct A {
  int helper() { return 2; }
};
}

struct B : ns::A {
  int go() { return helper(); }
};

struct C : other::A {
  int go2() { return helper(); }
};
""",
    "bases.rb": """module M
  class A
    def helper()
      1
    end
  end
end

module N
  class A
    def helper()
      2
    end
  end
end

class B < N::A
  def go
    helper()
  end
end
""",
}


@pytest.fixture(scope="module")
def type_path_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "typepaths", TYPE_PATH_FILES)


TYPE_PATH_CASES = [
    ("c#: inside the type declaring it, the nested type",
     ("Run", "cs/App.cs"), ("Load", "cs/App.cs"), [("edge", "exact", "qualifier-match")]),
    ("c#: elsewhere, the type of that name declared outside any other",
     ("Go", "cs/App.cs"), ("Load", "cs/Config.cs"), [("edge", "constrained", "qualifier-match")]),
    ("java: inside the type declaring it, the nested type",
     ("run", "java/p/App.java"), ("load", "java/p/App.java"), [("edge", "exact", "qualifier-match")]),
    ("java: elsewhere, the type of that name declared outside any other",
     ("go", "java/p/App.java"), ("load", "java/p/Config.java"), [("edge", "constrained", "qualifier-match")]),
    ("java: a receiver typed by the nested type, inside the type declaring it",
     ("inside", "java/f/Functions.java"), ("apply", "java/f/Functions.java"),
     [("edge", "constrained", "receiver-param-typed")]),
    ("java: a receiver typed by the simple name elsewhere: the top-level type",
     ("outside", "java/f/User.java"), ("apply", "java/f/Fn.java"), [("edge", "constrained", "receiver-param-typed")]),
    ("c++: inside the type declaring it, the nested type",
     ("run", "nest.cpp"), ("load", "nest.cpp", 1), [("edge", "exact", "qualifier-match")]),
    ("c++: elsewhere, the type declared outside any other",
     ("go", "nest.cpp"), ("load", "nest.cpp", 0), [("edge", "exact", "qualifier-match")]),
    ("python: a class's simple name is the module's class, never a nested one",
     ("go", "nest.py"), ("load", "nest.py", 0), [("edge", "exact", "qualifier-match")]),
    ("python: App.Options.load() follows the path",
     ("go_path", "nest.py"), ("load", "nest.py", 1), [("edge", "exact", "qualifier-match")]),
    ("c++: a base written ns::A",
     ("go", "bases.hpp"), ("helper", "bases.hpp", 0), [("edge", "exact", "qualifier-match")]),
    ("c++: a base written other::A",
     ("go2", "bases.hpp"), ("helper", "bases.hpp", 1), [("edge", "exact", "qualifier-match")]),
    ("ruby: a base written N::A",
     ("go", "bases.rb"), ("helper", "bases.rb", 1), [("edge", "exact", "qualifier-match")]),
    ("java: a base written b.Base",
     ("go", "java/r/Derived.java"), ("helper", "java/b/Base.java"), [("edge", "constrained", "qualifier-match")]),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in TYPE_PATH_CASES], ids=[c[0] for c in TYPE_PATH_CASES])
def test_types_by_simple_name_or_path(type_path_ix, caller, callee, rows):
    callees = assert_call_edge(type_path_ix, caller, callee, rows)
    assert [r["id"] for r in callees if r["name"] == callee[0]] == [node_id(type_path_ix, *callee)]


def test_nested_types_stay_right_incrementally(tmp_path, monkeypatch, capfd):
    # A scoped resolution reads what holds each owner from the prior graph,
    # as a full build does from its rows.
    files = {k: v for k, v in TYPE_PATH_FILES.items() if k.startswith("cs/")}
    src, out, full = tmp_path / "src", str(tmp_path / "out"), str(tmp_path / "full")
    write_tree(src, files, 1_600_000_000)
    p.index_build_report(str(src), out)
    write_tree(src, {"cs/App.cs": files["cs/App.cs"].replace("return Config.Load(); }\n}\n}",
                                                             "return Config.Load() + Config.Load(); }\n}\n}")},
               1_700_000_000)
    monkeypatch.setenv("PELNAR_PHASE_TRACE", "1")
    capfd.readouterr()
    p.index_build_report(str(src), out)
    assert ": scoped resolution done" in capfd.readouterr().err
    monkeypatch.delenv("PELNAR_PHASE_TRACE")
    p.index_build_report(str(src), full)
    for caller, want in [("Run", ("Load", "cs/App.cs", [("edge", "exact", "qualifier-match")])),
                         ("Go", ("Load", "cs/Config.cs", [("edge", "constrained", "qualifier-match")] * 2))]:
        assert callee_places(out, caller, "cs/App.cs") == callee_places(full, caller, "cs/App.cs") == [want]


# ---- functions declared inside the calling function ------------------------------
#
# A local binding masks only the namesakes outside the scope that binds it:
# a function declared inside the caller's scope that the index holds (an
# ESLint rule's helpers inside `create(context)`, wherever its object literal
# stands, an IIFE's functions) is the call's target, exact, hoisted
# declarations included, never a namesake elsewhere.

NESTED_FILES = {
    "util.js": "function getType(node) { return 0; }\nmodule.exports = { getType };\n",
    "rule.js": """module.exports = {
  create(context) {
    function isMixed(node) { return getType(node) === "x"; }
    function getType(node) { return node.type; }
    function isPlain(node) { return getType(node) === "y"; }
    return { Program: isMixed };
  }
};
""",
    "iife.js": """(function () {
  function helper() { return 1; }
  function run() { return helper(); }
  run();
})();
""",
    # The same helpers, the literal held by a definition or standing elsewhere.
    "lit_const.js": "const o = { m() { function top() {} function k() { return top(); } } };\n",
    "lit_let.js": "let o = { m: function () { function top() {} function k() { return top(); } } };\n",
    "lit_export.js": "export const o = { m() { function top() {} const k = () => top(); } };\n",
    "lit_argument.js": "use({ m() { function top() {} function k() { return top(); } } });\n",
    "lit_return.js": "function make() { return { a: { m() { function top() {} function k() { return top(); } } } }; }\n",
    "lit_const.ts": "const o: R = { m(x: number) { function top(): number { return x; } function k() { return top(); } } };\n",
}


@pytest.fixture(scope="module")
def nested_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "nested", NESTED_FILES)


NESTED_CASES = [
    ("a helper declared after its caller in create(context)",
     ("isMixed", "rule.js"), ("getType", "rule.js"), [("edge", "exact", "same-file")]),
    ("a helper declared before its caller in create(context)",
     ("isPlain", "rule.js"), ("getType", "rule.js"), [("edge", "exact", "same-file")]),
    ("an IIFE's helper", ("run", "iife.js"), ("helper", "iife.js"), [("edge", "exact", "same-file")]),
] + [(f"a helper of an object literal's method, {where}", ("k", file), ("top", file), [("edge", "exact", "same-file")])
     for where, file in [("the literal a const's value", "lit_const.js"), ("the literal a let's value", "lit_let.js"),
                         ("the literal an exported const's value", "lit_export.js"),
                         ("the literal an argument", "lit_argument.js"),
                         ("the literal a function's return value", "lit_return.js"),
                         ("the literal a TypeScript const's value", "lit_const.ts")]]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in NESTED_CASES], ids=[c[0] for c in NESTED_CASES])
def test_functions_declared_in_the_callers_scope(nested_ix, caller, callee, rows):
    callees = assert_call_edge(nested_ix, caller, callee, rows)
    assert [r["id"] for r in callees] == [node_id(nested_ix, *callee)]


# ---- `this.m()` and a partial type's members ---------------------------------------

MEMBER_FILES = {
    "base.js": "class Base { m() { return 1; } }\nmodule.exports = { Base };\n",
    "dist/base.js": "class Base { m() { return 1; } }\nmodule.exports = { Base };\n",
    "emitter.js": "class EventEmitter { emit() { return 1; } }\nmodule.exports = { EventEmitter };\n",
    "a.js": """const { Base } = require("./base");
const { EventEmitter } = require("events");
class Local { lm() { return 2; } }
class A extends Base { f() { return this.m(); } }
class L extends Local { g() { return this.lm(); } }
class S extends Local { lm() { return super.lm(); } }
class T extends Base { m() { return super.m(); } }
class E extends EventEmitter { emit() { return super.emit(); } }
""",
    "base.py": "class PBase:\n    def pm(self):\n        return 1\n",
    "a.py": "from .base import PBase\n\n\nclass PA(PBase):\n    def pf(self):\n        return self.pm()\n",
    "p/Seq.java": "package p;\nclass Seq {\n}\nclass Arr extends Seq {\n"
                  "  public boolean equals(Object o) { return super.equals(o); }\n}\n",
    "q/Seq.java": "package q;\npublic class Seq {\n  public boolean equals(Object o) { return true; }\n}\n",
    "Vals.kt": """interface Coll { fun retain(): Int }
open class AbstractColl { open fun retain(): Int = 1 }
class Vals : Coll, AbstractColl() { override fun retain(): Int = super.retain() }
""",
    "stubs.py": "import base\n\n\nclass Stubs:\n    class PBase(base.PBase):\n        def pg(self):\n            return self.pm()\n",
    "P1.cs": "namespace N {\npartial class P { void a() { b(); } void c() { this.b(); } }\n}\n",
    "meta.py": """from far import External


class Meta(type):
    def __new__(mcs, name, bases, ns):
        return super().__new__(mcs, name, bases, ns)

    def __init__(cls, name, bases, ns):
        super().__init__(name, bases, ns)

    def describe(cls):
        return cls.__name__


class Base:
    def hello(self):
        return 1


class Model(Base, metaclass=Meta):
    @classmethod
    def construct(cls):
        m = cls.__new__(cls)
        cls.__init__(m)
        return m

    @classmethod
    def about(cls):
        return cls.describe()

    def shout(self):
        return self.describe()


class Remote(External, metaclass=Meta):
    @classmethod
    def about_remote(cls):
        return cls.describe()
""",
    "P2.cs": "namespace N {\npartial class P { private void b() {} }\n}\n",
}


@pytest.fixture(scope="module")
def member_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "members", MEMBER_FILES)


MEMBER_CASES = [
    ("javascript: this.m() of a base in the same file",
     ("g", "a.js"), ("lm", "a.js"), [("edge", "exact", "qualifier-match")]),
    ("javascript: this.m() of a base the header names from another file",
     ("f", "a.js"), ("m", "base.js"), [("edge", "constrained", "qualifier-match")]),
    ("javascript: super.m() names the base's method, not the caller",
     ("lm", "a.js", 1), ("lm", "a.js", 0), [("edge", "exact", "qualifier-match")]),
    ("javascript: super.m() of a base the file imports, not a copy of it elsewhere",
     ("m", "a.js"), ("m", "base.js"), [("edge", "constrained", "qualifier-match")]),
    ("javascript: super.m() of a base from a package: no namesake of the tree",
     ("emit", "a.js"), None, []),
    ("java: super.m() of a superclass the file defines without the method: no namesake class's",
     ("equals", "p/Seq.java"), None, []),
    ("kotlin: super.m() names the class the header constructs, not an interface listed first",
     ("retain", "Vals.kt", 2), ("retain", "Vals.kt", 1), [("edge", "exact", "qualifier-match")]),
    ("python: self.m() of a base the header names from another file",
     ("pf", "a.py"), ("pm", "base.py"), [("edge", "constrained", "qualifier-match")]),
    ("python: self.m() in a nested class of a base named like it, written with its module",
     ("pg", "stubs.py"), ("pm", "base.py"), [("edge", "constrained", "qualifier-match")]),
    ("python: cls.__new__(cls) is object's, never the metaclass's",
     ("construct", "meta.py"), ("__new__", "meta.py"), []),
    ("python: cls.__init__(obj) is object's, never the metaclass's",
     ("construct", "meta.py"), ("__init__", "meta.py"), []),
    ("python: cls.m() that only the metaclass defines",
     ("about", "meta.py"), ("describe", "meta.py"), [("edge", "exact", "qualifier-match")]),
    ("python: self.m() never reaches the metaclass",
     ("shout", "meta.py"), ("describe", "meta.py"), []),
    ("python: cls.m() that only the metaclass defines, past a base outside the tree: a guess",
     ("about_remote", "meta.py"), ("describe", "meta.py"), [("edge", "heuristic", "qualifier-match")]),
    ("c#: a partial class's private member in its other file, called bare",
     ("a", "P1.cs"), ("b", "P2.cs"), [("edge", "constrained", "qualifier-match")]),
    ("c#: a partial class's private member in its other file, through this",
     ("c", "P1.cs"), ("b", "P2.cs"), [("edge", "constrained", "qualifier-match")]),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in MEMBER_CASES], ids=[c[0] for c in MEMBER_CASES])
def test_members_a_type_reaches(member_ix, caller, callee, rows):
    assert_call_edge(member_ix, caller, callee, rows)


def test_a_metaclass_is_no_base(member_ix):
    meta = node_id(member_ix, "Meta", "meta.py")
    base = node_id(member_ix, "Base", "meta.py")
    assert [r["name"] for r in member_ix.related("implementors", "Meta", id=meta)["records"]] == []
    assert [r["name"] for r in member_ix.related("implementors", "Base", id=base)["records"]] == ["Model"]


# ---- binding forms -----------------------------------------------------------------
#
# Every form each language binds a name by, inside a function whose module
# also defines `f`: the call `f()` is the local name's (no edge, `why` says
# local-binding), whether the binding comes before the call or, where the
# language hoists it, after.

FORM_FILES = {
    "forms.py": """def f():
    return 0


def p_param(f):
    return f()


def p_star_param(*f):
    return f()


def p_assign(x):
    a, f = x
    return f()


def p_augmented(x):
    f += x
    return f()


def p_for(xs):
    for f in xs:
        f()


def p_with(x):
    with x as f:
        f()


def p_except():
    try:
        pass
    except ValueError as f:
        f()


def p_walrus_in_comprehension(xs):
    [(f := x) for x in xs]
    return f()


def p_nested_class():
    class f:
        pass
    return f()


def p_lambda(xs):
    return map(lambda f: f(), xs)


def p_comprehension(xs):
    return [f() for f in xs]


def p_match_capture(x):
    match x:
        case f:
            f()


def p_match_sequence(x):
    match x:
        case [a, *f]:
            f()


def p_match_keyword(x):
    match x:
        case Point(x=f):
            f()


def p_match_mapping(x):
    match x:
        case {"k": f}:
            f()


def p_match_as(x):
    match x:
        case [1] as f:
            f()


def p_del():
    del f
    return f()


def p_bound_after_the_call():
    r = f()
    f = 3
    return r
""",
    "forms.js": """function f() { return 0; }
function j_param(f) { return f(); }
function j_rest_param(...f) { return f(); }
function j_destructured_param({ f }) { return f(); }
function j_arrow(xs) { return xs.map(f => f()); }
function j_const(x) { const { a, f = null } = x; return f(); }
function j_let(x) { let [a, f] = x; return f(); }
function j_for_of(m) { for (const [id, f] of m) f(); }
function j_for_in(o) { for (const f in o) f(); }
function j_for_var(xs) { for (var f of xs) {} return f(); }
function j_catch() { try {} catch (f) { f(); } }
function j_class() { class f {} return f(); }
function j_named_function_expression() { return (function f() { return f(); })(); }
function j_generator(xs) { return (function* (f) { yield f(); })(xs); }
function j_hoisted_function() { const r = f(); function f() { return 1; } return r; }
function j_let_before_use() { const r = f(); let f = 1; return r; }
""",
    "forms.ts": """function f(): number { return 0; }
function t_param(f: () => number): number { return f(); }
function t_for_of(m: Map<string, () => number>) { for (const [id, f] of m) f(); }
function t_catch() { try {} catch (f) { f(); } }
function t_abstract() { abstract class f {} return f(); }
""",
    "forms.go": """package forms

func f() int { return 0 }

func gParam(f func() int) int { return f() }

func gNamedResult() (f func() int) { f(); return }

func gShortVar(x func() int) int { f := x; return f() }

func gConst() int { const f = 1; return f() }

func gRange(xs []func() int) { for _, f := range xs { f() } }

func gTypeSwitch(x interface{}) {
	switch f := x.(type) {
	case func():
		f()
	}
}

func gSelect(c chan func()) {
	select {
	case f := <-c:
		f()
	}
}

func gLocalType() { type f func(); f(nil) }

func gTypeParam[f any](x f) { f(x) }
""",
    "forms.rs": """fn f() -> u32 { 0 }
fn r_param(f: fn() -> u32) -> u32 { f() }
fn r_let_tuple(x: (u8, fn() -> u32)) -> u32 { let (_, f) = x; f() }
fn r_closure(xs: Vec<fn() -> u32>) { xs.iter().for_each(|f| { f(); }); }
fn r_for(xs: Vec<fn() -> u32>) { for f in xs { f(); } }
fn r_if_let(x: Option<fn() -> u32>) { if let Some(mut f) = x { f(); } }
fn r_while_let(mut x: Vec<fn() -> u32>) { while let Some(f) = x.pop() { f(); } }
fn r_match(x: Option<fn() -> u32>) { match x { Some(f) => { f(); } None => {} } }
fn r_struct_pattern(x: S) { let S { f } = x; f(); }
fn r_nested_fn_after_the_call() -> u32 { let r = f(); fn f() -> u32 { 1 } r }
fn r_const() -> u32 { const f: fn() -> u32 = g; f() }
""",
    "Forms.cs": """using System;
class Forms {
    static int f() { return 0; }
    static int c_param(Func<int> f) { return f(); }
    static int c_lambda() { Func<Func<int>, int> g = f => f(); return 0; }
    static int c_local(Func<int> x) { var f = x; return f(); }
    static int c_out() { T(out var f); return f(); }
    static int c_deconstruct(object t) { var (a, f) = t; return f(); }
    static int c_deconstruct_expr(object t) { (var a, var f) = t; return f(); }
    static int c_pattern(object x) { if (x is Func<int> f) return f(); return 0; }
    static int c_var_pattern(object x) { if (x is var f) return f(); return 0; }
    static int c_switch(object x) { switch (x) { case Func<int> f: return f(); } return 0; }
    static int c_foreach_tuple(object m) { foreach (var (k, f) in m) f(); return 0; }
    static int c_catch() { try { } catch (Exception f) { f(); } return 0; }
    static int c_local_function_after_the_call() { var r = f(); int f() { return 1; } return r; }
    static int c_linq(object xs) { var q = from f in xs select f(); return 0; }
    static int c_anonymous() { D d = delegate(Func<int> f) { return f(); }; return 0; }
}
""",
    "Forms.kt": """fun f(): Int = 0
fun kParam(f: () -> Int): Int = f()
fun kDestructure(p: Pair<Int, () -> Int>): Int { val (a, f) = p; return f() }
fun kForPair(m: Map<Int, () -> Int>) { for ((k, f) in m) f() }
fun kLambdaPair(m: Map<Int, () -> Int>) { m.forEach { (k, f) -> f() } }
fun kWhen(x: Any) { when (val f = x) { is Function0<*> -> f() } }
fun kCatch() { try { } catch (f: Exception) { f() } }
fun kNestedFun(): Int { fun f(): Int = 1; return f() }
""",
}

FORM_CASES = {
    "forms.py": ["p_param", "p_star_param", "p_assign", "p_augmented", "p_for", "p_with", "p_except",
                 "p_walrus_in_comprehension", "p_nested_class", "p_lambda", "p_comprehension", "p_match_capture",
                 "p_match_sequence", "p_match_keyword", "p_match_mapping", "p_match_as", "p_del",
                 "p_bound_after_the_call"],
    "forms.js": ["j_param", "j_rest_param", "j_destructured_param", "j_arrow", "j_const", "j_let", "j_for_of",
                 "j_for_in", "j_for_var", "j_catch", "j_class", "j_named_function_expression", "j_generator",
                 "j_hoisted_function", "j_let_before_use"],
    "forms.ts": ["t_param", "t_for_of", "t_catch", "t_abstract"],
    "forms.go": ["gParam", "gNamedResult", "gShortVar", "gConst", "gRange", "gTypeSwitch", "gSelect", "gLocalType",
                 "gTypeParam"],
    "forms.rs": ["r_param", "r_let_tuple", "r_closure", "r_for", "r_if_let", "r_while_let", "r_match",
                 "r_struct_pattern", "r_nested_fn_after_the_call", "r_const"],
    "Forms.cs": ["c_param", "c_lambda", "c_local", "c_out", "c_deconstruct", "c_deconstruct_expr", "c_pattern",
                 "c_var_pattern", "c_switch", "c_foreach_tuple", "c_catch", "c_local_function_after_the_call",
                 "c_linq", "c_anonymous"],
    "Forms.kt": ["kParam", "kDestructure", "kForPair", "kLambdaPair", "kWhen", "kCatch", "kNestedFun"],
}


@pytest.fixture(scope="module")
def forms_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "forms", FORM_FILES)


@pytest.mark.parametrize("file, caller", [(f, c) for f, cs in FORM_CASES.items() for c in cs],
                         ids=[f"{f}:{c}" for f, cs in FORM_CASES.items() for c in cs])
def test_binding_forms_mask_the_modules_namesake(forms_ix, file, caller):
    source = node_id(forms_ix, caller, file)
    assert [r for r in forms_ix.related("callees", caller, id=source)["records"] if r["name"] == "f"] == []
    rows = [(r["outcome"], r["reason"]) for r in forms_ix.why(source, name="f") if r["relation"] == "calls"]
    assert rows and set(rows) <= {("masked", "local-binding"), ("external", "local-binding")}, rows


def test_a_binding_holds_only_over_its_scope(tmp_path_factory):
    # Rust's `if let` binds over its body, not the else branch; a Python
    # call in another function keeps the module's function; a Go result
    # written as a bare type binds no name.
    ix = build_tree(tmp_path_factory, "scope-ends", {
        "s.rs": "fn f() -> u32 { 0 }\n"
                "fn g(x: Option<u32>) -> u32 { if let Some(f) = x { f } else { f() } }\n",
        "s.py": "def f():\n    return 0\n\n\ndef a():\n    f = 1\n    return f\n\n\ndef b():\n    return f()\n",
        "s.go": "package s\n\ntype f int\n\nfunc g() f { return f(1) }\n",
    })
    for caller, file in [("g", "s.rs"), ("b", "s.py"), ("g", "s.go")]:
        assert_call_edge(ix, (caller, file), ("f", file), [("edge", "exact", "same-file")])


# ---- a type fact holds in its scope, and a bound name is the binding -----------
#
# A parameter's, receiver's or local's type is read in the function that
# binds it, never carried to a namesake in another function; a name the
# function binds is never read as a type or module of that name: where its
# type is known the call goes by that type, else it is at most a guess.

TYPE_SCOPE_FILES = {
    "go.mod": "module example.com/ts\n\ngo 1.21\n",
    "conn/conn.go": "package conn\n\ntype conn struct{}\n\nfunc (c *conn) Close() error { return nil }\n",
    "dial/dial.go": """package dial

import "net"

func Dial(conn net.Conn) error {
	return conn.Close()
}
""",
    "machine/machine.go": """package machine

type state struct{}

func (s *state) reset() {}

type stateMachine struct{}

func (m *stateMachine) reset() {}

func run() {
	var state stateMachine
	state.reset()
}
""",
    "files/files.go": """package files

import "os"

type failRead struct{}

func (f *failRead) Close() error { return nil }

func open() {
	f, _ := os.Open("x")
	f.Close()
}
""",
    "transport/transport.go": """package transport

type Transport struct{}

func (t *Transport) RoundTrip() {}

type h2Transport struct{}

func (t *h2Transport) RoundTrip() {}

type holder struct{ h2 *h2Transport }

func (tr *holder) one() {
	t2 := &Transport{}
	t2.RoundTrip()
}

func (tr *holder) two() {
	t2 := tr.h2
	t2.RoundTrip()
}
""",
    "ws.ts": """export interface Observer<T> {
  error(e: unknown): void;
}

class Sink implements Observer<number> {
  error(e: unknown): void {}
}

export class WebSocketSubject<T> {
  _output: Sink = new Sink();

  typed(observer: Observer<T>) {
    observer.error(1);
  }

  local() {
    const observer = this._output;
    observer.error(2);
  }
}
""",
    "j/Holder.java": """package j;

import java.util.List;

class Holder {
    private Runner task;

    void field() {
        task.run();
    }

    void lambda(List<Other> xs) {
        xs.forEach(task -> task.run());
    }
}
""",
    "j/Runner.java": "package j;\n\nclass Runner {\n    void run() {}\n}\n",
    "j/Other.java": "package j;\n\nclass Other {\n    void run() {}\n}\n",
    "py/models.py": "class conn:\n    def close(self):\n        return 0\n\n\nclass C:\n    def f(self):\n        return 1\n",
    "py/dial.py": "from .models import conn\n\n\ndef dial(conn):\n    return conn.close()\n",
    "py/local.py": "def run():\n    class C:\n        def f(self):\n            return 2\n\n    c = C()\n    return c.f()\n",
    "py/ctx.py": """class Reader:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def readline(self):
        return ""


class Wrapped:
    def __enter__(self):
        return self.inner

    def __exit__(self, *exc):
        return False

    def readline(self):
        return "w"


class Other:
    def readline(self):
        return "x"
""",
    "py/use_ctx.py": """from .ctx import Reader, Wrapped


def entered():
    with Reader() as r:
        return r.readline()


def wrapped():
    with Wrapped() as w:
        return w.readline()


def rebound():
    r = Reader()
    with Reader() as r:
        return r.readline()


def rebound_other():
    r = Other()
    with Reader() as r:
        return r.readline()


def rebound_wrapped():
    w = Wrapped()
    with Wrapped() as w:
        return w.readline()
""",
    "js/models.js": "export class conn {\n  close() { return 0; }\n}\n",
    "js/dial.js": "import { conn } from './models.js';\n\nexport function dial(conn) {\n  return conn.close();\n}\n",
}


@pytest.fixture(scope="module")
def type_scope_ix(tmp_path_factory):
    return build_tree(tmp_path_factory, "typescope", TYPE_SCOPE_FILES)


# (case, caller, callee, [(outcome, grade, reason)] of the call edge; none where
# the receiver's type is unknown and the name is a tie between methods)
TYPE_SCOPE_CASES = [
    ("go: a parameter named like another package's type is no qualifier",
     ("Dial", "dial/dial.go"), ("Close", "conn/conn.go"), []),
    ("go: a local named like a type of the package goes by its own type",
     ("run", "machine/machine.go"), ("reset", "machine/machine.go", 1), [("edge", "exact", "receiver-annotated")]),
    ("go: a local of a call's value is not another function's receiver of the name",
     ("open", "files/files.go"), ("Close", "files/files.go"), [("edge", "heuristic", "same-file")]),
    ("go: a local constructed in its function keeps its type",
     ("one", "transport/transport.go"), ("RoundTrip", "transport/transport.go", 0),
     [("edge", "constrained", "receiver-constructed")]),
    ("go: a namesake constructed in another method types nothing here",
     ("two", "transport/transport.go"), ("RoundTrip", "transport/transport.go", 0), []),
    ("typescript: a parameter's type in its own method",
     ("typed", "ws.ts"), ("error", "ws.ts", 0), [("edge", "constrained", "receiver-param-typed")]),
    ("typescript: a local is not another method's parameter of the name",
     ("local", "ws.ts"), ("error", "ws.ts", 0), []),
    ("java: a field's type where no local hides it",
     ("field", "j/Holder.java"), ("run", "j/Runner.java"), [("edge", "constrained", "receiver-field-typed")]),
    ("java: a lambda's parameter hides the field of its name",
     ("lambda", "j/Holder.java"), ("run", "j/Runner.java"), []),
    ("python: a parameter named like an imported class is no qualifier",
     ("dial", "py/dial.py"), ("close", "py/models.py"), [("edge", "heuristic", "visible-export")]),
    ("python: a class the function declares types its locals, not a namesake elsewhere",
     ("run", "py/local.py"), ("f", "py/models.py"), [("edge", "heuristic", "visible-export")]),
    ("javascript: a parameter named like an imported class is no qualifier",
     ("dial", "js/dial.js"), ("close", "js/models.js"), [("edge", "heuristic", "visible-export")]),
    ("python: with C() as x, C.__enter__ returning self: x is a C",
     ("entered", "py/use_ctx.py"), ("readline", "py/ctx.py", 0), [("edge", "constrained", "receiver-chained")]),
    ("python: with C() as x, C.__enter__ returning another object: no certain member of C",
     ("wrapped", "py/use_ctx.py"), ("readline", "py/ctx.py", 1), []),
    ("python: x = C() and with C() as x, C.__enter__ returning self: x is a C",
     ("rebound", "py/use_ctx.py"), ("readline", "py/ctx.py", 0), [("edge", "constrained", "receiver-chained")]),
    ("python: x = D() and with C() as x: no certain member of C",
     ("rebound_other", "py/use_ctx.py"), ("readline", "py/ctx.py", 0), []),
    ("python: x = D() and with C() as x: no certain member of D",
     ("rebound_other", "py/use_ctx.py"), ("readline", "py/ctx.py", 2), []),
    ("python: x = C() and with C() as x, C.__enter__ returning another object: no certain member of C",
     ("rebound_wrapped", "py/use_ctx.py"), ("readline", "py/ctx.py", 1), []),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in TYPE_SCOPE_CASES],
                         ids=[c[0] for c in TYPE_SCOPE_CASES])
def test_type_facts_hold_in_their_scope(type_scope_ix, caller, callee, rows):
    assert_call_edge(type_scope_ix, caller, callee, rows)
