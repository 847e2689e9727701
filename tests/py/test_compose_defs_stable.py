# An edit that only moves call sites inside function bodies is composed by
# the defs-stable strategy, and the composed index answers every query of a
# pinned Index exactly as a full rebuild of the same tree does.
import os

import pelnar_py as p

VERBS = ["callers", "callees", "refs", "importers", "implementors", "typeusers", "similar"]


def clone(name, callee):
    return (f"def {name}(items, limit):\n    total = 0\n    for item in items:\n"
            f"        if item.size > limit:\n            total += item.size * 2\n"
            f"        elif item.size == limit:\n            total += {callee}(item)\n"
            f"        else:\n            total -= item.weight\n    return total\n")


def make_tree(src):
    files = {"pkg/__init__.py": "",
             "pkg/util.py": "def helper(x):\n    return x + 1\n\n\ndef other(x):\n    return x * 2\n",
             "pkg/base.py": "class Shape:\n    def area(self):\n        return 0\n",
             "pkg/sq.py": "from pkg.base import Shape\nfrom pkg.util import helper\n\n\nclass Sq(Shape):\n"
                          "    def area(self):\n        return helper(self.side)\n",
             "pkg/calc.py": "from pkg.util import helper, other\n\n\n" + clone("accumulate", "helper"),
             "pkg/calc2.py": "from pkg.util import helper, other\n\n\n" + clone("gather", "helper")}
    for i in range(6):
        files[f"pkg/m{i}.py"] = (f"from pkg.util import helper, other\n\n\ndef f{i}(v):\n"
                                 f"    return helper(v) + {i}\n")
    for rel, text in files.items():
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.utime(path, ns=(1_600_000_000 * 10**9,) * 2)
    return sorted(files)


def answers(index_dir):
    ix = p.Index.open(index_dir)
    out, names = [], set()
    count = 0
    while (n := ix.node(count)) is not None:
        out.append(("node", n))
        names.add(n["name"])
        count += 1
    for i in range(count):
        for name in sorted(names | {"missing"}):
            out.append(("why", i, name, ix.why(i, name=name)))
        for j in range(count):
            out.append(("why", i, j, ix.why(i, to_id=j)))
    for name in sorted(names):
        out.append(("nodes", name, ix.nodes(name)))
        for verb in VERBS:
            out.append((verb, name, ix.related(verb, name, all=True)))
        for direction in ("in", "out"):
            out.append((direction, name, ix.reachable(name, direction, all=True)))
    return out


def test_changed_call_sites_compose_and_answer_as_a_full_rebuild(tmp_path, monkeypatch, capfd):
    src, out, full = str(tmp_path / "src"), str(tmp_path / "out"), str(tmp_path / "full")
    assert len(make_tree(src)) == 12
    p.index_build_report(src, out)
    for rel, text in [("pkg/m3.py", "from pkg.util import helper, other\n\n\ndef f3(v):\n    return other(v) + 3\n"),
                      ("pkg/calc2.py", "from pkg.util import helper, other\n\n\n" + clone("gather", "other"))]:
        with open(os.path.join(src, rel), "w") as f:
            f.write(text)
        os.utime(os.path.join(src, rel), ns=(1_700_000_000 * 10**9,) * 2)
    monkeypatch.setenv("PELNAR_PHASE_TRACE", "1")
    capfd.readouterr()
    r = p.index_build_report(src, out)
    err = capfd.readouterr().err
    assert "defs-stable: scoped resolution done" in err, err
    assert (r.indexed, r.skipped) == (2, 10)
    monkeypatch.setenv("PELNAR_VERIFY_CACHE", "1")
    p.index_build_report(src, full)
    assert "defs-stable" not in capfd.readouterr().err
    got, want = answers(out), answers(full)
    assert len(got) > 100
    assert got == want
