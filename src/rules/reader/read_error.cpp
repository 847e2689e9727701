/*
 * Composes the texts of reading errors. Most builders wrap one finished sentence in an
 * `Err<ReadError>`, which a reader can return directly whatever its result type holds; `name_list`
 * and `elements_in_sequence` return plain strings to be used as pieces of such texts.
 */
#include "rules/reader/read_error.h"

namespace pelnar::rules::err {

// Names appear in the caller's order. The last branch takes three or more names, and also an empty
// list, for which it gives only "one of ".
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  auto name = [&](std::string_view n) {
    out.push_back('`');
    out.append(n);
    out.push_back('`');
  };
  if (names.size() == 1) {
    name(names[0]);
  } else if (names.size() == 2) {
    name(names[0]);
    out.append(" or ");
    name(names[1]);
  } else {
    out.append("one of ");
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out.append(", ");
      name(names[i]);
    }
  }
  return out;
}

// `found` and `expected` are inserted as they are, so any quoting must already be in them, as in
// the output of `describe`.
Err<ReadError> invalid_type(std::string_view found, std::string_view expected) {
  return Err(ReadError{"invalid type: " + std::string(found) + ", expected " + std::string(expected)});
}

Err<ReadError> invalid_value(std::string_view found, std::string_view expected) {
  return Err(ReadError{"invalid value: " + std::string(found) + ", expected " + std::string(expected)});
}

Err<ReadError> invalid_length(uint64_t n, std::string_view expected) {
  return Err(ReadError{"invalid length " + std::to_string(n) + ", expected " + std::string(expected)});
}

// Backticks are added here and by `name_list`, so the variant and the names are passed bare.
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

// Only 1 takes the singular; 0 gives "0 elements in sequence".
std::string elements_in_sequence(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace pelnar::rules::err
