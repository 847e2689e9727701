// The two sinks of per-file extraction and the entry points that use them:
// the owned product (`product_from_parts`, `extract_product`) and the
// encoding sink of the streaming build (`extract_product_encoded`), which
// writes the same bytes straight from the extraction's borrowed parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/parse_budget.h"
#include "ingest/product.h"
#include "outline/extract.h"
#include "outline/extractor.h"

namespace pelnar::ingest {

using product::Bytes;
using product::FileProduct;

// The file record a product is stamped with.
struct FileRecord {
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
};

struct ProductStats {
  uint64_t error_bytes = 0;
  uint32_t error_nodes = 0;
};

// An entity index as the encoding stores it: clamped to 32 bits.
uint32_t stored_entity(uint64_t entity);
// A reference's fields before its arguments as the encoding stores them.
product::RefHead stored_ref_head(const outline::RefParts& rp);

// The owned product of the parts: texts copied, kinds interned, `size` and
// `mtime_ns` 0 (the caller sets them).
FileProduct product_from_parts(outline::ExtractedParts&& parts);

// Appends the product of the parts to `buf` (after whatever it holds) as
// encode_product_into would write product_from_parts of them with the
// record's size and mtime. None, with the buffer as it was, when the
// product cannot be encoded (a position of 2^32 or more).
std::optional<ProductStats> encode_parts_into(const outline::ExtractedParts& parts, FileRecord record, Bytes& buf);

// The owned product of one file, or none when the path has no language, the
// language has neither outline rules nor a reference spec, or the file
// cannot be parsed. The parse runs under the process's FileParseBudget: a
// file past its size cap, or whose parse is stopped, gets the product of
// outline::treeless_parts, and `treeless` (when given) says why.
std::optional<FileProduct> extract_product(const outline::OutlineExtractor& env, std::string_view path,
                                           std::string_view source, TreelessReason* treeless = nullptr);

// The file's product appended to `buf`; none (buffer untouched) in the
// cases of extract_product and when the product cannot be encoded.
std::optional<ProductStats> extract_product_encoded(const outline::OutlineExtractor& env, std::string_view path,
                                                    std::string_view source, FileRecord record, Bytes& buf,
                                                    TreelessReason* treeless = nullptr);

// One file's fresh extraction kept for its application: the parts, and the
// document and repaired text their texts view.
struct FreshExtraction {
  std::string repaired;           // the text parsed when the file's own is not UTF-8
  std::optional<core::Root> doc;  // its text only (the tree is gone); none for a file indexed without its tree
  outline::ExtractedParts parts;
};

// As extract_product_encoded, and when the product is written, the parts it
// was encoded from (with the document they view) are moved into `kept`, so
// the caller can apply them instead of reading the encoding back. A
// `source` that is not the file's own buffer must live in `kept.repaired`.
std::optional<ProductStats> extract_product_kept(const outline::OutlineExtractor& env, std::string_view path,
                                                 std::string_view source, FileRecord record, Bytes& buf,
                                                 FreshExtraction& kept, TreelessReason* treeless = nullptr);

// As extract_product_kept for a file past the size cap, which is not read
// whole: its product (without its tree) from the length of its text and
// the XXH3-64 of its bytes, as extract_product_kept would write it from
// the text. None (buffer untouched) when the path has no language or the
// language cannot be extracted.
std::optional<ProductStats> too_large_product_kept(const outline::OutlineExtractor& env, std::string_view path,
                                                   uint64_t length, uint64_t source_hash, FileRecord record,
                                                   Bytes& buf, FreshExtraction& kept);

}  // namespace pelnar::ingest
