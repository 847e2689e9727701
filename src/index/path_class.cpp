/*
 * Splits a path at either slash and lets the first listed component decide, so vendor/tests/a.c is
 * 2 while tests/vendor/a.c is 1.
 */
#include "index/path_class.h"

#include <array>

namespace pelnar::index {
namespace {

uint8_t component_class(std::string_view c) {
  static constexpr std::array<std::string_view, 5> kTest = {"test", "spec", "tests", "testdata",
                                                            "__tests__"};
  static constexpr std::array<std::string_view, 5> kVendored = {
      "vendor", "vendored", "third_party", "third-party", "node_modules"};
  static constexpr std::array<std::string_view, 2> kGenerated = {"generated", "__generated__"};
  for (auto t : kTest)
    if (c == t) return 1;
  for (auto t : kVendored)
    if (c == t) return 2;
  for (auto t : kGenerated)
    if (c == t) return 3;
  return 0;
}

}  // namespace

uint8_t path_class(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (!comp.empty()) {
      if (uint8_t c = component_class(comp)) return c;
      last = comp;
    }
    i = j + 1;
  }
  // Empty components do not count, so "src/foo_test.go/" is still judged by foo_test.go. A path
  // that is empty or all slashes has no last component and falls back to its whole text, which
  // gives 0.
  std::string_view name = last.empty() ? path : last;
  if (name.starts_with("test_") || name.starts_with("conftest.")) return 1;
  for (std::string_view a : {".test.", ".spec.", "_test.", "_spec."})
    if (name.find(a) != std::string_view::npos) return 1;
  // Test affixes were tried first, so a.test.generated.ts is 1, not 3.
  for (std::string_view a : {".generated.", "_generated."})
    if (name.find(a) != std::string_view::npos) return 3;
  return 0;
}

}  // namespace pelnar::index
