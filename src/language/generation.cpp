/*
 * Computes the hashes that tie stored extraction results to the grammars and rules behind them.
 * grammar_generation_for collects the digests of embeddable languages and generation_of folds them
 * into the language's own digest, while extraction_identity hashes a fixed record of a grammar
 * value and a rules fingerprint.
 */
#include "language/generation.h"

#include <algorithm>

#include "language/grammar_digest.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pelnar::language {

std::array<uint8_t, kExtractionRecordSize> extraction_identity_record(uint64_t grammar_value,
                                                                      uint64_t rules_fingerprint) {
  std::array<uint8_t, kExtractionRecordSize> r{};
  // Fields sit at offsets 0, 8, 16 and 24, and the last takes 4 bytes, which fills all 28. Fixed
  // byte order keeps the hash equal across hosts.
  util::store_le<uint64_t>(r.data(), grammar_value);
  util::store_le<uint64_t>(r.data() + 8, rules_fingerprint);
  util::store_le<uint64_t>(r.data() + 16, 4);
  util::store_le<uint32_t>(r.data() + 24, 1);
  return r;
}

uint64_t extraction_identity(uint64_t grammar_value, uint64_t rules_fingerprint) {
  auto r = extraction_identity_record(grammar_value, rules_fingerprint);
  return util::xxh3_64(r.data(), r.size());
}

uint64_t generation_of(uint64_t digest, std::vector<std::pair<std::string, uint64_t>> embedded) {
  if (embedded.empty()) return digest;
  // Sorting makes the result independent of input order, and unique needs it because it drops only
  // adjacent duplicates.
  std::sort(embedded.begin(), embedded.end());
  embedded.erase(std::unique(embedded.begin(), embedded.end()), embedded.end());
  util::Xxh3Stream h;
  uint8_t le[8];
  util::store_le<uint64_t>(le, digest);
  h.update(le, 8);
  for (const auto& [name, d] : embedded) {
    h.update(name.data(), name.size());
    const uint8_t zero = 0;
    h.update(&zero, 1);
    util::store_le<uint64_t>(le, d);
    h.update(le, 8);
  }
  return h.digest();
}

uint64_t grammar_generation_for(SgLang lang) {
  const uint64_t d = grammar_digest(lang);
  auto names = lang.injectable_languages();
  if (!names) return d;
  std::vector<std::pair<std::string, uint64_t>> pairs;
  for (std::string_view name : *names) {
    auto m = SgLang::from_str(name);
    // A name that resolves to no language adds nothing to the generation.
    if (!m) continue;
    pairs.emplace_back(m->display(), grammar_digest(*m));
  }
  return generation_of(d, std::move(pairs));
}

}  // namespace pelnar::language
