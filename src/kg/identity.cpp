/*
 * Builds the names, keys and hashes that identify definitions and content. A qualified name from
 * item_qualified_name() or member_qualified_name() can go with a path into identity_digest(),
 * whose first 16 bytes entity_id() turns into two integers. Changing a separator, a length prefix
 * or the byte order changes the resulting identities.
 */
#include "kg/identity.h"

#include "util/bytes.h"

#include <algorithm>

namespace pelnar::kg {

// The length prefixes keep the boundary in the hash: ("ab", "c") and ("a", "bc") join to the same
// text but start with lengths 2 and 1.
util::Blake3Digest identity_digest(std::string_view path, std::string_view qualified_name) {
  uint8_t len[8];
  util::Blake3Hasher h;
  util::store_le<uint64_t>(len, path.size());
  h.update(len, 8);
  h.update(path);
  util::store_le<uint64_t>(len, qualified_name.size());
  h.update(len, 8);
  h.update(qualified_name);
  return h.finalize();
}

EntityId entity_id(const util::Blake3Digest& digest) {
  return EntityId{util::load_le<uint64_t>(digest.data()),
                  util::load_le<uint64_t>(digest.data() + 8)};
}

namespace {

// Callables that share a name but differ in signature get different names; with an empty signature
// no separator is added either.
void append_signature(std::string& q, uint8_t kind, std::string_view signature) {
  if (is_callable_kind(kind) && !signature.empty()) {
    q.push_back('\x1f');
    q.append(signature);
  }
}

}  // namespace

std::string item_qualified_name(std::string_view name, uint8_t kind, std::string_view signature) {
  std::string q(name);
  append_signature(q, kind, signature);
  return q;
}

std::string member_qualified_name(std::string_view owner, std::string_view name, uint8_t kind,
                                  std::string_view signature) {
  std::string q;
  q.reserve(owner.size() + 1 + name.size() + 1 + signature.size());
  q.append(owner);
  q.push_back('.');
  q.append(name);
  append_signature(q, kind, signature);
  return q;
}

// Works with an explicit stack rather than recursion, so deep nesting cannot exhaust the call
// stack. With names {"run", "Job"} and parents {1, kNoScope}, item 0 is pushed, then item 1;
// unwinding keys "Job" first, then "Job.run".
std::vector<std::string> scope_keys(std::span<const uint32_t> parents, std::span<const std::string_view> names) {
  const size_t n = std::min(parents.size(), names.size());
  std::vector<std::string> keys(n);
  // 0 not yet keyed, 1 being keyed (on the stack), 2 keyed.
  std::vector<uint8_t> state(n, 0);
  std::vector<size_t> stack;
  auto holder = [&](size_t i) -> size_t {
    const uint32_t p = parents[i];
    return p == kNoScope || p >= n || p == i ? SIZE_MAX : p;
  };
  for (size_t first = 0; first < n; ++first) {
    if (state[first] == 2) continue;
    // Up the chain of holders to one already keyed (or none, or a cycle).
    stack.clear();
    size_t at = first;
    // Stops at a keyed holder (2), at no holder, or at an item of this same climb (1), which means
    // a cycle.
    while (at != SIZE_MAX && state[at] == 0) {
      state[at] = 1;
      stack.push_back(at);
      at = holder(at);
    }
    // Back down, each key from its holder's.
    const bool cycle = at != SIZE_MAX && state[at] == 1;
    for (size_t k = stack.size(); k-- > 0;) {
      const size_t i = stack[k];
      const size_t h = holder(i);
      std::string& key = keys[i];
      // In a cycle the last item pushed has an unkeyed holder and takes its plain name. With names
      // {"a", "b"} and parents {1, 0} the keys are "b.a" and "b".
      if (h == SIZE_MAX || (cycle && state[h] != 2)) {
        key.assign(names[i]);
      } else {
        key.reserve(keys[h].size() + 1 + names[i].size());
        key.append(keys[h]);
        key.push_back('.');
        key.append(names[i]);
      }
      // The shortened key has 33 bytes, and nested items build on it, not on the full text. A key
      // of exactly 256 bytes stays as it is.
      if (key.size() > kMaxScopeKey) {
        static constexpr char kHex[] = "0123456789abcdef";
        util::Blake3Hasher hasher;
        hasher.update(key);
        const util::Blake3Digest d = hasher.finalize();
        key.assign(1, '#');
        for (size_t b = 0; b < 16; ++b) {
          key.push_back(kHex[d[b] >> 4]);
          key.push_back(kHex[d[b] & 0xf]);
        }
      }
      state[i] = 2;
    }
  }
  return keys;
}

std::string tree_relative(std::string_view path, std::string_view root) {
  if (path.size() >= root.size() && path.substr(0, root.size()) == root) {
    // With root "/src/app", "/src/app/x" gives "x", while "/src/app2/x" has '2' after the prefix
    // and gives "src/app2/x". The size test comes first so that path[root.size()] is never read
    // past the end.
    const bool boundary = path.size() == root.size() || path[root.size()] == '/' ||
                          (!root.empty() && root.back() == '/');
    if (boundary) path.remove_prefix(root.size());
  }
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

uint64_t content_hash(std::span<const std::string_view> pieces) {
  util::SipHasher13 h;
  for (std::string_view piece : pieces) {
    // The 0xff after each piece marks its end, so {"ab", "c"} and {"a", "bc"} feed different bytes
    // to the hash.
    h.write(piece);
    h.write_u8(0xff);
  }
  return h.finish();
}

}  // namespace pelnar::kg
