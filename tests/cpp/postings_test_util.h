// Hand-made postings.bin images for the postings reader and the searcher.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace pelnar::index::testing {

// A term of a postings.bin image and its (node id, term frequency) list.
struct TermSpec {
  std::string text;
  std::vector<std::pair<uint32_t, uint8_t>> postings;
  std::optional<uint64_t> first_override;  // the stored first-posting index, when not the real one
};

// A postings.bin image: header, document lengths, term table, postings.
inline std::vector<uint8_t> postings_image(uint64_t stamp, const std::vector<uint8_t>& doclen, uint64_t n_docs,
                                           double avgdl, const std::vector<TermSpec>& terms) {
  std::vector<uint8_t> out(48);
  std::memcpy(out.data(), "PPST", 4);
  util::store_le<uint32_t>(out.data() + 4, 2);
  util::store_le<uint64_t>(out.data() + 8, stamp);
  util::store_le<uint64_t>(out.data() + 16, doclen.size());
  util::store_le<uint64_t>(out.data() + 24, n_docs);
  util::store_le<uint64_t>(out.data() + 32, std::bit_cast<uint64_t>(avgdl));
  util::store_le<uint64_t>(out.data() + 40, terms.size());
  out.insert(out.end(), doclen.begin(), doclen.end());
  std::vector<uint8_t> region;
  for (const TermSpec& t : terms) {
    uint8_t b[16];
    util::store_le<uint16_t>(b, static_cast<uint16_t>(t.text.size()));
    out.insert(out.end(), b, b + 2);
    out.insert(out.end(), t.text.begin(), t.text.end());
    util::store_le<uint64_t>(b, t.first_override.value_or(region.size() / 5));
    util::store_le<uint64_t>(b + 8, t.postings.size());
    out.insert(out.end(), b, b + 16);
    for (auto [id, tf] : t.postings) {
      uint8_t q[5];
      util::store_le<uint32_t>(q, id);
      q[4] = tf;
      region.insert(region.end(), q, q + 5);
    }
  }
  out.insert(out.end(), region.begin(), region.end());
  return out;
}

}  // namespace pelnar::index::testing
