/*
 * Turns constant per-language rule tables into lookups by node kind id, and reduces written types
 * and constructor expressions to plain names. The first query through `resolved_typefacts` builds
 * a table for every language that `typefact_rules` gives rules for; later queries only look one
 * up. The text helpers work apart from those tables: `constructor_name_at` reads a value node by
 * its kind, with `clean_type_text` and `is_simple_name` to help it, and gives none for shapes it
 * does not know. The resolved map is the one piece of shared state and is not changed once built.
 */
#include "references/typefacts.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "util/unicode.h"

namespace pelnar::references {
namespace {

using language::SupportLang;
using O = BindOrigin;
using T = TypeFactRuleType;
constexpr std::nullopt_t none = std::nullopt;

// A `:=` declaration writes no type, so its rule names only a value field, while parameters and
// struct fields have a type and no value. A function's result type is bound to the function's own
// name.
constexpr std::array<TypeFactRule, 6> kGo = {{
    {"var_spec", "name", "type", "value", O::Annotated, T::Declaration},
    {"short_var_declaration", "left", none, "right", O::Annotated, T::Declaration},
    {"parameter_declaration", "name", "type", none, O::Parameter, T::Declaration},
    {"field_declaration", "name", "type", none, O::Field, T::Declaration},
    {"function_declaration", "name", "result", none, O::Return, T::ReturnType},
    {"method_declaration", "name", "result", none, O::Return, T::ReturnType},
}};

// A lambda's untyped parameters (`x -> ...`, `(x, y) -> ...`) and a loop's
// variable are bound in their scope as any local is.
constexpr std::array<TypeFactRule, 7> kJava = {{
    {"local_variable_declaration", "", "type", none, O::Annotated, T::DeclaratorList},
    {"formal_parameter", "name", "type", none, O::Parameter, T::Declaration},
    {"field_declaration", "", "type", none, O::Field, T::DeclaratorList},
    {"method_declaration", "name", "type", none, O::Return, T::ReturnType},
    {"lambda_expression", "parameters", none, none, O::Declared, T::Declaration},
    {"inferred_parameters", "", none, none, O::Declared, T::ParameterList},
    {"enhanced_for_statement", "name", "type", none, O::Annotated, T::Declaration},
}};

// A function's parameter (`b: Sb`), which the grammar writes without
// fields.
constexpr std::array<TypeFactRule, 1> kKotlin = {{
    {"parameter", "", none, none, O::Parameter, T::NameAndType},
}};

// `parameters` is the list node itself, so its name field stays empty: the names sit in its
// children.
constexpr std::array<TypeFactRule, 3> kPython = {{
    {"assignment", "left", "type", "right", O::Annotated, T::Declaration},
    {"parameters", "", none, none, O::Parameter, T::ParameterList},
    {"function_definition", "name", "return_type", none, O::Return, T::ReturnType},
}};

constexpr std::array<TypeFactRule, 5> kRust = {{
    {"let_declaration", "pattern", "type", "value", O::Annotated, T::Declaration},
    {"parameter", "pattern", "type", none, O::Parameter, T::Declaration},
    {"field_declaration", "name", "type", none, O::Field, T::Declaration},
    {"function_item", "name", "return_type", none, O::Return, T::ReturnType},
    {"function_signature_item", "name", "return_type", none, O::Return, T::ReturnType},
}};

constexpr std::array<TypeFactRule, 6> kTypeScript = {{
    {"variable_declarator", "name", "type", "value", O::Annotated, T::Declaration},
    {"required_parameter", "pattern", "type", none, O::Parameter, T::Declaration},
    {"optional_parameter", "pattern", "type", none, O::Parameter, T::Declaration},
    {"public_field_definition", "name", "type", "value", O::Field, T::Declaration},
    {"function_declaration", "name", "return_type", none, O::Return, T::ReturnType},
    {"method_definition", "name", "return_type", none, O::Return, T::ReturnType},
}};

// Kind ids belong to one grammar, so the same rule list has to be resolved again for each language
// that uses it.
ResolvedTypeFacts resolve(language::SgLang lang, std::span<const TypeFactRule> rules) {
  std::vector<uint16_t> ids;
  ids.reserve(rules.size());
  uint16_t largest = 0;
  for (const TypeFactRule& r : rules) {
    ids.push_back(lang.kind_to_id(r.kind));
    largest = std::max(largest, ids.back());
  }
  ResolvedTypeFacts out;
  // The table is indexed directly by kind id: ids 5 and 9 give ten entries, eight of them without
  // a rule. Larger ids are turned away by the bounds check in `rule_for`. A rule whose kind
  // resolved to 0 is not entered below.
  out.kind_table.assign(size_t{largest} + 1, kNoTypeFactRule);
  // From the last rule to the first, so the earliest rule of a kind wins.
  for (size_t i = rules.size(); i-- > 0;)
    if (ids[i]) out.kind_table[ids[i]] = static_cast<uint16_t>(i);
  // Only a view is kept, which holds because the rule arrays are constants that live as long as
  // the process.
  out.rules = rules;
  return out;
}

using FactsMap = std::unordered_map<language::SgLang, ResolvedTypeFacts>;

const FactsMap& resolved_map() {
  // Built once, under the language's guarantee for static locals, and never deleted, so pointers
  // into it stay valid even while other statics are destroyed at exit.
  static const FactsMap* map = [] {
    auto* m = new FactsMap();
    for (SupportLang l : language::all()) {
      auto rules = typefact_rules(l);
      if (!rules.empty()) m->emplace(language::SgLang(l), resolve(language::SgLang(l), rules));
    }
    return m;
  }();
  return *map;
}

}  // namespace

std::span<const TypeFactRule> typefact_rules(SupportLang lang) {
  switch (lang) {
    case SupportLang::Go: return kGo;
    case SupportLang::Java: return kJava;
    case SupportLang::Kotlin: return kKotlin;
    case SupportLang::Python: return kPython;
    case SupportLang::Rust: return kRust;
    case SupportLang::TypeScript:
    // Both languages share the rules, yet each gets its own map entry with its own kind ids.
    case SupportLang::Tsx: return kTypeScript;
    default: return {};
  }
}

const ResolvedTypeFacts* resolved_typefacts(language::SgLang lang) {
  if (!lang.is_builtin()) return nullptr;
  const FactsMap& m = resolved_map();
  auto it = m.find(lang);
  return it == m.end() ? nullptr : &it->second;
}

namespace typefacts {
namespace {

std::string_view trim_start(std::string_view s) { return s.substr(util::white_space_prefix(s)); }

// Changes `s` only on a match. `substr` clamps the length, so a text shorter than the prefix
// simply compares unequal.
bool drop_prefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

std::optional<std::string_view> field_text(const core::Node& node, std::string_view field) {
  auto child = node.field(field);
  if (!child) return std::nullopt;
  return child->text();
}

// Passes an absent text through as none, so a field lookup can be handed in unchecked. The result
// is a view of the given text, not a copy.
std::optional<NameText> simple(std::optional<std::string_view> text) {
  if (!text || !is_simple_name(*text)) return std::nullopt;
  return NameText::slice(*text);
}

}  // namespace

// For ": &mut Foo<T>" the colon goes first, then "&" and "mut ", then the arguments from "<" on,
// leaving "Foo".
std::optional<std::string> clean_type_text(std::string text) {
  std::string_view s = util::trim_white_space(text);
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  s = util::trim_white_space(s);
  // Markers can alternate, so one round is not enough: "*const *mut Foo" becomes "*mut Foo", then
  // "Foo", and a third round finds nothing to strip. Text is only taken from the front, so an
  // equal size means an unchanged view.
  for (;;) {
    std::string_view before = s;
    while (!s.empty() && (s.front() == '&' || s.front() == '*')) s.remove_prefix(1);
    s = trim_start(s);
    while (drop_prefix(s, "mut ")) {
    }
    while (drop_prefix(s, "const ")) {
    }
    s = trim_start(s);
    if (s.size() == before.size()) break;
  }
  // Cuts at the first "<", so "Map<K, List<V>>" gives "Map". A text that does not end in ">", such
  // as "Vec<T>[]", is kept whole, and "<T>" leaves nothing and gives none.
  if (s.find('<') != std::string_view::npos && !s.empty() && s.back() == '>') {
    // No leading White_Space is left, so trimming both ends trims the end.
    s = util::trim_white_space(s.substr(0, s.find('<')));
    if (s.empty()) return std::nullopt;
  }
  if (s.empty() || s.size() > 64) return std::nullopt;
  // Equal sizes mean nothing was stripped, so the parameter's own buffer is handed back. Otherwise
  // `s` views a local string and must be copied out.
  if (s.size() == text.size()) return text;
  return std::string(s);
}

// There is no special rule for the first character, so "9x" passes, while "a.b" fails at the dot.
bool is_simple_name(std::string_view text) {
  if (text.empty()) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      // ASCII: letters, digits, `$` and `_` are the whole of it.
      if (!((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '$' || b == '_'))
        return false;
      ++pos;
      continue;
    }
    // The decoder moves `pos` past the whole character, and nothing else in this branch advances
    // it.
    char32_t c = util::decode_utf8(text, pos);
    if (c == U'$' || c == U'_') continue;
    UChar32 u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) continue;
    // Digits and other numerals lack the Alphabetic property, so they are accepted by category: a
    // superscript two passes as an other number.
    int8_t cat = u_charType(u);
    if (cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER) continue;
    return false;
  }
  return true;
}

std::optional<NameText> constructor_name_at(const core::Node& node, uint8_t depth) {
  // Each descent adds one, so nodes at depths 0 to 3 are examined and anything deeper gives none,
  // which bounds the recursion.
  if (depth >= 4) return std::nullopt;
  std::string_view kind = node.kind();
  if (kind == "call" || kind == "call_expression") {
    auto function = field_text(node, "function");
    if (!function) return std::nullopt;
    std::string_view f = *function;
    constexpr std::string_view kNew = "::new";
    if (f.size() >= kNew.size() && f.substr(f.size() - kNew.size()) == kNew) {
      // For "a::Foo::new" the rest is "a::Foo" and its last segment "Foo". "Vec::<u8>::new" leaves
      // "<u8>", which is not a simple name, so it gives none.
      std::string_view rest = f.substr(0, f.size() - kNew.size());
      size_t sep = rest.rfind("::");
      std::string_view last = sep == std::string_view::npos ? rest : rest.substr(sep + 2);
      if (!is_simple_name(last)) return std::nullopt;
      return NameText::owned(std::string(last));
    }
    // Any call of a plain name counts, whether or not it names a type: "foo()" gives "foo", but
    // "a.b()" gives none.
    return simple(f);
  }
  if (kind == "new_expression") return simple(field_text(node, "constructor"));
  // Only the first value is read, so "Foo{}, Bar{}" gives "Foo".
  if (kind == "expression_list") {
    TSNode first = ts_node_named_child(node.raw(), 0);
    if (ts_node_is_null(first)) return std::nullopt;
    return constructor_name_at(core::Node(&node.doc(), first), depth + 1);
  }
  // The operator is not looked at; what matters is the operand, as in "&Foo{}".
  if (kind == "unary_expression") {
    auto operand = node.field("operand");
    if (!operand) return std::nullopt;
    return constructor_name_at(*operand, depth + 1);
  }
  if (kind == "struct_expression") {
    auto name = field_text(node, "name");
    if (!name) return std::nullopt;
    return NameText::slice(*name);
  }
  if (kind == "composite_literal" || kind == "object_creation_expression") {
    auto type = field_text(node, "type");
    if (!type) return std::nullopt;
    // "Foo<>" is cleaned to "Foo", while "[]Foo" survives cleaning and then fails the name test.
    // The result is owned because the cleaned string is local.
    auto cleaned = clean_type_text(std::string(*type));
    if (!cleaned || !is_simple_name(*cleaned)) return std::nullopt;
    return NameText::owned(std::move(*cleaned));
  }
  return std::nullopt;
}

}  // namespace typefacts
}  // namespace pelnar::references
