# The index API against a small built tree: builds and their reports, the
# pinned Index, node records and selector answers, evidence, index_node.
import os
import re
import shutil

import pytest

import pelnar_py as p

A_PY = """def helper(x):
    return x + 1


def run():
    return helper(2)


class Thing:
    def run(self):
        return helper(3)
"""

B_PY = """from pkg.a import helper


def helper_user():
    return helper(4)


def run():
    return missing_function()
"""

KINDS = {"File", "Module", "Package", "Class", "Struct", "Interface", "Enum", "EnumMember", "Function",
         "Method", "Constructor", "Field", "Property", "Variable", "Constant", "Import", "TypeParameter",
         "Route", "Channel", "Macro", "Union", "TypeAlias", "Other"}
NODE_KEYS = ["id", "external_id", "name", "kind", "path", "exported", "span", "signature", "class"]
LINE = re.compile(r"parsed (\d+) files \((\d+) replayed from cache\) → (\d+) nodes; "
                  r"refs: (\d+) resolved, (\d+) ambiguous, (\d+) external, (\d+) masked")


CHAIN_PY = """def c1():
    return c2()


def c2():
    return c3()


def c3():
    return 0
"""


def write_tree(root):
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "a.py").write_text(A_PY)
    (root / "pkg" / "b.py").write_text(B_PY)
    (root / "pkg" / "chain.py").write_text(CHAIN_PY)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    write_tree(root)
    p.index_build(str(root))
    return root


@pytest.fixture(scope="module")
def ix(tree):
    return p.Index.open(str(tree / ".pelnar" / "index"))


def ids_named(ix, name):
    return [r["id"] for r in ix.nodes(name)]


def test_build_line_report_and_unchanged_exit(tmp_path):
    write_tree(tmp_path)
    line = p.index_build(str(tmp_path))
    assert (tmp_path / ".pelnar" / "index" / "CURRENT").is_file()
    numbers = [int(n) for n in LINE.fullmatch(line).groups()]
    report = p.index_build_report(str(tmp_path), str(tmp_path / "other"))
    assert [report.indexed, report.skipped, report.nodes, report.resolved, report.ambiguous,
            report.external, report.masked] == numbers
    assert report.reused is False and numbers[0] == 3

    again = p.index_build(str(tmp_path))
    assert again == f"unchanged — reused existing index ({numbers[2]} nodes)"
    reused = p.index_build_report(str(tmp_path))
    assert reused.reused is True and reused.nodes == numbers[2]
    with pytest.raises(AttributeError):
        reused.nodes = 1


def test_build_refuses_a_path_object_and_reports_failures(tmp_path):
    with pytest.raises(TypeError) as info:
        p.index_build(tmp_path)
    assert info.value.__notes__ == ["while processing 'src'"]
    with pytest.raises(RuntimeError) as info:
        p.index_build(str(tmp_path / "absent"))
    assert len(info.value.args) == 1 and info.value.args[0]


def test_generation_names(tree, tmp_path, monkeypatch):
    index_dir = tree / ".pelnar" / "index"
    current = (index_dir / "CURRENT").read_text().strip()
    assert current.startswith("gen/")
    assert p.Index.open(str(index_dir)).generation == current[len("gen/"):]
    # A directory without CURRENT that holds a graph: its own last name.
    copy = tmp_path / "idx"
    shutil.copytree(index_dir / current, copy)
    for given in [str(copy), str(copy) + "/", str(copy) + "/.", str(copy) + "/./"]:
        assert p.Index.open(given).generation == "idx", given
    monkeypatch.chdir(copy)
    assert p.Index.open(".").generation == ""


def test_open_failure_is_the_load_error(tmp_path):
    with pytest.raises(RuntimeError) as info:
        p.Index.open(str(tmp_path / "missing"))
    missing = str(tmp_path / "missing" / "CURRENT")
    assert info.value.args == (missing + ": No such file or directory (os error 2)",)


def test_a_damaged_evidence_slab_fails_why_and_a_rebuild_mends_it(tmp_path):
    write_tree(tmp_path)
    p.index_build(str(tmp_path))
    index_dir = tmp_path / ".pelnar" / "index"
    ix = p.Index.open(str(index_dir))
    run, helper = ids_named(ix, "helper_user")[0], ids_named(ix, "helper")[0]
    answer = ix.why(run, to_id=helper)
    assert answer
    del ix
    evidence = index_dir / (index_dir / "CURRENT").read_text().strip() / "evidence"
    slab = max((f for f in evidence.iterdir() if f.name != "toc.bin"), key=lambda f: f.stat().st_size)
    os.truncate(slab, 0)
    ix = p.Index.open(str(index_dir))
    with pytest.raises(RuntimeError, match="^corrupt segment: evidence family: " + re.escape(str(slab))):
        ix.why(run, to_id=helper)
    assert ix.nodes("helper")  # the rest of the index still answers
    del ix
    p.index_build(str(tmp_path))
    assert p.Index.open(str(index_dir)).why(run, to_id=helper) == answer


def test_node_records(ix):
    assert ix.node(10**6) is None
    assert ix.node(2**64 - 1) is None
    records = [ix.node(i) for i in range(3)]
    for r in records:
        assert list(r) == NODE_KEYS and r["kind"] in KINDS
    file_node = records[0]
    assert file_node["kind"] == "File" and file_node["span"] == (0, 0) and file_node["signature"] == ""
    helper = records[1]
    assert helper["name"] == "helper" and isinstance(helper["span"], tuple)
    assert helper["external_id"].startswith("eid:") and len(helper["external_id"]) == 36


def test_nodes_and_related_selector_answers(ix):
    runs = ix.nodes("run")
    assert len(runs) == 3
    for r in runs:
        assert list(r) == NODE_KEYS + ["in_degree", "out_degree"]
    ambiguous = ix.related("callees", "run")
    assert list(ambiguous) == ["outcome", "records"]
    assert ambiguous["outcome"] == "ambiguous"
    assert [r["id"] for r in ambiguous["records"]] == [r["id"] for r in runs]
    assert all(list(r) == NODE_KEYS for r in ambiguous["records"])

    callers = ix.related("callers", "helper")
    assert callers["outcome"] == "hits"
    assert {r["name"] for r in callers["records"]} == {"run", "helper_user"}
    for r in callers["records"]:
        assert list(r)[:len(NODE_KEYS)] == NODE_KEYS and r["grade"] in {"exact", "constrained", "heuristic"}

    merged = ix.related("callees", "run", all=True)
    assert merged["outcome"] == "hits" and [r["name"] for r in merged["records"]] == ["helper"]
    narrowed = ix.related("callees", "run", path=runs[0]["path"], kind="Function")
    assert narrowed["outcome"] == "hits"
    assert ix.related("callers", "nothing_named_so") == {"outcome": "no-match", "records": []}


@pytest.mark.parametrize("call, message", [
    (lambda ix: ix.related("calls", "run"), "unknown graph verb 'calls'"),
    (lambda ix: ix.why(2), "pass to_id (edge evidence) or name (absence evidence)"),
])
def test_method_failures(ix, call, message):
    with pytest.raises(RuntimeError) as info:
        call(ix)
    assert info.value.args == (message,)


def test_selector_failure_text(ix):
    with pytest.raises(RuntimeError) as info:
        ix.nodes("run", kind="NotAKind")
    assert len(info.value.args) == 1 and "NotAKind" in info.value.args[0]


@pytest.mark.parametrize("call, exc, message", [
    (lambda ix: ix.why(), TypeError, "Index.why() missing 1 required positional argument: 'from_id'"),
    (lambda ix: ix.why(1, 2, "n", 4), TypeError,
     "Index.why() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda ix: ix.why(1, from_id=1), TypeError, "Index.why() got multiple values for argument 'from_id'"),
    (lambda ix: ix.related("callers"), TypeError,
     "Index.related() missing 1 required positional argument: 'name'"),
    (lambda ix: ix.nodes("run", all=1), TypeError, None),
    (lambda ix: ix.why(1, to_id="x"), TypeError, None),
    (lambda ix: ix.why(-1, to_id=2), OverflowError, None),
])
def test_method_argument_errors(ix, call, exc, message):
    with pytest.raises(exc) as info:
        call(ix)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_why_edge_and_absence_forms(ix):
    run = ids_named(ix, "run")
    helper = ids_named(ix, "helper")[0]
    edge = ix.why(run[0], to_id=helper)
    assert edge and all(r["to"] == helper and r["from"] == run[0] for r in edge)
    assert list(edge[0]) == ["from", "to", "relation", "outcome", "grade", "reason", "candidates", "span"]
    assert isinstance(edge[0]["span"], tuple)
    assert ix.why(run[0], to_id=helper, name="ignored") == edge
    absent = ix.why(run[2], name="missing_function")
    assert absent and absent[0]["to"] is None and absent[0]["grade"] == "unresolved"


def test_index_stays_on_its_generation_after_a_rebuild(tmp_path):
    write_tree(tmp_path)
    p.index_build(str(tmp_path))
    index_dir = str(tmp_path / ".pelnar" / "index")
    old = p.Index.open(index_dir)
    before = (old.generation, old.nodes("run"), [old.node(i) for i in range(12)], old.search("run", k=20))
    (tmp_path / "pkg" / "c.py").write_text("def run():\n    return 0\n")
    assert not p.index_build(str(tmp_path)).startswith("unchanged")
    assert (old.generation, old.nodes("run"), [old.node(i) for i in range(12)], old.search("run", k=20)) == before
    new = p.Index.open(index_dir)
    assert new.generation != old.generation
    assert len(new.nodes("run")) == len(before[1]) + 1


def test_index_node(tree, ix):
    index_dir = str(tree / ".pelnar" / "index")
    helper = ix.nodes("helper")[0]
    info = p.index_node(index_dir, helper["id"])
    assert type(info) is p.NodeInfo
    assert (info.id, info.name, info.kind, info.path, info.signature, info.exported, info.span) == (
        helper["id"], "helper", "Function", helper["path"], helper["signature"], helper["exported"],
        helper["span"])
    file_info = p.index_node(index_dir, 0)
    assert file_info.kind == "File" and file_info.span == (0, 0) and file_info.signature == ""
    with pytest.raises(AttributeError):
        info.name = "other"
    with pytest.raises(RuntimeError) as err:
        p.index_node(index_dir, 2**64 - 1)
    assert err.value.args == (f"no node with id {2**64 - 1}",)


def test_index_graph_renders_text(tree):
    text = p.index_graph(str(tree / ".pelnar" / "index"), "callers", "helper")
    assert isinstance(text, str) and "helper_user" in text
    with pytest.raises(RuntimeError) as err:
        p.index_graph(str(tree / ".pelnar" / "index"), "calls", "helper")
    assert err.value.args == ("unknown graph verb 'calls'",)


HIT_KEYS = NODE_KEYS + ["score", "channels"]


def test_search_records_and_rendered_search_agree(tree, ix):
    index_dir = str(tree / ".pelnar" / "index")
    hits = ix.search("helper", k=3)
    assert [h["name"] for h in hits][:2] == ["helper", "helper_user"]
    for h in hits:
        assert list(h) == HIT_KEYS and isinstance(h["span"], tuple) and isinstance(h["score"], float)
        for c in h["channels"]:
            assert list(c)[:2] == ["channel", "rank"] and c["rank"] >= 1
    lines = p.index_search(index_dir, "helper", 3).splitlines()
    assert [line.split()[1] for line in lines] == [h["name"] for h in hits]
    explained = p.index_search(index_dir, "helper", k=3, explain=True).splitlines()
    assert f"(id {hits[0]['id']}; name#1" in explained[0]


def test_search_filters_apply_inside_the_channels(ix):
    methods = ix.search("run", kind="Method")
    assert methods and all(h["kind"] == "Method" for h in methods)
    in_b = ix.search("run", path="b.py")
    assert in_b and all(h["path"].endswith("b.py") for h in in_b)
    assert ix.search("helper", k=0) == []
    with pytest.raises(RuntimeError) as err:
        ix.search("helper", lang="klingon")
    assert err.value.args == ("unknown language 'klingon'",)


def reach_names(answer):
    assert answer["outcome"] == "hits"
    return [(r["name"], r["depth"]) for r in answer["records"]]


def test_reachable_walks(ix):
    assert reach_names(ix.reachable("c1", "out")) == [("c2", 1), ("c3", 2)]
    assert reach_names(ix.reachable("c1", "out", max_depth=1)) == [("c2", 1)]
    assert reach_names(ix.reachable("c3", "in")) == [("c2", 1), ("c1", 2)]
    first = ix.reachable("c1", "out")["records"][0]
    assert list(first) == NODE_KEYS + ["depth", "via", "relation", "grade", "edge_direction"]
    assert (first["relation"], first["edge_direction"]) == ("calls", "out")
    plain = ix.reachable("helper", "in")
    # Defaults and their spelled-out forms give the same answer.
    for same in [dict(relations=[]), dict(relations=["CALLS"]), dict(relations=["calls", "Calls"]),
                 dict(max_depth=0), dict(min_grade=""), dict(min_grade=None)]:
        assert ix.reachable("helper", "in", **same) == plain, same
    exact = ix.reachable("helper", "in", min_grade="EXACT")
    assert {r["grade"] for r in exact["records"]} == {"exact"}
    assert len(exact["records"]) < len(plain["records"])
    assert [r["kind"] for r in ix.reachable("helper", "in", relations=["imports"])["records"]] == ["File"]
    assert ix.reachable("helper", "in", relations=["implements"])["records"] == []
    assert ix.reachable("nothing_named_so", "in") == {"outcome": "no-match", "records": []}
    assert ix.reachable("run", "out")["outcome"] == "ambiguous"


@pytest.mark.parametrize("kwargs, message", [
    # The direction is checked first, then the relations, then the grade.
    (dict(direction="OUT", relations=["bogus"], min_grade="great"), 'direction must be "in" or "out", got \'OUT\''),
    (dict(direction=" in"), 'direction must be "in" or "out", got \' in\''),
    (dict(direction="in", relations=["calls", "Bogus"], min_grade="great"), "unknown relation 'Bogus'"),
    (dict(direction="in", min_grade="great"), "unknown grade 'great' (exact | constrained | heuristic)"),
])
def test_reachable_checks_in_order(ix, kwargs, message):
    with pytest.raises(RuntimeError) as info:
        ix.reachable("nothing_named_so", **kwargs)
    assert info.value.args == (message,)


@pytest.mark.parametrize("kwargs, exc, param", [
    (dict(relations="calls"), TypeError, "relations"),
    (dict(relations=["calls", 3]), TypeError, "relations"),
    (dict(relations=42), TypeError, "relations"),
    (dict(max_depth=2**32), OverflowError, "max_depth"),
    (dict(max_depth=-1), OverflowError, "max_depth"),
    (dict(min_grade=b"exact"), TypeError, "min_grade"),
])
def test_reachable_conversions(ix, kwargs, exc, param):
    with pytest.raises(exc) as info:
        ix.reachable("helper", "in", **kwargs)
    assert type(info.value) is exc
    assert info.value.__notes__ == [f"while processing '{param}'"]


TALLY_KEYS = ["queries", "meanOff", "meanOn", "wins", "losses", "verdict"]
TUNE_KEYS = ["labelled", "encoderPresent", "reranker", "bm25", "dense", "densePresent", "wroteEncoder",
             "wroteBm25", "wroteDense"]


def test_ranked_search_without_an_encoder(tree, ix, monkeypatch, tmp_path):
    monkeypatch.setenv("PELNAR_HOME", str(tmp_path / "home"))
    answer = p.index_search_ranked(str(tree / ".pelnar" / "index"), "helper", k=3)
    assert list(answer) == ["fused", "reranked", "encoderStatus"]
    assert answer["reranked"] is None and answer["encoderStatus"] is None
    # The same hits as the pinned generation's typed search.
    assert answer["fused"] == ix.search("helper", k=3)


def test_index_switches_apply_to_the_index_directory_not_to_the_pinned_generation(monkeypatch, tmp_path):
    monkeypatch.setenv("PELNAR_HOME", str(tmp_path / "home"))
    write_tree(tmp_path / "src")
    p.index_build(str(tmp_path / "src"))
    index_dir = tmp_path / "src" / ".pelnar" / "index"
    pinned = p.Index.open(str(index_dir))
    before = pinned.search("helper", k=5)
    (index_dir / "encoder.dir").write_text(str(tmp_path / "no-model") + "\n")
    status = p.index_search_ranked(str(index_dir), "helper")["encoderStatus"]
    assert status.startswith("encoder disabled: ")
    # Index.search runs on the generation directory, where no switch is read.
    generation_dir = str(index_dir / "gen" / pinned.generation)
    assert p.index_search_ranked(generation_dir, "helper")["encoderStatus"] is None
    assert pinned.search("helper", k=5) == before


def test_tune_with_unlabelled_queries_writes_nothing(tree):
    index_dir = tree / ".pelnar" / "index"
    before = sorted(os.listdir(index_dir))
    report = p.index_tune(str(index_dir), [("helper", None), ("run", None)], apply=True)
    assert list(report) == TUNE_KEYS and report["labelled"] == 0
    for feature in ["reranker", "bm25", "dense"]:
        assert list(report[feature]) == TALLY_KEYS and report[feature]["verdict"] is None
    assert report["wroteEncoder"] is None and report["wroteBm25"] is None and report["wroteDense"] is None
    assert sorted(os.listdir(index_dir)) == before
    labelled = p.index_tune(str(index_dir), [("helper", "helper"), ("run", None)])
    assert labelled["labelled"] == 1 and labelled["bm25"]["queries"] == 1


@pytest.mark.parametrize("queries, message", [
    ("helper", "a str cannot be taken as a list of (query, expected) pairs"),
    ([["helper", None]], "item 0 is not a tuple of two items (query, expected)"),
    ([("helper", None), ("run",)], "item 1 is not a tuple of two items (query, expected)"),
    ([("helper", b"x")], "'bytes' object is not an instance of 'str'"),
    (7, "'int' object is not an instance of 'Sequence'"),
])
def test_tune_refuses_malformed_queries_at_the_call(tree, queries, message):
    with pytest.raises(TypeError) as info:
        p.index_tune(str(tree / ".pelnar" / "index"), queries, apply=1)
    assert str(info.value) == "index_tune() argument 'queries': " + message
    assert info.value.__notes__ == ["while processing 'queries'"]
