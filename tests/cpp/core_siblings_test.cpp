// next() and prev() agree with next_all(), prev_all() and children(),
// zero-width (missing) siblings included, in every grammar.
#include <string>
#include <vector>

#include "core_test_util.h"
#include "language/support_lang.h"

namespace pelnar::core {
namespace {
using namespace testing;

// Checks every node of the tree; returns how many zero-width nodes with a
// parent it saw.
size_t check_sibling_agreement(const Root& root, const std::string& what) {
  size_t zero_width = 0;
  Dfs walk = root.root().dfs();
  while (auto n = walk.next()) {
    std::vector<Node> kids = n->children().collect();
    for (size_t i = 0; i < kids.size(); ++i) {
      const Node& k = kids[i];
      if (k.range().start == k.range().end) ++zero_width;
      // The lists run outwards from the child, nearest sibling first. For `before`, the reverse
      // iterator skips child `i` and those after it: with three children and `i` = 1 it skips two
      // and leaves child 0.
      const std::vector<Node> after(kids.begin() + i + 1, kids.end());
      const std::vector<Node> before(kids.rbegin() + (kids.size() - i), kids.rend());
      const std::optional<Node> next = i + 1 < kids.size() ? std::optional<Node>(kids[i + 1]) : std::nullopt;
      const std::optional<Node> prev = i > 0 ? std::optional<Node>(kids[i - 1]) : std::nullopt;
      if (k.next_all().collect() != after || k.prev_all().collect() != before || k.next() != next ||
          k.prev() != prev) {
        ADD_FAILURE() << what << ": siblings of child " << i << " (" << k.kind() << ") of " << n->kind()
                      << " disagree";
        // One disagreement is enough; going on would flood the output with follow-up failures.
        return zero_width;
      }
    }
  }
  // The root has no parent, so it has no siblings in either direction.
  EXPECT_FALSE(root.root().next()) << what;
  EXPECT_FALSE(root.root().prev()) << what;
  return zero_width;
}

struct ZeroWidthCase {
  SupportLang lang;
  const char* src;
};

TEST(CoreSiblings, NextAndPrevStopAtZeroWidthSiblings) {
  // Each source lacks a closing token or a semicolon, which the parser fills in as a missing node
  // of width zero.
  const ZeroWidthCase cases[] = {
      {SupportLang::C, "int main() { int x = 1 }"},
      {SupportLang::JavaScript, "function f() { return 1"},
      {SupportLang::Java, "class A { int x = 1 }"},
      {SupportLang::Rust, "fn f() { let x = 1 }"},
      {SupportLang::Go, "package p\nfunc f() { g(1 }"},
      {SupportLang::TypeScript, "class A { m(): number {} "},
  };
  for (const ZeroWidthCase& c : cases) {
    Root root = parse(c.src, c.lang);
    const std::string what = std::string(language::display_name(c.lang)) + ": " + c.src;
    // Guards the fixture: if a grammar recovered from the error in another way, the check would
    // pass without having tested a zero-width node.
    EXPECT_GT(check_sibling_agreement(root, what), 0u) << what << ": fixture needs a zero-width node";
  }
}

TEST(CoreSiblings, NextAndPrevAgreeWithTheListsInEveryGrammar) {
  // Unclosed or foreign text, so that many grammars have to recover from errors.
  const char* sources[] = {"f(a, b", "x = {[(1", "if x then\n  y\n", "<a><b></a>"};
  for (SupportLang lang : language::all()) {
    for (const char* src : sources) {
      Root root = parse(src, lang);
      // The count is ignored, as a grammar need not produce a zero-width node for these sources.
      check_sibling_agreement(root, std::string(language::display_name(lang)) + ": " + src);
    }
  }
}

}  // namespace
}  // namespace pelnar::core
