// Generation content id: a 128-bit digest over a generation directory's
// artifacts (names, lengths and bytes), written as 32 lowercase hex digits.
// Two builds that produce the same artifact bytes get the same name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::index {

// Files are digested in chunks of this many bytes.
inline constexpr uint64_t kContentChunkBytes = 1u << 20;

// The fixed artifacts of a generation, in listing order.
inline constexpr std::string_view kFixedArtifacts[] = {
    "reach.bin",   "evidence.bin",  "graph.bin",     "manifest.bin", "names.idx",
    "nodes.pseg",  "products.idx",  "products.pack", "strings.heap",
};

// The family subdirectories, in listing order.
inline constexpr std::string_view kFamilyDirs[] = {"products", "nodes", "evidence", "edges",
                                                   "usage",    "sigs",  "dataflow"};

// The tables of contents that name a directory with the bucketed node layout.
// (A generation has "dataflow.bin" or, since the data-flow rows became a
// family, "dataflow/toc.bin"; the absent one contributes nothing.)
inline constexpr std::string_view kTocArtifacts[] = {
    "dataflow.bin",  "dataflow/toc.bin", "edges/toc.bin", "evidence/toc.bin", "manifest.bin",
    "nodes/toc.bin", "products/toc.bin", "reach.bin",     "sigs/toc.bin",     "usage/toc.bin",
};

// True when `name` (relative, "/"-separated) is a generation artifact:
// "dataflow.bin", a fixed artifact, or a member of one of the families.
// Looks at the name only.
bool is_generation_artifact(std::string_view name);

// True when `dir` holds "nodes/toc.bin" as a regular file (links followed).
bool has_bucketed_nodes(const std::string& dir);

// The artifact names of `dir`: "dataflow.bin", the fixed list (without
// "graph.bin" and "names.idx" in the bucketed node layout), then each
// family's members sorted by bytes. Unreadable entries are left out.
std::vector<std::string> generation_artifact_names(const std::string& dir);

// The content id of the listed artifacts of `dir`. A name that cannot be
// opened is absent and contributes nothing; a failed status or chunk read
// is an error.
Result<std::string, IoError> content_id_fold(const std::string& dir,
                                             std::vector<std::string> names);

// The names the id of `dir` is taken over: the tables of contents in the
// bucketed node layout, the listed artifacts otherwise.
std::vector<std::string> content_id_names(const std::string& dir);

}  // namespace pelnar::index
