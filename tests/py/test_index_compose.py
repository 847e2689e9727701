# A position-only edit rebuilds through respan: one file parsed, no
# references resolved, and every Index answer equals a verified full build
# of the same tree.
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
