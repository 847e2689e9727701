// What the defs-changed strategy computes before its graph surgery: the
// dirty referrers of the changed names, and the signature rows, similarity
// pairs and node id map of the prior generation carried under the row
// shift of the edited blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph_splice/shift.h"
#include "families/sigstore.h"
#include "families/usagestore.h"
#include "index/compose/seal.h"
#include "kg/nodes_toc.h"
#include "similar/similar_pairs.h"

namespace pelnar::index::compose {

namespace dc = ::pelnar::graph_splice::defs_changed;

// The most dirty referrers a tree of `manifest_len` files takes: a quarter
// of the tree, at least one.
inline uint64_t defs_changed_file_cap(size_t manifest_len) {
  return manifest_len / 4 > 0 ? manifest_len / 4 : 1;
}

// The files `usage` lists under any changed name of any seal that is not
// only moved, other than the edited files themselves: ascending, unique.
std::vector<uint64_t> dirty_referrers(const families::usagestore::UsageStore& usage,
                                      std::span<const EditedSeal> seals);

// The files other than the edited ones holding a prior edge (similarity
// aside: the pairing repair owns those) into a prior row of a seal that is
// not unmoved: a moved definition's referrers are resolved again, since
// their stored rows name it by its old row. Ascending, unique; none when a
// prior row lies outside `map`.
std::optional<std::vector<uint64_t>> moved_row_referrers(const kg::Kg& prior, const kg::NodeIdMap& map,
                                                         std::span<const EditedSeal> seals);

// The prior rows of edited files that hold the same definition on another
// row of the successor (the seals' matched rows that are not unmoved), by
// prior row, with their successor rows. The signature rows and pairs of
// such a row are carried to its new row; whatever stores the row by its
// file ordinal is written again.
using MovedRows = dc::MovedRows;
MovedRows moved_rows(const dc::Shift& shift, std::span<const EditedSeal> seals);

// Prior signature rows under their successor rows; rows without a successor
// are dropped (into `dropped`, under their prior rows, when given). None when
// a successor row does not fit 32 bits. With `moved`, a moved row goes to
// its new row.
std::optional<std::vector<similar::SigRow>> translate_sig_rows(
    const dc::Shift& shift, std::span<const families::sigstore::SigFamilyRow> rows,
    std::vector<similar::SigRow>* dropped = nullptr, const MovedRows* moved = nullptr);

// Prior similarity pairs under the shift: pairs whose ends both translate
// (smaller row first, ascending by (first, second, score)), and the
// successor rows of ends whose partner has no successor. With `moved`, a
// moved end goes to its new row and its partner's successor row is listed
// in `retargeted` (its stored similarity rows name the old row).
struct TranslatedPairs {
  std::vector<similar::SimilarPair> kept;
  std::vector<uint32_t> orphans;
  std::vector<uint32_t> retargeted;
};
std::optional<TranslatedPairs> translate_pairs(const dc::Shift& shift,
                                               std::span<const similar::SimilarPair> pairs);
// The same, translating `pairs` in place into the kept list.
std::optional<TranslatedPairs> translate_pairs(const dc::Shift& shift, std::vector<similar::SimilarPair>&& pairs,
                                               const MovedRows* moved = nullptr);

// The successor node id map: bucket starts moved by the growth of the
// blocks before them, edited files at their blocks, every other file's
// first row translated. None when such a first row has no successor.
std::optional<kg::NodeIdMap> successor_node_map(const dc::Shift& shift,
                                                const kg::NodeIdMap& prior);

}  // namespace pelnar::index::compose
