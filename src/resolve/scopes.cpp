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

namespace {

// path_holds_member from `scope` outwards, `rest` the segments left.
bool holds_from(const Interner& interner, const SymbolTable& table, std::string_view path, const Symbol* scope,
                std::string_view rest, std::string_view outermost) {
  while (scope->holder != 0) {
    if (rest.empty()) return true;
    const std::string_view segment = qualifier_last_segment(rest);
    const std::string_view before =
        segment.size() == rest.size() ? std::string_view{} : rest.substr(0, rest.size() - segment.size() - 2);
    const Symbol* next = symbol_at(table, interner.peek(segment), scope->holder);
    if (next == nullptr && segment.find('.') != std::string_view::npos) {
      // A dotted segment (C#'s namespace `A.B`) names one scope or, split,
      // several nested ones.
      std::string split(before);
      each_piece(segment, ".", [&](std::string_view piece) {
        if (!split.empty()) split += "::";
        split += piece;
      });
      return holds_from(interner, table, path, scope, split, outermost);
    }
    if (next == nullptr) return false;
    scope = next;
    rest = before;
    outermost = segment;
  }
  if (rest.empty()) return true;
  // A Java file holds its outermost type under the type's name, in its
  // package's folder.
  return in_module_path(path, rest, path.ends_with(".java") ? outermost : std::string_view{});
}

}  // namespace

bool path_holds_member(const Interner& interner, const SymbolTable& table, const Symbol& s,
                       std::string_view modules) {
  const std::string_view path = interner.text_of(s.path);
  const Symbol* scope = symbol_at(table, s.owner, s.holder);
  if (scope == nullptr) return in_module_path(path, modules, {});
  return holds_from(interner, table, path, scope, modules, interner.text_of(s.owner));
}

}  // namespace pelnar::resolve
