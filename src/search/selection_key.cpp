/*
 * Turns a directory into one selection text: its own Off or Dir choice ends the lookup, and Unset
 * falls through to the global one.
 */
#include "search/selection_key.h"

#include "models/home.h"

namespace pelnar::search {

std::string selection_key(const std::string& dir) {
  const models::EncoderSelection own = models::encoder_selection(dir);
  switch (own.kind) {
    case models::EncoderSelection::Kind::Off: return "off";
    case models::EncoderSelection::Kind::Dir: return own.dir;
    case models::EncoderSelection::Kind::Unset: break;
  }
  return models::global_encoder_selection().value_or(std::string());
}

}  // namespace pelnar::search
