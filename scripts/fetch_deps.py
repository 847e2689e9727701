#!/usr/bin/env python3
"""Fetch, verify and unpack the tree-sitter runtime and grammar sources.

Everything comes from package registries through their ordinary clients
(npm, pip, cargo), pinned by version and SHA-256 in deps/manifest.json.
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
"""

from __future__ import annotations

import argparse
import concurrent.futures
import glob
import hashlib
import importlib.util
import json
import os
import posixpath
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import zipfile

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_MANIFEST = os.path.join(REPO_ROOT, "deps", "manifest.json")
GRAMMAR_COUNT = 49
REGISTRIES = ("npm", "crates", "pypi")

_print_lock = threading.Lock()


class FetchError(Exception):
    pass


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


# ---------------------------------------------------------------------------
# Registry clients


def run(cmd: list[str], cwd: str | None = None, what: str = "") -> None:
    if not os.path.isabs(cmd[0]) and shutil.which(cmd[0]) is None:
        raise FetchError(f"{what}: '{cmd[0]}' not found on PATH")
    proc = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        tail = "\n".join(proc.stdout.strip().splitlines()[-15:])
        raise FetchError(f"{what}: `{' '.join(cmd)}` failed (exit {proc.returncode})\n{tail}")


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


def fetch_pypi(e: dict, tmp: str) -> str:
    pkg_ref = f"{e['package']}=={e['version']}"
    out = os.path.join(tmp, "dl")
    os.makedirs(out)
    # Inside an isolated build environment the running interpreter may lack
    # pip; fall back to whatever pip is on PATH.
    if importlib.util.find_spec("pip") is not None:
        pip = [sys.executable, "-m", "pip"]
    else:
        pip = [shutil.which("pip3") or "pip"]
    run(pip + ["download", "--no-deps", "--no-binary", ":all:",
         "--disable-pip-version-check", "--quiet", "--dest", out, pkg_ref], cwd=tmp, what=pkg_ref)
    return single_file(out, pkg_ref)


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


def ensure(e: dict, cache: str) -> str:
    """Make the entry's unpack directory exist and be verified; return it."""
    final = entry_dir(cache, e)
    if is_ready(final):
        return final
    pkg_ref = f"{e['package']}@{e['version']} ({e['registry']})"
    os.makedirs(cache, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=".tmp-", dir=cache)
    try:
        if e["registry"] == "npm":
            archive = fetch_npm(e, tmp)
        elif e["registry"] == "pypi":
            archive = fetch_pypi(e, tmp)
        else:
            archive = fetch_crate(e, tmp)
        actual = sha256_file(archive)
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
        if os.path.isdir(final):
            if is_ready(final):  # another process finished it meanwhile
                return final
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


def ensure_all(man: dict, cache: str, jobs: int) -> None:
    entries = [man["runtime"]] + [g for g in man["grammars"] if g.get("package")]
    todo, seen = [], set()
    for e in entries:
        key = entry_dir(cache, e)
        if key in seen or is_ready(key):
            continue
        seen.add(key)
        todo.append(e)
    if not todo:
        return
    os.makedirs(cache, exist_ok=True)
    log(f"fetching {len(todo)} archive(s) into {cache}")
    errors = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = {pool.submit(ensure, e, cache): e for e in todo}
        for fut in concurrent.futures.as_completed(futures):
            if fut.cancelled():
                continue
            try:
                fut.result()
            except Exception as err:
                if isinstance(err, FetchError):
                    errors.append(str(err))
                else:  # unexpected, but still name the package
                    errors.append(f"{futures[fut]['package']}: {err!r}")
                for other in futures:
                    other.cancel()  # stop queued fetches; running ones finish
    if errors:
        raise FetchError("\n".join(errors))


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
        return 1
    except KeyboardInterrupt:
        return 130
    missing = [g["name"] for g in man["grammars"] if not g.get("package")]
    if missing:
        log(f"no package for: {', '.join(missing)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
