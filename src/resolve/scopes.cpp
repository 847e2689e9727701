#include "resolve/scopes.h"

#include <algorithm>

namespace pelnar::resolve {

const Symbol* symbol_at(const SymbolTable& table, NameId name, NodeId node) {
  if (name == 0 || node == 0) return nullptr;
  const std::span<const Symbol> c = table.candidates(name);
  auto it = std::lower_bound(c.begin(), c.end(), node, [](const Symbol& s, NodeId n) { return s.node < n; });
  if (it != c.end() && it->node == node) return &*it;
  // A list laid out in another order (a table built by hand): short ones
  // are read whole.
  if (c.size() <= 16)
    for (const Symbol& s : c)
      if (s.node == node) return &s;
  return nullptr;
}

bool in_module_path(std::string_view path, std::string_view modules, std::string_view last) {
  ModuleSegments file(path);
  if (!last.empty() && file.next() != last) return false;
  SegmentsFromBack wanted(modules, "::");
  while (auto w = wanted.next())
    if (file.next() != *w) return false;
  return true;
}

bool path_holds_member(const Interner& interner, const SymbolTable& table, const Symbol& s,
                       std::string_view modules) {
  const std::string_view path = interner.text_of(s.path);
  const Symbol* scope = symbol_at(table, s.owner, s.holder);
  if (scope == nullptr) return in_module_path(path, modules, {});
  std::string_view rest = modules;
  std::string_view outermost = interner.text_of(s.owner);
  while (scope->holder != 0) {
    if (rest.empty()) return true;
    const std::string_view segment = qualifier_last_segment(rest);
    rest = segment.size() == rest.size() ? std::string_view{} : rest.substr(0, rest.size() - segment.size() - 2);
    scope = symbol_at(table, interner.peek(segment), scope->holder);
    if (scope == nullptr) return false;
    outermost = segment;
  }
  if (rest.empty()) return true;
  // A Java file holds its outermost type under the type's name, in its
  // package's folder.
  return in_module_path(path, rest, path.ends_with(".java") ? outermost : std::string_view{});
}

}  // namespace pelnar::resolve
