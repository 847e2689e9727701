#!/usr/bin/env python3
"""Fails when a folder under src/ includes a header of a folder it does not
build on. The allowed folders come from src/CMakeLists.txt (each
`pelnar_folder` call), written out by CMake as "folder: dep dep ..." lines."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def main(src_dir, layering_file):
    direct = {}
    with open(layering_file, encoding="utf-8") as f:
        for line in f:
            if ":" not in line:
                continue
            name, deps = line.split(":", 1)
            direct[name.strip()] = deps.split()
    reach = {}

    def closure(name, seen=()):
        if name in reach:
            return reach[name]
        if name in seen:
            raise SystemExit(f"layering: folders depend on each other in a cycle through {name}")
        out = {name}
        for d in direct.get(name, []):
            out |= closure(d, seen + (name,))
        reach[name] = out
        return out

    bad = []
    for name in direct:
        allowed = closure(name)
        root = os.path.join(src_dir, name)
        for dirpath, _, files in os.walk(root):
            for fn in sorted(files):
                if not fn.endswith((".h", ".cpp", ".def", ".inc")):
                    continue
                path = os.path.join(dirpath, fn)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for no, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in direct and m.group(1) not in allowed:
                            rel = os.path.relpath(path, src_dir)
                            bad.append(f"src/{rel}:{no}: {name} includes {m.group(1)}/, "
                                       f"which it does not build on")
    if bad:
        print("\n".join(bad), file=sys.stderr)
        print("layering: declare the folder in src/CMakeLists.txt if the dependency is meant",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
