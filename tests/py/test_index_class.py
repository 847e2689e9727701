# The Index, NodeInfo and BuildReport classes: no constructors, members and
# text signatures as the module presents them.
import inspect

import pytest

import pelnar_py as p

INDEX_MEMBERS = [
    ("open", "(index_dir)"),
    ("generation", None),
    ("node", "($self, id)"),
    ("nodes", "($self, name, path=None, kind=None, id=None, all=False)"),
    ("related", "($self, verb, name, path=None, kind=None, id=None, all=False)"),
    ("reachable", "($self, name, direction, relations=None, max_depth=None, min_grade=None, "
                  "path=None, kind=None, id=None, all=False)"),
    ("why", "($self, from_id, to_id=None, name=None)"),
    ("search", "($self, query, k=10, path=None, prefix=None, kind=None, lang=None, "
               "exported=False, exclude_tests=False)"),
]
INDEX_MEMBERS += [(n + "_async", s) for n, s in INDEX_MEMBERS[2:]]


def test_index_members_in_order_with_text_signatures():
    present = [n for n in vars(p.Index) if not n.startswith("__")]
    expected = [n for n, _ in INDEX_MEMBERS if n in present]
    # Members come in their order; the ones present so far keep it.
    assert present == expected
    for name, signature in INDEX_MEMBERS:
        if name not in present:
            continue
        member = vars(p.Index)[name]
        if signature is None:
            # A read-only data descriptor.
            assert hasattr(member, "__get__") and member.__doc__
        else:
            assert getattr(p.Index, name).__text_signature__ == signature
    assert isinstance(vars(p.Index)["open"], staticmethod)


@pytest.mark.parametrize("cls", [p.Index, p.NodeInfo, p.BuildReport])
def test_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls, attrs, doc", [
    (p.NodeInfo, ["id", "name", "kind", "path", "signature", "exported", "span"],
     "One node's structured fields — the typed complement to the rendered surfaces."),
    (p.BuildReport, ["indexed", "skipped", "nodes", "resolved", "ambiguous", "external", "masked", "reused",
                      "left_out"],
     "Typed build report — the structured twin of [`index_build`]'s one-liner."),
])
def test_typed_answers_have_read_only_attributes_in_order(cls, attrs, doc):
    assert cls.__doc__ == doc
    assert [n for n in vars(cls) if not n.startswith("__")] == attrs
    if cls is p.NodeInfo:
        assert vars(cls)["span"].__doc__ == "Definition byte range in `path`; `(0, 0)` when unknown."


def test_functions_carry_text_signatures():
    expected = {
        "index_node": "(index_dir, id)",
        "index_graph": "(index_dir, verb, name, path=None, kind=None, id=None, all=False, ids=False)",
        "index_build": "(src, out=None)",
        "index_build_report": "(src, out=None)",
        "index_search": "(index_dir, query, k=10, explain=False)",
        "index_search_ranked": "(index_dir, query, k=10)",
        "index_tune": "(index_dir, queries, k=10, apply=False)",
    }
    for name, signature in expected.items():
        if hasattr(p, name):
            assert getattr(p, name).__text_signature__ == signature
            assert str(inspect.signature(getattr(p, name))) == signature
