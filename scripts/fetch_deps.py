#!/usr/bin/env python3
"""Fetch, verify and unpack the tree-sitter runtime and grammar sources.

Everything comes from package registries, pinned by version and SHA-256 in
deps/manifest.json: npm and crates.io sources through their own clients
(npm, cargo), Python-registry sources straight from the registry's simple
index over HTTPS, so the fetch needs no pip and runs in any interpreter
(pip's isolated build environment included).
Each archive is unpacked into its own cache directory:

    <cache>/<package>-<version>-<sha256[:12]>/

and a `.ok` marker is written last, so a directory with a marker is complete
and verified. When every entry has its marker, nothing touches the network.

Usage:
    python3 scripts/fetch_deps.py [--manifest deps/manifest.json] [--cache DIR]
                                  [--emit-cmake FILE] [--print-dir PACKAGE]
                                  [--jobs N]

Cache location, first match wins: --cache, $PELNAR_DEPS_CACHE,
$XDG_CACHE_HOME/pelnar/deps, ~/.cache/pelnar/deps.

A fetch works in a temporary folder of the cache (`.tmp-*`), which it holds
locked while it runs; one whose fetch did not finish (the process killed)
is removed by the next fetch into that cache.
"""

from __future__ import annotations

import argparse
import base64
import concurrent.futures
import glob
import hashlib
import html
import http.client
import json
import os
import posixpath
import re
import shutil
import ssl
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile

try:
    import fcntl
except ImportError:  # not a POSIX system: temporary folders are never swept
    fcntl = None

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_MANIFEST = os.path.join(REPO_ROOT, "deps", "manifest.json")
GRAMMAR_COUNT = 49
REGISTRIES = ("npm", "crates", "pypi")

_print_lock = threading.Lock()


class FetchError(Exception):
    pass


class FetchUnavailable(FetchError):
    """A source that cannot be fetched here: its registry or client is out of reach."""


CANNOT_FETCH_HINT = ("what you can do: run scripts/setup.sh where the registries are reachable "
                     "(it installs the registry clients and fills the cache), or point "
                     "PELNAR_DEPS_CACHE at a cache it filled")
REGISTRY_NAMES = {"npm": "the npm registry", "crates": "crates.io",
                  "pypi": "the Python registry (PyPI)"}


def log(msg: str) -> None:
    with _print_lock:
        print(f"fetch_deps: {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Manifest


def load_manifest(path: str) -> dict:
    try:
        with open(path, encoding="utf-8") as f:
            man = json.load(f)
    except (OSError, ValueError) as e:
        raise FetchError(f"cannot read manifest {path}: {e}") from e

    rt = man.get("runtime")
    if not isinstance(rt, dict):
        raise FetchError("manifest: missing 'runtime'")
    for key in ("registry", "package", "version", "sha256", "lib_dir"):
        if not rt.get(key):
            raise FetchError(f"manifest: runtime lacks '{key}'")

    grammars = man.get("grammars")
    if not isinstance(grammars, list) or len(grammars) != GRAMMAR_COUNT:
        raise FetchError(f"manifest: expected {GRAMMAR_COUNT} grammars")
    for i, g in enumerate(grammars):
        if g.get("value") != i:
            raise FetchError(f"manifest: grammar #{i} has value {g.get('value')!r}")
        for key in ("name", "symbol"):
            if not g.get(key):
                raise FetchError(f"manifest: grammar {i} lacks '{key}'")
        if g.get("package") is None:
            continue  # not available from any registry; the build reports it
        for key in ("registry", "version", "sha256", "parser", "include_dirs"):
            if not g.get(key):
                raise FetchError(f"manifest: grammar {i} ({g['name']}) lacks '{key}'")
    for e in [rt] + [g for g in grammars if g.get("package")]:
        if e["registry"] not in REGISTRIES:
            raise FetchError(f"manifest: {e['package']}: unknown registry {e['registry']!r}")
        if len(e["sha256"]) != 64:
            raise FetchError(f"manifest: {e['package']}: sha256 must be 64 hex digits")
        size = e.get("size")
        if size is not None and (type(size) is not int or size < 1):
            raise FetchError(f"manifest: {e['package']}: size must be the archive's length in bytes")
    return man


def default_cache() -> str:
    env = os.environ.get("PELNAR_DEPS_CACHE")
    if env:
        return env
    xdg = os.environ.get("XDG_CACHE_HOME")
    base = xdg if xdg else os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "pelnar", "deps")


def entry_dir(cache: str, e: dict) -> str:
    # Scoped npm names ("@scope/name") must not create nested directories.
    safe = e["package"].replace("@", "").replace("/", "+")
    return os.path.join(cache, f"{safe}-{e['version']}-{e['sha256'][:12]}")


def is_ready(d: str) -> bool:
    return os.path.isfile(os.path.join(d, ".ok"))


def entry_state(d: str, pkg_ref: str) -> str:
    """What the cache holds at an entry's folder: "absent", "ready" (a
    folder with its marker) or "partial" (a folder without, left by an
    interrupted run). Anything else there was not put by a fetch and is
    refused naming it: a symbolic link (to another entry's folder it would
    hand the build another package's sources), a file, a socket."""
    try:
        st = os.lstat(d)
    except FileNotFoundError:
        return "absent"
    except OSError as err:
        raise FetchError(f"{d}: cannot read the cache entry of {pkg_ref}: {err.strerror}") from err
    if stat.S_ISLNK(st.st_mode):
        try:
            target = os.readlink(d)
        except OSError:
            target = "?"
        what = "a dangling symbolic link" if not os.path.exists(d) else "a symbolic link"
        raise FetchError(f"{d}: the cache entry of {pkg_ref} is {what} (to {target}), not a folder "
                         "this fetch unpacked; remove it and run the fetch again")
    if not stat.S_ISDIR(st.st_mode):
        what = "a file" if stat.S_ISREG(st.st_mode) else "neither a folder nor a file"
        raise FetchError(f"{d}: the cache entry of {pkg_ref} is {what}, not a folder this fetch "
                         "unpacked; remove it and run the fetch again")
    return "ready" if is_ready(d) else "partial"


def entry_ref(e: dict) -> str:
    return f"{e['package']}@{e['version']} ({e['registry']})"


# ---------------------------------------------------------------------------
# Registry clients


def run(cmd: list[str], cwd: str | None = None, what: str = "") -> None:
    if not os.path.isabs(cmd[0]) and shutil.which(cmd[0]) is None:
        raise FetchUnavailable(f"{what}: '{cmd[0]}' not found on PATH")
    proc = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stdout.strip().splitlines()[-15:])
        raise FetchUnavailable(f"{what}: `{' '.join(cmd)}` failed (exit {proc.returncode})\n{tail}")


def single_file(d: str, what: str) -> str:
    files = [f for f in os.listdir(d) if os.path.isfile(os.path.join(d, f))]
    if len(files) != 1:
        raise FetchError(f"{what}: expected one downloaded archive in {d}, found {files}")
    return os.path.join(d, files[0])


def fetch_npm(e: dict, tmp: str) -> str:
    pkg_ref = f"{e['package']}@{e['version']}"
    out = os.path.join(tmp, "dl")
    os.makedirs(out)
    run(["npm", "pack", pkg_ref, "--pack-destination", out, "--ignore-scripts", "--silent"],
        cwd=tmp, what=pkg_ref)
    return single_file(out, pkg_ref)


# Sources from the Python registry are fetched straight from its simple
# repository API (the HTML index pip itself reads) over HTTPS, not through
# pip: inside pip's isolated build environment neither the running
# interpreter nor the pip on PATH can import pip, and `pip download` of a
# source archive would also run that package's own build backend. The index
# is PyPI's or $PIP_INDEX_URL; $PIP_CERT, when set, is the CA bundle (as for
# pip), otherwise the system's trust store; the usual proxy variables apply.
#
# What a server sends is bounded: a project page is read up to
# INDEX_PAGE_MAX_BYTES, an archive up to the size the manifest pins for it
# (else ARCHIVE_MAX_BYTES), each refused at the first byte past its bound;
# the archive's digest is taken as its bytes arrive.
PYPI_INDEX = "https://pypi.org/simple/"
HTTP_TIMEOUT = 60
HTTP_ATTEMPTS = 3
SDIST_SUFFIXES = (".tar.gz", ".zip", ".tar.bz2", ".tar.xz", ".tgz")
INDEX_PAGE_MAX_BYTES = 16 << 20
ARCHIVE_MAX_BYTES = 128 << 20
READ_CHUNK = 1 << 20


def normalize_project(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def redact(url: str) -> str:
    """The URL with anything that may be a user:password part hidden, for
    messages: all from the scheme to the last "@" before the path; when the
    "@" comes only after a "/", "?" or "#" (a password holding one of them
    unescaped, so that no parser can tell where the host begins), all to the
    last "@" of the URL."""
    scheme, sep, rest = url.partition("://")
    if not sep:
        return "***" if "@" in url else url
    if "@" not in rest:
        return url
    authority = re.split(r"[/?#]", rest, maxsplit=1)[0]
    cut = authority.rindex("@") if "@" in authority else rest.rindex("@")
    return f"{scheme}://***@{rest[cut + 1:]}"


def split_credentials(url: str) -> tuple[str, str | None, str | None]:
    """The URL without its user:password part, and the user and password
    (percent-decoded), or None for each when it has none. A user:password
    part that holds an unescaped "/", "?" or "#" cannot be told from the
    host: it is refused without being shown."""
    parts = urllib.parse.urlsplit(url)
    rest = url.partition("://")[2]
    if "@" in rest and "@" not in parts.netloc:
        raise FetchUnavailable(f"{redact(url)}: the index address holds an \"@\" after its host; if it "
                               "is a user:password part, write each \"/\", \"?\", \"#\" and \"@\" in it "
                               "percent-encoded (%2F, %3F, %23, %40)")
    if "@" not in parts.netloc:
        return url, None, None
    host = parts.netloc.rsplit("@", 1)[1]
    clean = urllib.parse.urlunsplit(parts._replace(netloc=host))
    return clean, urllib.parse.unquote(parts.username or ""), urllib.parse.unquote(parts.password or "")


_ANCHOR_START = re.compile(r"<a(?=[\s>])", re.IGNORECASE)
# The rest of a tag: quoted values may hold ">" (the loop unrolled, so that
# a tag left open costs one pass over what follows it).
_TAG_END = re.compile(r"""[^"'>]*(?:(?:"[^"]*"|'[^']*')[^"'>]*)*>""")
_HREF = re.compile(r"""(?:^|\s)href\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+))""", re.IGNORECASE)


def index_links(page: str) -> list[tuple[str, str]]:
    """The anchors of a simple-index project page: (href, text), entities
    decoded. One pass, in time linear in the page's length whatever it holds
    (an anchor's text ends at the next tag, as it does on such pages)."""
    links = []
    pos = 0
    while True:
        start = _ANCHOR_START.search(page, pos)
        if start is None:
            break
        tag = _TAG_END.match(page, start.end())
        if tag is None:
            break  # the tag runs to the end: nothing follows it
        href = _HREF.search(page, start.end(), tag.end() - 1)
        text_end = page.find("<", tag.end())
        if text_end == -1:
            text_end = len(page)
        if href is not None:
            value = next(v for v in href.groups() if v is not None)
            links.append((html.unescape(value), html.unescape(page[tag.end():text_end]).strip()))
        pos = text_end
    return links


class _HttpsOnlyRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if urllib.parse.urlsplit(newurl).scheme != "https":
            raise FetchUnavailable(f"{redact(req.full_url)} redirects to {redact(newurl)}, "
                                   "which is not HTTPS")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


class _Https:
    """GET over HTTPS with certificate checks; credentials written in the
    index URL go to the index's own host only, never along a redirect."""

    def __init__(self, index: str) -> None:
        clean, user, pw = split_credentials(index)
        self.auth_origin = None
        self.auth = None
        if user is not None:
            self.auth = "Basic " + base64.b64encode(f"{user}:{pw}".encode()).decode("ascii")
            parts = urllib.parse.urlsplit(clean)
            self.auth_origin = (parts.hostname, parts.port)
        cafile = os.environ.get("PIP_CERT") or None
        try:
            ctx = ssl.create_default_context(cafile=cafile)
        except (OSError, ssl.SSLError) as err:
            raise FetchUnavailable(f"cannot load the CA bundle {cafile} (PIP_CERT): {err}") from err
        self.opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx),
                                                  _HttpsOnlyRedirects())

    def open(self, url: str, accept: str):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "https":
            raise FetchUnavailable(f"refusing {redact(url)}: only HTTPS is used")
        clean = urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rsplit("@", 1)[-1],
                                                       fragment=""))
        req = urllib.request.Request(clean, headers={"Accept": accept,
                                                     "User-Agent": "pelnar-fetch-deps"})
        if self.auth and (parts.hostname, parts.port) == self.auth_origin:
            req.add_unredirected_header("Authorization", self.auth)
        # Server errors and network failures are tried again; a refused
        # certificate or a missing page is not.
        attempt = 1
        while True:
            last = attempt == HTTP_ATTEMPTS
            try:
                return self.opener.open(req, timeout=HTTP_TIMEOUT)
            except urllib.error.HTTPError as err:
                err.close()
                if err.code < 500 or last:
                    raise FetchUnavailable(f"{redact(url)}: HTTP {err.code} {err.reason}") from err
            except (urllib.error.URLError, OSError) as err:
                reason = getattr(err, "reason", err)
                if isinstance(reason, ssl.SSLCertVerificationError) or last:
                    raise FetchUnavailable(f"{redact(url)}: {reason}") from err
            time.sleep(2 * attempt - 1)
            attempt += 1


def declared_length(resp) -> int | None:
    value = resp.headers.get("Content-Length")
    try:
        return int(value) if value is not None else None
    except ValueError:
        return None


def read_bounded(resp, limit: int, what: str, sink) -> int:
    """Hands the response body to `sink` chunk by chunk and answers its
    length; refused, naming `what`, when the server declares or sends more
    than `limit` bytes (nothing past the first byte beyond it is read)."""
    declared = declared_length(resp)
    if declared is not None and declared > limit:
        raise FetchError(f"{what}: the server declares {declared} bytes, more than the {limit} "
                         "expected; refused")
    got = 0
    while True:
        chunk = resp.read(min(READ_CHUNK, limit + 1 - got))
        if not chunk:
            return got
        got += len(chunk)
        if got > limit:
            raise FetchError(f"{what}: the server sends more than the {limit} bytes expected; "
                             "refused at the first byte past them")
        sink(chunk)


def sdist_version(filename: str, project: str) -> str | None:
    """The version of a source archive named <project>-<version>.<ext>."""
    for suffix in SDIST_SUFFIXES:
        if filename.endswith(suffix):
            stem = filename[: -len(suffix)]
            name, sep, version = stem.rpartition("-")
            if sep and normalize_project(name) == normalize_project(project):
                return version
    return None


def fetch_pypi(e: dict, tmp: str) -> tuple[str, str]:
    """The archive's path and its SHA-256, taken as it arrived."""
    name, version, sha = e["package"], e["version"], e["sha256"]
    index = os.environ.get("PIP_INDEX_URL") or PYPI_INDEX
    page = index.rstrip("/") + "/" + normalize_project(name) + "/"
    try:
        https = _Https(index)
        with https.open(page, "application/vnd.pypi.simple.v1+html, text/html;q=0.9") as resp:
            base = resp.geturl()
            chunks = []
            read_bounded(resp, INDEX_PAGE_MAX_BYTES, f"{redact(page)} (project page)", chunks.append)
            body = b"".join(chunks).decode(resp.headers.get_content_charset() or "utf-8", "replace")
        # The archive the manifest pins is the one whose listed digest is
        # ours; an index that lists no digests is matched by name and
        # version, and the digest check after the download still decides.
        by_digest, by_name = [], []
        for href, text in index_links(body):
            frag = urllib.parse.urlsplit(href).fragment
            filename = text or posixpath.basename(urllib.parse.urlsplit(href).path)
            if frag == f"sha256={sha}":
                by_digest.append((href, filename))
            elif sdist_version(filename, name) == version:
                by_name.append((href, filename))
        picks = by_digest or by_name
        if not picks:
            raise FetchUnavailable(f"{redact(page)} lists no source archive of version {version}")
        href, filename = picks[0]
        filename = posixpath.basename(filename)
        if filename in ("", ".", ".."):
            filename = "archive"
        out = os.path.join(tmp, "dl")
        os.makedirs(out)
        dst = os.path.join(out, filename)
        pinned = e.get("size")
        limit = pinned or ARCHIVE_MAX_BYTES
        digest = hashlib.sha256()
        url = urllib.parse.urljoin(base, href)
        with https.open(url, "*/*") as resp, open(dst, "wb") as f:
            def sink(chunk):
                digest.update(chunk)
                f.write(chunk)
            got = read_bounded(resp, limit, f"{name} {version}, archive {filename}", sink)
        if pinned is not None and got != pinned:
            raise FetchError(f"{name} {version}, archive {filename}: {got} bytes, the manifest pins "
                             f"{pinned}; refused")
        return dst, digest.hexdigest()
    except FetchError:
        raise
    except (OSError, ValueError, http.client.HTTPException) as err:
        raise FetchUnavailable(f"{redact(page)}: {scrub(str(err), index)}") from err


def scrub(text: str, url: str) -> str:
    """`text` without the user:password part of `url`, as written or
    percent-decoded, and without its password alone when that is long
    enough to be told from other words."""
    rest = url.partition("://")[2]
    if "@" not in rest:
        return text
    userinfo = rest[:rest.rindex("@")]
    secrets = {userinfo, urllib.parse.unquote(userinfo)}
    if ":" in userinfo:
        pw = userinfo.split(":", 1)[1]
        secrets |= {s for s in (pw, urllib.parse.unquote(pw)) if len(s) >= 4}
    for secret in sorted(secrets, key=len, reverse=True):
        if secret:
            text = text.replace(secret, "***")
    return text


def cargo_home() -> str:
    return os.environ.get("CARGO_HOME") or os.path.join(os.path.expanduser("~"), ".cargo")


def cached_crate(name: str, version: str) -> str | None:
    hits = glob.glob(os.path.join(cargo_home(), "registry", "cache", "*", f"{name}-{version}.crate"))
    return max(hits, key=os.path.getmtime) if hits else None


def fetch_crate(e: dict, tmp: str) -> str:
    name, version = e["package"], e["version"]
    pkg_ref = f"{name}@{version}"
    # A crate cargo already downloaded is reused; the digest check below
    # guards it the same way as a fresh download.
    hit = cached_crate(name, version)
    if hit is None or sha256_file(hit) != e["sha256"]:
        # Throwaway project whose only dependency is the pinned crate;
        # `cargo fetch` then drops the .crate into cargo's download cache.
        proj = os.path.join(tmp, "probe")
        os.makedirs(os.path.join(proj, "src"))
        with open(os.path.join(proj, "src", "lib.rs"), "w") as f:
            f.write("")
        with open(os.path.join(proj, "Cargo.toml"), "w") as f:
            f.write('[package]\nname = "pelnar-deps-probe"\nversion = "0.0.0"\n'
                    'edition = "2021"\npublish = false\n\n[workspace]\n\n'
                    f'[dependencies]\n{name} = "={version}"\n')
        run(["cargo", "fetch", "--quiet"], cwd=proj, what=pkg_ref)
        hit = cached_crate(name, version)
        if hit is None:
            raise FetchError(f"{pkg_ref}: cargo fetch succeeded but {name}-{version}.crate "
                             f"is not in {cargo_home()}/registry/cache")
    dst = os.path.join(tmp, os.path.basename(hit))
    shutil.copyfile(hit, dst)
    return dst


# ---------------------------------------------------------------------------
# Verification and unpacking


def sha256_file(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def check_member_path(name: str, archive: str) -> None:
    norm = name.replace("\\", "/")
    if norm.startswith("/") or (len(norm) > 1 and norm[1] == ":"):
        raise FetchError(f"{archive}: refusing member with absolute path: {name!r}")
    if ".." in norm.split("/"):
        raise FetchError(f"{archive}: refusing member with '..' in path: {name!r}")


def extract_tar(path: str, dest: str) -> None:
    archive = os.path.basename(path)
    with tarfile.open(path, "r:*") as tf:
        members = []
        for m in tf.getmembers():
            check_member_path(m.name, archive)
            if m.issym() or m.islnk():
                target = m.linkname.replace("\\", "/")
                if m.issym():
                    target = posixpath.join(posixpath.dirname(m.name), target)
                if target.startswith("/") or posixpath.normpath(target).startswith(".."):
                    raise FetchError(f"{archive}: refusing link escaping the archive: "
                                     f"{m.name!r} -> {m.linkname!r}")
            elif not (m.isfile() or m.isdir()):
                continue  # devices, fifos: nothing a source tree needs
            members.append(m)
        if hasattr(tarfile, "data_filter"):
            tf.extractall(dest, members=members, filter="data")
        else:
            tf.extractall(dest, members=members)


def extract_zip(path: str, dest: str) -> None:
    archive = os.path.basename(path)
    with zipfile.ZipFile(path) as zf:
        for name in zf.namelist():
            check_member_path(name, archive)
        zf.extractall(dest)


def unpack(path: str, dest: str) -> None:
    if zipfile.is_zipfile(path):
        extract_zip(path, dest)
    else:
        try:
            extract_tar(path, dest)
        except tarfile.TarError as e:
            raise FetchError(f"{os.path.basename(path)}: cannot unpack: {e}") from e


# A fetch's temporary folder is locked (flock on the folder) for as long
# as the fetch runs, and marked once the lock is held. The lock goes with
# the process however it ends, so a folder that is marked but not locked
# belongs to a fetch that did not finish: the next fetch removes it. A
# folder without the mark is one whose fetch is still taking its lock, or
# one left by a version of this script that took none; only the latter,
# once a day old, is removed.
TMP_PREFIX = ".tmp-"
TMP_MARK = ".fetch-owner"
UNMARKED_STALE_SECONDS = 24 * 3600


def _try_lock(fd: int) -> bool:
    """Whether the lock was free and is now ours; a lock that cannot be
    taken for any reason proves nothing, and the folder stays."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False


def remove_stale_tmp(cache: str) -> None:
    """Removes the temporary folders of `cache` whose fetch did not finish."""
    if fcntl is None:
        return
    try:
        names = [n for n in os.listdir(cache) if n.startswith(TMP_PREFIX)]
    except OSError:
        return
    for n in names:
        path = os.path.join(cache, n)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue  # gone meanwhile, or no folder: not ours to judge
        try:
            if not _try_lock(fd):
                continue  # its fetch runs
            st = os.fstat(fd)
            marked = os.path.lexists(os.path.join(path, TMP_MARK))
            if marked or time.time() - st.st_mtime > UNMARKED_STALE_SECONDS:
                shutil.rmtree(path, ignore_errors=True)
                log(f"removed {path}, left by a fetch that did not finish")
        finally:
            os.close(fd)


def make_tmp(cache: str) -> tuple[str, int]:
    """A new temporary folder of `cache`, locked and marked, and the
    descriptor that holds its lock."""
    tmp = tempfile.mkdtemp(prefix=TMP_PREFIX, dir=cache)
    fd = os.open(tmp, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        if fcntl is not None:
            fcntl.flock(fd, fcntl.LOCK_EX)
        with open(os.path.join(tmp, TMP_MARK), "w") as f:
            f.write(f"{os.getpid()}\n")
    except BaseException:
        os.close(fd)
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    return tmp, fd


def make_cache(cache: str) -> None:
    try:
        os.makedirs(cache, exist_ok=True)
    except OSError as err:
        raise FetchError(f"{cache}: cannot make the cache folder: {err.strerror}") from err


def ensure(e: dict, cache: str) -> str:
    """Make the entry's unpack directory exist and be verified; return it."""
    final = entry_dir(cache, e)
    pkg_ref = entry_ref(e)
    if entry_state(final, pkg_ref) == "ready":
        return final
    make_cache(cache)
    remove_stale_tmp(cache)
    tmp, lock_fd = make_tmp(cache)
    try:
        fetch = {"npm": fetch_npm, "pypi": fetch_pypi, "crates": fetch_crate}[e["registry"]]
        try:
            fetched = fetch(e, tmp)
        except FetchUnavailable as err:
            raise FetchUnavailable(f"cannot fetch {e['package']} {e['version']} from "
                                   f"{REGISTRY_NAMES[e['registry']]}: {err}") from err
        # A download streamed here was digested as it arrived; a registry
        # client's archive is digested now.
        archive, actual = fetched if isinstance(fetched, tuple) else (fetched, sha256_file(fetched))
        if actual != e["sha256"]:
            raise FetchError(f"SHA-256 mismatch for {pkg_ref}, archive {os.path.basename(archive)}:\n"
                             f"  expected {e['sha256']}\n  actual   {actual}")
        staging = os.path.join(tmp, "unpacked")
        os.makedirs(staging)
        unpack(archive, staging)
        with open(os.path.join(staging, ".ok"), "w") as f:
            json.dump({"package": e["package"], "version": e["version"],
                       "registry": e["registry"], "sha256": actual,
                       "archive": os.path.basename(archive)}, f)
            f.write("\n")
        state = entry_state(final, pkg_ref)
        if state == "ready":  # another process finished it meanwhile
            return final
        if state == "partial":
            shutil.rmtree(final)  # leftovers of an interrupted run
        try:
            os.replace(staging, final)
        except OSError:
            if not is_ready(final):
                raise
        log(f"fetched {pkg_ref}")
        return final
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        os.close(lock_fd)


def ensure_all(man: dict, cache: str, jobs: int) -> None:
    entries = [man["runtime"]] + [g for g in man["grammars"] if g.get("package")]
    todo, seen, refused = [], set(), []
    for e in entries:
        key = entry_dir(cache, e)
        if key in seen:
            continue
        seen.add(key)
        try:
            if entry_state(key, entry_ref(e)) != "ready":
                todo.append(e)
        except FetchError as err:
            refused.append(str(err))
    if refused:  # before anything is fetched: each entry the cache cannot use, named
        raise FetchError("\n".join(refused))
    if not todo:
        return
    make_cache(cache)
    log(f"fetching {len(todo)} archive(s) into {cache}")
    errors, unavailable = [], False
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = {pool.submit(ensure, e, cache): e for e in todo}
        for fut in concurrent.futures.as_completed(futures):
            if fut.cancelled():
                continue
            try:
                fut.result()
            except Exception as err:
                unavailable = unavailable or isinstance(err, FetchUnavailable)
                if isinstance(err, FetchError):
                    errors.append(str(err))
                else:  # unexpected, but still name the package
                    errors.append(f"{futures[fut]['package']}: {err!r}")
                for other in futures:
                    other.cancel()  # stop queued fetches; running ones finish
    if errors:
        raise (FetchUnavailable if unavailable else FetchError)("\n".join(errors))


# ---------------------------------------------------------------------------
# CMake output


def cmake_quote(s: str) -> str:
    return '"' + s.replace("\\", "/").replace('"', '\\"').replace("$", "\\$") + '"'


def emit_cmake(man: dict, cache: str, path: str) -> None:
    def abs_in(e: dict, rel: str) -> str:
        return os.path.abspath(os.path.join(entry_dir(cache, e), rel))

    rt = man["runtime"]
    lines = [
        "# Generated by scripts/fetch_deps.py from deps/manifest.json; do not edit.",
        f"set(PELNAR_TS_RUNTIME_VERSION {cmake_quote(rt['version'])})",
        f"set(PELNAR_TS_RUNTIME_DIR {cmake_quote(abs_in(rt, rt['lib_dir']))})",
        f"set(PELNAR_TS_RUNTIME_SHA256 {cmake_quote(rt['sha256'])})",
        f"set(PELNAR_GRAMMAR_COUNT {len(man['grammars'])})",
    ]
    for g in man["grammars"]:
        p = f"PELNAR_GRAMMAR_{g['value']}"
        have = bool(g.get("package"))
        parser = abs_in(g, g["parser"]) if have else ""
        scanner = abs_in(g, g["scanner"]) if have and g.get("scanner") else ""
        incs = ";".join(abs_in(g, d) for d in g.get("include_dirs") or []) if have else ""
        lines += [
            f"set({p}_NAME {cmake_quote(g['name'])})",
            f"set({p}_SYMBOL {cmake_quote(g['symbol'])})",
            f"set({p}_SOURCE_SYMBOL {cmake_quote(g.get('source_symbol') or g['symbol'])})",
            f"set({p}_PACKAGE {cmake_quote(g.get('package') or '')})",
            f"set({p}_PARSER {cmake_quote(parser)})",
            f"set({p}_SCANNER {cmake_quote(scanner)})",
            f"set({p}_INCLUDES {cmake_quote(incs)})",
            f"set({p}_DEFINES {cmake_quote(';'.join(g.get('defines') or []))})",
        ]
    text = "\n".join(lines) + "\n"
    # Rewrite only on change so an unchanged manifest does not retrigger builds.
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description="Fetch and verify tree-sitter sources.")
    ap.add_argument("--manifest", default=DEFAULT_MANIFEST)
    ap.add_argument("--cache", default=None, help="cache directory (see module doc)")
    ap.add_argument("--emit-cmake", metavar="FILE", help="write CMake variables to FILE")
    ap.add_argument("--print-dir", metavar="PACKAGE",
                    help="print the unpack directory of PACKAGE and exit")
    ap.add_argument("--print-cache", action="store_true",
                    help="print the cache directory and exit")
    ap.add_argument("--jobs", type=int, default=8, help="parallel fetches (default 8)")
    args = ap.parse_args(argv)

    cache = os.path.abspath(args.cache or default_cache())
    if args.print_cache:
        print(cache)
        return 0
    try:
        man = load_manifest(args.manifest)
        if args.print_dir:
            entries = [man["runtime"]] + man["grammars"]
            match = [e for e in entries if e.get("package") == args.print_dir]
            if not match:
                raise FetchError(f"package {args.print_dir!r} is not in {args.manifest}")
            print(ensure(match[0], cache))
            return 0
        ensure_all(man, cache, args.jobs)
        if args.emit_cmake:
            emit_cmake(man, cache, args.emit_cmake)
    except FetchError as err:
        print(f"fetch_deps: error: {err}", file=sys.stderr)
        if isinstance(err, FetchUnavailable):
            print(f"fetch_deps: {CANNOT_FETCH_HINT}", file=sys.stderr)
        return 1
    except OSError as err:  # the cache's file system failed us: named, without a traceback
        print(f"fetch_deps: error: {err}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    missing = [g["name"] for g in man["grammars"] if not g.get("package")]
    if missing:
        log(f"no package for: {', '.join(missing)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
