// Transforms: the four kinds and their records, generic over the type of
// their source (the text a user wrote, or a compiled meta-variable).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/regex.h"
#include "rules/reader/serializable_rule.h"
#include "rules/transform/transform_case.h"

namespace pelnar::rules {

template <class S>
struct Substring {
  S source;
  std::optional<int32_t> start_char;
  std::optional<int32_t> end_char;
};

template <class S>
struct Replace {
  S source;
  // Compiled once and shared by every copy; safe to search from many
  // threads at once.
  std::shared_ptr<const core::Regex> replace;
  std::string by;
};

template <class S>
struct Convert {
  S source;
  StringCase to_case = StringCase::LowerCase;
  // Unset means all separators; an empty list splits nothing.
  std::optional<std::vector<Separator>> separated_by;
};

template <class S>
struct Rewrite {
  S source;
  std::vector<std::string> rewriters;
  std::optional<std::string> join_by;
};


template <class S>
class Trans {
 public:
  using Variant = std::variant<Substring<S>, Replace<S>, Convert<S>, Rewrite<S>>;

  Trans(Substring<S> r) : v_(std::move(r)) {}
  Trans(Replace<S> r) : v_(std::move(r)) {}
  Trans(Convert<S> r) : v_(std::move(r)) {}
  Trans(Rewrite<S> r) : v_(std::move(r)) {}

  TransKind kind() const { return static_cast<TransKind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  const S& source() const {
    return std::visit([](const auto& r) -> const S& { return r.source; }, v_);
  }

  template <class R>
  const R* get_if() const { return std::get_if<R>(&v_); }

 private:
  Variant v_;
};

// The same transform with another source.
template <class T, class S>
Trans<T> with_source(const Trans<S>& t, T source) {
  return std::visit(
      [&](const auto& r) -> Trans<T> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Substring<S>>) {
          return Substring<T>{std::move(source), r.start_char, r.end_char};
        } else if constexpr (std::is_same_v<R, Replace<S>>) {
          return Replace<T>{std::move(source), r.replace, r.by};
        } else if constexpr (std::is_same_v<R, Convert<S>>) {
          return Convert<T>{std::move(source), r.to_case, r.separated_by};
        } else {
          return Rewrite<T>{std::move(source), r.rewriters, r.join_by};
        }
      },
      t.variant());
}

// Compiles a pattern of the `replace` transform with the options the rule
// language's expressions use; the error text is the engine's.
std::shared_ptr<const core::Regex> compile_replace_regex(const std::string& pattern, std::string* error);

}  // namespace pelnar::rules
