"""The async bridge: awaitable jobs per second, a batch of searches against
one awaited search per query, and index_search from 1, 4 and 8 Python
threads (scaling shows the interpreter lock is released while searching).

    python3 bench/async_bridge.py [--files N] [--jobs N] [--queries N]

Indexes a copy of the first N files of the Python standard library (default
300; 0 for all of it) in a temporary directory. Prints figures, asserts
nothing.
"""

import argparse
import asyncio
import os
import pathlib
import shutil
import sysconfig
import tempfile
import threading
import time

import pelnar_py as p


def copy_stdlib(dst, limit):
    src = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = sorted(f for f in src.rglob("*.py") if "site-packages" not in f.parts and "test" not in f.parts)
    if limit:
        files = files[:limit]
    for f in files:
        out = dst / f.relative_to(src)
        out.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(f, out)
    return len(files)


def rate(n, seconds):
    return f"{n / seconds:,.0f}/s" if seconds > 0 else "inf"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=10_000)
    ap.add_argument("--queries", type=int, default=1_000)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp) / "stdlib"
        n_files = copy_stdlib(tree, args.files)
        t = time.perf_counter()
        line = p.index_build(str(tree))
        print(f"index of {n_files} files in {time.perf_counter() - t:.2f}s: {line}")
        index_dir = str(tree / ".pelnar" / "index")
        ix = p.Index.open(index_dir)
        words = ["open", "read", "parse", "join", "split", "encode", "decode", "close", "format", "path",
                 "load", "dump", "copy", "run", "get", "set"]
        queries = [words[i % len(words)] + (" file" if i % 3 == 0 else "") for i in range(args.queries)]

        async def node_jobs():
            t0 = time.perf_counter()
            await asyncio.gather(*[ix.node_async(i % 1000) for i in range(args.jobs)])
            return time.perf_counter() - t0

        secs = asyncio.run(node_jobs())
        print(f"node_async: {args.jobs} awaited jobs in {secs:.3f}s = {rate(args.jobs, secs)}")

        async def batch():
            await p.search_many(index_dir, queries[:8])  # warm the searcher cache
            t0 = time.perf_counter()
            await p.search_many(index_dir, queries, k=10)
            t1 = time.perf_counter()
            await asyncio.gather(*[p.search(index_dir, q, 10) for q in queries])
            t2 = time.perf_counter()
            return t1 - t0, t2 - t1

        many, single = asyncio.run(batch())
        print(f"search_many of {len(queries)} queries: {many:.3f}s = {rate(len(queries), many)}")
        print(f"{len(queries)} awaited search calls:     {single:.3f}s = {rate(len(queries), single)}")

        per_thread = max(1, len(queries) // 4)
        for threads in (1, 4, 8):
            def work():
                for q in queries[:per_thread]:
                    p.index_search(index_dir, q, 10)
            pool = [threading.Thread(target=work) for _ in range(threads)]
            t0 = time.perf_counter()
            for th in pool:
                th.start()
            for th in pool:
                th.join()
            secs = time.perf_counter() - t0
            total = threads * per_thread
            print(f"index_search from {threads} thread(s): {total} searches in {secs:.3f}s = {rate(total, secs)}")


if __name__ == "__main__":
    main()
