"""Generations in use: a live Index (in this process or another) keeps the
generation it opened from collection, and frequent builds leave a bounded
number of generations behind."""

import json
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

import pelnar_py as p

A_PY = "def alpha():\n    return beta()\n"
B_PY = "def beta():\n    return 1\n\n\nclass Gamma:\n    def run(self):\n        return alpha()\n"


def write_tree(root):
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "a.py").write_text(A_PY)
    (root / "pkg" / "b.py").write_text(B_PY)


def live_generation(index_dir):
    with open(os.path.join(index_dir, "CURRENT")) as f:
        return os.path.join(index_dir, f.read().strip())


def generations(index_dir):
    gen = os.path.join(index_dir, "gen")
    return sorted(n for n in os.listdir(gen) if len(n) == 32)


def age_and_rebuild(tmp_path, gen, rounds):
    """Sets the generation's age far back, then builds `rounds` edits: each
    commit would collect an unheld generation that old."""
    old = time.time() - 100000
    os.utime(gen, (old, old))
    for i in range(rounds):
        (tmp_path / "pkg" / "c.py").write_text(f"def c{i}():\n    return {i}\n")
        assert not p.index_build(str(tmp_path)).startswith("unchanged")


def test_a_pinned_index_searches_after_builds_would_collect_its_generation(tmp_path):
    write_tree(tmp_path)
    p.index_build(str(tmp_path))
    index_dir = str(tmp_path / ".pelnar" / "index")
    gen = live_generation(index_dir)
    ix = p.Index.open(index_dir)
    before = (ix.search("alpha", k=5), ix.nodes("beta"))
    assert before[0]
    age_and_rebuild(tmp_path, gen, 5)
    assert os.path.isdir(gen)
    assert (ix.search("alpha", k=5), ix.nodes("beta")) == before
    assert ix.search("Gamma", k=5)


HOLDER = textwrap.dedent("""
    import json, sys
    import pelnar_py as p
    ix = p.Index.open(sys.argv[1])
    print(json.dumps(ix.search("alpha", k=5), default=list), flush=True)
    sys.stdin.readline()
    print(json.dumps(ix.search("alpha", k=5), default=list), flush=True)
""")


def test_a_generation_another_process_holds_stays_until_it_ends(tmp_path):
    write_tree(tmp_path)
    p.index_build(str(tmp_path))
    index_dir = str(tmp_path / ".pelnar" / "index")
    gen = live_generation(index_dir)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, index_dir], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        first = holder.stdout.readline()
        assert json.loads(first)
        age_and_rebuild(tmp_path, gen, 2)
        assert os.path.isdir(gen)
        holder.stdin.write("go\n")
        holder.stdin.flush()
        assert holder.stdout.readline() == first
        assert holder.wait(timeout=120) == 0
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    # Released with its process, the old generation goes at the next commit.
    (tmp_path / "pkg" / "c.py").write_text("def last():\n    return 0\n")
    p.index_build(str(tmp_path))
    assert not os.path.exists(gen)


def test_frequent_builds_keep_a_bounded_number_of_generations(tmp_path):
    write_tree(tmp_path)
    index_dir = str(tmp_path / ".pelnar" / "index")
    for i in range(9):
        (tmp_path / "pkg" / "c.py").write_text(f"def c{i}():\n    return {i}\n")
        p.index_build(str(tmp_path))
    # The live generation, its prior and the newest three others at most.
    assert len(generations(index_dir)) <= 5, generations(index_dir)
    ix = p.Index.open(index_dir)
    assert ix.nodes("c8") and not ix.nodes("c7")


# A generation's file grown past the length its format records (sparse,
# costing no disk), in each layout: a query that reads it fails at once
# naming it and both lengths, one that does not answers, and the next build
# rebuilds (never "unchanged") without the growth, reading no more of the
# file than its format records.
GROWN = [
    ("bucketed", "products/*", False),
    ("bucketed", "nodes/toc.bin", True),
    ("bucketed", "manifest.bin", False),
    ("flat", "nodes.pseg", True),
    ("flat", "strings.heap", True),
    ("flat", "graph.bin", True),
    ("flat", "products.pack", False),
]


@pytest.mark.parametrize("layout, name, read_by_search", GROWN, ids=[f"{c[0]} {c[1]}" for c in GROWN])
def test_a_grown_file_is_damage_found_by_its_length(tmp_path, monkeypatch, layout, name, read_by_search):
    if layout == "flat":
        monkeypatch.setenv("PELNAR_FORMAT", "flat")
    src, out = tmp_path / "src", tmp_path / "out"
    write_tree(src)
    p.index_build(str(src), str(out))
    live = live_generation(str(out))
    if name.endswith("/*"):
        folder = os.path.join(live, name[:-2])
        rel = os.path.relpath(max((os.path.join(folder, f) for f in os.listdir(folder) if f != "toc.bin"),
                                  key=os.path.getsize), live)
    else:
        rel = name
    path = os.path.join(live, rel)
    size = os.path.getsize(path)
    os.truncate(path, size + (1 << 30))

    if read_by_search:
        with pytest.raises(RuntimeError) as e:
            p.index_search(str(out), "alpha")
        assert f"{path}: {size + (1 << 30)} bytes, its " in str(e.value)
    else:
        assert "alpha" in p.index_search(str(out), "alpha")

    assert not p.index_build(str(src), str(out)).startswith("unchanged")
    assert os.path.getsize(os.path.join(live_generation(str(out)), rel)) == size
    assert "alpha" in p.index_search(str(out), "alpha")


# A generation's file cut short of the length its format records (or of
# its header: the format cannot even tell it), emptied, or replaced by other
# bytes of another length, in each layout: the build of the unchanged tree
# rebuilds it (never "unchanged"), and a build after an edit never carries
# it; a query that reads it fails naming it and both lengths.
CUT = [
    ("bucketed", "reach.bin", "half", None),
    ("bucketed", "reach.bin", "other bytes", None),
    ("bucketed", "products/toc.bin", "one byte", None),
    ("bucketed", "nodes/toc.bin", "one byte", "search"),
    ("flat", "reach.bin", "half", None),
    ("flat", "products.idx", "one byte", None),
    ("flat", "dataflow.bin", "all", None),
    ("flat", "nodes.pseg", "half", "search"),
    ("flat", "evidence.bin", "half", "why"),
]


def cut(path, how):
    size = os.path.getsize(path)
    if how == "other bytes":
        os.unlink(path)
        with open(path, "wb") as f:
            f.write(b"x" * (size // 3 + 5))
    else:
        os.truncate(path, {"half": size // 2, "one byte": size - 1, "all": 0}[how])
    return os.path.getsize(path)


@pytest.mark.parametrize("layout, name, how, read_by", CUT, ids=[f"{c[0]} {c[1]} {c[2]}" for c in CUT])
def test_a_cut_file_is_damage_like_a_grown_one(tmp_path, monkeypatch, layout, name, how, read_by):
    if layout == "flat":
        monkeypatch.setenv("PELNAR_FORMAT", "flat")
    src, out = tmp_path / "src", tmp_path / "out"
    write_tree(src)
    p.index_build(str(src), str(out))
    path = os.path.join(live_generation(str(out)), name)
    size = os.path.getsize(path)
    cut_size = cut(path, how)

    if read_by:
        with pytest.raises(RuntimeError) as e:
            if read_by == "search":
                p.index_search(str(out), "alpha")
            else:
                ix = p.Index.open(str(out))
                ix.why(ix.nodes("alpha")[0]["id"], name="beta")
        assert f"{path}: {cut_size} bytes, its " in str(e.value)
        assert re.search(r"bytes, its \w+( \w+)* \d+", str(e.value)), str(e.value)

    assert not p.index_build(str(src), str(out)).startswith("unchanged")
    path = os.path.join(live_generation(str(out)), name)
    assert os.path.getsize(path) == size
    assert "alpha" in p.index_search(str(out), "alpha")

    # Cut again, then an edit: the build composes, and carries the file
    # only whole.
    cut(path, how)
    (tmp_path / "src" / "pkg" / "b.py").write_text(B_PY.replace("return 1", "return 2"))
    p.index_build(str(src), str(out))
    fresh = tmp_path / "fresh"
    p.index_build(str(src), str(fresh))
    assert os.path.getsize(os.path.join(live_generation(str(out)), name)) == \
        os.path.getsize(os.path.join(live_generation(str(fresh)), name))
