import ast
import pathlib

import pelnar_py

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "pelnar_py.pyi"


def test_stub_lists_every_public_member():
    tree = ast.parse(STUB.read_text())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name in ["SgRoot", "SgNode", "Range", "Pos", "Edit"]:
        assert name in classes
        stubbed = {m.name for m in classes[name].body if isinstance(m, ast.FunctionDef)}
        stubbed |= {m.target.id for m in classes[name].body if isinstance(m, ast.AnnAssign)}
        real = {a for a in dir(getattr(pelnar_py, name)) if not a.startswith("_")}
        assert real <= stubbed, (name, real - stubbed)
