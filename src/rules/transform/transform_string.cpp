/*
 * Parses a transform written like a call, such as `substring($A, startChar=1)`, into a Trans
 * record. split_string cuts the input into a kind, a source and raw key/value slices;
 * parse_trans_string then branches on the kind, lets collect_args check the keys, and has the read
 * helpers treat a value as a small YAML document. Reading failures become ArgValue errors and a
 * bad pattern a Regex error. The slices point into the input, which must stay alive until the
 * record has been built from copies.
 */
#include "rules/transform/transform_string.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/reader/read_error.h"
#include "util/unicode.h"
#include "rules/reader/yaml_document.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace pelnar::rules {
namespace {

// ---- trimming by the Unicode White_Space property ----------------------

// Code point at `pos` and its length; ill-formed bytes count as one
// non-space unit.
std::pair<char32_t, size_t> char_at(std::string_view s, size_t pos) {
  size_t n = utf8::valid_sequence_length(s, pos);
  // U+FFFD is not white space, so trimming stops at an ill-formed byte instead of removing it.
  if (n == 0) return {0xFFFD, 1};
  size_t p = pos;
  return {utf8::decode_next(s, p), n};
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = char_at(s, i);
    if (!util::is_white_space(c)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, n] = char_at(s, start);
    // The character found must end exactly at `end`; otherwise the tail is ill-formed and is kept.
    // For `a`, a space and a stray 0x80 byte, `end` is 3 and the step back lands on the space at
    // 1, whose length of 1 reaches only 2, so nothing is trimmed.
    if (start + n != end || !util::is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// ---- splitting ------------------------------------------------------------

struct Arg {
  std::string_view key;
  std::string_view value;
};

struct Split {
  std::string_view kind;
  std::string_view source;
  std::vector<Arg> args;
};

// Splits without interpreting values. For `replace($A, replace='a,b', by=x)` the kind is `replace`
// and the source `$A`; the first argument takes `'a,b'` up to its closing quote, the comma after
// it is dropped, and `by=x` is read in the next round. The error carries the whole input,
// untrimmed.
Result<Split, ParseTransError> split_string(std::string_view input) {
  auto syntax = [&] { return Err(ParseTransError::syntax(std::string(input))); };
  std::string_view s = trim(input);
  size_t open = s.find('(');
  if (open == std::string_view::npos) return syntax();
  Split out;
  out.kind = trim(s.substr(0, open));
  std::string_view inner = s.substr(open + 1);
  while (!inner.empty() && inner.back() == ')') inner.remove_suffix(1);
  size_t comma = inner.find(',');
  // The comma after the source is required even when no argument follows: `substring($A)` is a
  // syntax error, while `substring($A,)` gives an empty argument list.
  if (comma == std::string_view::npos) return syntax();
  out.source = trim(inner.substr(0, comma));
  std::string_view rest = trim(inner.substr(comma + 1));
  while (!rest.empty()) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return syntax();
    Arg arg;
    arg.key = trim(rest.substr(0, eq));
    std::string_view v = trim_start(rest.substr(eq + 1));
    std::string_view after;
    if (!v.empty() && (v[0] == '"' || v[0] == '\'' || v[0] == '[')) {
      // A quoted or bracketed value runs to the first closer after its opening character, so
      // commas inside it do not end the argument. The delimiters stay in the slice because the
      // YAML reader needs them.
      char closer = v[0] == '[' ? ']' : v[0];
      size_t close = v.find(closer, 1);
      if (close == std::string_view::npos) return syntax();
      arg.value = v.substr(0, close + 1);
      after = v.substr(close + 1);
    } else {
      size_t c = v.find(',');
      arg.value = c == std::string_view::npos ? v : v.substr(0, c);
      // The comma is left at the front of `after`, so both kinds of value share the comma skipping
      // below.
      after = c == std::string_view::npos ? std::string_view() : v.substr(c);
    }
    out.args.push_back(arg);
    after = trim_start(after);
    while (!after.empty() && after[0] == ',') after.remove_prefix(1);
    rest = trim(after);
  }
  return out;
}

// ---- reading argument values as YAML ----------------------------------------

using ValueResult = ReadResult<YamlDocument>;

// An argument must hold exactly one YAML document; none or several is a reading error, so callers
// can use the root without further checks.
ValueResult one_document(std::string_view text) {
  auto docs = parse_yaml(text);
  if (!docs) return Err(std::move(docs).error());
  if (docs->empty()) return Err(ReadError{"the argument value holds no YAML document"});
  if (docs->size() > 1) return Err(ReadError{"the argument value holds more than one YAML document"});
  return std::move((*docs)[0]);
}

// Follows aliases to the node they stand for. The limit of 64 hops ends the walk on aliases that
// form a loop; the node then returned is still an alias, which the callers reject as a wrong kind.
// The reference points into `doc`.
const YamlNode& deref(const YamlDocument& doc, uint32_t idx) {
  const YamlNode* n = &doc.nodes[idx];
  for (int guard = 0; n->kind == YamlNode::Kind::Alias && guard < 64; ++guard) n = &doc.nodes[n->target];
  return *n;
}

const char* describe_node(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Seq: return "sequence";
    case YamlNode::Kind::Map: return "map";
    default: return "scalar";
  }
}

// Any scalar's text, unresolved.
ReadResult<std::string> node_text(const YamlNode& n) {
  if (n.kind != YamlNode::Kind::Scalar) return err::invalid_type(describe_node(n), "a string");
  return n.text;
}

// Takes the scalar's text as it stands, so `by=007` yields the text `007` and not a number.
ReadResult<std::string> read_text(std::string_view value) {
  auto doc = one_document(value);
  if (!doc) return Err(std::move(doc).error());
  return node_text(deref(*doc, doc->root));
}

ReadResult<int32_t> read_i32(std::string_view value) {
  auto doc = one_document(value);
  if (!doc) return Err(std::move(doc).error());
  // Unlike read_text, this needs the resolved value, since the scalar has to be a number.
  auto v = to_document_value(*doc);
  if (!v) return Err(std::move(v).error());
  using K = DocumentValue::Kind;
  if (v->kind() == K::UInt) {
    // Compared as unsigned 64-bit, so a large value cannot wrap into range: 2147483647 passes and
    // 2147483648 is an invalid value.
    if (v->as_uint() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return static_cast<int32_t>(v->as_uint());
    return err::invalid_value(describe(*v), "i32");
  }
  if (v->kind() == K::Int) {
    int64_t i = v->as_int();
    if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(i);
    return err::invalid_value(describe(*v), "i32");
  }
  return err::invalid_type(describe(*v), "i32");
}

// A name of an enumeration: a plain or quoted name, or a local tag on an
// empty value (`!camelCase`).
template <size_t N>
ReadResult<size_t> node_enum(const YamlDocument& doc, const YamlNode& n,
                             const std::array<std::string_view, N>& names) {
  if (n.kind != YamlNode::Kind::Scalar) return err::invalid_type(describe_node(n), "string or map");
  std::string name;
  if (!n.tag.empty() && n.tag[0] == '!' && n.tag != "!" && n.tag.rfind("tag:", 0) != 0) {
    // `!camelCase` alone names the case; with text after the tag it would be a variant carrying a
    // value, which these enumerations do not have.
    if (!n.text.empty()) return err::invalid_type("newtype variant", "unit variant");
    name = n.tag.substr(1);
  } else {
    // The scalar is copied into a document of its own so that to_document_value resolves it alone.
    // One that resolves to something other than a string then gets a type error, not an unknown
    // variant.
    YamlDocument single;
    single.nodes.push_back(n);
    single.root = 0;
    auto v = to_document_value(single);
    if (!v) return Err(std::move(v).error());
    if (v->kind() != DocumentValue::Kind::String) return err::invalid_type(describe(*v), "string or map");
    name = v->text();
  }
  (void)doc;
  // The position found is cast to the enumeration by the callers, so the name arrays must list
  // their names in enumerator order: `camelCase` is at 3, which is StringCase::CamelCase.
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return err::unknown_variant(name, std::span<const std::string_view>(names.data(), N));
}

ReadResult<StringCase> read_case(std::string_view value) {
  auto doc = one_document(value);
  if (!doc) return Err(std::move(doc).error());
  auto i = node_enum(*doc, deref(*doc, doc->root), kStringCaseNames);
  if (!i) return Err(std::move(i).error());
  return static_cast<StringCase>(*i);
}

ReadResult<std::vector<Separator>> read_separators(std::string_view value) {
  auto doc = one_document(value);
  if (!doc) return Err(std::move(doc).error());
  const YamlNode& root = deref(*doc, doc->root);
  if (root.kind != YamlNode::Kind::Seq) return err::invalid_type(describe_node(root), "a sequence");
  // `[]` gives an empty list, which splits nothing, whereas an absent argument means all six
  // separators.
  std::vector<Separator> out;
  for (uint32_t c : root.children) {
    auto i = node_enum(*doc, deref(*doc, c), kSeparatorNames);
    if (!i) return Err(std::move(i).error());
    out.push_back(static_cast<Separator>(*i));
  }
  return out;
}

ReadResult<std::vector<std::string>> read_text_list(std::string_view value) {
  auto doc = one_document(value);
  if (!doc) return Err(std::move(doc).error());
  const YamlNode& root = deref(*doc, doc->root);
  if (root.kind != YamlNode::Kind::Seq) return err::invalid_type(describe_node(root), "a sequence");
  std::vector<std::string> out;
  for (uint32_t c : root.children) {
    // Items are taken as unresolved text, so a numeric-looking id stays as written.
    auto t = node_text(deref(*doc, c));
    if (!t) return Err(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return out;
}

// ---- building the record ---------------------------------------------------

struct ArgSpec {
  std::string_view key;
  const char* required_name;  // null when optional
};

// Checks keys and required arguments; returns the last value of each spec.
Result<std::vector<std::optional<std::string_view>>, ParseTransError> collect_args(
    const std::vector<Arg>& args, std::span<const ArgSpec> specs) {
  // Parallel to `specs`: callers fetch a value by the position of its spec. An argument with an
  // empty value still counts as present.
  std::vector<std::optional<std::string_view>> values(specs.size());
  for (const Arg& a : args) {
    bool found = false;
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].key == a.key) {
        // A repeated key overwrites the earlier value, so `startChar=1, startChar=2` yields 2.
        values[i] = a.value;
        found = true;
        break;
      }
    }
    // Unknown keys are reported before missing required ones, because this loop finishes first.
    if (!found) return Err(ParseTransError::invalid_arg(std::string(a.key)));
  }
  for (size_t i = 0; i < specs.size(); ++i)
    if (specs[i].required_name && !values[i]) return Err(ParseTransError::required_arg(specs[i].required_name));
  return values;
}

template <class T>
Result<T, ParseTransError> value_or_arg_error(ReadResult<T> r) {
  // Reduces the reading error to its message, which ParseTransError::cause() later returns.
  if (!r) return Err(ParseTransError::arg_value(std::move(r).error().message()));
  return std::move(*r);
}

}  // namespace

// Returns null on a bad pattern and then fills `error`, which may itself be null when the caller
// does not want the text. On success `error` is left untouched.
std::shared_ptr<const core::Regex> compile_replace_regex(const std::string& pattern, std::string* error) {
  auto re = core::Regex::compile(pattern);
  if (!re) {
    if (error) *error = std::move(re).error();
    return nullptr;
  }
  return std::move(*re);
}

Result<Trans<std::string>, ParseTransError> parse_trans_string(std::string_view text) {
  auto split = split_string(text);
  if (!split) return Err(std::move(split).error());
  const Split& sp = *split;
  std::string source(sp.source);

  if (sp.kind == "substring") {
    // The order of the specs fixes the indexes used on `vals` below; the same holds for the other
    // kinds.
    static constexpr std::array<ArgSpec, 2> kSpecs = {{{"startChar", nullptr}, {"endChar", nullptr}}};
    auto vals = collect_args(sp.args, kSpecs);
    if (!vals) return Err(std::move(vals).error());
    Substring<std::string> rec{std::move(source), std::nullopt, std::nullopt};
    if ((*vals)[0]) {
      auto v = value_or_arg_error(read_i32(*(*vals)[0]));
      if (!v) return Err(std::move(v).error());
      rec.start_char = *v;
    }
    if ((*vals)[1]) {
      auto v = value_or_arg_error(read_i32(*(*vals)[1]));
      if (!v) return Err(std::move(v).error());
      rec.end_char = *v;
    }
    return Trans<std::string>(std::move(rec));
  }
  if (sp.kind == "replace") {
    static constexpr std::array<ArgSpec, 2> kSpecs = {{{"replace", "replace"}, {"by", "by"}}};
    auto vals = collect_args(sp.args, kSpecs);
    if (!vals) return Err(std::move(vals).error());
    // Both values can be dereferenced, since collect_args has already failed if a required one is
    // absent.
    auto pattern = value_or_arg_error(read_text(*(*vals)[0]));
    if (!pattern) return Err(std::move(pattern).error());
    std::string error;
    auto re = compile_replace_regex(*pattern, &error);
    // The pattern is compiled before `by` is read, so a bad pattern is reported first when both
    // are wrong.
    if (!re) return Err(ParseTransError::regex(std::move(error)));
    auto by = value_or_arg_error(read_text(*(*vals)[1]));
    if (!by) return Err(std::move(by).error());
    return Trans<std::string>(Replace<std::string>{std::move(source), std::move(re), std::move(*by)});
  }
  if (sp.kind == "convert") {
    // The key is `toCase`, but a missing one is reported as `to_case`.
    static constexpr std::array<ArgSpec, 2> kSpecs = {{{"toCase", "to_case"}, {"separatedBy", nullptr}}};
    auto vals = collect_args(sp.args, kSpecs);
    if (!vals) return Err(std::move(vals).error());
    auto to_case = value_or_arg_error(read_case(*(*vals)[0]));
    if (!to_case) return Err(std::move(to_case).error());
    Convert<std::string> rec{std::move(source), *to_case, std::nullopt};
    if ((*vals)[1]) {
      auto seps = value_or_arg_error(read_separators(*(*vals)[1]));
      if (!seps) return Err(std::move(seps).error());
      // Set even for an empty list, which keeps `separatedBy=[]` distinct from an absent argument.
      rec.separated_by = std::move(*seps);
    }
    return Trans<std::string>(std::move(rec));
  }
  if (sp.kind == "rewrite") {
    static constexpr std::array<ArgSpec, 2> kSpecs = {{{"rewriters", "rewriters"}, {"joinBy", nullptr}}};
    auto vals = collect_args(sp.args, kSpecs);
    if (!vals) return Err(std::move(vals).error());
    auto ids = value_or_arg_error(read_text_list(*(*vals)[0]));
    if (!ids) return Err(std::move(ids).error());
    Rewrite<std::string> rec{std::move(source), std::move(*ids), std::nullopt};
    if ((*vals)[1]) {
      auto join = value_or_arg_error(read_text(*(*vals)[1]));
      if (!join) return Err(std::move(join).error());
      rec.join_by = std::move(*join);
    }
    return Trans<std::string>(std::move(rec));
  }
  // Kind names match by exact bytes. For an unknown one the arguments are split but their keys and
  // values are not examined.
  return Err(ParseTransError::invalid_transform(std::string(sp.kind)));
}

}  // namespace pelnar::rules
