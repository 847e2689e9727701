// Hostile input never takes the process down: for every language, a fixed
// set of adversarial texts is parsed (and its tree walked) in a child
// process, so a crash inside grammar code shows up as a failed test naming
// the input and the signal instead of killing the test run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core_test_util.h"
#include "hostile_inputs.h"
#include "language/support_lang.h"

namespace pelnar::core {
namespace {
using namespace testing;
using namespace pelnar::hostile;

// Parses the text and walks every node.
void parse_and_walk(std::string_view text, SupportLang lang) {
  auto root = Root::try_new(text, lang);
  if (!root.ok()) return;
  size_t nodes = 0;
  Dfs walk = root.value().root().dfs();
  while (walk.next()) ++nodes;
  (void)nodes;
}

// Runs `body` in a child process; returns the wait status.
int in_child(const std::function<void()>& body, unsigned timeout_s) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(timeout_s);
    body();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

class CoreHostileInput : public ::testing::TestWithParam<SupportLang> {};

TEST_P(CoreHostileInput, NoInputKillsTheParser) {
  const SupportLang lang = GetParam();
  const std::vector<Hostile> inputs = hostile_inputs(lang);
  // All inputs in one child; only when it dies is each input tried alone,
  // to name the one at fault.
  int status = in_child(
      [&] {
        for (const Hostile& h : inputs) parse_and_walk(h.text, lang);
      },
      120);
  if (clean(status)) return;
  size_t named = 0;
  for (const Hostile& h : inputs) {
    int one = in_child([&] { parse_and_walk(h.text, lang); }, 30);
    if (clean(one)) continue;
    ++named;
    ADD_FAILURE() << language::display_name(lang) << ": " << h.what << ": " << describe(one);
  }
  if (named == 0) ADD_FAILURE() << language::display_name(lang) << ": the whole set died (" << describe(status)
                                << ") but no input alone did";
}

// Inputs that crashed before, each parsed in a child process.
struct Regression {
  SupportLang lang;
  const char* what;
  std::string text;
};

std::string u8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

std::string yaml_indented_mapping(size_t depth) {
  std::string t;
  for (size_t i = 0; i < depth; ++i) t += std::string(2 * i, ' ') + "a:\n";
  return t + std::string(2 * depth, ' ') + "b\n";
}

TEST(CoreHostileInputRegression, EarlierCrashesParse) {
  const Regression cases[] = {
      // A code point above U+00FF handed to isdigit() by the scanner.
      {SupportLang::Bash, "code point after a brace", "echo {" + u8(0x10FFFF)},
      {SupportLang::Bash, "code point in a brace range", "echo {1.." + u8(0x10FFFF) + "}"},
      {SupportLang::Perl, "code point after a sigil", "print $" + u8(0x10FFFF) + ";"},
      // Scanner state outgrowing the runtime's serialization buffer.
      {SupportLang::Yaml, "nested sequences", repeat("- ", 3000) + "x\n"},
      {SupportLang::Yaml, "nested block mappings", yaml_indented_mapping(600)},
      {SupportLang::Kotlin, "nested string templates", repeat("\"${", 3000)},
  };
  for (const Regression& c : cases) {
    const int status = in_child([&] { parse_and_walk(c.text, c.lang); }, 60);
    EXPECT_TRUE(clean(status)) << language::display_name(c.lang) << ": " << c.what << ": " << describe(status);
  }
}

TEST(CoreHostileInputRegression, DeepYamlGivesErrorNodesAndModerateDepthStillParses) {
  // Within the scanner's bound the document parses cleanly; past it the
  // parse reports errors instead of losing indentation levels.
  Root ok = parse(yaml_indented_mapping(200), SupportLang::Yaml);
  EXPECT_FALSE(ok.root().has_error());
  Root deep = parse(yaml_indented_mapping(600), SupportLang::Yaml);
  EXPECT_TRUE(deep.root().has_error());
  Root seq = parse(repeat("- ", 3000) + "x\n", SupportLang::Yaml);
  EXPECT_TRUE(seq.root().has_error());
}

INSTANTIATE_TEST_SUITE_P(EveryLanguage, CoreHostileInput, ::testing::ValuesIn(language::all()),
                         [](const ::testing::TestParamInfo<SupportLang>& info) {
                           return std::string(language::display_name(info.param));
                         });

}  // namespace
}  // namespace pelnar::core
