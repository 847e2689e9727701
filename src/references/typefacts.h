// Type facts: per-language rules naming the nodes that bind a name to a
// type (annotated variables, parameters, fields, results), their lookup by
// kind id, and the text helpers that turn written types and constructor
// calls into plain type names. Go, Java, Kotlin (its functions' parameters),
// Python, Rust, TypeScript and Tsx have rules; no other language does.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node.h"
#include "language/sg_lang.h"

namespace pelnar::references {

// Declared: a name bound where no type is written or read (a local of a
// call's value, a lambda's parameter, a loop's variable): it types nothing,
// and hides what the name is outside its scope.
enum class BindOrigin : uint8_t { Annotated = 0, Constructed = 1, Parameter = 2, Field = 3, Return = 4, Declared = 5 };

// NameAndType: a node without fields whose first named child is the name
// and whose next named child is the written type (Kotlin's `parameter`).
enum class TypeFactRuleType : uint8_t {
  Declaration = 0,
  ParameterList = 1,
  DeclaratorList = 2,
  ReturnType = 3,
  NameAndType = 4,
};

struct TypeFactRule {
  std::string_view kind;
  std::string_view name_field;  // empty for ParameterList and DeclaratorList rules
  std::optional<std::string_view> type_field;
  std::optional<std::string_view> value_field;
  BindOrigin origin;
  TypeFactRuleType rule_type;
};

inline constexpr uint16_t kNoTypeFactRule = 0xFFFF;

struct ResolvedTypeFacts {
  // Rule index by kind id; kNoTypeFactRule for kinds without a rule.
  std::vector<uint16_t> kind_table;
  std::span<const TypeFactRule> rules;

  // The rule for a node of kind `kind_id`, or null.
  const TypeFactRule* rule_for(uint16_t kind_id) const {
    if (kind_id >= kind_table.size()) return nullptr;
    uint16_t i = kind_table[kind_id];
    return i != kNoTypeFactRule && i < rules.size() ? &rules[i] : nullptr;
  }
};

// The constant rule list of `lang`; empty for a language without type facts.
std::span<const TypeFactRule> typefact_rules(language::SupportLang lang);

// The resolved type facts of `lang`, valid for the life of the process; null
// for every language without rules. The first call resolves all of them.
const ResolvedTypeFacts* resolved_typefacts(language::SgLang lang);

namespace typefacts {

// A name found in a syntax tree: a slice of the document's source text, or
// an owned text where it had to be rebuilt. An owned text lives in its own
// buffer, which moves with the object, so the view stays valid across moves;
// the object is three words, as many files hold millions of them.
class NameText {
 public:
  NameText() = default;
  static NameText slice(std::string_view text) { return NameText(text); }
  static NameText owned(std::string_view text) {
    NameText out;
    out.buf_ = std::make_unique_for_overwrite<char[]>(text.empty() ? 1 : text.size());
    if (!text.empty()) std::memcpy(out.buf_.get(), text.data(), text.size());
    out.view_ = std::string_view(out.buf_.get(), text.size());
    return out;
  }
  NameText(const NameText& o) : view_(o.view_) {
    if (o.buf_) *this = owned(o.view_);
  }
  NameText& operator=(const NameText& o) {
    if (this != &o) *this = o.buf_ ? owned(o.view_) : slice(o.view_);
    return *this;
  }
  NameText(NameText&& o) noexcept : view_(std::exchange(o.view_, {})), buf_(std::move(o.buf_)) {}
  NameText& operator=(NameText&& o) noexcept {
    view_ = std::exchange(o.view_, {});
    buf_ = std::move(o.buf_);
    return *this;
  }
  ~NameText() = default;

  std::string_view view() const { return view_; }
  bool is_owned() const { return buf_ != nullptr; }

 private:
  explicit NameText(std::string_view slice) : view_(slice) {}
  std::string_view view_;
  std::unique_ptr<char[]> buf_;
};

// A written type reduced to its leading name: ": Foo", "&mut Foo", "* const
// Foo" and "Vec<Foo>" give "Foo", "Foo", "Foo" and "Vec"; none when nothing
// of 1 to 64 bytes remains.
std::optional<std::string> clean_type_text(std::string text);

// Not empty, and every character Unicode alphanumeric (Alphabetic, Nd, Nl,
// No), '$' or '_'.
bool is_simple_name(std::string_view text);

// The type a constructor expression names ("Foo::new()", "Foo()", "&Foo{}",
// "new Foo<>()"), or none. Descends through expression lists and unary
// expressions, at most to depth 4; callers pass 0.
std::optional<NameText> constructor_name_at(const core::Node& node, uint8_t depth);

}  // namespace typefacts
}  // namespace pelnar::references
