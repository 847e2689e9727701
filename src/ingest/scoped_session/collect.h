// Collection of one file of a scoped re-resolution session: its fresh
// product turned into resolver references, call-argument records, request
// rows and signature rows, with entity indices mapped through the file's
// layout in the universe (node = start + layout[entity]), and the three
// name sets the session widens its closure by. The name sets view the
// product's bytes. Lives beside the product decoder it reads; the session's
// universe views are in resolve/scoped_universe.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/product.h"
#include "references/requests.h"
#include "resolve/args.h"
#include "resolve/intern.h"
#include "resolve/reference.h"
#include "resolve/scoped_universe/universe.h"
#include "similar/similar_pairs.h"
#include "util/result.h"

namespace pelnar::ingest::scoped {

using product::ArgView;
using product::ProductView;
using product::RefView;
using product::RequestView;
using product::SignatureView;

// One file to re-resolve.
struct SessionFile {
  std::string path;
  const ProductView* product = nullptr;  // outlives the session
  std::span<const uint64_t> layout;      // row offset within the file per entity index
  uint64_t start = 0;                    // universe row of the file's first row
  uint32_t rows = 0;                     // rows the file occupies in the universe
};

struct CollectedFile {
  std::vector<resolve::Reference> refs;
  std::vector<resolve::ArgRec> args;
  std::vector<references::requests::ReqRow> requests;
  std::vector<similar::SigRow> sigs;
};

// Name sets in byte order; texts view the product's bytes or the
// interner's.
using NameSet = std::set<std::string_view>;

struct Collected {
  CollectedFile file;
  NameSet referenced;
  NameSet calls;
  NameSet receiver_types;
};

// 1 (the file) + the product's outline items + all their members.
uint64_t entity_count(const ProductView& p);

// Fails with "scoped: layout mapping length {} != fresh layout {}",
// "scoped: layout mapping outside the file's rows" (both before anything is
// interned) or "scoped: entity index outside the file layout". Requests and
// signatures of an unknown entity and the rest of a reference's arguments
// after one that does not decode are dropped; arguments of every kind are
// kept, as the link phase keeps them.
Result<Collected, resolve::ScopedError> collect_file(resolve::Interner& interner,
                                                     const SessionFile& file);

}  // namespace pelnar::ingest::scoped
