# A position-only edit rebuilds through respan: one file parsed, no
# references resolved, and every Index answer equals a verified full build
# of the same tree. A new function rebuilds through defs-changed, with the
# callers of the definitions it moved re-resolved, and equals one too.
import os

import pelnar_py as p

UTIL = """import os


def helper(x, y=2):
    total = os.path.join(x, 'a')
    return other(total, y)


def other(a, b):
    return a * b


class Shape:
    def area(self):
        return helper(1)
"""


def user(i):
    return (f"from pkg.util import helper, Shape\n\n\ndef f{i}(v):\n"
            f"    s = Shape()\n    return helper(v, {i}) + s.area()\n")


def write_tree(root):
    (root / "pkg").mkdir(parents=True)
    (root / "app").mkdir()
    (root / "pkg" / "__init__.py").write_text("")
    (root / "pkg" / "util.py").write_text(UTIL)
    for i in range(10):
        (root / ("pkg" if i % 2 else "app") / f"m{i}.py").write_text(user(i))
    for f in root.rglob("*.py"):
        os.utime(f, ns=(1_600_000_000 * 10**9, 1_600_000_000 * 10**9))


def answers(index_dir):
    ix = p.Index.open(index_dir)
    out = []
    i = 0
    while (n := ix.node(i)) is not None:
        out.append(("node", n))
        i += 1
    for name in ["helper", "other", "Shape", "area", "f3", "util.py"]:
        out.append(("nodes", name, ix.nodes(name)))
        for verb in ["callers", "callees", "refs", "importers"]:
            out.append(("related", verb, name, ix.related(verb, name, all=True)))
        out.append(("reachable", name, ix.reachable(name, "out"), ix.reachable(name, "in")))
    helper = [r["id"] for r in ix.nodes("helper")]
    for src in range(i):
        out.append(("why", src, [ix.why(src, to_id=t) for t in helper]))
    return out


def test_blank_line_edit_takes_respan_and_equals_a_full_build(tmp_path, monkeypatch):
    src = tmp_path / "src"
    write_tree(src)
    out = str(tmp_path / "out")
    first = p.index_build_report(str(src), out)
    assert first.indexed == 12 and first.resolved > 0

    (src / "pkg" / "util.py").write_text("\n" + UTIL.replace("    return other", "    # then\n    return other"))
    r = p.index_build_report(str(src), out)
    assert (r.indexed, r.skipped, r.resolved, r.reused) == (1, 11, 0, False)

    monkeypatch.setenv("PELNAR_VERIFY_CACHE", "1")
    full = str(tmp_path / "full")
    f = p.index_build_report(str(src), full)
    assert f.indexed == 12 and f.nodes == r.nodes
    assert answers(out) == answers(full)


def write_referrer_tree(root, users=3):
    """Twelve files: pkg/util.py defines helper and other; `users` files
    call helper; the rest are fillers."""
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "__init__.py").write_text("")
    (root / "pkg" / "util.py").write_text("def helper(x):\n    return x + 1\n\n\ndef other(x):\n    return x * 2\n")
    for i in range(1, users + 1):
        (root / "pkg" / f"use{i}.py").write_text(
            f"from pkg.util import helper\n\n\ndef use{i}(v):\n    return helper(v)\n")
    for i in range(1, 12 - 2 - users + 1):
        (root / "pkg" / f"plain{i}.py").write_text(f"def plain{i}(v):\n    return v * {i}\n")
    for f in root.rglob("*.py"):
        os.utime(f, ns=(1_600_000_000 * 10**9, 1_600_000_000 * 10**9))


def test_an_added_function_takes_defs_changed_and_equals_a_full_build(tmp_path, monkeypatch, capfd):
    src = tmp_path / "src"
    write_referrer_tree(src)
    out = str(tmp_path / "out")
    monkeypatch.setenv("PELNAR_PHASE_TRACE", "1")
    p.index_build_report(str(src), out)
    capfd.readouterr()

    util = src / "pkg" / "util.py"
    util.write_text("def added(y):\n    return helper(y)\n\n\n" + util.read_text())
    r = p.index_build_report(str(src), out)
    err = capfd.readouterr().err
    # The new function moves helper and other: their three callers are
    # re-resolved with the edited file.
    assert "defs-changed: 1 edited files, 3 affected names -> 3 dirty files" in err
    assert "defs-changed surgery: names done" in err
    assert (r.indexed, r.skipped, r.reused) == (4, 8, False)

    monkeypatch.setenv("PELNAR_VERIFY_CACHE", "1")
    full = str(tmp_path / "full")
    f = p.index_build_report(str(src), full)
    assert "defs-changed" not in capfd.readouterr().err
    assert f.nodes == r.nodes
    assert answers(out) == answers(full)
