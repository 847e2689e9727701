#include "kg/identity.h"

#include "util/bytes.h"

namespace pelnar::kg {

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

std::string tree_relative(std::string_view path, std::string_view root) {
  if (path.size() >= root.size() && path.substr(0, root.size()) == root) {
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
    h.write(piece);
    h.write_u8(0xff);
  }
  return h.finish();
}

}  // namespace pelnar::kg
