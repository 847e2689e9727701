"""Small trees written from a table of files, then indexed."""

import pelnar_py as p


def build_tree(tmp_path_factory, label, files):
    """Writes `files` (relative path -> text) under a fresh folder, builds its
    index beside it and opens it."""
    root = tmp_path_factory.mktemp(label)
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    out = root.parent / (root.name + "-index")
    p.index_build(str(root), str(out))
    return p.Index.open(str(out))
