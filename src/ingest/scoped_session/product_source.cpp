#include "ingest/scoped_session/product_source.h"

namespace pelnar::ingest::scoped {

std::optional<std::vector<uint8_t>> PackProductSource::product(std::string_view path) const {
  // get() answers only a body whose (offset, length) neither overflows nor
  // passes its store's mapped bytes (an unmapped store has none).
  auto body = pack_.get(path);
  if (!body) return std::nullopt;
  return std::vector<uint8_t>(body->begin(), body->end());
}

}  // namespace pelnar::ingest::scoped
