// The kinds of the definitions of one file's rows, by name: what the
// defs-changed composition compares before and after an edit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kg/kg.h"
#include "kg/symbol_kind.h"

namespace pelnar::resolve::scoped {

// For rows first .. first + count - 1 ascending: the kind of every node
// that is not a File node, listed under its name in row order (repeats
// kept). Rows without a node are skipped.
std::map<std::string, std::vector<kg::SymbolKind>> def_kinds_of(const kg::Kg& graph, uint64_t first,
                                                                uint32_t count);

}  // namespace pelnar::resolve::scoped
