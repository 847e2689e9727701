"""scripts/fetch_deps.py fetching a Python-registry source where pip's
isolated build runs it: an interpreter that cannot import pip or read its
site-packages (`-I -S`), no pip on PATH, and an empty cache.

The registry is a local HTTPS server (a throw-away CA made with the openssl
tool) serving a simple-index page and a small source archive; the manifest
is the real one with the Python-registry entry pinned to that archive.
"""

import hashlib
import http.server
import importlib.util
import io
import json
import os
import pathlib
import shutil
import signal
import ssl
import subprocess
import sys
import tarfile
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FETCH = ROOT / "scripts" / "fetch_deps.py"
PARSER_C = b"/* the pinned grammar's parser */\n"


def _make_test_ca(d):
    if shutil.which("openssl") is None:
        return False
    steps = [
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=pelnar-test-ca",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1"],
        ["openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf"],
    ]
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    return all(subprocess.run(s, cwd=d, capture_output=True).returncode == 0 for s in steps)


def _sdist(top, parser_c):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tf:
        for name, data in ((f"{top}/src/parser.c", parser_c), (f"{top}/src/scanner.c", b"\n")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tf.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class _Registry:
    """Pages and files by path; every request path is recorded. A route is
    the body's bytes, or a function that answers the request itself."""

    def __init__(self, certs):
        self.routes, self.requests = {}, []
        registry = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                registry.requests.append(self.path)
                body = registry.routes.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                if callable(body):
                    try:
                        body(self)
                    except OSError:
                        pass  # the client went away, as refusing it does
                    return
                self.send_response(200)
                kind = "text/html" if self.path.endswith("/") else "application/octet-stream"
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a client refusing our certificate is one of the cases

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certs / "srv.pem", certs / "srv.key")
        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.index = f"https://127.0.0.1:{self.server.server_address[1]}/simple/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def setup(tmp_path):
    certs = tmp_path / "certs"
    certs.mkdir()
    if not _make_test_ca(certs):
        pytest.skip("openssl cannot make a test CA")
    man = json.loads((ROOT / "deps" / "manifest.json").read_text())
    entry = next(g for g in man["grammars"] if g.get("registry") == "pypi")
    top = os.path.dirname(os.path.dirname(entry["parser"]))
    archive = _sdist(top, PARSER_C)
    entry["sha256"] = hashlib.sha256(archive).hexdigest()
    entry["size"] = len(archive)
    manifest = tmp_path / "manifest.json"
    manifest.write_text(json.dumps(man))

    reg = _Registry(certs)
    name = entry["package"]
    sdist = f"{name.replace('-', '_')}-{entry['version']}.tar.gz"
    # The project page lists a wheel and another version beside the pinned
    # archive, with a relative link as PyPI's mirrors write them.
    reg.routes[f"/simple/{name}/"] = (
        "<!DOCTYPE html><html><body>\n"
        f'<a href="../../files/{name}-9.9.9.tar.gz#sha256={"1" * 64}">{name}-9.9.9.tar.gz</a><br/>\n'
        f'<a href="../../files/x.whl#sha256={"2" * 64}">{name.replace("-", "_")}-{entry["version"]}'
        "-py3-none-any.whl</a><br/>\n"
        f'<a href="../../files/{sdist}#sha256={entry["sha256"]}" data-requires-python="&gt;=3.10">'
        f"{sdist}</a><br/>\n</body></html>\n").encode()
    reg.routes[f"/files/{sdist}"] = archive

    nopip = tmp_path / "bin"  # PATH holds no pip, no pip3
    nopip.mkdir()
    env = {"HOME": str(tmp_path), "PATH": str(nopip), "PIP_INDEX_URL": reg.index,
           "PIP_CERT": str(certs / "ca.pem")}
    try:
        yield {"reg": reg, "entry": entry, "manifest": manifest, "env": env, "top": top,
               "sdist": sdist, "cache": tmp_path / "cache", "man": man, "archive": archive}
    finally:
        reg.close()


def _fetch(s, env):
    # The way CMake runs it under pip's isolated build: no site-packages,
    # no PYTHON* variables.
    return subprocess.run([sys.executable, "-I", "-S", str(FETCH), "--manifest", str(s["manifest"]),
                           "--cache", str(s["cache"]), "--print-dir", s["entry"]["package"]],
                          env=env, capture_output=True, text=True, timeout=120)


def test_python_registry_source_is_fetched_without_pip(setup):
    s = setup
    probe = subprocess.run([sys.executable, "-I", "-S", "-c", "import pip"], env=s["env"],
                           capture_output=True)
    assert probe.returncode != 0, "the child interpreter must not see pip"
    assert shutil.which("pip3", path=s["env"]["PATH"]) is None

    out = _fetch(s, s["env"])
    assert out.returncode == 0, out.stderr
    d = pathlib.Path(out.stdout.strip())
    assert d.parent == s["cache"]
    assert (d / s["top"] / "src" / "parser.c").read_bytes() == PARSER_C
    ok = json.loads((d / ".ok").read_text())
    assert (ok["registry"], ok["sha256"], ok["archive"]) == ("pypi", s["entry"]["sha256"], s["sdist"])
    name = s["entry"]["package"]
    assert s["reg"].requests == [f"/simple/{name}/", f"/files/{s['sdist']}"]

    # A filled cache is not fetched again.
    again = _fetch(s, s["env"])
    assert again.returncode == 0 and again.stdout == out.stdout
    assert len(s["reg"].requests) == 2


@pytest.mark.parametrize("case, says", [
    # Bytes other than the pinned ones, of the pinned length: refused,
    # nothing enters the cache.
    ("tampered", ["SHA-256 mismatch for {pkg}@{ver} (pypi)"]),
    # The index does not list the pinned version.
    ("not listed", ["cannot fetch {pkg} {ver} from the Python registry",
                    "lists no source archive of version {ver}", "scripts/setup.sh",
                    "PELNAR_DEPS_CACHE"]),
    # A server the trust store does not vouch for is never read.
    ("untrusted", ["cannot fetch {pkg} {ver} from the Python registry",
                   "CERTIFICATE_VERIFY_FAILED", "scripts/setup.sh", "PELNAR_DEPS_CACHE"]),
])
def test_python_registry_fetch_failures_name_the_package(setup, case, says):
    s = setup
    env = dict(s["env"])
    name = s["entry"]["package"]
    if case == "tampered":
        tampered = bytearray(s["archive"])
        tampered[len(tampered) // 2] ^= 0x01
        s["reg"].routes[f"/files/{s['sdist']}"] = bytes(tampered)
    elif case == "not listed":
        s["reg"].routes[f"/simple/{name}/"] = b"<html><body></body></html>\n"
    else:
        del env["PIP_CERT"]
    out = _fetch(s, env)
    assert out.returncode == 1
    for text in says:
        assert text.format(pkg=name, ver=s["entry"]["version"]) in out.stderr, out.stderr
    assert not any(p.name.startswith(name) for p in s["cache"].glob("*")), "nothing cached"


def _module():
    spec = importlib.util.spec_from_file_location("fetch_deps_under_test", FETCH)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def _fetch_bounded(s, env, **bounds):
    """The fetch as _fetch runs it, with the script's bounds set lower."""
    code = ("import importlib.util, sys\n"
            f"spec = importlib.util.spec_from_file_location('fetch_deps', {str(FETCH)!r})\n"
            "f = importlib.util.module_from_spec(spec); spec.loader.exec_module(f)\n"
            + "".join(f"f.{k} = {v!r}\n" for k, v in bounds.items())
            + f"sys.exit(f.main({['--manifest', str(s['manifest']), '--cache', str(s['cache']), '--print-dir', s['entry']['package']]!r}))\n")
    return subprocess.run([sys.executable, "-I", "-S", "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


def _endless(piece):
    """A route that sends `piece` over and over, with no length, until the
    client goes away."""
    def answer(h):
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.end_headers()
        block = piece * max(1, (64 << 10) // len(piece))
        while True:
            h.wfile.write(block)
    return answer


def _declaring(length, body=b""):
    def answer(h):
        h.send_response(200)
        h.send_header("Content-Length", str(length))
        h.end_headers()
        h.wfile.write(body)
    return answer


def _cache_entries(s):
    return sorted(p.name for p in s["cache"].glob("*")) if s["cache"].exists() else []


# What a misbehaving index sends: each is refused at its bound, naming the
# package or page, and nothing stays in the cache (no entry, no partial
# body in a temporary folder).
BOUNDS = [
    ("endless archive, its size pinned", "archive", "endless", {},
     "the server sends more than the {size} bytes expected"),
    ("endless archive, no size pinned", "archive", "endless", {"ARCHIVE_MAX_BYTES": 1 << 20},
     "the server sends more than the 1048576 bytes expected"),
    ("archive declaring a terabyte", "archive", "declares", {},
     "the server declares 1000000000000 bytes, more than the {size} expected"),
    ("archive cut short, its size pinned", "archive", "short", {},
     "{short} bytes, the manifest pins {size}"),
    ("endless project page", "page", "endless", {"INDEX_PAGE_MAX_BYTES": 1 << 20},
     "(project page): the server sends more than the 1048576 bytes expected"),
]


@pytest.mark.parametrize("case, what, how, bounds, says", BOUNDS, ids=[c[0] for c in BOUNDS])
def test_what_a_server_sends_is_bounded(setup, case, what, how, bounds, says):
    s = setup
    name = s["entry"]["package"]
    size = len(s["archive"])
    if "no size pinned" in case:
        del s["entry"]["size"]
        s["manifest"].write_text(json.dumps(s["man"]))
    route = f"/simple/{name}/" if what == "page" else f"/files/{s['sdist']}"
    if how == "endless":
        s["reg"].routes[route] = _endless(b"<a " if what == "page" else s["archive"])
    elif how == "declares":
        s["reg"].routes[route] = _declaring(10 ** 12)
    else:
        s["reg"].routes[route] = s["archive"][:-7]
    out = _fetch_bounded(s, s["env"], **bounds)
    assert out.returncode == 1, out.stderr
    assert says.format(size=size, short=size - 7) in out.stderr, out.stderr
    assert _cache_entries(s) == [], "nothing cached, no temporary folder left"


def test_a_killed_fetch_leaves_a_folder_the_next_fetch_removes(setup):
    s = setup
    fetch_deps = _module()
    sent, released = threading.Event(), threading.Event()

    def stalls(h):
        h.send_response(200)
        h.send_header("Content-Length", str(len(s["archive"])))
        h.end_headers()
        h.wfile.write(s["archive"][:len(s["archive"]) // 2])
        h.wfile.flush()
        sent.set()
        released.wait(60)

    s["reg"].routes[f"/files/{s['sdist']}"] = stalls
    child = subprocess.Popen([sys.executable, "-I", "-S", str(FETCH), "--manifest", str(s["manifest"]),
                              "--cache", str(s["cache"]), "--print-dir", s["entry"]["package"]],
                             env=s["env"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (sent.is_set() and any(s["cache"].glob(".tmp-*/dl/*"))):
            assert time.monotonic() < deadline and child.poll() is None, "the fetch never began its body"
            time.sleep(0.05)
        child.send_signal(signal.SIGKILL)
        child.wait(30)
    finally:
        released.set()
        if child.poll() is None:
            child.kill()
    left = [p.name for p in s["cache"].glob(".tmp-*")]
    assert len(left) == 1, "a killed fetch leaves its folder"

    # Beside it, a fetch that runs (its folder locked) and a folder without
    # the mark, as a fetch still taking its lock has: both stay.
    running, held = fetch_deps.make_tmp(str(s["cache"]))
    unmarked = s["cache"] / ".tmp-unmarked"
    unmarked.mkdir()
    try:
        s["reg"].routes[f"/files/{s['sdist']}"] = s["archive"]
        out = _fetch(s, s["env"])
        assert out.returncode == 0, out.stderr
        assert f"removed {s['cache'] / left[0]}, left by a fetch that did not finish" in out.stderr
        assert sorted(p.name for p in s["cache"].glob(".tmp-*")) == sorted(
            [os.path.basename(running), unmarked.name])
    finally:
        os.close(held)


# A password in PIP_INDEX_URL is never shown: one holding a "/", "?" or "#"
# unescaped is refused before anything is sent (no parser can tell it from
# the host), one written percent-encoded is sent to the index and kept out
# of the failure's text.
PASSWORDS = [
    ("hunter/2secret", "percent-encoded (%2F, %3F, %23, %40)"),
    ("hunter#2secret", "percent-encoded (%2F, %3F, %23, %40)"),
    ("hunter?2secret", "percent-encoded (%2F, %3F, %23, %40)"),
    ("hunter%2F2secret", "HTTP 404"),
    ("hunter@2secret", "HTTP 404"),
]


@pytest.mark.parametrize("password, says", PASSWORDS, ids=[p[0] for p in PASSWORDS])
def test_a_password_never_appears_in_a_message(setup, password, says):
    s = setup
    env = dict(s["env"])
    env["PIP_INDEX_URL"] = s["reg"].index.replace("https://", f"https://reader:{password}@")
    del s["reg"].routes[f"/simple/{s['entry']['package']}/"]
    out = _fetch(s, env)
    assert out.returncode == 1
    assert says in out.stderr, out.stderr
    assert "hunter" not in out.stderr + out.stdout and "2secret" not in out.stderr + out.stdout, out.stderr
    assert "***@127.0.0.1" in out.stderr, out.stderr
    if says == "HTTP 404":
        assert s["reg"].requests == [f"/simple/{s['entry']['package']}/"]
    else:
        assert s["reg"].requests == []


# The anchors of a project page, read in one pass however the page is
# written: entities, quotes, case, a raw ">" in a quoted value; a page of
# unclosed tags costs no more than its length.
def test_index_links_are_read_in_one_pass():
    links = _module().index_links
    page = ('<html><body><A HREF="../f/a-1.0.tar.gz#sha256=ab">a-1.0.tar.gz</A>\n'
            "<a data-requires-python='>=3.8' href='/f/b-1.0.zip'>b-1.0.zip</a>"
            '<a href=/f/c&amp;d.tar.gz>c&amp;d.tar.gz</a><a name="x">no link</a><a href="/e">')
    assert links(page) == [("../f/a-1.0.tar.gz#sha256=ab", "a-1.0.tar.gz"), ("/f/b-1.0.zip", "b-1.0.zip"),
                           ("/f/c&d.tar.gz", "c&d.tar.gz"), ("/e", "")]
    for hostile, found in (("<" * (1 << 20), 0), ("<a " * (1 << 18), 0), ('<a href="' * (1 << 17), 0),
                           ("<a href=x>" * (1 << 15), 1 << 15)):
        assert len(links(hostile)) == found


# A cache entry the fetch did not make: refused before anything is fetched,
# named with what it is, without a traceback, and left as it was (a link to
# another entry's folder would otherwise hand the build that package's
# sources). Both ways in: one package (--print-dir) and the whole manifest.
def _ready_folder(d):
    d.mkdir()
    (d / ".ok").write_text("{}\n")
    return d


def _file(f):
    f.write_text("x")
    return f


ENTRY_SHAPES = [
    ("link to a folder in the cache", lambda c, e: os.symlink(_ready_folder(c / "other-1.0-000000000000"), e),
     "is a symbolic link (to {cache}/other-1.0-000000000000)"),
    ("link to a folder without its marker", lambda c, e: os.symlink(c.parent, e),
     "is a symbolic link (to {cache_parent})"),
    ("link to a file", lambda c, e: os.symlink(_file(c / "f"), e),
     "is a symbolic link (to {cache}/f)"),
    ("dangling link", lambda c, e: os.symlink(c / "gone", e), "is a dangling symbolic link (to {cache}/gone)"),
    ("file", lambda c, e: e.write_text("x"), "is a file, not a folder"),
]


@pytest.mark.parametrize("whole", [False, True], ids=["one package", "whole manifest"])
@pytest.mark.parametrize("case, make, says", ENTRY_SHAPES, ids=[c[0] for c in ENTRY_SHAPES])
def test_a_cache_entry_the_fetch_did_not_make_is_named(setup, case, make, says, whole):
    s = setup
    fetch_deps = _module()
    s["cache"].mkdir()
    entry = pathlib.Path(fetch_deps.entry_dir(str(s["cache"]), s["entry"]))
    make(s["cache"], entry)
    before = sorted((p.name, os.path.islink(p)) for p in s["cache"].iterdir())
    args = [sys.executable, "-I", "-S", str(FETCH), "--manifest", str(s["manifest"]), "--cache", str(s["cache"])]
    if not whole:
        args += ["--print-dir", s["entry"]["package"]]
    out = subprocess.run(args, env=s["env"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 1, out.stderr
    assert "Traceback" not in out.stderr, out.stderr
    ref = f"{s['entry']['package']}@{s['entry']['version']} (pypi)"
    assert f"fetch_deps: error: {entry}: the cache entry of {ref} " in out.stderr, out.stderr
    assert says.format(cache=s["cache"], cache_parent=s["cache"].parent) in out.stderr, out.stderr
    assert "remove it and run the fetch again" in out.stderr
    assert s["reg"].requests == [], "nothing fetched"
    assert sorted((p.name, os.path.islink(p)) for p in s["cache"].iterdir()) == before, "nothing touched"
