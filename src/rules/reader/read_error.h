// The reading error of the rule readers and the builders of its general
// texts. A reading error carries its message only: no enclosing reader adds
// a prefix, key path or position to it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelnar::rules {

struct ReadError {
  std::string text;

  const std::string& message() const { return text; }
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = Result<T, ReadError>;

namespace err {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

// "invalid type: {found}, expected {expected}".
Err<ReadError> invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
Err<ReadError> invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}".
Err<ReadError> invalid_length(uint64_t n, std::string_view expected);
// "unknown variant `{v}`, expected {names}".
Err<ReadError> unknown_variant(std::string_view v, std::span<const std::string_view> names);
// "unknown field `{f}`, expected {names}".
Err<ReadError> unknown_field(std::string_view f, std::span<const std::string_view> names);
// "missing field `{f}`".
Err<ReadError> missing_field(std::string_view f);
// "duplicate field `{f}`".
Err<ReadError> duplicate_field(std::string_view f);
// "Maybe field cannot be null."
Err<ReadError> maybe_null();
// "data did not match any variant of untagged enum {name}".
Err<ReadError> untagged(std::string_view type_name);
// "{n} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(uint64_t n);

}  // namespace err
}  // namespace pelnar::rules
