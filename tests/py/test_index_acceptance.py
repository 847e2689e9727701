# A new user's first steps with the index API, each as written for the user:
# build and rebuild, rendered search and graph answers, typed records of a
# pinned Index, the awaitables and an unknown model variant. (Thread-count
# independence of a build is pinned in test_stream_threads.py.)
import asyncio
import os
import re

import pytest

import pelnar_py as p


def test_build_commits_a_generation_and_a_touch_reindexes_the_file(tmp_path):
    src, out = str(tmp_path / "src"), str(tmp_path / "out")
    os.mkdir(src)
    (tmp_path / "src" / "a.py").write_text("def foo():\n    return bar()\n\ndef bar():\n    return 1\n")
    line = p.index_build(src, out)
    assert re.fullmatch(r"parsed 1 files \(0 replayed from cache\) → 3 nodes; refs: \d+ resolved, "
                        r"\d+ ambiguous, \d+ external, \d+ masked", line), line
    assert open(out + "/CURRENT", "rb").read()[:4] == b"gen/"
    assert p.index_build_report(src, out).reused
    os.utime(src + "/a.py", ns=(1, 1))
    r = p.index_build_report(src, out)
    assert (r.indexed, r.skipped, r.reused) == (1, 0, False)


def test_rendered_search_and_graph_answers(tmp_path):
    src, out = str(tmp_path / "src"), str(tmp_path / "out")
    os.mkdir(src)
    (tmp_path / "src" / "a.py").write_text("def foo():\n    return bar()\n\ndef bar():\n    return 1\n")
    p.index_build(src, out)
    a_py = os.path.join(src, "a.py")
    first = p.index_search(out, "foo", k=5, explain=True).splitlines(keepends=True)[0]
    assert first == f"0.0500  foo [Function] {a_py}  (id 1; name#1; vector#1; graph#1)\n"
    assert p.index_graph(out, "callers", "bar") == f"foo [Function] {a_py}\n"
    assert p.index_graph(out, "callers", "nosuch") == \
        "(no results for 'nosuch' — no symbol matches that selector)\n"


def test_pinned_index_records_and_evidence_of_an_unresolved_call(tmp_path):
    t, idx = tmp_path / "t", str(tmp_path / "idx")
    t.mkdir()
    (t / "a.py").write_text("def callee(): pass\ndef caller(): callee(); missing_fn()\n")
    p.index_build(str(t), idx)
    ix = p.Index.open(idx)
    assert len(ix.nodes("callee")[0]) == 11
    assert [r["name"] for r in ix.related("callers", "callee")["records"]] == ["caller"]
    ev = ix.why(ix.nodes("caller")[0]["id"], name="missing_fn")
    assert ev and ev[0]["to"] is None and ev[0]["grade"] == "unresolved"
    assert p.index_search_ranked(idx, "callee")["fused"][0]["name"] == "callee"


def test_grade_names_fold_ascii_case_and_an_unknown_one_is_named_lower_cased(tmp_path):
    t, idx = tmp_path / "t", str(tmp_path / "idx")
    t.mkdir()
    (t / "a.py").write_text("def callee(): pass\ndef caller(): callee()\n")
    p.index_build(str(t), idx)
    ix = p.Index.open(idx)
    hits = ix.reachable("callee", "in", min_grade="EXACT")
    assert [r["name"] for r in hits["records"]] == ["caller"]
    for grade in ("Structural", "UNRESOLVED", "Great"):
        with pytest.raises(RuntimeError) as err:
            ix.reachable("callee", "in", min_grade=grade)
        assert str(err.value) == f"unknown grade '{grade.lower()}' (exact | constrained | heuristic)"


def test_rebuild_is_unchanged_and_awaited_nodes_are_the_json_form(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("t")
    with open("t/a.py", "w") as f:
        f.write("def callee(): pass\ndef caller(): callee()\n\nclass K:\n    def m(self): return caller()\n")
    p.index_build("t")
    assert p.index_build("t").startswith("unchanged — reused existing index (")
    ix = p.Index.open("t/.pelnar/index")

    async def main():
        return await asyncio.gather(*[ix.node_async(i) for i in range(5)])

    awaited = asyncio.run(main())
    for i, record in enumerate(awaited):
        direct = ix.node(i)
        assert list(record) == sorted(direct)
        assert record == {k: list(v) if isinstance(v, tuple) else v for k, v in direct.items()}
        assert isinstance(record["span"], list)


def test_an_unknown_model_variant_is_refused_by_name():
    with pytest.raises(RuntimeError) as err:
        p.semantic_install("semantic-f8")
    assert str(err.value) == "unknown variant 'semantic-f8': expected semantic-f32 or semantic-f16"
