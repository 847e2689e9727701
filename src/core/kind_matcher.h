// Matchers of one syntax kind and of a regular expression over node text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/language.h"
#include "core/matcher.h"
#include "core/regex.h"
#include "util/result.h"

namespace pelnar::core {

struct KindMatcherError {
  enum class Kind : uint8_t { InvalidKindName };
  Kind kind = Kind::InvalidKindName;
  std::string name;  // as the caller wrote it

  std::string message() const;  // "Kind `{}` is invalid."
  std::string debug() const;
};

class KindMatcher final : public Matcher {
 public:
  explicit KindMatcher(uint16_t kind_id) : kind_id_(kind_id) {}
  // Looks the name up among the grammar's named kinds.
  static Result<KindMatcher, KindMatcherError> try_new(std::string_view kind, Lang lang);

  uint16_t kind_id() const { return kind_id_; }
  bool matches(const Node& node) const { return node.kind_id() == kind_id_; }

  std::optional<Node> match_node_with_env(Node node, EnvHolder& env) const override;
  std::optional<KindSet> potential_kinds() const override { return KindSet::single(kind_id_); }

 private:
  uint16_t kind_id_;
};

struct RegexMatcherError {
  enum class Kind : uint8_t { Regex };
  Kind kind = Kind::Regex;
  std::string engine_error;  // the engine's own explanation (the source error)

  std::string message() const;  // "Parsing text matcher fails."
  std::string debug() const;    // Regex(<engine error, debug form>)
};

// Accepts a node whose text contains a match of the expression anywhere.
// The compiled expression is shared between copies and threads.
class RegexMatcher final : public Matcher {
 public:
  static Result<RegexMatcher, RegexMatcherError> try_new(std::string_view expression);

  bool matches(const Node& node) const;
  // The same test of a node's text the caller already has.
  bool matches_text(std::string_view text) const;

  std::optional<Node> match_node_with_env(Node node, EnvHolder& env) const override;

 private:
  explicit RegexMatcher(std::shared_ptr<const Regex> re) : re_(std::move(re)) {}
  std::shared_ptr<const Regex> re_;
};

}  // namespace pelnar::core
