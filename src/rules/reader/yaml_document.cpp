/*
 * Parses YAML text into flat node trees and resolves those into DocumentValues. TreeBuilder feeds
 * on libyaml events, appending nodes to the current document and linking them by index, with a
 * stack of open collections to find the parent. Sizes and heights are summed as collections close,
 * so that an alias can be weighed against the limits without expanding it. The second stage,
 * convert, walks the finished tree, follows aliases and hands scalars to the core-schema rules. It
 * depends on the first stage having enforced the depth limit and refused recursive aliases.
 */
#include "rules/reader/yaml_document.h"

#include <locale.h>
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace pelnar::rules {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// libyaml counts lines and columns from 0, messages from 1. The YamlMark overload below adds
// nothing because mark_of has already made that shift.
std::string at(const yaml_mark_t& m) {
  return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

std::string at(const YamlMark& m) {
  return " at line " + std::to_string(m.line) + " column " + std::to_string(m.column);
}

YamlMark mark_of(const yaml_mark_t& m) {
  return YamlMark{static_cast<uint32_t>(m.line + 1), static_cast<uint32_t>(m.column + 1)};
}

// Unsigned addition wraps on overflow, and a wrapped sum is smaller than either operand; that is
// the test here. Saturating keeps a huge expansion above the limit instead of wrapping to a small
// number.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

std::string parser_error(const yaml_parser_t& p) {
  std::string msg = p.problem ? p.problem : "malformed YAML";
  // A reader error, such as a bad byte sequence, happens before characters are turned into tokens,
  // so it is located by byte offset and not by a mark.
  if (p.error == YAML_READER_ERROR) {
    msg += " at byte " + std::to_string(p.problem_offset);
  } else {
    msg += at(p.problem_mark);
  }
  if (p.context) {
    msg += ", ";
    msg += p.context;
    msg += at(p.context_mark);
  }
  return msg;
}

// Builds YamlDocuments from the parser's events.
class TreeBuilder {
 public:
  YamlStream run(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return YamlStream{{}, ReadError{"cannot start the YAML parser"}};
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::string failure;
    bool done = false;
    while (!done && failure.empty()) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        failure = parser_error(parser);
        break;
      }
      // The event is deleted below even when on_event fails, so on_event must copy whatever text
      // it keeps. It returns an empty string for success, and a non-empty one ends the loop.
      failure = on_event(event);
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    YamlStream out;
    // Documents finished before a failure are still handed out; the one being built is not, since
    // it reaches docs_ at its end event.
    out.docs = std::move(docs_);
    if (!failure.empty()) out.failure = ReadError{std::move(failure)};
    return out;
  }

 private:
  std::string on_event(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Anchors and the expansion count belong to one document. open_ needs no reset, because
        // the end event of a collection has already cleared its flag.
        doc_ = YamlDocument{};
        anchors_.clear();
        stack_.clear();
        expanded_ = 0;
        have_root_ = false;
        return {};
      case YAML_DOCUMENT_END_EVENT:
        docs_.push_back(std::move(doc_));
        return {};
      case YAML_SCALAR_EVENT: {
        YamlNode n;
        n.kind = YamlNode::Kind::Scalar;
        n.mark = mark_of(ev.start_mark);
        const auto& s = ev.data.scalar;
        n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        if (s.tag) n.tag = reinterpret_cast<const char*>(s.tag);
        if (s.anchor) n.anchor = reinterpret_cast<const char*>(s.anchor);
        switch (s.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style = YamlNode::Style::SingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style = YamlNode::Style::DoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: n.style = YamlNode::Style::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: n.style = YamlNode::Style::Folded; break;
          default: n.style = YamlNode::Style::Plain; break;
        }
        // The value itself counts as one level: inside 255 open collections a scalar passes,
        // inside 256 it is refused.
        if (stack_.size() + 1 > kMaxYamlDepth)
          return "YAML nesting deeper than " + std::to_string(kMaxYamlDepth) + at(n.mark);
        uint32_t idx = add(std::move(n));
        finish(idx);
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        YamlNode n;
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        n.kind = seq ? YamlNode::Kind::Seq : YamlNode::Kind::Map;
        n.mark = mark_of(ev.start_mark);
        const yaml_char_t* tag = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
        const yaml_char_t* anchor = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
        bool flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        n.style = flow ? YamlNode::Style::Flow : YamlNode::Style::Block;
        if (tag) n.tag = reinterpret_cast<const char*>(tag);
        if (anchor) n.anchor = reinterpret_cast<const char*>(anchor);
        if (stack_.size() + 1 > kMaxYamlDepth)
          return "YAML nesting deeper than " + std::to_string(kMaxYamlDepth) + at(n.mark);
        uint32_t idx = add(std::move(n));
        // An anchor is known from its node on; an alias to it from inside
        // the node itself is recursive and refused.
        if (!doc_.nodes[idx].anchor.empty()) anchors_[doc_.nodes[idx].anchor] = idx;
        // Grown to cover idx. Scalars and aliases added since the last collection get false, which
        // is right because they are never open.
        open_.resize(doc_.nodes.size(), false);
        open_[idx] = true;
        stack_.push_back(idx);
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        uint32_t idx = stack_.back();
        stack_.pop_back();
        open_[idx] = false;
        YamlNode& n = doc_.nodes[idx];
        uint64_t size = 1;
        uint32_t height = 1;
        // Children are complete by now, so one pass over the direct ones is enough. For `[1, [2]]`
        // the inner list has size 2 and height 2, and the outer one gets size 1 + 1 + 2 = 4 and
        // height 3.
        for (uint32_t c : n.children) {
          size = saturating_add(size, doc_.nodes[c].expanded_size);
          height = std::max(height, doc_.nodes[c].height + 1);
        }
        n.expanded_size = size;
        n.height = height;
        return {};
      }
      case YAML_ALIAS_EVENT: {
        YamlNode n;
        n.kind = YamlNode::Kind::Alias;
        n.mark = mark_of(ev.start_mark);
        std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        n.text = name;
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return "unknown anchor `" + name + "`" + at(n.mark);
        uint32_t target = it->second;
        // A target beyond the end of open_ is a scalar added after the last collection start, so
        // it cannot be open. Refusing open targets keeps the tree free of cycles, without which
        // convert would not end.
        if (target < open_.size() && open_[target])
          return "recursive alias `" + name + "`" + at(n.mark);
        // This reference points into doc_.nodes and may dangle once add() grows the vector, so it
        // is used before that call and not after.
        const YamlNode& t = doc_.nodes[target];
        n.target = target;
        n.expanded_size = t.expanded_size;
        n.height = t.height;
        // The target's size already includes the aliases inside it, so nested aliases multiply.
        // Take a list of 10 scalars (size 11), then lists of 10 aliases to the list before: sizes
        // run 111, 1111, 11111 and the count reaches 110 + 1110 + 11110 = 12330. In the next list
        // the eighth alias brings it to 101218 and is refused.
        expanded_ = saturating_add(expanded_, t.expanded_size);
        if (expanded_ > kMaxAliasExpansion)
          return "YAML aliases expand to more than " + std::to_string(kMaxAliasExpansion) +
                 " values" + at(n.mark);
        // The target's height is added to the depth at the alias: with 200 collections open, a
        // target of height 56 passes and one of height 57 fails.
        if (stack_.size() + t.height > kMaxYamlDepth)
          return "YAML nesting deeper than " + std::to_string(kMaxYamlDepth) + at(n.mark);
        add(std::move(n));
        return {};
      }
      default:
        return {};
    }
  }

  // Appends the node and links it to the innermost open collection, or makes it the root when none
  // is open. Links are indexes because pointers would not survive the growth of the vector. A
  // collection must be added before it is pushed on the stack, or it would become its own child.
  uint32_t add(YamlNode n) {
    uint32_t idx = static_cast<uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(std::move(n));
    if (stack_.empty()) {
      doc_.root = idx;
      have_root_ = true;
    } else {
      doc_.nodes[stack_.back()].children.push_back(idx);
    }
    return idx;
  }

  // Registers a scalar's anchor; collections do this at their start event. A repeated anchor name
  // overwrites the earlier one, so later aliases refer to the newest node.
  void finish(uint32_t idx) {
    if (!doc_.nodes[idx].anchor.empty()) anchors_[doc_.nodes[idx].anchor] = idx;
  }

  std::vector<YamlDocument> docs_;
  YamlDocument doc_;
  std::unordered_map<std::string, uint32_t> anchors_;
  std::vector<uint32_t> stack_;
  std::vector<bool> open_;
  uint64_t expanded_ = 0;
  bool have_root_ = false;
};

// ---- core schema ------------------------------------------------------------

using u128 = unsigned __int128;

// std::to_string has no 128-bit overload. Digits come out lowest first and are put in front; zero
// needs its own case because the loop would yield an empty text.
std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// False for an empty text, so a lone sign is not taken for an integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Returns 1 for true, 0 for false and -1 for a text that is no boolean.
int bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return 1;
  if (s == "false" || s == "False" || s == "FALSE") return 0;
  return -1;
}

// Accumulates digits in base `base`; false on more than 128 bits.
bool parse_u128(std::string_view digits, unsigned base, u128& out) {
  u128 v = 0;
  const u128 max = ~static_cast<u128>(0);
  for (char c : digits) {
    unsigned d = is_dec(c) ? static_cast<unsigned>(c - '0')
                           : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    // Tests before multiplying that v * base + d still fits. With a maximum of 255 and base 10, v
    // = 25 and d = 5 pass since (255 - 5) / 10 = 25, while d = 6 gives 24 and is refused, as 256
    // would not fit.
    if (v > (max - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

// Ok means the text was settled as an integer, but the result may still hold an error: a number
// that fits 128 bits and not 64 is refused there. TooWide leaves the choice to the caller.
enum class IntParse { NotInt, Ok, TooWide };

// A core-schema integer: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
IntParse parse_int(std::string_view s, ReadResult<DocumentValue>& out) {
  bool neg = false;
  u128 mag = 0;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_oct)) {
    if (!parse_u128(s.substr(2), 8, mag)) return IntParse::TooWide;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex)) {
    if (!parse_u128(s.substr(2), 16, mag)) return IntParse::TooWide;
  } else {
    std::string_view d = s;
    if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    if (!all_of(d, is_dec)) return IntParse::NotInt;
    if (!parse_u128(d, 10, mag)) return IntParse::TooWide;
  }
  if (!neg) {
    if (mag <= UINT64_MAX) {
      out = DocumentValue::uinteger(static_cast<uint64_t>(mag));
    } else {
      out = err::invalid_type("integer `" + u128_text(mag) + "` as u128", "any value");
    }
    return IntParse::Ok;
  }
  const u128 i64_limit = static_cast<u128>(1) << 63;
  const u128 i128_limit = static_cast<u128>(1) << 127;
  if (mag <= i64_limit) {
    // 2^63 has no positive int64_t, so the smallest value is given directly instead of by
    // negation. `-0` also comes through here and gives a signed zero-valued integer, whereas `+5`
    // is unsigned.
    out = DocumentValue::sinteger(mag == i64_limit ? INT64_MIN : -static_cast<int64_t>(mag));
  } else if (mag <= i128_limit) {
    out = err::invalid_type("integer `-" + u128_text(mag) + "` as i128", "any value");
  } else {
    return IntParse::TooWide;
  }
  return IntParse::Ok;
}

// A core-schema float.
bool parse_float(std::string_view s, double& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Compared with the whole text, not the body, so a signed `-.nan` is no float.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::nan("");
    return true;
  }
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The grammar is checked by hand up to the last character because strtod accepts more, such as
  // hexadecimal floats and `infinity`, and would stop silently at trailing text.
  if (i != body.size()) return false;
  // The decimal point is always ".", whatever locale the host process set:
  // the text is converted under the "C" locale (out-of-range values give
  // infinity or zero, as strtod does).
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  std::string copy(body);
  double v = c_locale ? strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
  out = neg ? -v : v;
  return true;
}

// The order matters: integers are tried before floats because parse_float also accepts `12`. What
// fits nothing stays a string.
ReadResult<DocumentValue> resolve_plain(const std::string& s) {
  if (is_null_text(s)) return DocumentValue::null();
  if (int b = bool_text(s); b >= 0) return DocumentValue::boolean(b == 1);
  ReadResult<DocumentValue> out = DocumentValue::null();
  switch (parse_int(s, out)) {
    case IntParse::Ok: return out;
    // A decimal beyond 128 bits goes on to parse_float and becomes an approximate float. A
    // hexadecimal one of that width is no float either and ends as a string.
    case IntParse::TooWide:
    case IntParse::NotInt: break;
  }
  double f;
  if (parse_float(s, f)) return DocumentValue::floating(f);
  return DocumentValue::string(s);
}

Err<ReadError> enum_error() { return err::invalid_type("enum", "any value"); }

ReadResult<DocumentValue> resolve_scalar(const YamlNode& n) {
  if (n.tag.empty()) {
    // Quoted and block scalars are not resolved, so `"12"` and `'null'` stay strings.
    if (n.style != YamlNode::Style::Plain) return DocumentValue::string(n.text);
    return resolve_plain(n.text);
  }
  if (n.tag == "!") return DocumentValue::string(n.text);
  if (std::string_view(n.tag).substr(0, kCoreTagPrefix.size()) != kCoreTagPrefix) return enum_error();
  std::string_view name = std::string_view(n.tag).substr(kCoreTagPrefix.size());
  auto bad = [&](std::string_view what) {
    return Err(ReadError{"invalid !!" + std::string(what) + " value " + quote(n.text) + at(n.mark)});
  };
  if (name == "str") return DocumentValue::string(n.text);
  if (name == "null") {
    if (is_null_text(n.text)) return DocumentValue::null();
    return bad(name);
  }
  if (name == "bool") {
    int b = bool_text(n.text);
    if (b >= 0) return DocumentValue::boolean(b == 1);
    return bad(name);
  }
  if (name == "int") {
    ReadResult<DocumentValue> out = DocumentValue::null();
    if (parse_int(n.text, out) == IntParse::Ok) return out;
    return bad(name);
  }
  if (name == "float") {
    double f;
    if (parse_float(n.text, f)) return DocumentValue::floating(f);
    // parse_float has already taken decimal integers; this second try is for forms such as `0x1F`,
    // which gives 31.0. The `&& out` test rejects an integer that parsed but is too large for 64
    // bits.
    ReadResult<DocumentValue> out = DocumentValue::null();
    if (parse_int(n.text, out) == IntParse::Ok && out) {
      const DocumentValue& v = *out;
      return DocumentValue::floating(v.kind() == DocumentValue::Kind::UInt
                                         ? static_cast<double>(v.as_uint())
                                         : static_cast<double>(v.as_int()));
    }
    return bad(name);
  }
  return enum_error();
}

// Recursion is bounded: the builder refused any document whose expanded
// nesting exceeds kMaxYamlDepth.
ReadResult<DocumentValue> convert(const YamlDocument& doc, uint32_t idx) {
  const YamlNode& n = doc.nodes[idx];
  switch (n.kind) {
    case YamlNode::Kind::Alias:
      // The target is converted anew for every alias, so the work grows with the expanded size,
      // which the builder has limited.
      return convert(doc, n.target);
    case YamlNode::Kind::Scalar:
      return resolve_scalar(n);
    case YamlNode::Kind::Seq: {
      if (!n.tag.empty() && n.tag != "!" && n.tag != std::string(kCoreTagPrefix) + "seq")
        return enum_error();
      std::vector<DocumentValue> items;
      items.reserve(n.children.size());
      for (uint32_t c : n.children) {
        auto v = convert(doc, c);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return DocumentValue::sequence(std::move(items));
    }
    case YamlNode::Kind::Map: {
      if (!n.tag.empty() && n.tag != "!" && n.tag != std::string(kCoreTagPrefix) + "map")
        return enum_error();
      std::vector<DocumentEntry> entries;
      entries.reserve(n.children.size() / 2);
      // Keys are converted like any other value and may be collections. `<<` gets no merging; it
      // stays an ordinary string key.
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        auto k = convert(doc, n.children[i]);
        if (!k) return k;
        auto v = convert(doc, n.children[i + 1]);
        if (!v) return v;
        entries.push_back(DocumentEntry{std::move(*k), std::move(*v)});
      }
      return DocumentValue::mapping(std::move(entries));
    }
  }
  return DocumentValue::null();
}

}  // namespace

YamlStream parse_yaml_stream(std::string_view text) { return TreeBuilder().run(text); }

ReadResult<std::vector<YamlDocument>> parse_yaml(std::string_view text) {
  YamlStream s = parse_yaml_stream(text);
  // One failure rejects the whole text, including documents that were complete before it;
  // parse_yaml_stream is the call that keeps those.
  if (s.failure) return Err(std::move(*s.failure));
  return std::move(s.docs);
}

ReadResult<DocumentValue> to_document_value(const YamlDocument& doc) {
  if (doc.nodes.empty()) return DocumentValue::null();
  return convert(doc, doc.root);
}

ReadResult<DocumentValue> read_yaml_value(std::string_view text) {
  auto docs = parse_yaml(text);
  if (!docs) return Err(std::move(docs).error());
  // A text without any document is an error, unlike a document with an empty body, which libyaml
  // reports as an empty scalar and which resolves to null.
  if (docs->empty()) return Err(ReadError{"the YAML text holds no document"});
  if (docs->size() > 1) return Err(ReadError{"the YAML text holds more than one document"});
  return to_document_value((*docs)[0]);
}

ReadResult<std::vector<DocumentValue>> read_yaml_values(std::string_view text) {
  auto docs = parse_yaml(text);
  if (!docs) return Err(std::move(docs).error());
  std::vector<DocumentValue> out;
  out.reserve(docs->size());
  for (const YamlDocument& d : *docs) {
    auto v = to_document_value(d);
    if (!v) return Err(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace pelnar::rules
