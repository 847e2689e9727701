// The scopes a written path names: whether the definitions holding an
// entry, from its owner outwards, are those the segments of a qualifier
// written as a path name (`Outer::Mid::Inner`, `a::b`, `A::Companion`),
// then, where the path goes on past the file's outermost scope, whether
// the file lies where the rest of the path says.
#pragma once

#include <string_view>

#include "resolve/intern.h"
#include "resolve/table.h"

namespace pelnar::resolve {

// The definition named `name` whose node is `node`, or null. A name's
// candidates come in node order, so a long list is searched by halves.
const Symbol* symbol_at(const SymbolTable& table, NameId name, NodeId node);

// Whether the file at `path` is in the module `modules` (then `last`, when
// given) names: the file's module segments (its directories and stem, a
// package's main file standing for its folder) end with those segments.
bool in_module_path(std::string_view path, std::string_view modules, std::string_view last);

// Whether `modules` (segments joined by "::", the innermost last) names
// the scopes holding the scope that owns `s`, innermost first: each
// segment the name of the definition holding the one before. Once the
// file's outermost scope is passed, what is left of the path must name the
// file as `in_module_path` reads it; in a Java file the outermost type is
// the file's stem and the rest its package's folders. An entry whose
// holder is not known is held as its file alone says.
bool path_holds_member(const Interner& interner, const SymbolTable& table, const Symbol& s,
                       std::string_view modules);

}  // namespace pelnar::resolve
