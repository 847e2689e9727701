// Applying one file's product to a graph writer: the file's nodes go into
// the writer, its references become resolver records with interned names,
// and, when asked, its side rows (call arguments, parameter names, return
// types, similarity sketches, request sites) are collected for the spills.
// Node ids in references and side rows are in the numbering of the writer
// passed in; the stream rebases them when it absorbs the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ingest/product.h"
#include "kg/writer.h"
#include "language/support_lang.h"
#include "outline/extract.h"
#include "references/requests.h"
#include "resolve/args.h"
#include "resolve/intern.h"
#include "resolve/reference.h"
#include "resolve/spill.h"
#include "similar/similar_pairs.h"

namespace pelnar::ingest {

// The side rows of one file (or of a shard of files), in spill order.
struct FlowSidecar {
  std::vector<resolve::ArgRec> args;
  std::vector<resolve::ParamRow> params;
  std::vector<resolve::ReturnRow> rets;
  std::vector<similar::SigRow> sigs;
  std::vector<references::requests::ReqRow> reqs;

  bool empty() const {
    return args.empty() && params.empty() && rets.empty() && sigs.empty() && reqs.empty();
  }
  // Empties every list, keeping the allocations.
  void clear();
  // Appends every row of `other`, rebasing node ids by `base`.
  void append_rebased(FlowSidecar&& other, uint64_t base);
};

// Kind and sub-kind bytes as the resolver stores them: a kind of 5 or more
// reads as 0 (a call), a sub-kind the resolver does not know as 0 (plain).
inline uint8_t stored_ref_kind(uint8_t kind) { return kind < 5 ? kind : 0; }
inline uint8_t stored_ref_mode(uint8_t mode) { return resolve::known_mode(mode); }
// Only calls (kind 0) and the unknown kinds stored as calls keep arguments.
inline bool ref_kind_keeps_args(uint8_t kind) { return kind == 0 || kind >= 5; }

// How the definitions of the file at `path` that repeat an identity text
// are told apart: markup and data languages (JSON, YAML, TOML, INI, XML,
// HTML, CSS, Markdown, Make, Dockerfile, HCL, Nix, JSDoc and the
// component formats) keep one node per repeated key; source code one per
// definition.
kg::Repeats repeats_of(std::string_view path);

// Whether an item of a file in `lang` is a block that adds to a type of its
// name rather than a definition of its own: a Rust `impl`, a Swift
// extension, a Ruby class opened again, a C# partial type, an Objective-C
// class's interface, implementation or category, a TypeScript interface
// or namespace merged with its namesake. Such a block is its type's node,
// and a type that follows its block in the file takes the block's node.
bool extends_type(std::optional<language::SupportLang> lang, const outline::OutlineItem& item);

// Defines the File node of `path` and the nodes of its outline items in
// `writer`, whose identity scope is emptied first (identities are told
// apart within one file, as `repeats_of` says). Answers the entity table:
// the file node (0, all ones) first, then every item followed by its
// members.
std::vector<kg::EntitySpan> define_outline(kg::KgWriter& writer, std::string_view path,
                                           const std::vector<outline::OutlineItem>& items);

// Puts the owned product of `path` into `writer`, appends its references to
// `refs` and, when `side` is given, its side rows to `side`. Answers the
// entity table: the file node (0, all ones) first, then every outline item
// followed by its members. Rows whose entity index is outside that table
// are dropped. Never fails.
std::vector<kg::EntitySpan> apply_product_with_args(resolve::Interner& interner, std::string_view path,
                                                    product::FileProduct&& product, kg::KgWriter& writer,
                                                    std::vector<resolve::Reference>& refs, FlowSidecar* side);

// The same from an encoded product read in place; side rows always
// collected. A malformed encoded argument ends its reference's arguments.
void apply_product_view_with_args(resolve::Interner& interner, std::string_view path,
                                  const product::ProductView& view, kg::KgWriter& writer,
                                  std::vector<resolve::Reference>& refs, FlowSidecar& side);

// The same from the parts of an extraction, exactly as from the view of
// their encoding (`encode_parts_into`), which must have succeeded: the
// stream's workers apply a fresh file this way and send the encoding to the
// pack without reading it back.
void apply_parts_with_args(resolve::Interner& interner, std::string_view path, const outline::ExtractedParts& parts,
                           kg::KgWriter& writer, std::vector<resolve::Reference>& refs, FlowSidecar& side);

}  // namespace pelnar::ingest
