"""register_dynamic_language: grammars loaded from shared libraries.

The grammar library is compiled here from the pinned JSON grammar source
(entry point renamed to tree_sitter_myjson), next to tiny stub libraries
whose "grammar" reports a chosen ABI version. The registry is set once per
process, so every successful registration runs in a fresh interpreter.
"""

import collections.abc
import dataclasses
import glob
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import textwrap

import pytest

import pelnar_py

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The library-path map key for this platform.
TRIPLE = f"{platform.machine()}-unknown-linux-gnu"
PREFIX = "registering dynamic language failed\n\nCaused by:\n"


def _json_src_dir():
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "fetch_deps.py"), "--print-dir",
                          "tree-sitter-json"], capture_output=True, text=True, cwd=ROOT)
    if out.returncode != 0:
        return None
    hits = glob.glob(os.path.join(out.stdout.strip(), "**", "src", "parser.c"), recursive=True)
    return os.path.dirname(hits[0]) if hits else None


def _cc(args):
    subprocess.run(["cc", "-shared", "-fPIC", "-O0", "-w", *args], check=True)


@pytest.fixture(scope="module")
def libs(tmp_path_factory):
    if shutil.which("cc") is None:
        pytest.skip("no C compiler")
    src = _json_src_dir()
    if src is None:
        pytest.skip("the pinned JSON grammar source is not in the deps cache")
    d = tmp_path_factory.mktemp("dynlibs")
    _cc([f"-I{src}", "-Dtree_sitter_json=tree_sitter_myjson", "-o", str(d / "myjson.so"),
         os.path.join(src, "parser.c")])
    for version in (12, 16):
        c = d / f"abi{version}.c"
        c.write_text(f"static const unsigned fake[256] = {{{version}}};\n"
                     "const void* tree_sitter_stub(void) { return fake; }\n")
        _cc(["-o", str(d / f"abi{version}.so"), str(c)])
    (d / "not_elf.so").write_text("not a library")
    return d


def run_fresh(code, cwd):
    """Runs `code` in a new interpreter (importing the module this one
    imported); returns its stdout."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(pelnar_py.__file__)), env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, cwd=cwd, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


def raised(arg):
    try:
        pelnar_py.register_dynamic_language(arg)
    except BaseException as e:  # noqa: BLE001
        return type(e), str(e)
    return None


def test_surface_entry():
    f = pelnar_py.register_dynamic_language
    assert f.__name__ == "register_dynamic_language"
    assert f.__text_signature__ == "(dict)"
    assert f.__doc__ is None


# Failures leave the registry unset, so they run in this process.
def test_loading_failures(libs):
    lib = str(libs / "myjson.so")
    cases = [
        ({"myjson": {"library_path": str(libs / "missing.so"), "extensions": []}},
         "    0: cannot get the absolute path of dynamic lib\n    1: No such file or directory (os error 2)"),
        ({"nosuch": {"library_path": lib, "extensions": []}},
         "    0: cannot read symbol\n    1: dlsym failed\n    2: "),
        ({"myjson": {"library_path": str(libs / "not_elf.so"), "extensions": []}},
         "    0: cannot load lib\n    1: dlopen failed\n    2: "),
        ({"stub": {"library_path": str(libs / "abi12.so"), "extensions": []}},
         "    Incompatible tree-sitter parser version `12`"),
        ({"stub": {"library_path": str(libs / "abi16.so"), "extensions": []}},
         "    Incompatible tree-sitter parser version `16`"),
        ({"myjson": {"library_path": {"x86_64-apple-darwin": lib}, "extensions": []}},
         f"    Target dynamic lib `{TRIPLE}` is not configure"),
        # Unknown keys are ignored: the call gets as far as loading.
        ({"nosuch": {"library_path": lib, "extensions": [], "colour": object()}},
         "    0: cannot read symbol"),
    ]
    for arg, text in cases:
        kind, msg = raised(arg)
        assert kind is RuntimeError, (arg, msg)
        assert msg.startswith(PREFIX + text), msg
    # The missing symbol's name reaches the loader's text.
    assert "tree_sitter_nosuch" in raised({"nosuch": {"library_path": lib, "extensions": []}})[1]


@dataclasses.dataclass
class Opts:
    library_path: object
    extensions: object
    meta_var_char: object = None


class Pairs(collections.abc.Mapping):
    """A mapping whose items repeat a key."""

    def __init__(self, items):
        self._items = items

    def __getitem__(self, k):
        return dict(self._items)[k]

    def __iter__(self):
        return iter(k for k, _ in self._items)

    def __len__(self):
        return len(self._items)

    def items(self):
        return list(self._items)


class Raising(Pairs):
    """A mapping whose items cannot be read."""

    def __init__(self):
        super().__init__([])

    def items(self):
        raise KeyError("boom")


def test_reading_failures():
    cases = [
        ({"x": {"extensions": []}}, Exception, "missing field `library_path`"),
        ({"x": {"library_path": "a.so"}}, Exception, "missing field `extensions`"),
        ({"x": {"library_path": 5, "extensions": []}}, Exception,
         "data did not match any variant of untagged enum LibraryPath"),
        ({"x": {"library_path": {TRIPLE: 5}, "extensions": []}}, Exception,
         "data did not match any variant of untagged enum LibraryPath"),
        ({"x": {"library_path": "a.so", "extensions": [], "meta_var_char": "ab"}}, ValueError,
         "expected a str of length 1 for char"),
        ({"x": {"library_path": "a.so", "extensions": [], "expando_char": ""}}, ValueError,
         "expected a str of length 1 for char"),
        ({"x": {"library_path": "a.so", "extensions": [1]}}, TypeError,
         "unexpected type: 'int' object is not an instance of 'str'"),
        ({"x": {"library_path": "a.so", "extensions": "py"}}, TypeError,
         "unexpected type: 'str' object is not an instance of 'Sequence'"),
        ({"x": {"library_path": "a.so", "extensions": [], "language_symbol": 3}}, TypeError,
         "unexpected type: 'int' object is not an instance of 'str'"),
        ({1: {"library_path": "a.so", "extensions": []}}, TypeError,
         "unexpected type: 'int' object is not an instance of 'str'"),
        ({"x": {"library_path": "a.so", "extensions": [], 2: "y"}}, TypeError,
         "dict keys must have type str"),
        ({"x": Opts("a.so", ["a"], meta_var_char="$$")}, ValueError, "expected a str of length 1 for char"),
        ({"x": Pairs([("library_path", "a.so"), ("extensions", []), ("extensions", [])])}, Exception,
         "duplicate field `extensions`"),
        (type("D", (dict,), {})(x={"extensions": []}), Exception, "missing field `library_path`"),
        ({"x": Raising()}, KeyError, "'boom'"),
        ([("x", {})], TypeError, "register_dynamic_language() argument 'dict' must be dict, not list"),
    ]
    for arg, kind, text in cases:
        assert raised(arg) == (kind, text), arg
    with pytest.raises(TypeError, match="dict"):
        pelnar_py.register_dynamic_language()
    with pytest.raises(TypeError, match="dict"):
        pelnar_py.register_dynamic_language({}, dict={})


def test_unreadable_working_directory_is_an_os_error(libs, tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    out = run_fresh(f"""
        import os, pelnar_py
        os.chdir({str(gone)!r})
        os.rmdir({str(gone)!r})
        try:
            pelnar_py.register_dynamic_language({{"myjson": {{"library_path": "myjson.so", "extensions": []}}}})
        except OSError as e:
            print(type(e).__name__)
    """, cwd=libs)
    assert out.strip() == "FileNotFoundError"


def test_registered_grammar_parses_and_matches(libs):
    out = run_fresh("""
        import pelnar_py as p
        print(p.register_dynamic_language({
            "myjson": {"library_path": "myjson.so", "extensions": ["mj"]},
            "mu": {"library_path": {"x86_64-apple-darwin": "nope.so", %r: "myjson.so"},
                   "language_symbol": "tree_sitter_myjson",
                   "meta_var_char": "\u00b5", "extensions": ["mu"]},
            # A built-in alias: registered, but the name still means Python.
            "python": {"library_path": "myjson.so", "language_symbol": "tree_sitter_myjson",
                       "extensions": ["pj"]},
        }))
        root = p.SgRoot('{"a": [1, 2], "b": {"c": true}}', "myjson").root()
        print(root.kind(), root.find(pattern="[$$$A]").text())
        m = root.find(pattern='{"c": $V}')
        print(m.text(), m["V"].kind())
        print([n.text() for n in root.find_all(kind="pair")])
        print([n.field("key").text() for n in root.find_all(kind="pair", has={"kind": "object"})])
        try:
            root.find(kind="no_such_kind")
        except RuntimeError as e:
            print(str(e).splitlines()[-1].strip())
        m = p.SgRoot('[1, {"x": 2}]', "mu").root().find(pattern='{"x": \u00b5V}')
        print(m.text(), m.get_match("V").text())
        print(p.SgRoot("x = 1", "python").root().kind())
        for name in ["MyJson", "pj"]:
            try:
                p.SgRoot("[]", name)
            except ValueError as e:
                print(e)
    """ % TRIPLE, cwd=libs).splitlines()
    assert out == [
        "None",
        "document [1, 2]",
        '{"c": true} true',
        repr(['"a": [1, 2]', '"b": {"c": true}', '"c": true']),
        repr(['"b"']),
        "3: Kind `no_such_kind` is invalid.",
        '{"x": 2} 2',
        "module",
        "unknown language `MyJson`.",
        "unknown language `pj`.",
    ]


def test_register_then_later_calls(libs):
    out = run_fresh("""
        import pelnar_py as p
        spec = {"myjson": {"library_path": "myjson.so", "extensions": ["mj"]}}
        print(p.register_dynamic_language(spec))
        # Exactly the same again (here through an absolute path): nothing to do.
        import os
        print(p.register_dynamic_language(
            {"myjson": {"library_path": os.path.abspath("myjson.so"), "extensions": ["mj"]}}))
        for arg in [
            {"myjson": {"library_path": "myjson.so", "extensions": ["json5"]}},
            {"other": {"library_path": "myjson.so", "language_symbol": "tree_sitter_myjson",
                       "extensions": ["o"]}},
            {"other": {"library_path": "missing.so", "extensions": []}},
        ]:
            try:
                p.register_dynamic_language(arg)
            except RuntimeError as e:
                print(repr(str(e)))
        root = p.SgRoot('{"a": [1, 2]}', "myjson").root()
        print(root.kind(), root.find(pattern="[$$$A]").text())
        try:
            p.SgRoot("{}", "other")
        except ValueError as e:
            print(e)
    """, cwd=libs).splitlines()
    assert out[:2] == ["None", "None"]
    assert out[2] == repr(PREFIX + "    Dynamic language `myjson` is already registered with other settings")
    assert out[3] == repr(PREFIX + "    Dynamic language `other` cannot be registered: "
                          "the registry of dynamic languages is already set")
    assert out[4].startswith(repr(PREFIX + "    0: cannot get the absolute path of dynamic lib")[:-1])
    assert out[5:] == ["document [1, 2]", "unknown language `other`."]


def test_empty_call_and_failed_call_leave_the_registry_open(libs):
    out = run_fresh("""
        import pelnar_py as p
        print(p.register_dynamic_language({}))
        try:
            p.register_dynamic_language({
                "myjson": {"library_path": "myjson.so", "extensions": ["mj"]},
                "stub": {"library_path": "abi12.so", "extensions": ["st"]},
            })
        except RuntimeError as e:
            print(str(e).splitlines()[-1].strip())
        print(p.register_dynamic_language(
            {"myjson": {"library_path": "myjson.so", "extensions": ["mj"], "meta_var_char": "\u00b5"}}))
        print(p.SgRoot("[1]", "myjson").root().kind())
        try:
            p.SgRoot("[1]", "stub")
        except ValueError as e:
            print(e)
    """, cwd=libs).splitlines()
    assert out == ["None", "Incompatible tree-sitter parser version `12`", "None", "document",
                   "unknown language `stub`."]
