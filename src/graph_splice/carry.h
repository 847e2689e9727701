// Carrying whole families of a prior generation into a staging directory:
// every member file becomes a hard link to the prior file (a copy, bytes and
// permission bits, where the link cannot be made). A carried file shares its
// storage with the published prior generation: later steps that change it
// write "<name>.tmp" and rename it over the link, never into the link.
#pragma once

#include <span>
#include <string>

#include "families/family_table.h"
#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::graph_splice {

using FamilyRow = families::FamilyEntry;

// The six graph families (nodes, evidence, edges, graph, usage, sigs), in
// order.
inline std::span<const FamilyRow> graph_families() { return families::family_table(); }

// For each row in order: creates to/<dir> (with parents), lists from/<dir>
// and carries every member file. Returns the first failure as the file
// system reported it: creating a target directory, opening or reading a
// listing (a source directory that does not exist included, unless the
// row is optional: then nothing is carried for it), copying a
// member whose link failed. Subdirectories are not entered; entries whose
// names are not UTF-8 and non-members are left behind.
Result<Unit, IoError> carry_families(const std::string& from, const std::string& to,
                                     std::span<const FamilyRow> families);

}  // namespace pelnar::graph_splice
