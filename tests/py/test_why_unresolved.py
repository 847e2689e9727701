# A call that found no target says why: `Index.why(from_id, name=...)`
# names the rule that ruled its candidates out (or that nothing of the name
# exists in the tree), never "unknown", after a full build and after an
# incremental one alike.
import shutil

import pytest

import pelnar_py as p

OTHER_PY = """def _hidden(x):
    return x


def shared(x):
    return x
"""

MAIN_PY = """class Morsel:
    def set(self, k):
        return k


class A:
    def run(self):
        return 1


class B:
    def run(self):
        return 2


class C:
    def go(self):
        return self.shared(1)


def bare_member():
    return set(1)


def private_elsewhere():
    return _hidden(1)


def missing():
    return missing_fn(1)


def rebound(x):
    shared = x
    return shared(1)


def imported_here():
    from zzz import shared
    return shared(1)


def guess(x):
    return x.run()


def selfish(x):
    return x.selfish()
"""

RUN_JS = """class Runner {
  run() { return 1; }
}
class Outer extends Runner {
  launch() { return this.helper(); }
}
function helper() { return 2; }
function runAll(runners) {
  for (const run of runners) run();
}
"""

LIMITS_H = """#define MAXV(a, b) ((a) > (b) ? (a) : (b))
"""

USE_C = """int pick(int a, int b) {
    return MAXV(a, b);
}
"""

WIDE_JAVA = """class Wide {
    void wide(int a0, int a1, int a2, int a3, int a4, int a5, int a6) {}
    void callsWide() { wide(); }
    void callsWide8() { wide(1, 2, 3, 4, 5, 6, 7, 8); }
}
"""

FMT_JAVA = """class Fmt extends Remote {
    String format(Object a, Object b) { return ""; }
    String reformat(Object x) { return format(x); }
}
"""

# (case, caller, called name, [(outcome, reason)])
CASES = [
    ("nothing of the name in the tree", "missing", "missing_fn", [("external", "no-definition")]),
    ("a name bound in the calling function", "rebound", "shared", [("masked", "local-binding")]),
    ("an import in the function that names nothing in the tree", "imported_here", "shared",
     [("masked", "import-unresolved")]),
    ("a bare call of another class's method", "bare_member", "set", [("masked", "type-member-unreachable")]),
    ("self.shared() in a class without it", "go", "shared", [("masked", "qualifier-unmatched")]),
    ("a private function of another module", "private_elsewhere", "_hidden", [("masked", "not-visible")]),
    ("an unknown receiver with two namesakes", "guess", "run", [("masked", "ambiguous")]),
    ("an unknown receiver inside the only namesake", "selfish", "selfish", [("masked", "caller-itself")]),
    ("a macro of a header the file does not include", "pick", "MAXV", [("masked", "macro-unreached")]),
    ("a for-of loop's variable", "runAll", "run", [("masked", "local-binding")]),
    ("this.m() that neither the class nor its base holds", "launch", "helper", [("masked", "qualifier-unmatched")]),
    ("a Rust enum's variant no use brings in scope", "peek", "Some", [("masked", "type-member-unreachable")]),
    ("a Rust path naming a child module, inside the only namesake", "make", "make",
     [("masked", "caller-itself")]),
    ("a Java overload that cannot take the call's arguments", "reformat", "format", [("masked", "argument-count")]),
    ("a seven-parameter method called with no argument", "callsWide", "wide", [("masked", "argument-count")]),
    ("a seven-parameter method called with eight arguments", "callsWide8", "wide", [("masked", "argument-count")]),
]


PARSE_RS = """enum Unexpected { None, Some(u8) }

fn peek(v: &[u8]) -> Option<u8> { Some(v[0]) }
"""

LAZY_RS = """mod lazy {
    pub struct Lazy;
}
pub struct Lazy;
impl Lazy {
    pub fn make() -> Lazy { lazy::Lazy::make() }
}
"""


def write_tree(root):
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "__init__.py").write_text("")
    (root / "pkg" / "other.py").write_text(OTHER_PY)
    (root / "pkg" / "main.py").write_text(MAIN_PY)
    (root / "js").mkdir()
    (root / "js" / "run.js").write_text(RUN_JS)
    (root / "c").mkdir()
    (root / "c" / "limits.h").write_text(LIMITS_H)
    (root / "c" / "use.c").write_text(USE_C)
    (root / "rs").mkdir()
    (root / "rs" / "parse.rs").write_text(PARSE_RS)
    (root / "rs" / "lazy.rs").write_text(LAZY_RS)
    (root / "java").mkdir()
    (root / "java" / "Fmt.java").write_text(FMT_JAVA)
    (root / "java" / "Wide.java").write_text(WIDE_JAVA)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    root = tmp_path_factory.mktemp("why")
    write_tree(root / "tree")
    p.index_build(str(root / "tree"), str(root / "index"))
    return root


def reasons(ix, caller, name):
    [source] = [n["id"] for n in ix.nodes(caller)]
    return [(r["outcome"], r["reason"]) for r in ix.why(source, name=name) if r["relation"] == "calls"]


@pytest.mark.parametrize("caller, name, rows", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_an_unresolved_call_says_why(built, caller, name, rows):
    ix = p.Index.open(str(built / "index"))
    assert reasons(ix, caller, name) == rows
    assert all(r["grade"] == "unresolved" and r["to"] is None
               for r in ix.why(ix.nodes(caller)[0]["id"], name=name))


def test_reasons_survive_incremental_builds(built, tmp_path):
    # Edits that re-resolve the caller's file, and an edit elsewhere that
    # carries its rows, keep every reason; a new unresolved call gets its own.
    shutil.copytree(built / "tree", tmp_path / "tree")
    shutil.copytree(built / "index", tmp_path / "index")
    tree, index = tmp_path / "tree", str(tmp_path / "index")
    want = {(caller, name): rows for _, caller, name, rows in CASES}
    main = tree / "pkg" / "main.py"
    # Spans shifted by a comment, a new call site (definitions unchanged), a
    # new definition, an edit of another file.
    edits = [
        (main, lambda s: "# moved down\n" + s),
        (main, lambda s: s.replace("missing_fn(1)", "missing_fn(1) + shared(2)")),
        (main, lambda s: s + "\n\ndef extra():\n    return _hidden(3)\n"),
        (tree / "pkg" / "other.py", lambda s: s + "\n\ndef more():\n    return nothing_here()\n"),
    ]
    for path, edit in edits:
        path.write_text(edit(path.read_text()))
        p.index_build(str(tree), index)
        ix = p.Index.open(index)
        assert {k: reasons(ix, *k) for k in want} == want
    assert reasons(ix, "extra", "_hidden") == [("masked", "not-visible")]
    assert reasons(ix, "more", "nothing_here") == [("external", "no-definition")]
