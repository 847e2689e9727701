// The names family of a bucketed generation: `names/toc.bin` and one slab
// per node bucket holding the (XXH3-64 of the name, row within the bucket)
// pairs of the bucket's named nodes, sorted by key, then row. A slab is the
// shared slab header (rows = pair count), four zero bytes (so the keys of a
// mapped slab are aligned), the keys as u64, then the rows as u32,
// little-endian. A slab depends only on its own bucket's nodes, so a
// save carries every slab whose bucket kept its nodes and an edit rewrites
// only the slabs of the buckets it touches. Generations written before the
// family hold the whole index in `names.idx` instead.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "families/store.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::families::names {

inline constexpr FamilySpec kNamesFamily{"names", ".idx", magic_u32("PNMT"), magic_u32("PNMS"), 1, 3, 24};

// (name key, row within the bucket).
using NamePair = std::pair<uint64_t, uint32_t>;

inline bool is_names_member(std::string_view name) { return is_member(kNamesFamily, name); }

// True when `gen_dir` holds the family's table of contents.
bool has_family(const std::string& gen_dir);

// The slab of bucket `bucket` over `pairs` (sorted by key, then row) and its
// table-of-contents row.
BuiltBucket encode_slab(uint32_t bucket, std::span<const NamePair> pairs);

// The pairs of bucket `bucket` of `graph` under `map`, sorted.
std::vector<NamePair> bucket_pairs(const kg::Kg& graph, const kg::NodeIdMap& map, uint32_t bucket);

// Writes the family of `graph` into `dir`, bucketed by `map`; slabs equal to
// those of `prior` (a generation directory) are hard-linked.
Result<SaveStats, IoError> save(const std::string& dir, const kg::Kg& graph, const kg::NodeIdMap& map,
                                const std::string* prior);

// Writes the slabs of the buckets in `rebuilt` (each bucket's sorted pairs)
// into `dir`, whose other slabs are the prior generation's (carried there
// already, or linked from `prior`), and the table of contents. Fails when
// the prior table of contents does not load or has another bucket count.
Result<SaveStats, IoError> save_buckets(const std::string& dir, const std::string& prior, uint32_t bucket_count,
                                        const std::map<uint32_t, std::vector<NamePair>>& rebuilt);

// The pairs of one slab of `dir`'s family, or none when it does not read.
std::optional<std::vector<NamePair>> read_slab(const std::string& dir, uint32_t bucket);

// Maps the family of `dir` as the names index of a graph bucketed by `map`;
// none when the table of contents or a slab is missing or inconsistent (its
// bucket count, a slab's header or length).
std::optional<kg::NamesIndex> open(const std::string& dir, const kg::NodeIdMap& map);

}  // namespace pelnar::families::names
