// Helpers shared by the outline tests: rule sets compiled from YAML text,
// documents parsed, and outlines dumped as text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_table.h"
#include "core/tree_sitter.h"
#include "outline/compile.h"
#include "outline/dump.h"
#include "outline/outline_rule.h"
#include "outline/walk.h"

namespace pelnar::outline {

// The rules of `yaml` (one language) compiled under `options`; fails the
// test when they do not read or compile.
inline std::shared_ptr<const CombinedExtractors> compile_yaml(std::string_view yaml,
                                                              OutlineExtractorOptions options = {}) {
  auto rules = read_outline_rules(yaml);
  EXPECT_TRUE(rules.ok()) << (rules.ok() ? "" : rules.error().message());
  if (!rules) return nullptr;
  rules::GlobalRules globals;
  auto ex = CombinedExtractors::try_from_rules(std::move(*rules), std::move(options), globals);
  EXPECT_TRUE(ex.ok()) << (ex.ok() ? "" : ex.error().message());
  if (!ex) return nullptr;
  return std::make_shared<const CombinedExtractors>(std::move(*ex));
}

// The compile error text of `yaml`, or "" when it compiles.
inline std::string compile_error(std::string_view yaml) {
  auto rules = read_outline_rules(yaml);
  EXPECT_TRUE(rules.ok()) << (rules.ok() ? "" : rules.error().message());
  if (!rules) return "unreadable";
  rules::GlobalRules globals;
  auto ex = CombinedExtractors::try_from_rules(std::move(*rules), OutlineExtractorOptions{}, globals);
  return ex ? std::string() : ex.error().message();
}

inline core::Root parse(std::string_view source, language::SupportLang lang) {
  auto root = core::Root::try_new(source, lang);
  EXPECT_TRUE(root.ok());
  return std::move(root).value();
}

// The dump of `extract_with` over the whole document; the walk over the
// document's node table must give the same.
inline std::string outline_of(const CombinedExtractors& ex, const core::Root& root) {
  std::string dumps[2];
  core::NodeTable table;
  EXPECT_TRUE(table.build(root.root().raw()));
  for (int tabled = 0; tabled < 2; ++tabled) {
    std::vector<SwallowRecovery> swallows;
    auto items = extract_with(ex, root.root(), swallows, tabled ? &table : nullptr);
    EXPECT_TRUE(items.ok());
    dumps[tabled] = items ? dump_outline(*items, swallows) : items.error();
  }
  EXPECT_EQ(dumps[1], dumps[0]);
  return dumps[0];
}

}  // namespace pelnar::outline
