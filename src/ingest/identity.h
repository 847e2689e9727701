// Extraction identities of paths and the build's extraction stamp. The
// generation fold and the 28-byte record are language::generation (shared
// with the per-file extraction, which stamps products with them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/generation.h"

namespace pelnar::ingest {

using language::extraction_identity;
using language::extraction_identity_record;
using language::grammar_generation_for;

// The fold behind global_grammar_stamp over the base stamp and the
// (display name, generation) pairs of languages whose generation differs
// from their digest: `base` when there are none, else XXH3-64 of base
// followed by each pair (sorted by name bytes, then generation) as the
// name's bytes, 0x00 and the generation.
uint64_t generation_aware_stamp(uint64_t base, std::vector<std::pair<std::string, uint64_t>> pairs);

// The generation-aware grammar stamp: the global grammar stamp folded with
// the generations of every language that embeds others.
uint64_t global_grammar_stamp();

// The extraction identity of `path` under `rules_fingerprint`, or none when
// no language claims the path.
std::optional<uint64_t> extraction_identity_for_path(std::string_view path,
                                                     uint64_t rules_fingerprint);
// Whether a product's `identity` is one an extraction of `path` under
// `rules_fingerprint` gives: under the path's language, or under the other
// language its text may make it (a `.h` file holding C++; SgLang::of_file).
bool extraction_identity_fits_path(std::string_view path, uint64_t rules_fingerprint, uint64_t identity);

// The build's extraction stamp: the identity record over
// global_grammar_stamp() and the rules fingerprint.
uint64_t extraction_stamp(uint64_t rules_fingerprint);

}  // namespace pelnar::ingest
