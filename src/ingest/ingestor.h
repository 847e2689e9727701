// Ingestor: one graph writer of its own, filled on the calling thread with
// already extracted products and sealed into a small graph. Products are
// applied exactly as the streaming build applies them, without side rows;
// the references it collects are never handed out.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/apply.h"
#include "ingest/product.h"
#include "kg/kg.h"
#include "kg/writer.h"
#include "outline/extractor.h"
#include "resolve/intern.h"
#include "resolve/reference.h"

namespace pelnar::ingest {

template <class Extractor>
class BasicIngestor {
 public:
  BasicIngestor(resolve::Interner& interner, Extractor extractor)
      : writer_(kg::KgWriter::new_in_memory()), interner_(&interner), extractor_(std::move(extractor)) {}

  void ingest_product(std::string_view path, product::FileProduct&& product) {
    (void)apply_product_with_args(*interner_, path, std::move(product), writer_, references_, nullptr);
  }

  // The node id of every entity of the file: the file node, then each
  // outline item followed by its members.
  std::vector<uint64_t> ingest_product_mapped(std::string_view path, product::FileProduct&& product) {
    const auto table = apply_product_with_args(*interner_, path, std::move(product), writer_, references_, nullptr);
    std::vector<uint64_t> ids;
    ids.reserve(table.size());
    for (const auto& e : table) ids.push_back(e.row);
    return ids;
  }

  const Extractor& extractor() const { return extractor_; }

  // Consumes the ingestor into the sealed graph of its writer.
  static Result<kg::Kg, kg::InternalError> seal(BasicIngestor&& ingestor) {
    BasicIngestor self = std::move(ingestor);
    std::vector<resolve::Reference>().swap(self.references_);
    return kg::KgWriter::seal(std::move(self.writer_));
  }

 private:
  kg::KgWriter writer_;
  std::vector<resolve::Reference> references_;
  resolve::Interner* interner_;
  Extractor extractor_;
};

using Ingestor = BasicIngestor<outline::OutlineExtractor>;

}  // namespace pelnar::ingest
