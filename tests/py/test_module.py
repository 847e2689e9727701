import inspect
import os
import subprocess
import sys
import textwrap

# The surface in registration order.
FULL_SURFACE = [
    "SgRoot", "SgNode", "Range", "Pos", "Edit", "register_dynamic_language",
    "NodeInfo", "BuildReport", "Index", "index_build", "index_build_report",
    "index_search", "index_graph", "index_node", "build", "build_report",
    "search", "search_many", "node", "graph", "search_ranked", "tune",
    "install", "enable", "semantic_install", "semantic_enable",
    "semantic_disable", "index_search_ranked", "index_tune",
]


def run_py(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                         capture_output=True, text=True, check=True)
    return out.stdout


def test_surface_is_registered_in_order():
    import pelnar_py

    assert pelnar_py.__all__ == FULL_SURFACE
    public = {n for n in dir(pelnar_py) if not n.startswith("__")}
    assert public == set(FULL_SURFACE)
    for n in FULL_SURFACE:
        entry = getattr(pelnar_py, n)
        # A function's own name is the name it is registered under.
        assert entry.__name__ == n
    assert isinstance(pelnar_py.Index, type) and callable(pelnar_py.index_build)
    assert not inspect.iscoroutinefunction(pelnar_py.search)
    assert pelnar_py.__doc__ and pelnar_py.__doc__.endswith(".")


def test_awaitables_return_futures_of_the_running_loop():
    # In a child process: the call starts the async worker pool.
    out = run_py("""
        import asyncio
        import pelnar_py

        async def main():
            future = pelnar_py.node("/nonexistent/pelnar-index", 0)
            assert isinstance(future, asyncio.Future)
            assert future.get_loop() is asyncio.get_running_loop()
            try:
                await future
            except RuntimeError as e:
                return e.args
        print(asyncio.run(main()))
    """)
    assert out.strip() == "('/nonexistent/pelnar-index/CURRENT: No such file or directory (os error 2)',)"


def test_import_starts_no_thread():
    out = run_py("""
        import os
        before = len(os.listdir('/proc/self/task'))
        import pelnar_py
        after = len(os.listdir('/proc/self/task'))
        print(before, after)
    """)
    before, after = out.split()
    assert before == after


def test_import_maps_no_lazily_opened_library():
    # The encoder's GPU back end opens the Vulkan loader only when a device is
    # asked for, and OpenBLAS (which starts threads when loaded) only at the
    # first BLAS product; importing the module maps neither (nor any driver).
    out = run_py("""
        import pelnar_py
        with open('/proc/self/maps') as f:
            maps = f.read()
        print(*[sum(w in line for line in maps.splitlines())
                for w in ('vulkan', '_lvp', 'openblas')])
    """)
    assert out.split() == ["0", "0", "0"]


def test_import_reads_no_environment_variable():
    # The module reads settings through getenv at first use only; importing
    # with every setting set to nonsense must behave exactly like a plain import.
    env = dict(os.environ)
    for k in ["PELNAR_PARSER_REUSE", "TS_STACK_NODE_POOL", "TS_CHILDREN_CACHE_CAP",
              "TS_LEAF_CACHE_CAP", "PELNAR_ASYNC_WORKERS", "PELNAR_PHASE_TRACE"]:
        env[k] = "nonsense"
    out = subprocess.run([sys.executable, "-c", "import pelnar_py; print(sorted(dir(pelnar_py)))"],
                         capture_output=True, text=True, env=env, check=True)
    assert out.stderr == ""
    plain = run_py("import pelnar_py; print(sorted(dir(pelnar_py)))")
    assert out.stdout == plain
