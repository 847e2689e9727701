"""Generations in use: a live Index (in this process or another) keeps the
generation it opened from collection, and frequent builds leave a bounded
number of generations behind."""

import json
import os
import subprocess
import sys
import textwrap
import time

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
