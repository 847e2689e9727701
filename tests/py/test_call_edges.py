# Call edges claim only what the resolver knows: a member call whose
# receiver's type is unknown (or defined outside the tree) never points at
# its own caller, and a target found by its name alone is graded "heuristic";
# true recursion stays exact; an import that names its module binds the
# module's private names. Calls follow each language's scoping: a bare name
# reaches a method only through an implicit receiver (Java, not Python or
# JavaScript), a name rebound in the calling function is not the module's
# function, a path names its module, and an @overload stub is no definition.
import pytest

import pelnar_py as p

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


# ---- scoping: what a bare call's receiver reaches, what a path names, what
# a function binds, and why a call got no edge --------------------------------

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
    "user.ex": """defmodule Util do
  def helper(x), do: x
end

defmodule User do
  def helper(x), do: x + 1
  def go(x), do: Util.helper(x)
end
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
    "bind.js": """function key(x) { return x; }
function apply(key, x) { return key(x); }
function loc(x) { const key = (y) => y; return key(x); }
function nest(x) { function key(y) { return y; } return key(x); }
function arrow(xs) { return xs.map((key) => key(1)); }
function walk(n) { return walk(n - 1); }
class Holder { k = key(1); key(y) { return y; } }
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
     ("Outer", "Outer.java"), ("ping", "Outer.java"), [("edge", "exact", "qualifier-match")]),
    ("java: a static nested class calls the enclosing class's static method",
     ("Outer", "Outer.java"), ("sping", "Outer.java"), [("edge", "exact", "qualifier-match")]),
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
    ("javascript: a class field's value names the module's function, not the class's method",
     ("k", "bind.js"), ("key", "bind.js", 0), [("edge", "exact", "same-file")]),
    ("python: a class body's call names the body's function, not the module's",
     ("other", "body.py"), ("build", "body.py", 1), [("edge", "exact", "qualifier-match")]),
    ("python: a class body's call of the body's own function keeps its edge",
     ("db_for_read", "body.py"), ("_router_func", "body.py"), [("edge", "exact", "qualifier-match")]),
]


@pytest.mark.parametrize("caller, callee, rows", [c[1:] for c in RECEIVER_CASES], ids=[c[0] for c in RECEIVER_CASES])
def test_receiver_reach(scoped, caller, callee, rows):
    check_edge(scoped, caller, callee, rows)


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
    ("rust: a type parameter's member is matched by name alone",
     ("go", "lib.rs", 1), ("go", "lib.rs", 0), [("edge", "heuristic", "same-file")]),
    ("rust: recursion through a parameter-taking function stays exact",
     ("fact", "lib.rs"), ("fact", "lib.rs"), [("edge", "exact", "same-file")]),
    ("javascript: recursion stays exact",
     ("walk", "bind.js"), ("walk", "bind.js"), [("edge", "exact", "same-file")]),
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
]


@pytest.mark.parametrize("caller, name", [c[1:] for c in LOCAL_CASES], ids=[c[0] for c in LOCAL_CASES])
def test_local_bindings(scoped, caller, name):
    source = node_id(scoped, *caller)
    assert scoped.related("callees", caller[0], id=source)["records"] == []
    rows = [(r["outcome"], r["grade"], r["reason"]) for r in scoped.why(source, name=name) if r["relation"] == "calls"]
    assert rows == [("masked", "unresolved", "bound-locally")]


# Why a call got no edge, by the rule that ruled its candidates out.
WHY_CASES = [
    ("a bare call never reaches another type's method",
     ("describe", "scopes.py"), "set", "out-of-scope"),
    ("a name bound in the function", ("run", "scopes.py"), "rule", "bound-locally"),
    ("a member call on an unknown receiver in the only same-named method",
     ("start", "conn.py"), "start", "receiver-unknown"),
    ("a member call on an unknown receiver matching two other methods",
     ("fileno", "conn.py"), "fileno", "ambiguous"),
    ("a call of a name no file defines", ("start", "conn.py"), "Thread", "no-definition"),
    ("a bare call of an imported name inside the same-named method",
     ("urlencode", "scopes.py"), "urlencode", "out-of-scope"),
]


@pytest.mark.parametrize("caller, name, reason", [c[1:] for c in WHY_CASES], ids=[c[0] for c in WHY_CASES])
def test_why_no_edge(ix, caller, name, reason):
    source = node_id(ix, *caller)
    rows = [(r["outcome"], r["reason"]) for r in ix.why(source, name=name) if r["relation"] == "calls"]
    outcome = "external" if reason == "no-definition" else "masked"
    assert rows == [(outcome, reason)]
