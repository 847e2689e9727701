// Regex: a compiled regular expression. The engine is the regex crate's C
// interface (rure): searches take linear time in the text, and the classes
// \w \W \d \D \s \S and the boundaries \b \B follow Unicode. Immutable after
// compilation and safe to search from many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

struct rure;

namespace pelnar::core {

struct RegexSpan {
  size_t start = 0;
  size_t end = 0;
};

class Regex {
 public:
  // Compiles `pattern`; the error is the engine's explanation.
  static Result<std::shared_ptr<const Regex>, std::string> compile(std::string_view pattern);

  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // A match anywhere in `text`. An expression that is only literal text,
  // or a group of literal alternatives, with or without the anchors ^ and
  // $, is decided by comparing bytes, without the engine.
  bool is_match(std::string_view text) const;

  // The leftmost match that starts at or after `from` (the text before
  // `from` still counts for \b and ^), with its groups: groups[0] is the
  // whole match, a group that took no part is none. False when none.
  bool find_at(std::string_view text, size_t from, std::vector<std::optional<RegexSpan>>& groups) const;

  // The expression as written.
  const std::string& pattern() const { return pattern_; }

  // Number of groups, the whole match included.
  size_t group_count() const { return group_count_; }
  // Index of the group with that name.
  std::optional<size_t> group_index(std::string_view name) const;

 private:
  Regex(rure* re, std::string pattern);
  // The literal form of the expression, when it has one: the alternatives
  // and where they must stand.
  struct Literals {
    std::vector<std::string> alternatives;
    bool at_start = false;
    bool at_end = false;
  };
  static std::optional<Literals> literals_of(std::string_view pattern);
  // An expression that ends in the rest of the text (`[\s\S]*$` at its top
  // level, with no alternation or flag group around it) matches where the
  // part before that tail does, through to the end, with that part's
  // groups; searched whole, the engine works its groups out over all the
  // rest. The part before the tail, when the expression has that form.
  static std::optional<std::string_view> rest_head_of(std::string_view pattern);
  rure* re_;
  std::string pattern_;
  size_t group_count_;
  std::optional<Literals> literals_;
  // The part before the rest-of-text tail, compiled; null without one.
  rure* head_ = nullptr;
};

}  // namespace pelnar::core
