// Grammar generations and extraction identities. A stored extraction result
// is valid only for the grammars and outline rules that produced it:
//   - a language's generation folds the grammar digests of the languages it
//     can embed into its own digest;
//   - a file's extraction identity is XXH3-64 of a 28-byte record over its
//     language's generation and the rules fingerprint;
//   - the build's extraction stamp is the same record over the
//     generation-aware grammar stamp (ingest/identity.h).
// These live beside the grammar digests so that the per-file extraction can
// stamp its products without depending on the ingest layer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "language/sg_lang.h"

namespace pelnar::language {

// The record's size; the hash input length is part of the value.
inline constexpr size_t kExtractionRecordSize = 28;

// (grammar value u64, rules fingerprint u64, 4 u64, 1 u32), little-endian,
// no padding.
std::array<uint8_t, kExtractionRecordSize> extraction_identity_record(uint64_t grammar_value,
                                                                      uint64_t rules_fingerprint);

// XXH3-64 (seed 0) of the record.
uint64_t extraction_identity(uint64_t grammar_value, uint64_t rules_fingerprint);

// The fold behind grammar_generation_for, over a digest and the
// (display name, digest) pairs of the embeddable languages that resolved:
// `digest` itself when there are none, else XXH3-64 of the digest followed
// by each distinct pair (sorted by name bytes, then digest) as the name's
// bytes, 0x00 and the digest.
uint64_t generation_of(uint64_t digest, std::vector<std::pair<std::string, uint64_t>> embedded);

// The generation of `lang`: its grammar digest folded with the digests of
// the languages it can embed that resolve to a language of this process.
uint64_t grammar_generation_for(SgLang lang);

}  // namespace pelnar::language
