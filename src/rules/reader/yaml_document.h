// YAML documents read through libyaml's event interface into a small tree
// of our own, which keeps what the rule readers and their errors need to see:
// tags, scalar styles, every mapping entry in order (repeated keys included),
// positions, and `~` apart from an empty value. Scalars are resolved by the
// YAML 1.2 core schema (a plain `yes` is a string).
//
// Hostile input is bounded: nesting deeper than kMaxYamlDepth and alias
// expansion beyond kMaxAliasExpansion values are refused while the text is
// parsed, before anything is expanded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/reader/document_value.h"
#include "rules/reader/read_error.h"

namespace pelnar::rules {

// Deepest nesting of collections in one document, counted after aliases
// are expanded.
inline constexpr uint32_t kMaxYamlDepth = 256;
// Most values that alias expansion may add to one document.
inline constexpr uint64_t kMaxAliasExpansion = 100000;

struct YamlMark {
  uint32_t line = 1;    // 1-based
  uint32_t column = 1;  // 1-based
};

struct YamlNode {
  enum class Kind : uint8_t { Scalar, Seq, Map, Alias };
  enum class Style : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Block, Flow };

  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  std::string tag;     // resolved tag as libyaml gives it; empty when none
  std::string text;    // a scalar's text
  std::string anchor;  // the anchor defined on this node, or empty
  YamlMark mark;
  // Seq: the items. Map: keys and values alternating, in document order.
  std::vector<uint32_t> children;
  uint32_t target = 0;  // Alias: the node it refers to
  // Values this node stands for once aliases are expanded (saturating), and
  // its nesting height.
  uint64_t expanded_size = 1;
  uint32_t height = 1;
};

struct YamlDocument {
  std::vector<YamlNode> nodes;
  uint32_t root = 0;
};

// The documents of `text` completed before the first failure, and that
// failure (none when the whole text parsed).
struct YamlStream {
  std::vector<YamlDocument> docs;
  std::optional<ReadError> failure;
};
YamlStream parse_yaml_stream(std::string_view text);

// Parses every document of `text`. Malformed YAML, an alias without an
// anchor, a recursive alias and the two limits fail with a message that names
// the position.
ReadResult<std::vector<YamlDocument>> parse_yaml(std::string_view text);

// Resolves a document into a DocumentValue: core-schema scalars, aliases
// expanded. A value carrying a tag outside the core schema fails with
// "invalid type: enum, expected any value".
ReadResult<DocumentValue> to_document_value(const YamlDocument& doc);

// The one document of `text` as a DocumentValue; a text with no document or
// with more than one fails.
ReadResult<DocumentValue> read_yaml_value(std::string_view text);

// Every document of `text`, in order.
ReadResult<std::vector<DocumentValue>> read_yaml_values(std::string_view text);

}  // namespace pelnar::rules
