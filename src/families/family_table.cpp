/*
 * Ties each family's directory name to that family's own file-name test in one constant table,
 * handed out as a read-only view.
 */
#include "families/family_table.h"

#include "families/edgestore.h"
#include "families/evidence.h"
#include "families/graph_cache.h"
#include "families/names_family.h"
#include "families/sigstore.h"
#include "families/usagestore.h"
#include "kg/nodes_toc.h"

namespace pelnar::families {

std::span<const FamilyEntry> family_table() {
  // Static because the returned span only points at these entries; a row without a third value
  // gets optional = false.
  static constexpr FamilyEntry kTable[] = {
      {"nodes", kg::is_nodes_member},
      {"evidence", evidence::is_evidence_member},
      {"edges", edgestore::is_edges_member},
      {"graph", graphcache::is_graph_member, true},
      {"usage", usagestore::is_usage_member},
      {"sigs", sigstore::is_sigs_member},
      {"names", names::is_names_member, true},
  };
  return kTable;
}

}  // namespace pelnar::families
