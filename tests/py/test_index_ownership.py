# What a build may write into and what it leaves out: path arguments that
# cannot name a directory, output directories that hold someone else's
# files or the source tree itself, ignore patterns that would backtrack,
# and files whose name or text is not UTF-8.
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import pelnar_py as p

SOURCE = "def owned_helper(x):\n    return x + 1\n"

# User files put beside and inside the output directory; none may go.
USER_FILES = ["notes.txt", "gen/keep.py", "gen/old/deep.txt", "products/item.py", "graph.bin",
              "names.idx", "strings.heap", "train.scratch/data.txt"]


def make_tree(root):
    (root / "pkg").mkdir(parents=True, exist_ok=True)
    (root / "pkg" / "a.py").write_text(SOURCE)


def put_user_files(d):
    for rel in USER_FILES:
        f = d / rel
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text("user data " + rel)
        os.utime(f, (0, 0))  # far older than any collection age


def user_files_intact(d):
    return [rel for rel in USER_FILES if (d / rel).read_text() != "user data " + rel]


def snapshot(d):
    return {str(f.relative_to(d)): f.read_bytes() for f in sorted(d.rglob("*")) if f.is_file()}


@pytest.mark.parametrize("entry", [p.index_build, p.index_build_report])
@pytest.mark.parametrize("src, out, name", [
    ("", None, "src"),
    ("", "x", "src"),
    ("t\0junk", None, "src"),
    ("t", "", "out"),
    ("t", "o\0ut", "out"),
])
def test_unusable_path_text_is_refused_by_name_before_anything_is_written(tmp_path, monkeypatch, entry, src,
                                                                          out, name):
    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path / "t")
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match=f"^{name} must not"):
        entry(src, out)
    assert snapshot(tmp_path) == before


def test_index_paths_of_every_entry_point_are_checked(tmp_path):
    calls = [
        lambda d: p.Index.open(d),
        lambda d: p.index_search(d, "q"),
        lambda d: p.index_search_ranked(d, "q"),
        lambda d: p.index_node(d, 1),
        lambda d: p.index_graph(d, "callers", "f"),
        lambda d: p.index_tune(d, []),
    ]
    for call in calls:
        for bad in ["", "a\0b"]:
            with pytest.raises(ValueError, match="^index_dir must not"):
                call(bad)


def test_awaitable_builds_check_their_paths_before_dispatch():
    import asyncio

    async def main():
        for call in [lambda: p.build(""), lambda: p.build_report("t", "\0"), lambda: p.search("", "q")]:
            with pytest.raises(ValueError):
                call()

    asyncio.run(main())


def flat_index(d, src, monkeypatch):
    # An index of the older flat layout: a flat generation's files at the
    # top of the directory, no CURRENT, a scratch directory beside them.
    built = d.parent / (d.name + "-built")
    monkeypatch.setenv("PELNAR_FORMAT", "flat")
    p.index_build(str(src), str(built))
    monkeypatch.delenv("PELNAR_FORMAT")
    generation = built / (built / "CURRENT").read_text().strip()
    shutil.move(str(generation), str(d))
    shutil.rmtree(built)
    (d / "train.scratch").mkdir()  # empty: nothing in it is anyone's
    (src / "pkg" / "b.py").write_text("def another():\n    pass\n")


# The user's files beside a real flat index, under names of the layout's
# files and folders whose contents do not check as the layout's.
BESIDE_FLAT = ["ann.bin", "ann.model.json", "ann.stamp", ".refs.spill", "products.pack.spool",
               "retrofit.scratch/notes.txt"]


def user_files_beside_flat_index(d, src, monkeypatch):
    flat_index(d, src, monkeypatch)
    for rel in BESIDE_FLAT:
        (d / rel).parent.mkdir(parents=True, exist_ok=True)
        (d / rel).write_text("precious user data")


HEADER_ONLY = "gen/fedcba9876543210fedcba9876543210/manifest.bin"


def manifest_header_only(d):
    # A folder named like a generation, long unchanged, holding a
    # manifest.bin of 24 bytes of a valid header (counting no more entries
    # than the file could hold) and then the user's text.
    f = d / HEADER_ONLY
    f.parent.mkdir(parents=True, exist_ok=True)
    head = b"PMAN" + (1).to_bytes(4, "little") + (0).to_bytes(8, "little") + (1).to_bytes(8, "little")
    f.write_bytes(head + b"precious user data, not a path list")
    os.utime(f.parent, (0, 0))


def lone_current(d):
    d.mkdir()
    (d / "CURRENT").write_text("gen/0123456789abcdef0123456789abcdef\n")


def folders_named_like_leftovers(d):
    for rel in ["gen/.staging-1-2/data.csv", "gen/0123456789abcdef0123456789abcdef.replaced-3-4/data.csv"]:
        (d / rel).parent.mkdir(parents=True, exist_ok=True)
        (d / rel).write_text("precious user data")
        os.utime(d / rel, (0, 0))
        os.utime((d / rel).parent, (0, 0))


def damaged_old_generations(d):
    # Older generations whose manifest.bin is cut short or runs on: damaged,
    # so kept whatever their age.
    gens = sorted(e for e in (d / "gen").iterdir() if len(e.name) == 32)
    for name, cut in [("a" * 32, -1), ("b" * 32, +1)]:
        shutil.copytree(gens[0], d / "gen" / name)
        m = d / "gen" / name / "manifest.bin"
        data = m.read_bytes()
        m.write_bytes(data[:cut] if cut < 0 else data + b"\0")
        os.utime(d / "gen" / name, (0, 0))


def named_like_flat_index(d):
    # The user's files under the names of the flat layout's.
    for rel in ["graph.bin", "manifest.bin", "names.idx", "strings.heap", "train.scratch/x"]:
        (d / rel).parent.mkdir(parents=True, exist_ok=True)
        (d / rel).write_text("precious user data")


# A lone file of the user's under a name the index writes at the top of its
# directory (or in its products drop folder): its contents do not show it
# is the index's, so the directory is no index.
LONE_NAMES = ["cochange.cache", "cochange.cache.tmp", "encoder.dir", "dense.channel",
              "products/" + "0" * 64 + ".ppb"]


def lone_user_file(rel):
    def make(d):
        (d / rel).parent.mkdir(parents=True, exist_ok=True)
        (d / rel).write_text("precious user data\n")
    return make


GENERATION_LIKE = "gen/0123456789abcdef0123456789abcdef/data.csv"


def generation_like_folder(d):
    # The user's folder under gen/ with a generation's name, long unchanged.
    f = d / GENERATION_LIKE
    f.parent.mkdir(parents=True, exist_ok=True)
    f.write_text("precious user data")
    os.utime(f.parent, (0, 0))


def existing_index(d, src):
    p.index_build(str(src), str(d))
    (src / "pkg" / "b.py").write_text("def another():\n    pass\n")


def gen_linked_to_another_index(d, src):
    # An index whose gen is a link to another index's (its generation long
    # unchanged, so a collection would take it).
    other = d.parent / "other-index"
    p.index_build(str(src), str(other))
    for g in (other / "gen").iterdir():
        os.utime(g, (0, 0))
    d.mkdir()
    os.symlink(other / "gen", d / "gen")


def gen_shared_through_links(d, src):
    # Two indexes keeping their generations in one folder elsewhere.
    shared = d.parent / "disk" / "generations"
    shared.mkdir(parents=True)
    for name in ["first", "second"]:
        built = d.parent / ("built-" + name)
        p.index_build(str(src), str(built))
        for g in (built / "gen").iterdir():
            shutil.move(str(g), str(shared / g.name))
            os.utime(shared / g.name, (0, 0))
        (built / "gen").rmdir()
        os.symlink(shared, built / "gen")
    os.rename(d.parent / "built-first", d)


# Entries beside a damaged CURRENT that are not the index's, and what
# CURRENT says: each is kept, and the build names the generation again.
def damaged_current_beside(entry):
    def make(d, src):
        existing_index(d, src)
        (d / "CURRENT").write_text("gen/0123456789abcdef0123456789abcdef\n" if entry == "file" else "damaged\n")
        if entry == "note":
            (d / "gen" / "notes.txt").write_text("precious user data")
        elif entry == "folder":
            (d / "gen" / "stuff").mkdir()
            (d / "gen" / "stuff" / "data.csv").write_text("precious user data")
        else:  # CURRENT names a regular file of a generation's name
            (d / "gen" / "0123456789abcdef0123456789abcdef").write_text("precious user data")
    return make


BESIDE_DAMAGED_CURRENT = {"note": "gen/notes.txt", "folder": "gen/stuff/data.csv",
                          "file": "gen/0123456789abcdef0123456789abcdef"}


# (case, how the output directory is made from (tmp, src), what is put in
# it from (out, src, monkeypatch), what happens)
OUT_CASES = [
    ("user files in it", lambda t, s: t / "mine", lambda o, s, m: put_user_files(o), "refused"),
    ("files named like the old layout", lambda t, s: t / "named", lambda o, s, m: named_like_flat_index(o),
     "refused"),
    ("a folder named like a generation", lambda t, s: t / "genlike", lambda o, s, m: generation_like_folder(o),
     "refused"),
    ("out is src", lambda t, s: s, None, "refused"),
    ("src inside out", lambda t, s: t, None, "refused"),
    ("src inside out/gen", lambda t, s: t, None, "refused-gen"),
    ("default", lambda t, s: None, None, "built"),
    ("new directory beside user files", lambda t, s: t / "fresh", None, "built"),
    ("empty directory", lambda t, s: t / "empty", lambda o, s, m: o.mkdir(), "built"),
    ("existing index", lambda t, s: t / "idx", lambda o, s, m: existing_index(o, s), "rebuilt"),
    ("existing index with a folder named like a generation", lambda t, s: t / "idx",
     lambda o, s, m: (existing_index(o, s), generation_like_folder(o)), "rebuilt"),
    ("old flat index", lambda t, s: t / "flat", lambda o, s, m: flat_index(o, s, m), "migrated"),
    ("old flat index beside user files of its names", lambda t, s: t / "flat",
     lambda o, s, m: user_files_beside_flat_index(o, s, m), "migrated"),
    ("a manifest.bin of a valid header only", lambda t, s: t / "hdr", lambda o, s, m: manifest_header_only(o),
     "refused"),
    ("a lone CURRENT naming a generation", lambda t, s: t / "lone", lambda o, s, m: lone_current(o), "refused"),
    ("folders named like a build's leftovers", lambda t, s: t / "left",
     lambda o, s, m: folders_named_like_leftovers(o), "refused"),
    ("existing index with folders named like leftovers and damaged generations", lambda t, s: t / "idx",
     lambda o, s, m: (existing_index(o, s), folders_named_like_leftovers(o), damaged_old_generations(o),
                      manifest_header_only(o)),
     "rebuilt"),
    ("gen a link to another index's", lambda t, s: t / "linked", lambda o, s, m: gen_linked_to_another_index(o, s),
     "refused-link"),
    ("gen shared by two indexes through links", lambda t, s: t / "shared",
     lambda o, s, m: gen_shared_through_links(o, s), "refused-link"),
] + [
    (f"a lone file named {rel}", lambda t, s: t / "lone", lambda o, s, m, rel=rel: lone_user_file(rel)(o), "refused")
    for rel in LONE_NAMES
] + [
    (f"damaged CURRENT beside a {entry} under gen", lambda t, s: t / "idx",
     lambda o, s, m, entry=entry: damaged_current_beside(entry)(o, s), "rebuilt")
    for entry in BESIDE_DAMAGED_CURRENT
]


@pytest.mark.parametrize("case, make_out, prepare, outcome", OUT_CASES, ids=[c[0] for c in OUT_CASES])
def test_output_directories(tmp_path, monkeypatch, case, make_out, prepare, outcome):
    src = tmp_path / "src"
    if outcome == "refused-gen":
        src = tmp_path / "gen" / "project"
    make_tree(src)
    put_user_files(tmp_path)
    put_user_files(src)
    out = make_out(tmp_path, src)
    if prepare:
        prepare(out, src, monkeypatch)

    if outcome.startswith("refused"):
        before = snapshot(tmp_path)
        with pytest.raises(RuntimeError, match="refusing to build the index into " + re.escape(str(out))) as e:
            p.index_build(str(src), str(out))
        assert snapshot(tmp_path) == before
        if outcome == "refused-link":
            # Named, and nothing written or collected through the link.
            assert str(out / "gen") + " is a symbolic link (to " in str(e.value)
        return

    report = p.index_build_report(str(src), None if out is None else str(out))
    assert report.reused is False and report.left_out == 0
    index_dir = src / ".pelnar" / "index" if out is None else out
    assert (index_dir / "CURRENT").is_file()
    assert p.Index.open(str(index_dir)).nodes("owned_helper")[0]["name"] == "owned_helper"
    if outcome == "migrated":
        left = sorted(f.name for f in out.iterdir())
        for name in ["graph.bin", "manifest.bin", "nodes.pseg", "strings.heap", "names.idx", "train.scratch"]:
            assert name not in left, name
        live = out / (out / "CURRENT").read_text().strip()
        for rel in BESIDE_FLAT if "user files" in case else []:
            assert (out / rel).read_text() == "precious user data", rel
            assert not (live / rel).exists(), rel  # nor carried into the generation
    if "generation" in case and "damaged" not in case:
        assert (out / GENERATION_LIKE).read_text() == "precious user data"
    if "damaged CURRENT" in case:
        rel = BESIDE_DAMAGED_CURRENT[case.split(" a ")[1].split(" ")[0]]
        assert (out / rel).read_text() == "precious user data", rel
    if "leftovers" in case:
        for name in ["a" * 32, "b" * 32]:
            assert (out / "gen" / name / "manifest.bin").is_file(), name
        for rel in [".staging-1-2", "0123456789abcdef0123456789abcdef.replaced-3-4"]:
            assert (out / "gen" / rel / "data.csv").read_text() == "precious user data", rel
        assert (out / HEADER_ONLY).read_bytes().endswith(b"not a path list")
    assert user_files_intact(tmp_path) == []
    assert user_files_intact(src) == []


@pytest.mark.parametrize("cache", ["cochange.cache", "cochange.cache.tmp"])
def test_a_build_interrupted_before_its_first_commit_can_be_resumed(tmp_path, cache):
    # What such a build leaves: its staging folder, the drop folder and the
    # co-change cache it saved (or the temporary of a save cut short), each
    # shown by its contents to be the index's.
    make_tree(tmp_path / "src")
    out = tmp_path / "out"
    (out / "gen" / ".staging-999-0").mkdir(parents=True)
    (out / "products").mkdir()
    rows = "3\tpkg/a.py\tpkg/b.py\n"
    text = f"pelnar-cochange/2 {'ab' * 20} 2000 {len(rows)}\n" + rows
    (out / cache).write_text(text if cache == "cochange.cache" else text[:-5])
    p.index_build(str(tmp_path / "src"), str(out))
    assert (out / "CURRENT").is_file()


def test_a_file_named_current_does_not_make_an_index(tmp_path):
    make_tree(tmp_path / "src")
    out = tmp_path / "db"
    out.mkdir()
    (out / "CURRENT").write_text("MANIFEST-000001\n")
    (out / "gen").mkdir()
    # The refusal says what it found.
    with pytest.raises(RuntimeError, match=re.escape("holds no index (it holds CURRENT (holds no generation name "
                                                     "(gen/<id>)), gen/ (no generation in it))")):
        p.index_build(str(tmp_path / "src"), str(out))
    assert (out / "CURRENT").read_text() == "MANIFEST-000001\n"


@pytest.mark.parametrize("text", ["", "hello\n", "fen/<id>\n"])
def test_a_current_that_names_no_generation_is_rebuilt_like_a_missing_one(tmp_path, text):
    make_tree(tmp_path / "src")
    out = tmp_path / "out"
    p.index_build(str(tmp_path / "src"), str(out))
    live = (out / "CURRENT").read_text().strip()
    (out / "CURRENT").write_text(text.replace("<id>", live[len("gen/"):]))
    # Queries name the file they could not use.
    with pytest.raises(RuntimeError, match="^" + re.escape(str(out / "CURRENT")) + ": holds no generation name"):
        p.Index.open(str(out))
    with pytest.raises(RuntimeError, match="^" + re.escape(str(out / "CURRENT")) + ": "):
        p.index_search(str(out), "owned_helper")
    # So do they where CURRENT is gone and nothing else makes an index.
    (out / "CURRENT").unlink()
    with pytest.raises(RuntimeError, match="^" + re.escape(str(out / "CURRENT")) + ": No such file"):
        p.index_node(str(out), 0)

    p.index_build(str(tmp_path / "src"), str(out))
    assert (out / "CURRENT").read_text().startswith("gen/")
    assert p.Index.open(str(out)).nodes("owned_helper")[0]["name"] == "owned_helper"
    assert (out / live).is_dir()  # what was there is kept, and collected only with age


HANG_CHILD = textwrap.dedent("""
    import sys
    import pelnar_py as p
    print(p.index_build(sys.argv[1], sys.argv[2]))
""")


def test_an_ignore_pattern_that_backtracks_does_not_stall_the_build(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / ".ignore").write_text("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n")
    for i in range(3):
        (src / (("a" * 47) + f"{i}.py")).write_text(f"def f{i}():\n    pass\n")
    # A hang detector: a linear matcher answers in milliseconds.
    done = subprocess.run([sys.executable, "-c", HANG_CHILD, str(src), str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("parsed 3 files")


def test_files_left_out_are_counted_and_named_and_latin1_text_is_indexed(tmp_path, capfd):
    src = os.fsencode(tmp_path / "src")
    os.makedirs(src)
    with open(os.path.join(src, b"latin.py"), "wb") as f:
        f.write(b"# Auteur: Fran\xe7ois\ndef latin_helper():\n    return 1\n")
    with open(os.path.join(src, b"bad\xffname.py"), "wb") as f:
        f.write(b"def bad_name_helper():\n    pass\n")
    os.makedirs(os.path.join(src, b"dir\xfe"))
    with open(os.path.join(src, b"dir\xfe", b"inner.py"), "wb") as f:
        f.write(b"def inner_helper():\n    pass\n")
    with open(os.path.join(src, b"fine.py"), "wb") as f:
        f.write(b"def fine_helper():\n    pass\n")
    out = str(tmp_path / "out")
    capfd.readouterr()

    report = p.index_build_report(os.fsdecode(src), out)
    err = capfd.readouterr().err
    assert report.left_out == 2
    warnings = [line for line in err.splitlines() if "left out" in line]
    assert len(warnings) == 1
    assert "bad\\xffname.py (path is not valid UTF-8)" in warnings[0]
    assert "dir\\xfe/inner.py (path is not valid UTF-8)" in warnings[0]
    ix = p.Index.open(out)
    for name in ["latin_helper", "fine_helper"]:
        assert [r["name"] for r in ix.nodes(name)] == [name]
    # The unchanged exit says it too.
    line = p.index_build(os.fsdecode(src), out)
    assert line.startswith("unchanged") and line.endswith("; 2 files left out")


def _chain(op, term, n):
    return op.join([term] * n)


# Files of the depths and lengths real code and generated code reach: each
# parses in milliseconds and is indexed with its tree (its function found).
SMALL_DEEP_FILES = [
    ("nested.json", None, "[" * 800 + "1" + "]" * 800),
    ("objects.json", None, '{"a":' * 800 + "1" + "}" * 800),
    ("calls.py", "deep_calls", "def deep_calls():\n    return " + "f(" * 800 + "1" + ")" * 800 + "\n"),
    ("lists.py", "nested_lists", "def nested_lists():\n    return " + "[" * 500 + "]" * 500 + "\n"),
    ("chain.c", "chain", "int chain(int a) {\n  return " + _chain(" + ", "a", 1600) + ";\n}\n"),
    ("parts.js", "table", "function table() {\n  return " +
     " +\n    ".join('"part %d"' % i for i in range(1600)) + ";\n}\n"),
    ("sum.go", "sum", "package p\n\nfunc sum() int {\n\treturn " + _chain(" + ", "1", 1600) + "\n}\n"),
    ("blocks.rs", "blocks", "fn blocks() {\n" + "{" * 300 + "}" * 300 + "\n}\n"),
    ("branches.java", "branches",
     "class Deep {\n  void branches(boolean a) {\n" + "if (a) {\n" * 200 + "}\n" * 200 + "  }\n}\n"),
    ("flow.yaml", None, "a: " + "[" * 300 + "1" + "]" * 300 + "\n"),
]


def test_small_files_nested_as_deep_as_real_code_are_indexed_with_their_trees(tmp_path, capfd):
    src = tmp_path / "src"
    src.mkdir()
    for name, _, text in SMALL_DEEP_FILES:
        (src / name).write_text(text)
    capfd.readouterr()
    report = p.index_build_report(str(src), str(tmp_path / "out"))
    assert report.left_out == 0, capfd.readouterr().err
    ix = p.Index.open(str(tmp_path / "out"))
    for name, function, _ in SMALL_DEEP_FILES:
        if function:
            assert [r["name"] for r in ix.nodes(function)] == [function], name

    # Past the depth limit (far above real code) a file is named for its
    # depth, not for its parse: whether its tree nests too deep or its
    # parse already stopped there.
    (src / "abyss.json").write_text("[" * 60000 + "]" * 60000)
    (src / "abyss.yaml").write_text("a: " + "[" * 120000 + "]" * 120000 + "\n")
    capfd.readouterr()
    report = p.index_build_report(str(src), str(tmp_path / "out"))
    err = capfd.readouterr().err
    assert report.left_out == 2
    for name in ["abyss.json", "abyss.yaml"]:
        assert name + " (nested too deep, indexed without its tree)" in err


QUERY_CHILD = textwrap.dedent("""
    import json
    import sys
    import pelnar_py as p

    d = sys.argv[1]
    calls = {
        "open": lambda: p.Index.open(d),
        "search": lambda: p.index_search(d, "owned_helper"),
        "ranked": lambda: p.index_search_ranked(d, "owned_helper"),
        "graph": lambda: p.index_graph(d, "callers", "owned_helper"),
        "node": lambda: p.index_node(d, 0),
    }
    out = {}
    for name, call in calls.items():
        try:
            call()
            out[name] = None
        except RuntimeError as e:
            out[name] = str(e)
    print(json.dumps(out))
""")


def run_child(script, *args):
    # A hang detector: each of these answers in well under a second.
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return done.stdout


def fifo_current(out, live):
    os.mkfifo(out / "CURRENT")


def link_current(target):
    def make(out, live):
        os.symlink(target.replace("<live>", str(out.parent / "good-current")), out / "CURRENT")
        (out.parent / "good-current").write_text(live + "\n")
    return make


def text_current(data):
    def make(out, live):
        (out / "CURRENT").write_bytes(data.replace(b"<live>", live.encode()))
    return make


def directory_current(out, live):
    (out / "CURRENT").mkdir()


def loop_current(out, live):
    os.symlink("CURRENT", out / "CURRENT")


# (case, how CURRENT is replaced given (out, "gen/<id>"), the reason the
# error gives)
CURRENT_KINDS = [
    ("FIFO", fifo_current, "is a FIFO"),
    ("link to /dev/zero", link_current("/dev/zero"), "is a symbolic link"),
    ("link to a good copy", link_current("<live>"), "is a symbolic link"),
    ("dangling link", link_current("/nonexistent/pelnar-current"), "is a symbolic link"),
    ("link loop", loop_current, "is a symbolic link"),
    ("directory", directory_current, "is a directory"),
    ("NUL after the name", text_current(b"<live>\0\n"), "holds no generation name"),
    ("oversize", text_current(b"<live>\n" + b" " * 8192), "is larger than 4096 bytes"),
    ("path out of gen", text_current(b"gen/../<live>\n"), "holds no generation name"),
    ("path below a generation", text_current(b"<live>/nodes\n"), "holds no generation name"),
    ("other text", text_current(b"hello\n"), "holds no generation name"),
    ("empty", text_current(b""), "holds no generation name"),
    ("missing generation", text_current(b"gen/0123456789abcdef0123456789abcdef\n"), "names gen/0123456789abcdef0123456789abcdef, which is no generation"),
]


@pytest.fixture(scope="module")
def built_index(tmp_path_factory):
    base = tmp_path_factory.mktemp("current")
    make_tree(base / "src")
    p.index_build(str(base / "src"), str(base / "out"))
    return base


@pytest.mark.parametrize("case, damage, reason", CURRENT_KINDS, ids=[c[0] for c in CURRENT_KINDS])
def test_a_damaged_current_fails_queries_at_once_and_a_build_repairs_it(tmp_path, built_index, case, damage,
                                                                       reason):
    import json

    src = tmp_path / "src"
    out = tmp_path / "out"
    shutil.copytree(built_index / "src", src)
    shutil.copytree(built_index / "out", out, symlinks=True)
    live = (out / "CURRENT").read_text().strip()
    (out / "CURRENT").unlink()
    damage(out, live)

    answers = json.loads(run_child(QUERY_CHILD, out))
    for name, error in answers.items():
        assert error is not None, name
        assert error.startswith(str(out / "CURRENT") + ": " + reason), (name, error)

    assert run_child(HANG_CHILD, src, out).startswith("parsed ")
    assert (out / "CURRENT").is_file() and not (out / "CURRENT").is_symlink()
    assert (out / "CURRENT").read_text().startswith("gen/")
    assert p.Index.open(str(out)).nodes("owned_helper")[0]["name"] == "owned_helper"
    assert (out / live).is_dir()  # the generation it named is kept
    if case == "link to a good copy":
        assert (tmp_path / "good-current").read_text() == live + "\n"  # a link's target is not written through


def link_gen(out, other):
    # The index's gen a link to another index's, CURRENT naming that
    # index's live generation.
    shutil.rmtree(out / "gen")
    os.symlink(other / "gen", out / "gen")
    (out / "CURRENT").write_text((other / "CURRENT").read_text())
    return out / "gen"


def link_live_generation(out, other):
    # The generation CURRENT names a link to another index's.
    live = out / (out / "CURRENT").read_text().strip()
    shutil.rmtree(live)
    os.symlink(other / (other / "CURRENT").read_text().strip(), live)
    return live


# (case, how the link is made given (out, other), whether the queries ask
# for the generation itself rather than the index, what a build then does)
LINKED = [
    ("gen", link_gen, False, "refused"),
    ("gen, its generation asked for itself", link_gen, True, "refused"),
    ("the live generation", link_live_generation, False, "rebuilt"),
]


@pytest.mark.parametrize("case, link, by_generation, outcome", LINKED, ids=[c[0] for c in LINKED])
def test_a_gen_or_generation_linked_to_another_index_fails_queries_naming_the_link(tmp_path, built_index, case,
                                                                                   link, by_generation, outcome):
    import json

    src = tmp_path / "src"
    out = tmp_path / "out"
    other = tmp_path / "other"
    shutil.copytree(built_index / "src", src)
    shutil.copytree(built_index / "out", out, symlinks=True)
    (tmp_path / "other-src" / "pkg").mkdir(parents=True)
    (tmp_path / "other-src" / "pkg" / "a.py").write_text("def foreign_helper(x):\n    return x - 1\n")
    p.index_build(str(tmp_path / "other-src"), str(other))
    linked = link(out, other)
    before = snapshot(other)

    # No query answers from the other index: each names the link.
    answers = json.loads(run_child(QUERY_CHILD, out / (out / "CURRENT").read_text().strip() if by_generation else out))
    for name, error in answers.items():
        assert error is not None and error.startswith(str(linked) + ": is a symbolic link"), (name, error)

    if outcome == "refused":
        with pytest.raises(RuntimeError, match=re.escape(str(out / "gen")) + " is a symbolic link"):
            p.index_build(str(src), str(out))
    else:
        assert not run_child(HANG_CHILD, src, out).startswith("unchanged")
        live = out / (out / "CURRENT").read_text().strip()
        assert live.is_dir() and not live.is_symlink()
        assert p.Index.open(str(out)).nodes("owned_helper")[0]["name"] == "owned_helper"
    assert snapshot(other) == before


def test_a_current_directory_holding_files_is_not_removed(built_index, tmp_path):
    out = tmp_path / "out"
    shutil.copytree(built_index / "out", out)
    (out / "CURRENT").unlink()
    (out / "CURRENT").mkdir()
    (out / "CURRENT" / "mine.txt").write_text("precious user data")
    with pytest.raises(RuntimeError, match=re.escape(str(out / "CURRENT")) + ": is a directory that is not empty"):
        p.index_build(str(built_index / "src"), str(out))
    assert (out / "CURRENT" / "mine.txt").read_text() == "precious user data"


# A switch tuning writes at the top of the index (encoder.dir,
# dense.channel) that is a folder holding a file: a search says what it is
# and what to do; the build moves it aside beside it, with all it holds,
# says so, and the index searches again.
@pytest.mark.parametrize("switch", ["encoder.dir", "dense.channel"])
def test_a_switch_that_is_a_folder_is_moved_aside_with_what_it_holds(built_index, tmp_path, capfd, switch):
    out = tmp_path / "out"
    shutil.copytree(built_index / "out", out)
    (out / switch).mkdir()
    (out / switch / "mine.txt").write_text("precious user data")
    with pytest.raises(RuntimeError) as e:
        p.index_search(str(out), "owned_helper")
    assert str(e.value).startswith(str(out / switch) + ": is a directory: a side file of the index is a folder")
    assert "the build moves the folder aside, keeping what it holds" in str(e.value)

    capfd.readouterr()
    p.index_build(str(built_index / "src"), str(out))
    aside = out / (switch + ".aside-1")
    assert str(out / switch) + " was a folder" in capfd.readouterr().err
    assert (aside / "mine.txt").read_text() == "precious user data"
    assert not (out / switch).exists()
    assert "owned_helper" in p.index_search(str(out), "owned_helper")
    # The folder set aside is the index's own entry: a later build goes on.
    p.index_build(str(built_index / "src"), str(out))
    assert (aside / "mine.txt").read_text() == "precious user data"


# An out that is a symbolic link leading nowhere (missing, a loop) is
# refused naming it; nothing is made through it.
@pytest.mark.parametrize("target", ["missing", "loop"])
def test_an_out_that_is_a_dangling_link_is_refused_by_name(tmp_path, target):
    make_tree(tmp_path / "src")
    out = tmp_path / "out"
    os.symlink(out if target == "loop" else tmp_path / "missing", out)
    with pytest.raises(RuntimeError, match="refusing to build the index into " + re.escape(str(out)) +
                       ": it is a symbolic link to nothing that can hold it"):
        p.index_build(str(tmp_path / "src"), str(out))
    assert not (tmp_path / "missing").exists()
