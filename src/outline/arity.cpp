#include "outline/arity.h"

#include <string_view>

#include "core/tree_sitter.h"
#include "util/arity.h"

namespace pelnar::outline {

namespace {

using language::SupportLang;

std::string_view kind_of(TSNode n) { return ts_node_type(n); }

bool is_comment(std::string_view k) {
  return k == "comment" || k == "line_comment" || k == "block_comment" || k == "multiline_comment";
}

// The first named child of `n` of kind `kind`, or a null node.
TSNode child_of_kind(TSNode n, std::string_view kind) {
  const uint32_t count = ts_node_named_child_count(n);
  for (uint32_t i = 0; i < count; ++i) {
    const TSNode c = ts_node_named_child(n, i);
    if (kind_of(c) == kind) return c;
  }
  return TSNode{};
}

// The parameter list of a declaration: its `parameters` field, or (Kotlin)
// its `function_value_parameters` child.
TSNode parameter_list(TSNode decl) {
  const TSNode p = ts_node_child_by_field_name(decl, "parameters", 10);
  if (!ts_node_is_null(p)) return p;
  return child_of_kind(decl, "function_value_parameters");
}

struct Counted {
  unsigned least = 0, most = 0;
  bool variadic = false, known = true;
};

// Java: `formal_parameter`s, a `spread_parameter` (variadic); a receiver
// parameter (`Foo this`) passes no argument.
Counted java_parameters(TSNode list) {
  Counted c;
  const uint32_t count = ts_node_named_child_count(list);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string_view k = kind_of(ts_node_named_child(list, i));
    if (k == "formal_parameter") {
      ++c.least;
      ++c.most;
    } else if (k == "spread_parameter") {
      c.variadic = true;
    } else if (k != "receiver_parameter" && !is_comment(k)) {
      c.known = false;
    }
  }
  return c;
}

// Kotlin: each `parameter`, a `vararg` modifier before one (variadic), a
// default value after one (optional).
Counted kotlin_parameters(TSNode list) {
  Counted c;
  bool vararg = false;
  bool after_parameter = false;
  const uint32_t count = ts_node_named_child_count(list);
  for (uint32_t i = 0; i < count; ++i) {
    const TSNode p = ts_node_named_child(list, i);
    const std::string_view k = kind_of(p);
    if (is_comment(k) || k == "annotation") continue;
    if (k == "parameter_modifiers") {
      const uint32_t m = ts_node_named_child_count(p);
      for (uint32_t j = 0; j < m; ++j) {
        const TSNode mod = ts_node_named_child(p, j);
        if (kind_of(mod) == "parameter_modifier" && ts_node_named_child_count(mod) == 0 &&
            ts_node_child_count(mod) == 1 && kind_of(ts_node_child(mod, 0)) == "vararg")
          vararg = true;
      }
      after_parameter = false;
    } else if (k == "parameter") {
      if (vararg) {
        c.variadic = true;
      } else {
        ++c.least;
        ++c.most;
      }
      vararg = false;
      after_parameter = true;
    } else if (after_parameter) {
      // The parameter's default value.
      if (c.least > 0 && !c.variadic) --c.least;
      after_parameter = false;
    }
  }
  return c;
}

// C#: each `parameter` (a default value makes it optional); a `params`
// array after them makes the method variadic; an extension method's
// `this` parameter is passed as the receiver or as an argument, so its
// count is not known.
Counted csharp_parameters(TSNode list, std::string_view src) {
  Counted c;
  auto text = [&](TSNode n) {
    const uint32_t b = ts_node_start_byte(n), e = ts_node_end_byte(n);
    return b <= e && e <= src.size() ? src.substr(b, e - b) : std::string_view{};
  };
  const uint32_t count = ts_node_child_count(list);
  for (uint32_t i = 0; i < count; ++i) {
    const TSNode p = ts_node_child(list, i);
    const std::string_view k = kind_of(p);
    if (k == "params") {
      c.variadic = true;
      break;
    }
    if (!ts_node_is_named(p)) continue;
    if (k != "parameter") {
      if (!is_comment(k) && k != "attribute_list") c.known = false;
      continue;
    }
    bool optional = false;
    const TSNode name = ts_node_child_by_field_name(p, "name", 4);
    const uint32_t m = ts_node_named_child_count(p);
    for (uint32_t j = 0; j < m; ++j) {
      const TSNode x = ts_node_named_child(p, j);
      const std::string_view xk = kind_of(x);
      if (xk == "modifier") {
        const std::string_view w = text(x);
        if (w == "this" || w == "__arglist") c.known = false;
      } else if (xk != "attribute_list" && !ts_node_is_null(name) && ts_node_start_byte(x) > ts_node_end_byte(name)) {
        // An expression after the name: the default value.
        optional = true;
      }
    }
    ++c.most;
    if (!optional) ++c.least;
  }
  return c;
}

}  // namespace

uint8_t callable_arity(const core::Node& decl, language::SgLang lang) {
  if (!lang.is_builtin()) return util::kUnknownArity;
  const SupportLang l = lang.builtin();
  if (l != SupportLang::Java && l != SupportLang::Kotlin && l != SupportLang::CSharp) return util::kUnknownArity;
  const TSNode list = parameter_list(decl.raw());
  if (ts_node_is_null(list)) return util::kUnknownArity;
  const Counted c = l == SupportLang::Java     ? java_parameters(list)
                    : l == SupportLang::Kotlin ? kotlin_parameters(list)
                                               : csharp_parameters(list, decl.doc().src());
  if (!c.known) return util::kUnknownArity;
  return util::pack_arity(c.least, c.most, c.variadic);
}

}  // namespace pelnar::outline
