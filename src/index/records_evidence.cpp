// Evidence records: the edge form (rows towards one target) and the
// absence form (unresolved references to a name, then those resolved to a
// node of that name).

#include "families/evidence.h"
#include "families/evidence_store.h"
#include "index/records.h"
#include "kgstore/kgstore.h"
#include "util/hash.h"

namespace pelnar::index::records {

namespace {

namespace ev = families::evidence;

EvidenceRecord record_of(const ev::EvidenceRow& row) {
  EvidenceRecord r;
  r.from = row.source;
  if (row.target_kind == ev::kTargetEdge) r.to = row.target;
  r.relation = std::string(relation_name(row.edge_type));
  switch (row.target_kind) {
    case ev::kTargetEdge: r.outcome = "edge"; break;
    case ev::kTargetExternal: r.outcome = "external"; break;
    default: r.outcome = "masked"; break;
  }
  r.grade = std::string(evidence_grade(row.confidence));
  r.reason = std::string(row.target_kind == ev::kTargetEdge ? method_name(row.via)
                                                            : unresolved_reason(row.via, row.target_kind));
  r.candidates = row.candidates;
  r.span = {row.span[0], row.span[1]};
  return r;
}

}  // namespace

Result<std::vector<EvidenceRecord>, std::string> evidence_records(const kg::Kg& kg, uint64_t from,
                                                                 std::optional<uint64_t> to,
                                                                 std::optional<std::string_view> name) {
  if (const auto& defect = kg.evidence_defect()) return Err(*defect);
  std::vector<EvidenceRecord> out;
  const ev::EvidenceStore* store = kgstore::evidence_of(kg);
  // Ids at or beyond the node count have no rows; in particular an id past
  // 2^32 is never cut down to the 32-bit id of another node.
  if (store == nullptr || from >= kg.node_count() || from >= families::kNoNodeId) return out;
  if (!to && !name) return out;
  const std::vector<ev::EvidenceRow> rows = store->edges_from(static_cast<uint32_t>(from));

  if (to) {
    for (const ev::EvidenceRow& row : rows)
      if (row.target == *to && row.target != families::kNoNodeId) out.push_back(record_of(row));
    return out;
  }

  const uint32_t key = util::name_hash(*name);
  for (const ev::EvidenceRow& row : rows)
    if (row.target == families::kNoNodeId && row.name_hash == key) out.push_back(record_of(row));
  for (const ev::EvidenceRow& row : rows) {
    if (row.target_kind != ev::kTargetEdge) continue;
    auto target_name = kg.node_name(row.target);
    if (target_name && *target_name == *name) out.push_back(record_of(row));
  }
  return out;
}

}  // namespace pelnar::index::records
