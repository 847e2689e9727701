#include "search/selection_key.h"

#include "index/home.h"

namespace pelnar::search {

std::string selection_key(const std::string& dir) {
  const index::EncoderSelection own = index::encoder_selection(dir);
  switch (own.kind) {
    case index::EncoderSelection::Kind::Off: return "off";
    case index::EncoderSelection::Kind::Dir: return own.dir;
    case index::EncoderSelection::Kind::Unset: break;
  }
  return index::models::global_encoder_selection().value_or(std::string());
}

}  // namespace pelnar::search
