// Where a scoped session gets the stored product of a file it has to
// decode: the interface, and composition's implementation over the prior
// generation's product pack.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ingest/pack/reader.h"

namespace pelnar::ingest::scoped {

class ProductSource {
 public:
  virtual ~ProductSource() = default;
  // The encoded product of `path` as owned bytes, or none.
  virtual std::optional<std::vector<uint8_t>> product(std::string_view path) const = 0;
};

// Reads the prior generation's pack; holds a reference to it. None when the
// pack does not hold the path or its entry's range does not lie within the
// mapped bytes.
class PackProductSource final : public ProductSource {
 public:
  explicit PackProductSource(const pack::PackReader& pack) : pack_(pack) {}
  std::optional<std::vector<uint8_t>> product(std::string_view path) const override;

 private:
  const pack::PackReader& pack_;
};

}  // namespace pelnar::ingest::scoped
