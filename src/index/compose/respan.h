// Respan: the compose strategy for edits that move only positions. Every
// edited file must extract exactly as before apart from byte offsets, rows
// and columns, and its nodes must keep their rows and fields; the successor
// then carries every relation of the prior generation and only positions
// are rewritten (graph_splice::respan::respan_generation).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "graph_splice/respan.h"
#include "index/driver/rung.h"
#include "index/compose/common.h"
#include "ingest/product.h"
#include "outline/extractor.h"

namespace pelnar::index::compose {

// The note of a respan build, in all three pass notes.
inline constexpr std::string_view kRespanNote =
    "respan compose: relations carried byte-identically from the prior generation (a span-only edit cannot "
    "change them); the passes did not run this build";

// The first product field, in a fixed order, that differs between the
// prior and the fresh product other than by position, as its label
// ("grammar digest", "error accounting", "error span count", "swallow
// recoveries", "entity params", "returns", "near-clone sketches", "request
// sites", "outline items", "reference count", "reference fields"); none when
// only positions differ.
std::optional<std::string_view> views_respan_reject(const ingest::product::ProductView& prior,
                                                    const ingest::product::ProductView& fresh);

// Adds the reference sites of one file to its remap tables, pairing prior
// and fresh references by position in their lists: (prior start, prior
// end, name hash) and (prior start, prior end) each map to (fresh start,
// fresh end). False when a key already maps to another value.
bool add_site_maps(const ingest::product::ProductView& prior, const ingest::product::ProductView& fresh,
                   ::pelnar::graph_splice::respan::FileRespan& file);

// The respan rung: not applicable unless every edited file (at most 64) is
// a position-only edit; errors only from publishing.
RungOutcome respan_compose(const std::string& index_dir, const std::string& prior_dir, const PriorContext& cx,
                           const outline::OutlineExtractor& extractor, const PriorGraph& prior);

}  // namespace pelnar::index::compose
