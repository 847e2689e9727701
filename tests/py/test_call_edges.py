# Call edges claim only what the resolver knows: a member call whose
# receiver's type is unknown (or defined outside the tree) never points at
# its own caller, and a target found by its name alone is graded "heuristic";
# true recursion stays exact; an import that names its module binds the
# module's private names.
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
