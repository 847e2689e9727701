# Shapes whose linking once grew with the square of their size, kept small
# here (the costs are bench/link_scaling's): one import clause naming many
# bindings, each called, in each language's form of a long import list,
# links every call to the definition the clause imports; and in a tree of
# apps whose files share their names, each module import reaches its own
# app's module, never a namesake elsewhere.
import pytest

from trees import build_tree

N = 300


def names(sep, prefix="a"):
    return sep.join(f"{prefix}{i}" for i in range(N))


def lines(fmt):
    return "".join(fmt.format(a=f"a{i}", i=i) for i in range(N))


# (form, {path: text}, the calling function, the file defining the a_i)
CLAUSES = [
    ("js import list", {
        "m.js": lines("export function {a}() {{}}\n"),
        "main.js": "import {" + names(", ") + "} from './m';\nfunction run() {\n" + lines("  {a}();\n") + "}\n",
    }, "run", "m.js"),
    ("js destructured require", {
        "m.js": lines("function {a}() {{}}\n") + "module.exports = {" + names(", ") + "};\n",
        "main.js": "const {" + names(", ") + "} = require('./m');\nfunction run() {\n" + lines("  {a}();\n") + "}\n",
    }, "run", "m.js"),
    ("ts type import list", {
        "m.ts": lines("export function {a}() {{}}\n"),
        "main.ts": "import type {" + names(", ") + "} from './m';\nfunction run() {\n" + lines("  {a}();\n") + "}\n",
    }, "run", "m.ts"),
    ("python parenthesised from-import", {
        "m.py": lines("def {a}(): pass\n"),
        "main.py": "from m import (" + names(",\n    ") + ")\ndef run():\n" + lines("    {a}()\n"),
    }, "run", "m.py"),
    ("rust use tree", {
        "Cargo.toml": '[package]\nname = "x"\nversion = "0.1.0"\n',
        "src/m.rs": lines("pub fn {a}() {{}}\n"),
        "src/main.rs": "mod m;\nuse crate::m::{" + names(", ") + "};\nfn run() {\n" + lines("    {a}();\n") + "}\n",
    }, "run", "m.rs"),
    ("go import group", {
        "go.mod": "module ex.com/x\n\ngo 1.20\n",
        "p/p.go": "package p\n" + lines("func A{i}() {{}}\n"),
        "main.go": "package main\nimport (\n" + lines('  p{i} "ex.com/x/p"\n') + ")\nfunc run() {\n"
                   + lines("  p{i}.A{i}()\n") + "}\n",
    }, "run", "p.go"),
    ("java static imports", {
        "p/U.java": "package p;\npublic class U {\n" + lines("  public static void {a}() {{}}\n") + "}\n",
        "Main.java": "import p.U;\n" + lines("import static p.U.{a};\n") + "class Main { void run() {\n"
                     + lines("  {a}();\n") + "} }\n",
    }, "run", "U.java"),
    ("kotlin imports", {
        "m.kt": "package m\n" + lines("fun {a}() {{}}\n"),
        "main.kt": "package x\n" + lines("import m.{a}\n") + "fun run() {\n" + lines("  {a}()\n") + "}\n",
    }, "run", "m.kt"),
    ("php grouped use function", {
        "m.php": "<?php\nnamespace M;\n" + lines("function {a}() {{}}\n"),
        "main.php": "<?php\nuse function M\\{" + names(", ") + "};\nfunction run() {\n" + lines("  {a}();\n") + "}\n",
    }, "run", "m.php"),
]


@pytest.mark.parametrize("files, caller, defining", [c[1:] for c in CLAUSES], ids=[c[0] for c in CLAUSES])
def test_every_binding_of_a_long_clause_links(tmp_path_factory, files, caller, defining):
    ix = build_tree(tmp_path_factory, "clause", files)
    [run] = ix.nodes(caller, all=True)
    callees = ix.related("callees", caller, id=run["id"])["records"]
    got = sorted((r["name"].lower(), r["path"].rsplit("/", 1)[-1]) for r in callees)
    assert got == sorted((f"a{i}", defining) for i in range(N))


APPS = 30


def partner(a):
    return (a * 7 + 3) % APPS


def app_files():
    files = {}
    for a in range(APPS):
        o = partner(a)
        files[f"app{a}/__init__.py"] = "def setup():\n    return 0\n"
        files[f"app{a}/models.py"] = "def helper(x):\n    return x\n"
        files[f"app{a}/views.py"] = (
            f"import app{o}.models\nimport app{o}\nfrom app{o} import views as other_views\nfrom . import models\n\n\n"
            "def show(x):\n    return x\n\n\n"
            f"def use(x):\n    return app{o}.models.helper(x) + other_views.show(x) + models.helper(x) + app{o}.setup()\n")
    return files


def test_module_imports_reach_their_own_app_among_namesakes(tmp_path_factory):
    ix = build_tree(tmp_path_factory, "apps", app_files())
    for a in range(APPS):
        o = partner(a)
        [use] = [r for r in ix.nodes("use", all=True) if r["path"].endswith(f"/app{a}/views.py")]
        callees = ix.related("callees", "use", id=use["id"])["records"]
        got = sorted((r["name"], r["path"].rsplit("/", 2)[-2] + "/" + r["path"].rsplit("/", 1)[-1]) for r in callees)
        want = sorted([("helper", f"app{o}/models.py"), ("show", f"app{o}/views.py"), ("helper", f"app{a}/models.py"),
                       ("setup", f"app{o}/__init__.py")])
        assert got == want, f"app{a}"
