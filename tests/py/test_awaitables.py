"""The awaitable module functions and the `_async` methods of Index, each
compared with its synchronous twin on a small built tree. Every scenario
runs in a child process with PELNAR_ASYNC_WORKERS=2, so that it owns its
worker pool.
"""

import os
import subprocess
import sys
import textwrap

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

PRELUDE = """
import asyncio, json, math, os, sys, time
import pelnar_py as p
TREE = sys.argv[1]
INDEX = os.path.join(TREE, ".pelnar", "index")

def jsonish(v):
    # The JSON form of a direct answer: keys ascending, tuples as lists,
    # non-finite floats as None.
    if isinstance(v, dict):
        return {k: jsonish(v[k]) for k in sorted(v)}
    if isinstance(v, (list, tuple)):
        return [jsonish(x) for x in v]
    if isinstance(v, float) and not math.isfinite(v):
        return None
    return v

def same_json(async_value, sync_value):
    # json.dumps keeps insertion order, so this checks key order too.
    a, s = json.dumps(async_value), json.dumps(jsonish(sync_value))
    assert a == s, (a, s)

def worker_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            name = f.read().strip()
        if name.startswith("pelnar-async"):
            names.append(name)
    return sorted(names)

async def failure(fut):
    try:
        await fut
    except RuntimeError as e:
        assert type(e) is RuntimeError and len(e.args) == 1, e
        return e.args[0]
    raise AssertionError("the future did not fail")

def sync_failure(call):
    try:
        call()
    except RuntimeError as e:
        return e.args[0]
    raise AssertionError("no failure")
"""


def run_child(tree, body, home=None):
    env = dict(os.environ)
    env["PELNAR_ASYNC_WORKERS"] = "2"
    if home is not None:
        env["PELNAR_HOME"] = str(home)
    code = PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code, str(tree)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def write_tree(root):
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "a.py").write_text(A_PY)
    (root / "pkg" / "b.py").write_text(B_PY)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    write_tree(root)
    p.index_build(str(root))
    return root


def test_module_awaitables_equal_their_sync_twins(tree):
    run_child(tree, """
        async def main():
            assert await p.build(TREE) == p.index_build(TREE)
            assert (await p.build(TREE + "/")).startswith("unchanged — reused existing index (")
            got, want = await p.build_report(TREE), p.index_build_report(TREE)
            assert type(got) is p.BuildReport
            fields = ["indexed", "skipped", "nodes", "resolved", "ambiguous", "external", "masked", "reused"]
            assert [getattr(got, f) for f in fields] == [getattr(want, f) for f in fields]
            assert got.reused is True
            for q, k, explain in [("helper", 3, False), ("run", 10, True), ("nothing_like_it", 5, False)]:
                assert await p.search(INDEX, q, k, explain) == p.index_search(INDEX, q, k, explain)
            assert await p.search(index_dir=INDEX, query="helper") == p.index_search(INDEX, "helper")
            queries = ["helper", "run", "Thing", "helper", "helper_user", "run"]
            many = await p.search_many(INDEX, queries, k=4)
            assert many == [p.index_search(INDEX, q, 4) for q in queries]
            assert many[0] == many[3] and many[1] == many[5]
            ix = p.Index.open(INDEX)
            helper = ix.nodes("helper")[0]["id"]
            got, want = await p.node(INDEX, helper), p.index_node(INDEX, helper)
            assert type(got) is p.NodeInfo
            attrs = ["id", "name", "kind", "path", "signature", "exported", "span"]
            assert [getattr(got, a) for a in attrs] == [getattr(want, a) for a in attrs]
            for args, kw in [(("callers", "helper"), {}), (("callees", "run"), {"all": True}),
                             (("node", "run"), {"ids": True}), (("callers", "absent_name"), {})]:
                assert await p.graph(INDEX, *args, **kw) == p.index_graph(INDEX, *args, **kw)
        asyncio.run(main())
        # Threads that jobs start inherit their worker's name, so the names
        # repeat; only the two pool numbers occur. Whether the second worker
        # started depends on whether the first was idle at each submission.
        names = set(worker_threads())
        assert "pelnar-async-0" in names and names <= {"pelnar-async-0", "pelnar-async-1"}, names
    """)


def test_a_forked_child_gets_a_pool_of_its_own(tree):
    # The parent's workers do not exist in a fork()ed child: its awaitables
    # must run on a fresh pool. A hang fails through the child's timeout.
    run_child(tree, """
        import signal
        async def use():
            hits = await p.search(INDEX, "helper", 3)
            assert hits == p.index_search(INDEX, "helper", 3)
            assert (await p.build(TREE)).startswith("unchanged")
            ix = p.Index.open(INDEX)
            assert await ix.nodes_async("helper") is not None
        asyncio.run(use())
        assert worker_threads(), "the parent used its pool"
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                async def in_child():
                    await asyncio.wait_for(use(), timeout=60)
                asyncio.run(in_child())
                code = 0
            finally:
                os._exit(code)
        deadline = time.monotonic() + 120
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise AssertionError("the forked child hung on an awaitable")
            time.sleep(0.05)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    """)


def test_index_async_methods_give_the_json_form_of_the_sync_answers(tree):
    run_child(tree, """
        ix = p.Index.open(INDEX)
        async def main():
            nodes = await asyncio.gather(*[ix.node_async(i) for i in range(14)])
            for i, got in enumerate(nodes):
                same_json(got, ix.node(i))
            helper = ix.nodes("helper")[0]
            assert type(nodes[helper["id"]]["span"]) is list
            assert await ix.node_async(2**64 - 1) is None
            for name, kw in [("run", {}), ("helper", {"kind": "Function"}), ("absent", {})]:
                same_json(await ix.nodes_async(name, **kw), ix.nodes(name, **kw))
            for verb, name, kw in [("callees", "run", {}), ("callers", "helper", {}),
                                   ("callees", "run", {"all": True}), ("callers", "absent", {})]:
                got = await ix.related_async(verb, name, **kw)
                assert list(got) == ["outcome", "records"]
                same_json(got, ix.related(verb, name, **kw))
            for name, direction, kw in [("helper", "in", {}), ("helper", "in", {"min_grade": "exact"}),
                                        ("helper", "in", {"relations": ["imports"]}), ("run", "out", {}),
                                        ("run", "out", {"all": True, "max_depth": 1}), ("absent", "in", {})]:
                got = await ix.reachable_async(name, direction, **kw)
                assert list(got) == ["outcome", "records"]
                same_json(got, ix.reachable(name, direction, **kw))
            run = [r["id"] for r in ix.nodes("run")]
            same_json(await ix.why_async(run[0], to_id=helper["id"]), ix.why(run[0], to_id=helper["id"]))
            same_json(await ix.why_async(run[2], name="missing_function"),
                      ix.why(run[2], name="missing_function"))
            for q, kw in [("helper", {"k": 3}), ("run", {"kind": "Method"}), ("run", {"path": "b.py"})]:
                same_json(await ix.search_async(q, **kw), ix.search(q, **kw))
            # The job holds its own reference to the graph.
            fut = p.Index.open(INDEX).nodes_async("run")
            same_json(await fut, ix.nodes("run"))
        asyncio.run(main())
    """)


def test_failures_reach_the_future_with_the_sync_texts(tree):
    run_child(tree, """
        ix = p.Index.open(INDEX)
        missing = os.path.join(TREE, "no-such-index")
        too_many = " AND ".join(f'"w{i}"' for i in range(65))
        async def main():
            assert await failure(p.node(INDEX, 2**64 - 1)) == f"no node with id {2**64 - 1}"
            assert await failure(p.graph(INDEX, "calls", "helper")) == "unknown graph verb 'calls'"
            assert await failure(p.build(os.path.join(TREE, "absent"))) == \\
                sync_failure(lambda: p.index_build(os.path.join(TREE, "absent")))
            assert await failure(p.search(missing, "helper")) == \\
                sync_failure(lambda: p.index_search(missing, "helper"))
            assert await failure(ix.related_async("calls", "run")) == "unknown graph verb 'calls'"
            for kw in [dict(direction="up", relations=["bogus"]), dict(direction="in", relations=["Bogus"]),
                       dict(direction="in", min_grade="great")]:
                fut = ix.reachable_async("helper", **kw)
                assert isinstance(fut, asyncio.Future)
                assert await failure(fut) == sync_failure(lambda: ix.reachable("helper", **kw))
            assert await failure(ix.why_async(2)) == "pass to_id (edge evidence) or name (absence evidence)"
            assert await failure(ix.nodes_async("run", kind="NotAKind")) == \\
                sync_failure(lambda: ix.nodes("run", kind="NotAKind"))
            assert await failure(ix.search_async("helper", lang="klingon")) == \\
                sync_failure(lambda: ix.search("helper", lang="klingon"))

            # Batches: empty and unopenable ones are complete when the call returns.
            empty = p.search_many(missing, [])
            assert empty.done() and empty.result() == []
            bad = p.search_many(missing, ["helper"])
            assert bad.done() and await failure(bad) == sync_failure(lambda: p.index_search(missing, "x"))
            # The first failing query in query order fails the batch.
            second = too_many + " AND " + '"w65"'
            err = await failure(p.search_many(INDEX, ["helper", too_many, "run", second, "Thing"]))
            assert err == sync_failure(lambda: p.index_search(INDEX, too_many)), err
        asyncio.run(main())
    """)


def test_bad_arguments_raise_at_the_call_and_start_no_work(tree):
    run_child(tree, """
        fresh = os.path.join(TREE, "fresh-out")
        try:
            p.build(TREE, fresh)  # no running loop
        except RuntimeError as e:
            assert "no running event loop" in str(e)
        else:
            raise AssertionError("no exception")
        assert not os.path.exists(fresh) and worker_threads() == []
        ix = p.Index.open(INDEX)
        async def main():
            cases = [
                (lambda: p.search_many(INDEX, "helper"), TypeError),
                (lambda: p.node(INDEX, -1), OverflowError),
                (lambda: p.node(INDEX, 2**64), OverflowError),
                (lambda: p.search(INDEX, "q", k="x"), TypeError),
                (lambda: p.search(INDEX, "q", explain=1), TypeError),
                (lambda: p.build(b"bytes"), TypeError),
                (lambda: p.graph(INDEX, "callers"), TypeError),
                (lambda: ix.why_async(1, to_id="x"), TypeError),
                (lambda: ix.node_async(), TypeError),
                (lambda: ix.reachable_async("helper", "in", relations="calls"), TypeError),
                (lambda: ix.reachable_async("helper", "in", max_depth=2**32), OverflowError),
            ]
            for call, exc in cases:
                try:
                    call()
                except exc:
                    pass
                else:
                    raise AssertionError(f"{call} did not raise {exc}")
            try:
                p.graph(INDEX, "callers")
            except TypeError as e:
                assert str(e) == "graph() missing 1 required positional argument: 'name'", e
            try:
                ix.why_async()
            except TypeError as e:
                assert str(e) == "Index.why_async() missing 1 required positional argument: 'from_id'", e
        asyncio.run(main())
        assert worker_threads() == []
    """)


def test_cancelling_a_build_still_publishes_it(tmp_path):
    write_tree(tmp_path)
    run_child(tmp_path, """
        async def main():
            fut = p.build(TREE)
            fut.cancel()
            try:
                await fut
            except asyncio.CancelledError:
                pass
            else:
                raise AssertionError("not cancelled")
            # A hang guard while the build runs on.
            for _ in range(3000):
                if os.path.exists(os.path.join(INDEX, "CURRENT")):
                    break
                await asyncio.sleep(0.01)
        asyncio.run(main())
        # Nothing else builds here: the cancelled build ran on and published.
        assert os.path.exists(os.path.join(INDEX, "CURRENT"))
        line = p.index_build(TREE)
        assert line.startswith("unchanged — reused existing index ("), line
    """)


def test_install_and_enable_check_the_variant_in_the_job(tmp_path):
    home = tmp_path / "home"
    root = tmp_path / "models"
    home.mkdir()
    root.mkdir()
    run_child(tmp_path, f"""
        ROOT = {str(root)!r}
        async def main():
            for fn in (p.install, p.enable):
                fut = fn("semantic-f8", ROOT)
                assert isinstance(fut, asyncio.Future)
                assert await failure(fut) == ("RuntimeError: unknown variant 'semantic-f8': "
                                              "expected semantic-f32 or semantic-f16")
                assert await failure(fn(variant="semantic-f8")) == await failure(fn("semantic-f8"))
            assert os.listdir(ROOT) == []
            # No pinned digest in this build: the download is refused and
            # nothing becomes the global selection.
            for fn in (p.install, p.enable):
                text = await failure(fn("semantic-f32", root=ROOT))
                assert text and not text.startswith("RuntimeError: "), text
            assert not os.path.exists(os.path.join({str(home)!r}, "encoder.dir"))
        asyncio.run(main())
    """, home=home)


def test_ranked_search_and_tuning(tree):
    run_child(tree, """
        missing = os.path.join(TREE, "no-such-index")
        ix = p.Index.open(INDEX)
        async def main():
            got = await p.search_ranked(INDEX, "helper", 3)
            assert list(got) == ["encoderStatus", "fused", "reranked"], list(got)
            assert got["reranked"] is None  # no encoder serves this index
            same_json(got["fused"], ix.search("helper", k=3))
            assert all(type(h["span"]) is list for h in got["fused"])
            if hasattr(p, "index_search_ranked"):
                same_json(got, p.index_search_ranked(INDEX, "helper", 3))
            assert await failure(p.search_ranked(missing, "helper")) == \\
                sync_failure(lambda: p.index_search(missing, "helper"))

            report = await p.tune(INDEX, [("helper", "helper"), ("run", None), ("Thing", "thing")], k=5)
            assert list(report)[:2] == ["labelled", "encoderPresent"], list(report)
            assert report["labelled"] == 2 and report["wroteBm25"] is None
            if hasattr(p, "index_tune"):
                assert report == p.index_tune(INDEX, [("helper", "helper"), ("run", None), ("Thing", "thing")], k=5)
            assert await failure(p.tune(missing, [("helper", "helper")])) != ""
            for bad in ["helper", [("helper",)], [("helper", 3)], [["helper", "x"]]]:
                try:
                    p.tune(INDEX, bad)
                except TypeError as e:
                    assert e.__notes__ == ["while processing 'queries'"], e.__notes__
                else:
                    raise AssertionError(f"{bad!r} accepted")
            try:
                p.tune(INDEX, "helper", k="x")  # queries is converted first
            except TypeError as e:
                assert e.__notes__ == ["while processing 'queries'"], e.__notes__
        asyncio.run(main())
    """)


@pytest.mark.parametrize("name, signature", [
    ("build", "(src, out=None)"),
    ("build_report", "(src, out=None)"),
    ("search", "(index_dir, query, k=10, explain=False)"),
    ("search_many", "(index_dir, queries, k=10)"),
    ("node", "(index_dir, id)"),
    ("graph", "(index_dir, verb, name, path=None, kind=None, id=None, all=False, ids=False)"),
    ("search_ranked", "(index_dir, query, k=10)"),
    ("tune", "(index_dir, queries, k=10, apply=False)"),
    ("install", "(variant, root=None)"),
    ("enable", "(variant, root=None)"),
])
def test_awaitables_are_plain_functions_with_text_signatures(name, signature):
    import inspect
    fn = getattr(p, name)
    assert fn.__text_signature__ == signature
    assert not inspect.iscoroutinefunction(fn)
    assert fn.__doc__.startswith("`await pelnar." + name)
