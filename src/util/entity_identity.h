// The text form of a definition's identity as reference classification
// sees it: one qualified-name text (which may carry 0x1F and a signature),
// or a name with its signature kept apart. It lives here, below both the
// reference walk and the graph writer, so that both speak of one type.
#pragma once

#include <optional>
#include <string_view>

namespace pelnar::util {

struct EntityIdentity {
  std::string_view name;
  std::string_view signature;

  static EntityIdentity qualified(std::string_view text) { return {text, {}}; }
  static EntityIdentity named(std::string_view name, std::string_view signature) {
    return {name, signature};
  }

  // The owner part of the name: the text before its first '.', or the
  // whole name when it holds no '.'; none when that part is empty. Only
  // the name is searched (up to a 0x1F in the one-text form): a '.' inside
  // a signature never makes an owner.
  std::optional<std::string_view> owner_segment() const {
    std::string_view text = name;
    if (size_t unit = text.find('\x1f'); unit != std::string_view::npos) text = text.substr(0, unit);
    std::string_view owner = text.substr(0, text.find('.'));
    if (owner.empty()) return std::nullopt;
    return owner;
  }
};

}  // namespace pelnar::util
