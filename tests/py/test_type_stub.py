import ast
import pathlib

import pelnar_py

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "pelnar_py.pyi"


def test_stub_lists_every_public_member():
    tree = ast.parse(STUB.read_text())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name in [n for n in pelnar_py.__all__ if isinstance(getattr(pelnar_py, n), type)]:
        assert name in classes
        stubbed = {m.name for m in classes[name].body if isinstance(m, ast.FunctionDef)}
        stubbed |= {m.target.id for m in classes[name].body if isinstance(m, ast.AnnAssign)}
        real = {a for a in dir(getattr(pelnar_py, name)) if not a.startswith("_")}
        assert real <= stubbed, (name, real - stubbed)


def test_stub_lists_every_module_function():
    tree = ast.parse(STUB.read_text())
    stubbed = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    functions = {n for n in pelnar_py.__all__ if not isinstance(getattr(pelnar_py, n), type)}
    assert functions <= stubbed, functions - stubbed
