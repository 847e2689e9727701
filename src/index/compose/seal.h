// Sealing the edited files of a defs-changed composition: each edited file
// is extracted again, sealed into a one-file graph, and compared with its
// prior rows to learn which definition names changed and which prior rows
// still hold the same definition at the same ordinal. Edits this strategy
// cannot absorb (other grammar, other error accounting, a file outside the
// prior universe, a moved Route or Channel definition) decline the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/driver/rung.h"
#include "ingest/manifest.h"
#include "ingest/pack/reader.h"
#include "kg/kg.h"
#include "kg/nodes_toc.h"
#include "outline/extractor.h"
#include "resolve/intern.h"

namespace pelnar::index::compose {

// One edited file, sealed.
struct EditedSeal {
  kg::Kg graph;                             // rows 0 .. n-1, the file's definition order
  std::string path;                         // the manifest path
  std::vector<uint8_t> product;             // fresh encoded product (manifest size and time)
  std::vector<uint64_t> node_ids;           // per product entity, its row in `graph`
  std::vector<std::string> changed_names;   // byte order, unique
  std::vector<uint8_t> unmoved;             // per prior row of the file: 1 same definition, same ordinal
  uint64_t file_key = 0;
  uint64_t prior_start = 0;
  uint32_t prior_count = 0;
  std::vector<std::string> moved_names;     // of changed_names: same definitions, other rows
  std::vector<uint32_t> matched;            // per prior row: its fresh row, or kNoMatch
};

// A prior row that holds no definition of the fresh graph.
inline constexpr uint32_t kNoMatch = UINT32_MAX;

// What comparing a file's prior rows with its fresh graph gives.
struct SealComparison {
  std::vector<std::string> changed_names;  // byte order, unique
  // The changed names whose definitions are all still there, in the same
  // order, each on the row that matching the common head and tail of the
  // prior and fresh rows gives it: only their rows moved. Byte order.
  std::vector<std::string> moved_names;
  std::vector<uint8_t> unmoved;            // prior_count flags
  // Per prior row, the fresh row holding the same definition when the
  // common head and tail are matched, or kNoMatch.
  std::vector<uint32_t> matched;
  bool route_moved = false;                // a changed name is a Route or Channel definition
};

// Compares prior rows prior_start .. prior_start + prior_count - 1 of
// `prior` with every row of `fresh`.
SealComparison compare_file_rows(const kg::Kg& prior, uint64_t prior_start, uint32_t prior_count,
                                 const kg::Kg& fresh);

// What every per-file call shares, read-only (the interner is locked per
// shard).
struct SealContext {
  const outline::OutlineExtractor& extractor;
  const ingest::pack::PackReader& pack;
  resolve::Interner& interner;
  std::string_view source_root;
  const kg::NodeIdMap& prior_map;
  const kg::Kg& prior;
  RungMemo* memo = nullptr;  // the build's, when there is one
};

// One edited file's seal, or none when the file declines (with the phase
// line its reason has, if any).
std::optional<EditedSeal> seal_edited_file(const SealContext& ctx, const ingest::FileStat& file);

// Seals `files` on the shared pool; all in input order, or none when any
// file declines.
std::optional<std::vector<EditedSeal>> seal_edited_files(const SealContext& ctx,
                                                         std::span<const ingest::FileStat> files);

}  // namespace pelnar::index::compose
