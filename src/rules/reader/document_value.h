// DocumentValue: a value read whole from a rule document (YAML text or
// Python objects) before records are read from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelnar::rules {

struct DocumentEntry;

class DocumentValue {
 public:
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, String, Bytes, Seq, Map };

  DocumentValue() = default;  // null

  static DocumentValue null() { return DocumentValue(); }
  static DocumentValue boolean(bool b);
  // `width` is the number of bits the integer was stored in (8, 16, 32 or
  // 64). YAML integers are always 64 bits wide; Python integers come out in
  // the narrowest width that holds them. It matters where an integer is read
  // as a record key.
  static DocumentValue uinteger(uint64_t v, uint8_t width = 64);
  // A signed integer. Readers treat one of 0 or more like an unsigned one
  // wherever a number is read, and describe it the same way.
  static DocumentValue sinteger(int64_t v, uint8_t width = 64);
  static DocumentValue floating(double v);
  static DocumentValue string(std::string s);
  static DocumentValue bytes(std::string b);
  static DocumentValue sequence(std::vector<DocumentValue> items);
  static DocumentValue mapping(std::vector<DocumentEntry> entries);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_map() const { return kind_ == Kind::Map; }
  bool is_seq() const { return kind_ == Kind::Seq; }

  bool as_bool() const { return scalar_.b; }
  uint64_t as_uint() const { return scalar_.u; }
  int64_t as_int() const { return scalar_.i; }
  double as_float() const { return scalar_.f; }
  uint8_t width() const { return width_; }
  // The text of a String, the bytes of a Bytes value.
  const std::string& text() const { return text_; }
  const std::vector<DocumentValue>& items() const { return items_; }
  // Entries of a mapping in document order, repeated keys included.
  const std::vector<DocumentEntry>& entries() const { return entries_; }

  // The text of a String, or of a Bytes value holding valid UTF-8; nullptr
  // for anything else. Wherever the readers read text, a byte string holding
  // valid UTF-8 counts as that text.
  const std::string* text_or_utf8_bytes() const;

  bool operator==(const DocumentValue& other) const;

 private:
  Kind kind_ = Kind::Null;
  uint8_t width_ = 0;
  union {
    bool b;
    uint64_t u;
    int64_t i;
    double f;
  } scalar_{};
  std::string text_;
  std::vector<DocumentValue> items_;
  std::vector<DocumentEntry> entries_;
};

struct DocumentEntry {
  DocumentValue key;
  DocumentValue value;
  bool operator==(const DocumentEntry& other) const = default;
};

// How a value is named in reading errors: "unit value", "boolean `true`",
// "integer `5`", "floating point `2.0`", "string \"foo\"", "byte array",
// "sequence", "map".
std::string describe(const DocumentValue& v);

// A floating-point number as reading errors print it: shortest round-trip
// digits, never an exponent, ".0" appended to a finite number without a
// decimal point; "inf", "-inf", "NaN" otherwise.
std::string format_float(double v);

// `text` in double quotes with double quotes, backslashes and control
// characters (U+0000..U+001F, U+007F..U+009F) escaped by a backslash.
std::string quote(std::string_view text);

}  // namespace pelnar::rules
