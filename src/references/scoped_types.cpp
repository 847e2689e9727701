#include "references/scoped_types.h"

#include <algorithm>
#include <unordered_set>

#include "references/typefacts.h"

namespace pelnar::references {

namespace {

constexpr uint8_t kReturn = static_cast<uint8_t>(BindOrigin::Return);
constexpr uint8_t kField = static_cast<uint8_t>(BindOrigin::Field);

// Where a name is written: one declaration may be recorded twice (by the
// type rules and by the local bindings), and only the typed record speaks
// for it then.
struct NameAt {
  std::string_view name;
  uint32_t at;
  bool operator==(const NameAt&) const = default;
};
struct NameAtHash {
  size_t operator()(const NameAt& k) const {
    return std::hash<std::string_view>()(k.name) ^ (uint64_t{k.at} * 0x9E3779B97F4A7C15ull);
  }
};

}  // namespace

ScopedTypes::ScopedTypes(std::span<const RawBinding> bindings) {
  std::unordered_set<NameAt, NameAtHash> typed;
  for (const RawBinding& b : bindings)
    if (b.origin != kReturn && b.type) typed.insert({b.name.view(), b.name_at});
  // The bindings of each name, by scope.
  std::unordered_map<std::string_view, std::vector<const RawBinding*>> by_name;
  for (const RawBinding& b : bindings) {
    if (b.origin == kReturn) continue;
    if (!b.type && typed.count({b.name.view(), b.name_at})) continue;
    by_name[b.name.view()].push_back(&b);
  }
  for (auto& [name, list] : by_name) {
    std::stable_sort(list.begin(), list.end(), [](const RawBinding* a, const RawBinding* b) {
      if (a->scope_start != b->scope_start) return a->scope_start < b->scope_start;
      return a->scope_end > b->scope_end;
    });
    std::vector<Scope>& scopes = scopes_[name];
    std::vector<size_t> open;  // the scopes holding the current one, innermost last
    for (size_t i = 0; i < list.size();) {
      const uint32_t start = list[i]->scope_start, end = list[i]->scope_end;
      Scope s;
      s.start = start;
      s.end = end;
      bool untyped = false, mixed = false, function = false;
      for (; i < list.size() && list[i]->scope_start == start && list[i]->scope_end == end; ++i) {
        const RawBinding& b = *list[i];
        function = function || (b.origin != kField && end != kFileScopeEnd);
        if (!b.type) {
          untyped = true;
        } else if (!s.bound.type) {
          s.bound.type = b.type->view();
          s.bound.origin = b.origin;
        } else if (*s.bound.type == b.type->view()) {
          s.bound.origin = std::min(s.bound.origin, b.origin);
        } else {
          mixed = true;
        }
      }
      if (untyped || mixed) s.bound.type.reset();
      s.bound.in_function = function;
      while (!open.empty() && scopes[open.back()].end <= start) open.pop_back();
      if (!open.empty()) s.parent = open.back();
      open.push_back(scopes.size());
      scopes.push_back(s);
    }
  }
}

std::optional<ScopedTypes::Bound> ScopedTypes::at(std::string_view name, uint32_t at) const {
  auto it = scopes_.find(name);
  if (it == scopes_.end()) return std::nullopt;
  const std::vector<Scope>& scopes = it->second;
  // The last scope starting at or before `at`; every scope holding `at`
  // holds it too, so they are it and the scopes above it.
  auto next = std::upper_bound(scopes.begin(), scopes.end(), at, [](uint32_t p, const Scope& s) { return p < s.start; });
  if (next == scopes.begin()) return std::nullopt;
  size_t i = static_cast<size_t>(next - scopes.begin()) - 1;
  while (i != SIZE_MAX && !(scopes[i].start <= at && at < scopes[i].end)) i = scopes[i].parent;
  if (i == SIZE_MAX) return std::nullopt;
  return scopes[i].bound;
}

std::optional<ScopedTypes::Bound> read_receiver(const ScopedTypes& types, RawRef& ref) {
  if (!ref.receiver_name) return std::nullopt;
  std::optional<ScopedTypes::Bound> bound = types.at(ref.receiver_name->view(), ref.start);
  if (!bound) return std::nullopt;
  if (bound->in_function && ref.sub == static_cast<uint8_t>(CallSub::NamedReceiver) && ref.qualifier &&
      ref.qualifier->view() == ref.receiver_name->view()) {
    ref.sub = static_cast<uint8_t>(CallSub::SelfOrUnknown);
    ref.qualifier.reset();
  }
  return bound;
}

}  // namespace pelnar::references
