/*
 * Combines grammar generations with a rules fingerprint into 64-bit values, so that a stored
 * identity can be checked against what the present grammars and rules give. A path's identity is
 * built from its language's generation, while the build-wide stamp passes a stamp folded over the
 * languages through the same function.
 */
#include "ingest/identity.h"

#include <algorithm>

#include "language/grammar_digest.h"
#include "language/sg_lang.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::ingest {

uint64_t generation_aware_stamp(uint64_t base, std::vector<std::pair<std::string, uint64_t>> pairs) {
  if (pairs.empty()) return base;
  // Sorting makes the stamp independent of the order in which the caller lists the languages.
  std::sort(pairs.begin(), pairs.end());
  util::Xxh3Stream h;
  uint8_t le[8];
  util::store_le<uint64_t>(le, base);
  h.update(le, 8);
  for (const auto& [name, g] : pairs) {
    h.update(name.data(), name.size());
    // The zero byte marks where the name ends and the fixed eight generation bytes begin.
    const uint8_t zero = 0;
    h.update(&zero, 1);
    util::store_le<uint64_t>(le, g);
    h.update(le, 8);
  }
  return h.digest();
}

uint64_t global_grammar_stamp() {
  // The qualifier matters: without it this function would call itself.
  const uint64_t base = language::global_grammar_stamp();
  std::vector<std::pair<std::string, uint64_t>> pairs;
  for (language::SgLang l : language::SgLang::all_languages()) {
    const uint64_t g = grammar_generation_for(l);
    if (g != language::grammar_digest(l)) pairs.emplace_back(l.display(), g);
  }
  return generation_aware_stamp(base, std::move(pairs));
}

std::optional<uint64_t> extraction_identity_for_path(std::string_view path,
                                                     uint64_t rules_fingerprint) {
  auto lang = language::SgLang::from_path(path);
  if (!lang) return std::nullopt;
  return extraction_identity(grammar_generation_for(*lang), rules_fingerprint);
}

bool extraction_identity_fits_path(std::string_view path, uint64_t rules_fingerprint, uint64_t identity) {
  if (const auto id = extraction_identity_for_path(path, rules_fingerprint); id && *id == identity) return true;
  const std::optional<language::SgLang> other = language::SgLang::other_reading(path);
  return other && extraction_identity(grammar_generation_for(*other), rules_fingerprint) == identity;
}

uint64_t extraction_stamp(uint64_t rules_fingerprint) {
  // Unqualified, this is the folded stamp defined above, not the base one from language.
  return extraction_identity(global_grammar_stamp(), rules_fingerprint);
}

}  // namespace pelnar::ingest
