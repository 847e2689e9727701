// A plain-text dump of an outline, one line per entry (members indented
// under their item) and one per swallow record; the form golden outline
// files are written in.
#pragma once

#include <span>
#include <string>

#include "outline/walk.h"

namespace pelnar::outline {

// An entry: role, symbol type, quoted name and signature, node kind, byte
// range, rows:columns, then the flags.
std::string dump_entry(const OutlineEntry& e);

// Every item with its members (an item a scope holds ends with " in=" and
// the position of the holding item), then every swallow record.
std::string dump_outline(std::span<const OutlineItem> items, std::span<const SwallowRecovery> swallows);

}  // namespace pelnar::outline
