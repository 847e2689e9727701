#!/usr/bin/env python3
"""Writes a C++ source that embeds a SPIR-V module as 32-bit words behind a
function `std::span<const uint32_t> NAME()` in pelnar::encoder::shaders."""
import struct
import sys


def main(spv_path, out_path, name):
    data = open(spv_path, "rb").read()
    if len(data) % 4 or len(data) < 20:
        print(f"embed_spirv: {spv_path} is not a SPIR-V module", file=sys.stderr)
        return 1
    words = struct.unpack(f"<{len(data) // 4}I", data)
    if words[0] != 0x07230203:
        print(f"embed_spirv: {spv_path} lacks the SPIR-V magic number", file=sys.stderr)
        return 1
    lines = []
    for i in range(0, len(words), 8):
        lines.append("    " + ", ".join(f"0x{w:08x}u" for w in words[i:i + 8]) + ",")
    text = (
        "// Generated from " + spv_path.rsplit("/", 1)[-1] + " by cmake/embed_spirv.py; do not edit.\n"
        '#include "encoder/shaders/spirv.h"\n\n'
        "namespace pelnar::encoder::shaders {\n\n"
        "namespace {\n"
        f"const uint32_t kWords[] = {{\n" + "\n".join(lines) + "\n};\n"
        "}  // namespace\n\n"
        f"std::span<const uint32_t> {name}() {{ return kWords; }}\n\n"
        "}  // namespace pelnar::encoder::shaders\n"
    )
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
