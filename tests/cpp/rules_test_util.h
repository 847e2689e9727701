// Helpers shared by the rule-engine tests: rules and rule cores read from
// YAML text, failing the current test when the text does not read.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "core/language.h"
#include "rules/reader/rule_reader.h"
#include "rules/reader/yaml_document.h"

namespace pelnar::rules {

inline constexpr core::Lang kPy = core::Lang(language::SupportLang::Python);

// A YAML text read as a document value; an empty value when it does not read.
inline DocumentValue yaml_value(std::string_view text) {
  auto v = read_yaml_value(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message());
  return v.ok() ? std::move(*v) : DocumentValue();
}

inline SerializableRule yaml_rule(std::string_view text) {
  auto v = read_yaml_value(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = read_rule(v.value());
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}

inline SerializableRuleCore yaml_core(std::string_view text) {
  auto v = read_yaml_value(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = read_rule_core(v.value());
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}

}  // namespace pelnar::rules
