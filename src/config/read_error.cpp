/*
 * Builds the error values for configuration that cannot be read, each a ReadError holding one
 * finished sentence. The functions only format text; deciding that something is wrong is left to
 * the caller. Both errors about unknown names share one helper that words the list of accepted
 * ones.
 */
#include "config/read_error.h"

namespace pelnar::config::err {

// The wording depends on the count: one name gives `a`, two give `a` or `b`, three give one of
// `a`, `b`, `c`. Names keep the order of the span.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

// Both parts go in verbatim, without backquotes, so any quoting has to be in the arguments
// already.
Err<ReadError> invalid_type(std::string_view found, std::string_view expected) {
  return Err(ReadError{"invalid type: " + std::string(found) + ", expected " + std::string(expected)});
}

Err<ReadError> invalid_value(std::string_view found, std::string_view expected) {
  return Err(ReadError{"invalid value: " + std::string(found) + ", expected " + std::string(expected)});
}

Err<ReadError> invalid_length(uint64_t n, std::string_view expected) {
  return Err(ReadError{"invalid length " + std::to_string(n) + ", expected " + std::string(expected)});
}

Err<ReadError> unknown_variant(std::string_view v, std::span<const std::string_view> names) {
  return Err(ReadError{"unknown variant `" + std::string(v) + "`, expected " + name_list(names)});
}

Err<ReadError> unknown_field(std::string_view f, std::span<const std::string_view> names) {
  return Err(ReadError{"unknown field `" + std::string(f) + "`, expected " + name_list(names)});
}

Err<ReadError> missing_field(std::string_view f) {
  return Err(ReadError{"missing field `" + std::string(f) + "`"});
}

Err<ReadError> duplicate_field(std::string_view f) {
  return Err(ReadError{"duplicate field `" + std::string(f) + "`"});
}

Err<ReadError> maybe_null() { return Err(ReadError{"Maybe field cannot be null."}); }

Err<ReadError> untagged(std::string_view type_name) {
  return Err(ReadError{"data did not match any variant of untagged enum " + std::string(type_name)});
}

// Only 1 takes the singular, so 0 reads "0 elements in sequence".
std::string elements_in_sequence(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace pelnar::config::err
