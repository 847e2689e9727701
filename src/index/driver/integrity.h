// Checking the files of the prior generation that a build would reuse
// against what the generation itself records of them. A default build
// compares lengths only (a few stat calls); a verified build
// (PELNAR_VERIFY_CACHE=1) also digests every byte. A build never carries a
// file that fails: it takes the full pipeline and writes what it would have
// linked.
#pragma once

#include <optional>
#include <string>

namespace pelnar::index {

enum class ReuseCheck {
  Lengths,  // each file's length against its table of contents
  Digests,  // and its XXH3-64 against the digest recorded there
};

// The first entry of the generation `dir` that the index could not have
// made or cannot read, as a text naming it: a symbolic link at any level
// (a folder of the generation that is a link names another index's
// files), an entry neither folder nor regular file, a folder or file that
// cannot be opened for reading (mode 000 for a user without the
// superuser's rights). None for a directory that is no generation
// (util::is_generation_member). A build takes nothing of a generation that
// has one: neither the unchanged exit nor a carried file nor a product.
std::optional<std::string> generation_damage(const std::string& dir);

// The first defect of the graph files of generation `dir`, as a text naming
// the file, or none: any file of the generation (a slab, a table of
// contents, a whole-generation file, a side file of the search channels)
// that is there but is no regular file, or a side file past its bound; a
// whole file whose format records its length (manifest.bin, reach.bin, the
// flat dataflow.bin and products.idx, products/toc.bin, graph.bin's
// header) of another length, cut before its format can tell it, or of
// another format; a side file of the search channels grown or cut short;
// in the bucketed layout a node or heap slab, or a slab of the edges,
// evidence, usage, sigs, dataflow, adjacency cache or names family, whose
// length (and, with Digests, XXH3-64) differs from its table-of-contents
// row, or a table of contents that does not load (and, of a generation
// written before the adjacency cache and names families, a graph.stamp of
// another length than its 24 bytes or a names.idx that does not match the
// node store); in the flat layout a
// node store that does not load (a segment or a string heap of another
// length than it records included), an evidence.bin whose header disagrees
// with its length, a graph.bin that does not load, or a names.idx that
// does not match the node store. A directory without a graph has no
// defect.
std::optional<std::string> graph_damage(const std::string& dir, ReuseCheck depth);

// The first product bucket of `dir` whose length differs from its row of
// products/toc.bin, or none (also for a flat pack and a pack without a
// table of contents).
std::optional<std::string> pack_damage(const std::string& dir);

}  // namespace pelnar::index
