/*
 * Stamps a build by delegating to the ingest layer, and vets a source list in one pass over a map
 * from file key to relative path, stopping at the first collision.
 */
#include "index/build_stamp.h"

#include <cstdio>
#include <unordered_map>

#include "ingest/identity.h"
#include "kg/identity.h"

namespace pelnar::index {

uint64_t build_stamp(uint64_t rules_fingerprint) {
  return ingest::extraction_stamp(rules_fingerprint);
}

std::string file_key_collision_message(std::string_view first, std::string_view second,
                                       uint64_t key) {
  // Sixteen hex digits and the terminating NUL: the format pads with zeros, so key 0xab prints as
  // 00000000000000ab.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
  return "file-identity collision: '" + std::string(first) + "' and '" + std::string(second) +
         "' share file key " + hex +
         " \u2014 rename one of them (64-bit xxh3 of the tree-relative path is the storage "
         "identity of the bucketed index format)";
}

Result<Unit, IoError> check_file_keys(std::string_view root, const std::vector<std::string>& paths) {
  std::unordered_map<uint64_t, std::string> seen;
  seen.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string rel = kg::identity::tree_relative(p, root);
    uint64_t key = kg::FileKey::of(rel);
    // emplace leaves an existing entry alone, so on a repeated key `it` holds the earlier path,
    // which the message names first.
    auto [it, inserted] = seen.emplace(key, rel);
    // A path listed twice gives the same key and the same relative form, and passes.
    if (!inserted && it->second != rel)
      return Err(IoError::other(file_key_collision_message(it->second, rel, key)));
  }
  return Unit{};
}

}  // namespace pelnar::index
