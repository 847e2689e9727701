// The tier record of a generation (ann.model.json): which static embedder
// made the stored vectors and which retrieval tier the index uses.
#pragma once

#include <optional>
#include <string>

#include "ann/provenance.h"

namespace pelnar::models {

struct PersistedTierRecord {
  std::string model_id;
  uint64_t dim = 0;
  std::string normalization;
  uint32_t version = 0;
  bool learned = false;
  std::string tier = "lexical";
  std::optional<unsigned __int128> weights_hash;
  std::optional<std::string> note;
  std::string retrofit = "none";
  std::optional<bool> bm25;
  std::string train_kinds = "all";

  ann::ModelProvenance provenance() const { return {model_id, normalization, dim, version, learned}; }
};

// Parses the text of a tier record; none when any key rule refuses it.
std::optional<PersistedTierRecord> parse_tier_record(std::string_view text);

// The record of the live generation of `dir` (an index directory, or a
// generation directory, which resolves to itself); none on any problem.
std::optional<PersistedTierRecord> persisted_tier_record(const std::string& dir);
std::optional<ann::ModelProvenance> persisted_model_provenance(const std::string& dir);

// "[+]hex digits" as an unsigned 128-bit number; none when over 128 bits
// or not of that form.
std::optional<unsigned __int128> parse_hex128(std::string_view text);

// Reads a whole side file as UTF-8 text (as every index file is read, no
// further than `max_bytes`: see models/side_files.h); none when missing,
// unreadable, of the wrong kind, too large or not UTF-8.
std::optional<std::string> read_utf8_file(const std::string& path, uint64_t max_bytes);

}  // namespace pelnar::models
