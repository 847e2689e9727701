# Under any address-space limit (`ulimit -v`) a build through the module
# ends with the interpreter alive: it succeeds (files whose trees do not fit
# left out as out of memory), or raises an error that says memory ran out
# and names the phase. Each limit in a child interpreter, the limit set over
# what it maps once the module is loaded.
import os
import resource
import signal
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import resource, sys
    if "asan" in open("/proc/self/maps").read():
        print("outcome: skip")  # the sanitizer's shadow memory rules out a limit
        sys.exit(0)
    import pelnar_py
    extra = int(sys.argv[3]) << 20
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, used + extra))
    try:
        r = pelnar_py.index_build_report(sys.argv[1], sys.argv[2])
        print("outcome: built", r.indexed, r.left_out, flush=True)
    except MemoryError:
        print("outcome: MemoryError", flush=True)
    except RuntimeError as e:
        print("outcome: error", e, flush=True)
""")


def write_tree(root):
    for i in range(10):
        pkg = root / "pkg"
        pkg.mkdir(exist_ok=True)
        (pkg / f"m{i}.py").write_text(
            f"import os\nfrom pkg import m0\n\n\nclass C{i}:\n    def run(self, x):\n        if x:\n"
            f"            return m0.C0().run(x)\n        return os.path.join('a', f'{{x}}')\n")
        (root / f"w{i}.js").write_text(f"export function w{i}(a) {{\n  return `v ${{a}}`;\n}}\n")
    (root / "README.md").write_text("# Tool\n\n- item\n  - nested\n")
    (root / "conf.yaml").write_text("a:\n  b:\n    - c\n")


@pytest.mark.parametrize("extra_mib", [0, 96, 160, 320, 1024])
def test_no_address_space_limit_kills_the_interpreter(tmp_path, extra_mib):
    src = tmp_path / "src"
    src.mkdir()
    write_tree(src)
    env = dict(os.environ, PELNAR_INDEX_THREADS="2")
    run = subprocess.run([sys.executable, "-c", CHILD, str(src), str(tmp_path / "out"), str(extra_mib)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, (
        f"signal {signal.Signals(-run.returncode).name}" if run.returncode < 0 else run.returncode, run.stderr[-2000:])
    outcome = run.stdout.strip().splitlines()[-1]
    if outcome.startswith("outcome: built"):
        _, _, indexed, left_out = outcome.split()
        assert int(indexed) == 22
        if int(left_out):
            assert "out of memory, indexed without its tree" in run.stderr
        if extra_mib == 1024:
            assert int(left_out) == 0
    elif outcome != "outcome: skip":
        assert outcome.startswith("outcome: error"), outcome
        assert extra_mib < 1024, outcome
        assert "out of memory in the " in outcome and " phase" in outcome, outcome


@pytest.mark.parametrize("extra_gib", [1, 2, 10, 12])
def test_a_file_indexed_under_a_limit_is_indexed_under_every_larger_one(tmp_path, extra_gib):
    # A 0.8 MB Python file (a tree of some 50 MB) after a small one, indexed
    # whole under each limit from 1 GiB up. The thread's tree arena reserved
    # 8 GiB of address space at its first parse wherever that still fit, so
    # from about 9 GiB up the build held more than the limit's quarter left
    # free and the large file was left out as out of memory, though smaller
    # limits indexed it. (Few files: the build reads them in order on one
    # thread.)
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    if hard != resource.RLIM_INFINITY and hard < (extra_gib + 1) << 30:
        pytest.skip("the hard address-space limit is below the case's")
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.py").write_text("def first():\n    return 1\n")
    unit = "".join(f"class K{i}:\n    def run(self, x):\n        return [v * {i} for v in x if v]\n\n\n"
                   for i in range(100))
    (src / "big.py").write_text(unit * 110)
    run = subprocess.run([sys.executable, "-c", CHILD, str(src), str(tmp_path / "out"), str(extra_gib << 10)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    outcome = run.stdout.strip().splitlines()[-1]
    if outcome == "outcome: skip":
        return
    assert outcome == "outcome: built 2 0", (outcome, run.stderr[-2000:])


def test_a_one_line_file_of_deep_scopes_does_not_fail_the_build(tmp_path):
    # C++ namespaces nested 12,000 deep on one line (445 KB) beside five
    # ordinary files: each scope's signature was its whole remaining line,
    # and the pack of them ran a build under a few GB out of memory. The
    # build succeeds with the ordinary files indexed.
    src = tmp_path / "src"
    src.mkdir()
    levels = 12000
    (src / "deep.cpp").write_text(
        "".join(f"namespace n{i} {{ void f{i}() {{ g(); }} " for i in range(levels)) + "} " * levels + "\n")
    for i in range(5):
        (src / f"ok{i}.py").write_text(f"def ordinary_{i}():\n    return {i}\n")
    env = dict(os.environ, PELNAR_INDEX_THREADS="2")
    run = subprocess.run([sys.executable, "-c", CHILD, str(src), str(tmp_path / "out"), "1024"],
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    outcome = run.stdout.strip().splitlines()[-1]
    if outcome == "outcome: skip":
        return
    assert outcome.startswith("outcome: built"), outcome
    _, _, indexed, left_out = outcome.split()
    assert int(indexed) == 6
    if int(left_out):
        assert "indexed without its tree" in run.stderr
    import pelnar_py
    index = pelnar_py.Index.open(str(tmp_path / "out"))
    for i in range(5):
        assert index.nodes(f"ordinary_{i}"), i


def test_a_file_larger_than_the_address_space_is_left_out_and_named(tmp_path):
    # A sparse 2 GiB data file (no disk) past the size cap, under a limit
    # of a quarter of its size: it is never read whole, so the build
    # succeeds, the file indexed without its tree and named, the rest whole.
    src = tmp_path / "src"
    src.mkdir()
    write_tree(src)
    with open(src / "data.json", "wb") as f:
        f.truncate(2 << 30)
    env = dict(os.environ, PELNAR_INDEX_THREADS="2")
    try:
        run = subprocess.run([sys.executable, "-c", CHILD, str(src), str(tmp_path / "out"), "512"],
                             env=env, capture_output=True, text=True, timeout=300)
    finally:
        os.unlink(src / "data.json")
    assert run.returncode == 0, (
        f"signal {signal.Signals(-run.returncode).name}" if run.returncode < 0 else run.returncode, run.stderr[-2000:])
    outcome = run.stdout.strip().splitlines()[-1]
    if outcome == "outcome: skip":
        return
    assert outcome == "outcome: built 23 1", (outcome, run.stderr[-2000:])
    assert "1 files left out of the index: " in run.stderr, run.stderr[-2000:]
    assert "data.json (larger than 32 MiB, indexed without its tree)" in run.stderr, run.stderr[-2000:]
