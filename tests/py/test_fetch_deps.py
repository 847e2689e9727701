"""scripts/fetch_deps.py fetching a Python-registry source where pip's
isolated build runs it: an interpreter that cannot import pip or read its
site-packages (`-I -S`), no pip on PATH, and an empty cache.

The registry is a local HTTPS server (a throw-away CA made with the openssl
tool) serving a simple-index page and a small source archive; the manifest
is the real one with the Python-registry entry pinned to that archive.
"""

import hashlib
import http.server
import io
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import sys
import tarfile
import threading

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
    """Pages and files by path; every request path is recorded."""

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
               "sdist": sdist, "cache": tmp_path / "cache"}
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
    # Bytes other than the pinned ones: refused, nothing enters the cache.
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
        s["reg"].routes[f"/files/{s['sdist']}"] = _sdist(s["top"], b"/* something else */\n")
    elif case == "not listed":
        s["reg"].routes[f"/simple/{name}/"] = b"<html><body></body></html>\n"
    else:
        del env["PIP_CERT"]
    out = _fetch(s, env)
    assert out.returncode == 1
    for text in says:
        assert text.format(pkg=name, ver=s["entry"]["version"]) in out.stderr, out.stderr
    assert not any(p.name.startswith(name) for p in s["cache"].glob("*")), "nothing cached"
