// The built-in outline rules: the text's form, every rule's identity
// against the rule table (tests/cpp/fixtures/outline/rule_table.txt), and
// golden outlines of the fixtures beside it (<Language>[.<name>].<ext>, with
// the expected dump in the same name plus ".outline"). Run with
// PELNAR_UPDATE_GOLDEN=1 to write the golden files instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "outline/extract.h"
#include "outline/extractor.h"
#include "outline_test_util.h"
#include "test_util.h"

namespace pelnar::outline {
namespace {

namespace fs = std::filesystem;
using language::SgLang;

// Checks the built-in outline rules from three sides: the raw text of builtin_outline_rules(), the
// parsed rules that an extractor set holds per language, and the outlines those rules give for
// sample sources. The text tests split the documents themselves at the `---` lines, while the
// table and count tests take each document from rule_texts() and parse it with
// read_outline_rules(). table_rows() and row_of() bring the table file and a parsed rule to the
// same one-line string, so the two must change together. The golden test runs the whole path from
// source text to dump and can rewrite its expected files.
const fs::path kDir = fs::path(PELNAR_TEST_FIXTURES) / "outline";

using testing_util::read_text;

// The rows of the table by language display name, in file order.
std::map<std::string, std::vector<std::string>> table_rows() {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(read_text(kDir / "rule_table.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with `#` carry no row.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string lang, id, role, type, parents, flags;
    // Columns are split at whitespace, so each must be a single token: a list is joined by commas
    // without spaces, and an empty one is written as `-`.
    fields >> lang >> id >> role >> type >> parents >> flags;
    // Testing the last column is enough, since a row with too few tokens leaves flags empty
    // whichever column was left out. It is an EXPECT because gtest's ASSERT macros need a function
    // that returns void.
    EXPECT_FALSE(flags.empty()) << "short row: " << line;
    // Rejoined with single spaces, so the table may align its columns freely and still equal the
    // string row_of() builds.
    out[lang].push_back(id + " " + role + " " + type + " " + parents + " " + flags);
  }
  return out;
}

// Gives a parsed rule in the table's form: id, role, symbol type, parents, flags. A nested,
// transparent item without parents ends in `- nested,transparent`, and a member rule with parents
// a and b ends in `a,b -`.
std::string row_of(const SerializableOutlineRule& r) {
  const SerializableOutlineCommon& c = common_of(r);
  std::string row = c.id + (is_item(r) ? " item " : " member ") + std::string(symbol_type_name(c.symbol_type)) + " ";
  std::vector<std::string> list;
  // Only member rules name parents, so an item's list stays empty and prints as `-`.
  if (const auto* m = std::get_if<SerializableMemberRule>(&r)) {
    list = m->parent_rule_ids;
  }
  // An empty list must still print something: without the `-` the row would have one token less
  // than the table's, and the columns after it would shift.
  auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
    return s.empty() ? std::string("-") : s;
  };
  row += joined(list) + " ";
  // The order of the pushes below is part of the row's text, so the table has to list its flags in
  // the same order.
  std::vector<std::string> flags;
  if (const auto* i = std::get_if<SerializableItemRule>(&r)) {
    // isImport can be absent, a fixed boolean or a predicate. Only a literal true counts as the
    // flag; false and a predicate both leave it out.
    if (i->is_import && std::holds_alternative<bool>(*i->is_import) && std::get<bool>(*i->is_import))
      flags.push_back("import");
    if (i->nested) flags.push_back("nested");
    if (i->transparent) flags.push_back("transparent");
    if (i->swallow_recovery) flags.push_back("swallowRecovery");
    if (i->recovery_only) flags.push_back("recoveryOnly");
    if (i->member_of) flags.push_back("memberOf");
    if (i->holds_following) flags.push_back("holdsFollowing");
  }
  return row + joined(flags);
}

TEST(OutlineBuiltin, TextForm) {
  std::string_view text = builtin_outline_rules();
  ASSERT_FALSE(text.empty());
  // The separator stands between documents only. One at the start or the end would give the
  // splitting loop in DocumentForm a document that is not a rule.
  EXPECT_NE(text.substr(0, 4), "---\n");
  // The size test comes first because size() - 4 would wrap around on a shorter text and make
  // substr throw.
  EXPECT_FALSE(text.size() >= 4 && text.substr(text.size() - 4) == "\n---");
  // Languages appear in the fixed order.
  const std::vector<std::string> order = {
      "Rust", "TypeScript", "Tsx", "JavaScript", "Python", "Go", "Kotlin", "Java", "Swift", "CSharp",
      "Cpp", "C", "Ruby", "Php", "Bash", "Lua", "Scala", "Elixir", "Haskell", "Dart", "Solidity", "Hcl",
      "Markdown", "Nix", "Json", "Toml", "Dockerfile", "Make", "CMake", "Ini", "Xml", "Proto", "GraphQL",
      "Sql", "ObjectiveC", "Perl", "Zig", "Erlang", "OCaml", "R", "Julia", "PowerShell", "Yaml", "Css",
      "Html", "Vue", "Svelte", "Astro", "JsDoc"};
  auto env = OutlineExtractor::create();
  ASSERT_TRUE(env.ok()) << env.error();
  ASSERT_TRUE(env->extractor_set().is_lazy());
  size_t last = 0;
  for (SgLang lang : env->extractor_set().languages()) {
    auto it = std::find(order.begin(), order.end(), lang.display());
    ASSERT_NE(it, order.end()) << lang.display();
    size_t pos = static_cast<size_t>(it - order.begin());
    // Each language's place in the list may not be lower than that of the one before it. Languages
    // can be missing from the set without failing here; the Totals test pins which ones exist.
    EXPECT_GE(pos, last) << lang.display() << " out of order";
    last = pos;
  }
}

// The written form every document keeps: one column-0 language line, only
// the outline keys at the top level (no constraints, utils or rewriters) in
// their fixed order, parent lists in flow style, and the few values the
// rules use for stopBy, nthChild and toCase.
TEST(OutlineBuiltin, DocumentForm) {
  const std::vector<std::string> order = {"id",        "language",       "role",      "parentRuleIds",
                                          "symbolType", "nested",         "recoveryOnly", "rule",
                                          "transform", "name",           "signature", "isImport",
                                          "isExported", "isPublic",      "transparent", "holdsFollowing",
                                          "swallowRecovery", "memberOf"};
  std::string_view text = builtin_outline_rules();
  size_t docs = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("\n---\n", start);
    // The last document has no separator after it, so npos as the length takes the rest of the
    // text.
    std::string_view doc = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ++docs;
    std::istringstream lines{std::string(doc)};
    std::string line, id;
    size_t language_lines = 0;
    size_t last_rank = 0;
    while (std::getline(lines, line)) {
      // Indented lines belong to the value of the top-level key above them, so they skip the key
      // checks further down and only have the values of three nested keys looked at.
      if (line.empty() || line[0] == ' ' || line[0] == '#') {
        // Returns an empty string when the line does not start with the key, and `-` when the key
        // is there without a value on its line. The difference matters: a stopBy whose value is a
        // block below it yields `-` and fails the check, where an empty string would pass as "no
        // such key".
        auto value_of = [&](const std::string& key) -> std::string {
          size_t k = line.find_first_not_of(' ');
          if (k == std::string::npos || line.compare(k, key.size() + 1, key + ":") != 0) return "";
          std::string v = line.substr(k + key.size() + 1);
          v.erase(0, v.find_first_not_of(' '));
          return v.empty() ? "-" : v;
        };
        std::string v;
        if (!(v = value_of("stopBy")).empty()) EXPECT_TRUE(v == "end" || v == "neighbor") << id << ": " << line;
        if (!(v = value_of("nthChild")).empty()) EXPECT_TRUE(v == "1" || v == "2") << id << ": " << line;
        if (!(v = value_of("toCase")).empty()) EXPECT_EQ(v, "upperCase") << id << ": " << line;
        continue;
      }
      size_t colon = line.find(':');
      ASSERT_NE(colon, std::string::npos) << line;
      std::string key = line.substr(0, colon);
      // The id comes first in the key order, so the messages of all later checks in the document
      // can name it. The offset of 2 skips the colon and the space.
      if (key == "id") id = line.substr(colon + 2);
      if (key == "language") ++language_lines;
      if (key == "parentRuleIds") EXPECT_EQ(line.substr(colon + 2, 1), "[") << id;
      auto it = std::find(order.begin(), order.end(), key);
      ASSERT_NE(it, order.end()) << id << ": top-level key " << key;
      size_t rank = static_cast<size_t>(it - order.begin());
      // The one exception to the order: cpp-namespace writes transparent
      // before isExported.
      if (!(id == "cpp-namespace" && key == "isExported")) EXPECT_GE(rank, last_rank) << id << ": " << key;
      // Taking the maximum keeps the exception narrow. In cpp-namespace, isExported has rank 12
      // and follows transparent with rank 14; last_rank stays 14, so the keys after it are still
      // held to the normal order.
      last_rank = std::max(last_rank, rank);
    }
    EXPECT_EQ(language_lines, 1u) << id;
    if (end == std::string_view::npos) break;
    // The separator is five characters long, both newlines included.
    start = end + 5;
  }
  EXPECT_GT(docs, 0u);
}

TEST(OutlineBuiltin, RuleTable) {
  auto env = OutlineExtractor::create();
  ASSERT_TRUE(env.ok()) << env.error();
  const ExtractorSet& set = env->extractor_set();
  std::map<std::string, std::vector<std::string>> table = table_rows();
  // This loop finds languages with rules but no rows; the check on texts in the next loop finds
  // the reverse, rows without rules.
  for (SgLang lang : set.languages())
    EXPECT_TRUE(table.count(lang.display())) << lang.display() << " has built-in rules but no rows in the table";
  for (const auto& [name, rows] : table) {
    auto lang = SgLang::from_str(name);
    ASSERT_TRUE(lang.ok()) << name;
    const auto* texts = set.rule_texts(*lang);
    ASSERT_NE(texts, nullptr) << name << " has rows but no built-in rules";
    std::vector<std::string> found;
    for (std::string_view doc : *texts) {
      auto rules = read_outline_rules(doc);
      ASSERT_TRUE(rules.ok()) << name << ": " << rules.error().message();
      // One document must hold exactly one rule, which is what makes reading element 0 below
      // complete.
      ASSERT_EQ(rules->size(), 1u);
      found.push_back(row_of((*rules)[0]));
    }
    // Compares whole vectors, so a missing, extra or reordered rule fails as well as a changed
    // one.
    EXPECT_EQ(found, rows) << name;
    // The capture encloses only the get() call, so a message printed while it fetches this
    // language's extractors fails the test even if it returns them.
    testing::internal::CaptureStderr();
    EXPECT_NE(set.get(*lang), nullptr) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
  }
}

// The whole text: 49 languages, 486 documents (352 items, 134 members),
// each language with its own counts, and the flags the listing sets.
TEST(OutlineBuiltin, Totals) {
  struct Count {
    const char* lang;
    size_t items, members;
  };
  const std::vector<Count> expected = {
      {"Rust", 21, 6}, {"TypeScript", 37, 9}, {"Tsx", 34, 9}, {"JavaScript", 22, 3},
      {"Python", 10, 2}, {"Go", 13, 2}, {"Kotlin", 11, 3}, {"Java", 11, 7},
      {"Swift", 13, 8}, {"CSharp", 11, 12}, {"Cpp", 12, 4}, {"C", 10, 2},
      {"Ruby", 5, 4}, {"Php", 9, 5}, {"Bash", 3, 0}, {"Lua", 3, 0},
      {"Scala", 9, 4}, {"Elixir", 4, 3}, {"Haskell", 5, 1}, {"Dart", 9, 7},
      {"Solidity", 10, 8}, {"Hcl", 3, 1}, {"Markdown", 1, 1}, {"Nix", 1, 1},
      {"Json", 1, 1}, {"Toml", 2, 1}, {"Dockerfile", 4, 0}, {"Make", 3, 0},
      {"CMake", 2, 0}, {"Ini", 2, 1}, {"Xml", 1, 1}, {"Proto", 3, 2},
      {"GraphQL", 7, 3}, {"Sql", 4, 1}, {"ObjectiveC", 9, 4}, {"Perl", 4, 0},
      {"Zig", 10, 3}, {"Erlang", 5, 0}, {"OCaml", 10, 4}, {"R", 1, 0},
      {"Julia", 6, 0}, {"PowerShell", 3, 3}, {"Yaml", 1, 1}, {"Css", 2, 1},
      {"Html", 1, 3}, {"Vue", 1, 1}, {"Svelte", 1, 1}, {"Astro", 1, 1},
      {"JsDoc", 1, 0},
  };
  // Guards the list above itself: a language dropped from it by mistake would otherwise go
  // unchecked.
  ASSERT_EQ(expected.size(), 49u);
  auto env = OutlineExtractor::create();
  ASSERT_TRUE(env.ok()) << env.error();
  const ExtractorSet& set = env->extractor_set();
  EXPECT_EQ(set.languages().size(), 49u);
  size_t items = 0, members = 0;
  std::map<std::string, size_t> flags;
  for (const Count& c : expected) {
    auto lang = SgLang::from_str(c.lang);
    ASSERT_TRUE(lang.ok()) << c.lang;
    const auto* texts = set.rule_texts(*lang);
    ASSERT_NE(texts, nullptr) << c.lang;
    size_t lang_items = 0, lang_members = 0;
    for (std::string_view doc : *texts) {
      auto rules = read_outline_rules(doc);
      ASSERT_TRUE(rules.ok()) << c.lang << ": " << rules.error().message();
      ASSERT_EQ(rules->size(), 1u);
      const SerializableOutlineRule& r = (*rules)[0];
      if (const auto* i = std::get_if<SerializableItemRule>(&r)) {
        ++lang_items;
        if (i->is_import && std::holds_alternative<bool>(*i->is_import) && std::get<bool>(*i->is_import))
          ++flags["import"];
        // Adding a bool counts 0 or 1, and the subscript creates the entry even for 0. A flag no
        // rule sets would thus appear in the map with 0, whereas `import` gets an entry only once
        // a rule has it.
        flags["nested"] += i->nested;
        flags["transparent"] += i->transparent;
        flags["swallowRecovery"] += i->swallow_recovery;
        flags["recoveryOnly"] += i->recovery_only;
        flags["memberOf"] += i->member_of.has_value();
        flags["holdsFollowing"] += i->holds_following;
      } else {
        ++lang_members;
      }
    }
    EXPECT_EQ(lang_items, c.items) << c.lang;
    EXPECT_EQ(lang_members, c.members) << c.lang;
    items += lang_items;
    members += lang_members;
  }
  EXPECT_EQ(items, 352u);
  EXPECT_EQ(members, 134u);
  EXPECT_EQ(items + members, 486u);
  const std::map<std::string, size_t> expected_flags = {{"import", 20},      {"nested", 27},
                                                        {"transparent", 13},  {"swallowRecovery", 2},
                                                        {"recoveryOnly", 1}, {"memberOf", 1},
                                                        {"holdsFollowing", 3}};
  EXPECT_EQ(flags, expected_flags);
  // Every document of the text belongs to one of these languages.
  std::string_view text = builtin_outline_rules();
  // Starts at 1 because n separators divide the text into n + 1 documents. The count is taken from
  // the raw text, so a document in a language outside the expected list would push it above 486.
  size_t docs = 1;
  for (size_t at = text.find("\n---\n"); at != std::string_view::npos; at = text.find("\n---\n", at + 1)) ++docs;
  EXPECT_EQ(docs, 486u);
}

TEST(OutlineBuiltin, GoldenOutlines) {
  auto env = OutlineExtractor::create();
  ASSERT_TRUE(env.ok()) << env.error();
  // Only the exact value 1 rewrites the files; with any other value the test compares as usual.
  // The first getenv keeps a null pointer from reaching std::string.
  const bool update = std::getenv("PELNAR_UPDATE_GOLDEN") && std::string(std::getenv("PELNAR_UPDATE_GOLDEN")) == "1";
  size_t checked = 0;
  std::vector<fs::path> fixtures;
  for (const auto& e : fs::directory_iterator(kDir)) {
    const fs::path& p = e.path();
    std::string name = p.filename().string();
    if (name == "rule_table.txt" || p.extension() == ".outline") continue;
    fixtures.push_back(p);
  }
  // A directory iterator promises no order, so sorting makes the run and its first failure
  // repeatable.
  std::sort(fixtures.begin(), fixtures.end());
  for (const fs::path& p : fixtures) {
    std::string name = p.filename().string();
    // Takes the name up to the first dot, so several fixtures can share a language, as
    // `Cpp.one.cc` and `Cpp.two.cc` would. A name without a dot is used whole.
    auto lang = SgLang::from_str(name.substr(0, name.find('.')));
    ASSERT_TRUE(lang.ok()) << name << ": the file name must start with a language name";
    const CombinedExtractors* ex = env->extractor_set().get(*lang);
    ASSERT_NE(ex, nullptr) << name;
    // Parsed as an index build parses it (a tree that conditional lines
    // broke is read through a view of the text without them).
    const std::string text = read_text(p);
    auto root = parse_for_extraction(*lang, p.string(), text);
    ASSERT_TRUE(root) << name;
    std::string dump = outline_of(*ex, *root);
    fs::path golden = p;
    // += appends to the path and keeps the source's extension: `X.c` becomes `X.c.outline`, where
    // replace_extension would give `X.outline`.
    golden += ".outline";
    if (update) {
      // Binary mode keeps newlines as they are in the dump on every platform. An updating run
      // compares nothing, so only a later normal run tests the outlines.
      std::ofstream(golden, std::ios::binary) << dump;
    } else {
      // The dump goes into the message so that a new fixture's outline can be read before its
      // golden file exists.
      ASSERT_TRUE(fs::exists(golden)) << golden << " is missing; this walk gives:\n" << dump;
      EXPECT_EQ(dump, read_text(golden)) << name;
    }
    ++checked;
  }
  // Keeps an empty fixture directory from passing as success.
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace pelnar::outline
