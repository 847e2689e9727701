/*
 * Builds document values and turns them into text for messages. Each factory sets the kind and
 * fills only the storage belonging to it, and the accessors do not check the kind, so callers look
 * at `kind()` before they read. Equality and `describe` switch on the kind in the same way.
 * `describe` relies on `format_float` and `quote` for floats and strings.
 */
#include "rules/reader/document_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/utf8.h"

namespace pelnar::rules {

DocumentValue DocumentValue::boolean(bool b) {
  DocumentValue v;
  v.kind_ = Kind::Bool;
  v.scalar_.b = b;
  return v;
}

DocumentValue DocumentValue::uinteger(uint64_t u, uint8_t width) {
  DocumentValue v;
  v.kind_ = Kind::UInt;
  v.width_ = width;
  v.scalar_.u = u;
  return v;
}

// The kind stays Int even for 0 or more, so sinteger(5) and uinteger(5) compare unequal although
// `describe` names both "integer `5`".
DocumentValue DocumentValue::sinteger(int64_t i, uint8_t width) {
  DocumentValue v;
  v.kind_ = Kind::Int;
  v.width_ = width;
  v.scalar_.i = i;
  return v;
}

DocumentValue DocumentValue::floating(double f) {
  DocumentValue v;
  v.kind_ = Kind::Float;
  v.scalar_.f = f;
  return v;
}

DocumentValue DocumentValue::string(std::string s) {
  DocumentValue v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

// Shares `text_` with strings; only the kind tells the two apart.
DocumentValue DocumentValue::bytes(std::string b) {
  DocumentValue v;
  v.kind_ = Kind::Bytes;
  v.text_ = std::move(b);
  return v;
}

DocumentValue DocumentValue::sequence(std::vector<DocumentValue> items) {
  DocumentValue v;
  v.kind_ = Kind::Seq;
  v.items_ = std::move(items);
  return v;
}

DocumentValue DocumentValue::mapping(std::vector<DocumentEntry> entries) {
  DocumentValue v;
  v.kind_ = Kind::Map;
  v.entries_ = std::move(entries);
  return v;
}

// The pointer refers to this value's own text, so it lasts only as long as the value is alive and
// unchanged.
const std::string* DocumentValue::text_or_utf8_bytes() const {
  if (kind_ == Kind::String) return &text_;
  if (kind_ == Kind::Bytes && utf8::valid(text_)) return &text_;
  return nullptr;
}

bool DocumentValue::operator==(const DocumentValue& o) const {
  // Must come first: it ensures the union member read below is the one both sides wrote. Integer
  // width is not compared, a NaN differs from itself, and mappings are equal only with their
  // entries in the same order.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return scalar_.b == o.scalar_.b;
    case Kind::UInt: return scalar_.u == o.scalar_.u;
    case Kind::Int: return scalar_.i == o.scalar_.i;
    case Kind::Float: return scalar_.f == o.scalar_.f;
    case Kind::String:
    case Kind::Bytes: return text_ == o.text_;
    case Kind::Seq: return items_ == o.items_;
    case Kind::Map: return entries_ == o.entries_;
  }
  return false;
}

std::string format_float(double v) {
  // Handled before the conversion because these values have no exponent part for the code below to
  // find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then written out
  // positionally.
  char buf[64];
  // 64 bytes are ample: the shortest scientific form of a double takes at most 24 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  // The exponent text carries a sign and leading zeros, such as "+02", which stoi accepts.
  int exp = std::stoi(sci.substr(e + 1));
  // value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  // 0.001 arrives as "1e-03": the digits are "1" and point is -2, so two zeros go in between,
  // giving "0.001".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 100 arrives as "1e+02": the digits are "1" and point is 3, so two zeros are appended, then
    // ".0", giving "100.0". Zero takes this branch too and gives "0.0".
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // 12.5 has the digits "125" and point 2, giving "12.5".
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not negative and do not pass the `c < 0x20` test
    // below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F (C2 80..C2 9F) are control characters as well.
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", next);
        out += buf;
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          // Other bytes from 0x80 up are copied unchanged, so multi-byte UTF-8 characters stay
          // readable.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// Byte arrays, sequences and maps are named by kind alone, which keeps a message short however
// large the value is.
std::string describe(const DocumentValue& v) {
  using K = DocumentValue::Kind;
  switch (v.kind()) {
    case K::Null: return "unit value";
    case K::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case K::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case K::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case K::Float: return "floating point `" + format_float(v.as_float()) + "`";
    case K::String: return "string " + quote(v.text());
    case K::Bytes: return "byte array";
    case K::Seq: return "sequence";
    case K::Map: return "map";
  }
  return "value";
}

}  // namespace pelnar::rules
