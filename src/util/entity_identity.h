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
  // The owning item's name for a member row: the identity then stands for
  // owner '.' name.
  std::optional<std::string_view> owner;

  static EntityIdentity qualified(std::string_view text) { return {text, {}, std::nullopt}; }
  static EntityIdentity named(std::string_view name, std::string_view signature) {
    return {name, signature, std::nullopt};
  }
  // A view of one entity row of an extraction (name, signature, owner),
  // nothing copied.
  static EntityIdentity of_row(std::string_view name, std::string_view signature,
                               std::optional<std::string_view> owner) {
    return {name, signature, owner};
  }

  // The owner part of the name: the text before its first '.', or the
  // whole name when it holds no '.'; none when that part is empty. Only
  // the name is searched (up to a 0x1F in the one-text form): a '.' inside
  // a signature never makes an owner.
  std::optional<std::string_view> owner_segment() const {
    if (owner) {
      std::string_view o = owner->substr(0, owner->find('.'));
      if (o.empty()) return std::nullopt;
      return o;
    }
    std::string_view text = name;
    if (size_t unit = text.find('\x1f'); unit != std::string_view::npos) text = text.substr(0, unit);
    std::string_view owner = text.substr(0, text.find('.'));
    if (owner.empty()) return std::nullopt;
    return owner;
  }
};

}  // namespace pelnar::util
