# A full build streams the same nodes, in the same order, on one thread and
# on eight threads under a 1 MB budget and 16-file shards.
import pelnar_py as p


def write_files(root, count):
    for i in range(count):
        d = root / f"pkg{i % 7}"
        d.mkdir(exist_ok=True)
        body = f"from pkg{(i + 1) % 7}.m{i + 1} import f{i + 1}\n\n\nclass C{i}:\n    def run(self, x):\n"
        body += f"        return f{i + 1}(x)\n\n\n"
        body += "".join(f"def f{i}_{k}(a):\n    return C{i}().run(a)\n\n\n" for k in range(i % 4))
        (d / f"m{i}.py").write_text(body)


def nodes_of(src, out, monkeypatch, **env):
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    report = p.index_build_report(str(src), str(out))
    for key in env:
        monkeypatch.delenv(key)
    return report, [(n.name, n.path) for n in (p.index_node(str(out), i) for i in range(report.nodes))]


def test_one_and_eight_threads_give_the_same_nodes(tmp_path, monkeypatch):
    src = tmp_path / "src"
    src.mkdir()
    write_files(src, 200)
    one_report, one = nodes_of(src, tmp_path / "one", monkeypatch, PELNAR_INDEX_THREADS="1")
    eight_report, eight = nodes_of(src, tmp_path / "eight", monkeypatch, PELNAR_INDEX_THREADS="8",
                                   PELNAR_STREAM_BUDGET_MB="1", PELNAR_SHARD_CAP="16")
    assert one_report.indexed == eight_report.indexed == 200
    assert len(one) > 600
    assert one == eight


def test_large_files_under_a_small_budget_give_the_same_index(tmp_path, monkeypatch):
    # Under a 1 MB budget on eight threads, files of more than a few
    # kilobytes take turns for their trees' memory; the build still ends
    # with the generation one thread makes (its name is its content's).
    src = tmp_path / "src"
    src.mkdir()
    write_files(src, 40)
    for i in range(0, 40, 3):
        path = src / f"pkg{i % 7}" / f"m{i}.py"
        path.write_text(path.read_text() + "".join(
            f"def big{i}_{k}(a, b):\n    return big{i}_{k - 1}(b, a) + [a, b, {k}]\n\n\n" for k in range(150 * (1 + i % 4))))
    monkeypatch.setenv("PELNAR_INDEX_THREADS", "1")
    one = p.index_build_report(str(src), str(tmp_path / "one"))
    monkeypatch.setenv("PELNAR_INDEX_THREADS", "8")
    monkeypatch.setenv("PELNAR_STREAM_BUDGET_MB", "1")
    monkeypatch.setenv("PELNAR_SHARD_CAP", "16")
    eight = p.index_build_report(str(src), str(tmp_path / "eight"))
    assert one.indexed == eight.indexed == 40
    assert one.nodes == eight.nodes > 2000
    assert (tmp_path / "one" / "CURRENT").read_text() == (tmp_path / "eight" / "CURRENT").read_text()
