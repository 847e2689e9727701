// Helpers shared by the core tests.
#pragma once

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/pattern.h"
#include "core/tree_sitter.h"

namespace pelnar::core::testing {

inline Root parse(std::string_view src, SupportLang lang) {
  auto root = Root::try_new(src, lang);
  EXPECT_TRUE(root.ok()) << (root.ok() ? "" : root.error());
  return std::move(root).value();
}

inline Pattern pattern(std::string_view text, SupportLang lang,
                       Strictness strictness = Strictness::Smart) {
  auto p = Pattern::try_new(text, lang);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  Pattern out = std::move(p).value();
  out.set_strictness(strictness);
  return out;
}

// The tree below `n` as tree-sitter prints it.
inline std::string sexp(const Node& n) {
  char* s = ts_node_string(n.raw());
  std::string out(s);
  std::free(s);
  return out;
}
inline std::string sexp(const Root& root) { return sexp(root.root()); }

// The first node of the given kind in pre-order.
inline std::optional<Node> first_of_kind(const Root& root, std::string_view kind) {
  Dfs walk = root.root().dfs();
  while (auto n = walk.next())
    if (n->kind() == kind) return n;
  return std::nullopt;
}

// `count` small Python functions, each calling `g`.
inline std::string python_functions(size_t count) {
  std::string t;
  for (size_t i = 0; i < count; ++i)
    t += "def f" + std::to_string(i) + "(a, b):\n    return g(a) + b * " + std::to_string(i) + "\n\n";
  return t;
}

}  // namespace pelnar::core::testing
