// Identities of files and definitions: the file key of a tree-relative
// path, the entity identity digest of a definition, and the content hash.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/entity_identity.h"
#include "util/hash.h"

namespace pelnar::kg {

// XXH3-64 (seed 0) of a tree-relative path's bytes.
struct FileKey {
  static uint64_t of(std::string_view path) { return util::xxh3_64(path); }
};

// BLAKE3 over: the path's byte length (u64 little-endian), the path, the
// qualified name's byte length (u64 little-endian), the qualified name.
util::Blake3Digest identity_digest(std::string_view path, std::string_view qualified_name);

// The 128-bit entity id stored with a node: digest bytes 0-7 and 8-15, each
// read as a little-endian u64.
struct EntityId {
  uint64_t lo = 0;
  uint64_t hi = 0;
  friend bool operator==(const EntityId&, const EntityId&) = default;
};
EntityId entity_id(const util::Blake3Digest& digest);

// True for the symbol kinds whose identity includes the signature:
// Function (8), Method (9) and Constructor (10).
inline bool is_callable_kind(uint8_t kind) { return kind >= 8 && kind <= 10; }

// Qualified name of an outline item: its name, then for callables with a
// non-empty signature the byte 0x1F and the signature.
std::string item_qualified_name(std::string_view name, uint8_t kind, std::string_view signature);
// Qualified name of a member: the owning item's plain name, '.', the
// member's name, then for callables with a non-empty signature 0x1F and the
// signature.
std::string member_qualified_name(std::string_view owner, std::string_view name, uint8_t kind,
                                  std::string_view signature);

// No holding scope: the parent of an item the file itself holds.
inline constexpr uint32_t kNoScope = UINT32_MAX;

// Keys of longer scopes stand for a digest of their text.
inline constexpr size_t kMaxScopeKey = 256;

// The key of each item of a file as the named scope it is for its members
// and nested items: an item no scope holds is keyed by its name, a nested
// one by its holder's key, '.', its name. `parents[i]` is the position of
// the holder of item i (kNoScope, itself or a position out of range: none);
// a key longer than kMaxScopeKey bytes is '#' and the 32 hex digits of the
// first 16 bytes of its BLAKE3 digest, so a key costs the same at any
// depth. Holders may come in any order; a cycle of holders counts as none.
std::vector<std::string> scope_keys(std::span<const uint32_t> parents, std::span<const std::string_view> names);

// The form of `path` relative to the source tree at `root`: the root is
// removed only where it ends at a path component boundary (the path equals
// it, the next byte is '/', or the root itself ends with '/'), then one
// leading '/' is dropped. A path outside the root only loses one leading
// '/'. FileKeys, manifests and pack buckets all key on this form.
std::string tree_relative(std::string_view path, std::string_view root);

// The text form of a definition's identity (shared with the reference walk).
using EntityIdentity = util::EntityIdentity;

// The same helper under the name the storage and manifest code use.
namespace identity {
using kg::tree_relative;
}  // namespace identity

// SipHash-1-3 under the zero key over `pieces`, each followed by one 0xFF.
uint64_t content_hash(std::span<const std::string_view> pieces);
inline uint64_t content_hash(std::initializer_list<std::string_view> pieces) {
  return content_hash(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

}  // namespace pelnar::kg
