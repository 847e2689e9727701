#include "references/scoped_types.h"

#include <algorithm>
#include <string>

#include "references/typefacts.h"

namespace pelnar::references {

namespace {

constexpr uint8_t kReturn = static_cast<uint8_t>(BindOrigin::Return);
constexpr uint8_t kField = static_cast<uint8_t>(BindOrigin::Field);

uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

struct Keyed {
  uint64_t hash;
  const RawBinding* b;
};

constexpr std::string_view kEntered = ".__enter__";

// The class a type binding names, and how: "C" (constructed, annotated),
// "C.__enter__" (Python's `with C() as x`: what C's __enter__ returns), or
// both at once ("C.__enter__=C", see agreeing_type).
struct ClassBound {
  std::string_view cls;
  bool plain = false;
  bool entered = false;
};

ClassBound class_bound(std::string_view t) {
  if (const size_t at = t.find(".__enter__="); at != std::string_view::npos)
    return {t.substr(0, at), true, true};
  if (t.size() > kEntered.size() && t.ends_with(kEntered))
    return {t.substr(0, t.size() - kEntered.size()), false, true};
  return {t, true, false};
}

}  // namespace

// The one type two differing type bindings of a name in one scope make
// together, or none where they disagree: `x = C()` beside `with C() as x`
// is a C where C's __enter__ returns a C, written "C.__enter__=C" for the
// resolver to check against that return; any other pair disagrees.
std::optional<std::string_view> ScopedTypes::agreeing_type(std::string_view a, std::string_view b) {
  const ClassBound x = class_bound(a), y = class_bound(b);
  if (x.cls != y.cls || x.cls.empty()) return std::nullopt;
  if (!((x.plain || y.plain) && (x.entered || y.entered))) return std::nullopt;
  std::string both(x.cls);
  both.append(kEntered).append("=").append(x.cls);
  return std::string_view(*merged_.emplace_back(std::make_unique<std::string>(std::move(both))));
}

ScopedTypes::ScopedTypes(std::span<const RawBinding> bindings) {
  // The bindings by name (its hash first), then by scope, outer first at
  // one start.
  std::vector<Keyed> list;
  list.reserve(bindings.size());
  for (const RawBinding& b : bindings)
    if (b.origin != kReturn) list.push_back({hash_of(b.name.view()), &b});
  auto by_scope = [](const Keyed& a, const Keyed& b) {
    if (a.b->scope_start != b.b->scope_start) return a.b->scope_start < b.b->scope_start;
    if (a.b->scope_end != b.b->scope_end) return a.b->scope_end > b.b->scope_end;
    return a.b < b.b;
  };
  std::sort(list.begin(), list.end(), [&](const Keyed& a, const Keyed& b) {
    return a.hash != b.hash ? a.hash < b.hash : by_scope(a, b);
  });
  // Two names of one hash: their run sorted by name as well.
  for (size_t g = 0; g < list.size();) {
    size_t e = g + 1;
    bool one_name = true;
    for (; e < list.size() && list[e].hash == list[g].hash; ++e)
      one_name = one_name && list[e].b->name.view() == list[g].b->name.view();
    if (!one_name)
      std::sort(list.begin() + static_cast<ptrdiff_t>(g), list.begin() + static_cast<ptrdiff_t>(e),
                [&](const Keyed& a, const Keyed& b) {
                  if (const int c = a.b->name.view().compare(b.b->name.view()); c != 0) return c < 0;
                  return by_scope(a, b);
                });
    g = e;
  }
  std::vector<uint32_t> typed;
  std::vector<size_t> open;  // the scopes holding the current one, innermost last
  for (size_t g = 0; g < list.size();) {
    const uint64_t hash = list[g].hash;
    const std::string_view name = list[g].b->name.view();
    size_t e = g;
    bool any_typed = false, any_untyped = false;
    for (; e < list.size() && list[e].hash == hash && list[e].b->name.view() == name; ++e)
      (list[e].b->type ? any_typed : any_untyped) = true;
    // Where the name is written: one declaration may be recorded twice (by
    // the type rules and by the local bindings), and only the typed record
    // speaks for it then.
    typed.clear();
    if (any_typed && any_untyped) {
      for (size_t i = g; i < e; ++i)
        if (list[i].b->type) typed.push_back(list[i].b->name_at);
      std::sort(typed.begin(), typed.end());
    }
    const size_t begin = scopes_.size();
    open.clear();
    for (size_t i = g; i < e;) {
      const uint32_t start = list[i].b->scope_start, end = list[i].b->scope_end;
      Scope s;
      s.start = start;
      s.end = end;
      bool untyped = false, mixed = false, function = false, any = false;
      for (; i < e && list[i].b->scope_start == start && list[i].b->scope_end == end; ++i) {
        const RawBinding& b = *list[i].b;
        if (!b.type && std::binary_search(typed.begin(), typed.end(), b.name_at)) continue;
        any = true;
        function = function || (b.origin != kField && end != kFileScopeEnd);
        if (!b.type) {
          untyped = true;
        } else if (!s.bound.type) {
          s.bound.type = b.type->view();
          s.bound.origin = b.origin;
        } else if (*s.bound.type == b.type->view()) {
          s.bound.origin = std::min(s.bound.origin, b.origin);
        } else if (const auto both = mixed ? std::nullopt : agreeing_type(*s.bound.type, b.type->view())) {
          s.bound.type = *both;
          s.bound.origin = std::min(s.bound.origin, b.origin);
        } else {
          mixed = true;
        }
      }
      if (!any) continue;
      if (untyped || mixed) s.bound.type.reset();
      s.bound.in_function = function;
      while (!open.empty() && scopes_[open.back()].end <= start) open.pop_back();
      if (!open.empty()) s.parent = open.back();
      open.push_back(scopes_.size());
      scopes_.push_back(s);
    }
    if (scopes_.size() != begin) names_.push_back({hash, name, begin, scopes_.size()});
    g = e;
  }
}

std::optional<ScopedTypes::Bound> ScopedTypes::at(std::string_view name, uint32_t at) const {
  const uint64_t hash = hash_of(name);
  auto named = std::lower_bound(names_.begin(), names_.end(), hash,
                                [](const Named& n, uint64_t h) { return n.hash < h; });
  while (named != names_.end() && named->hash == hash && named->name != name) ++named;
  if (named == names_.end() || named->hash != hash) return std::nullopt;
  // The last scope starting at or before `at`; every scope holding `at`
  // holds it too, so they are it and the scopes above it.
  const auto first = scopes_.begin() + static_cast<ptrdiff_t>(named->begin);
  auto next = std::upper_bound(first, scopes_.begin() + static_cast<ptrdiff_t>(named->end), at,
                               [](uint32_t p, const Scope& s) { return p < s.start; });
  if (next == first) return std::nullopt;
  size_t i = static_cast<size_t>(next - scopes_.begin()) - 1;
  while (i != SIZE_MAX && !(scopes_[i].start <= at && at < scopes_[i].end)) i = scopes_[i].parent;
  if (i == SIZE_MAX) return std::nullopt;
  return scopes_[i].bound;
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
