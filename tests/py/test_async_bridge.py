"""The async dispatch and the worker pool, through the test-only extension
`_pelnar_async_test` (built with the C++ tests into <build>/tests/py). Each
scenario runs in a child process, so that it owns its pool and
PELNAR_ASYNC_WORKERS applies.
"""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

_ext_dir = os.environ.get("PELNAR_TEST_EXT_DIR")
if _ext_dir is None:
    _default = pathlib.Path(__file__).resolve().parents[2] / "build" / "dev" / "tests" / "py"
    if not _default.is_dir():
        pytest.skip("build the tests first", allow_module_level=True)
    _ext_dir = str(_default)

PRELUDE = """
import asyncio, os, sys, time
sys.path.insert(0, {ext!r})
import _pelnar_async_test as at

def worker_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{{tid}}/comm") as f:
            name = f.read().strip()
        if name.startswith("pelnar-async"):
            names.append(name)
    return sorted(names)

def wait_finished(n):
    # A hang guard for work that runs on after its future is gone.
    for _ in range(3000):
        if at.finished() >= n:
            return
        time.sleep(0.01)
    raise AssertionError("the operations never finished")
"""


def run_child(body, workers="2"):
    env = dict(os.environ)
    env["PELNAR_ASYNC_WORKERS"] = workers
    code = PRELUDE.format(ext=_ext_dir) + textwrap.dedent(body)
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    return p


def test_gathered_awaitables_resolve_in_their_own_places_on_two_workers():
    run_child("""
        async def main():
            futs = [at.text_after(20 - i, f"r{i}") for i in range(20)]
            assert not asyncio.iscoroutine(futs[0]) and isinstance(futs[0], asyncio.Future)
            got = await asyncio.gather(*futs)
            assert got == [f"r{i}" for i in range(20)], got
            names = await asyncio.gather(*[at.worker_name() for _ in range(10)])
            assert set(names) <= {"pelnar-async-0", "pelnar-async-1"}, names
            # The variable was read once, when the pool was made.
            os.environ["PELNAR_ASYNC_WORKERS"] = "8"
            await asyncio.gather(*[at.text_after(5, "x") for _ in range(16)])
        asyncio.run(main())
        assert worker_threads() == ["pelnar-async-0", "pelnar-async-1"], worker_threads()
        assert at.pool_started() == 2
    """)


def test_failures_reach_the_future_and_the_worker_goes_on():
    run_child("""
        async def main():
            for make, text in [(at.fail_with, "no node with id 7"), (at.fail_with, ""),
                               (at.throw_with, "thrown inside the job")]:
                try:
                    await make(text)
                except RuntimeError as e:
                    assert type(e) is RuntimeError and e.args == (text,), e.args
                else:
                    raise AssertionError("no exception")
            try:
                await at.raise_in_conversion()
            except ValueError as e:
                assert e.args == ("cannot build",)
            else:
                raise AssertionError("no exception")
            # The single worker survived every failure above.
            assert await at.worker_name() == "pelnar-async-0"
        asyncio.run(main())
        assert worker_threads() == ["pelnar-async-0"]
    """, workers="1")


def test_without_a_running_loop_the_call_raises_and_makes_no_pool():
    run_child("""
        try:
            at.text_after(0, "x")
        except RuntimeError as e:
            assert "no running event loop" in str(e), e
        else:
            raise AssertionError("no exception")
        time.sleep(0.05)
        assert worker_threads() == []
        assert at.finished() == 0
    """)


def test_cancelling_stops_no_work():
    run_child("""
        async def main():
            fut = at.text_after(100, "late")
            fut.cancel()
            try:
                await fut
            except asyncio.CancelledError:
                pass
            else:
                raise AssertionError("not cancelled")
            while at.finished() < 1:
                await asyncio.sleep(0.01)
            # The resolution of the cancelled future is dropped quietly.
            await asyncio.sleep(0.05)
            return await at.text_after(0, "next")
        loop = asyncio.new_event_loop()
        errors = []
        loop.set_exception_handler(lambda l, ctx: errors.append(ctx))
        assert loop.run_until_complete(main()) == "next"
        loop.close()
        assert errors == [], errors
    """)


def test_a_closed_loop_drops_the_outcome_and_the_worker_goes_on():
    run_child("""
        async def start():
            return at.text_after(100, "orphan")
        loop = asyncio.new_event_loop()
        fut = loop.run_until_complete(start())
        loop.close()
        wait_finished(1)
        time.sleep(0.05)
        assert not fut.done()
        async def again():
            return await at.worker_name()
        assert asyncio.run(again()) == "pelnar-async-0"
    """, workers="1")


def test_a_job_finishing_while_the_interpreter_shuts_down_is_dropped():
    p = run_child("""
        class SlowExit:
            def __del__(self):
                time.sleep(0.3)  # the job finishes meanwhile, during shutdown
        async def start():
            return at.text_after(50, "during shutdown")
        loop = asyncio.new_event_loop()
        keep = loop.run_until_complete(start())
        slow = SlowExit()
        print("done")
    """)
    assert p.stdout.strip() == "done"


def test_json_values_convert_by_the_rule():
    run_child("""
        async def main():
            v = await at.json_value('{"b": [1, -2, 18446744073709551615, 1.5, null, true, "\\u00e9"],'
                                    ' "a": {"d": 1, "c": [0, 0]}, "B": false}')
            assert list(v) == ["B", "a", "b"] and list(v["a"]) == ["c", "d"], v
            assert v["b"] == [1, -2, 2**64 - 1, 1.5, None, True, "\\u00e9"], v
            assert type(v["a"]["c"]) is list and type(v["b"][3]) is float
            assert await at.json_nonfinite() == {"low": None, "ok": 0.25, "score": None}
            try:
                await at.json_bad_string()
            except RuntimeError as e:
                assert e.args[0].startswith("serialize record: "), e.args
            else:
                raise AssertionError("no exception")
        asyncio.run(main())
    """)
