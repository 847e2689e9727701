// Grammars loaded at run time. The libraries are compiled here: the pinned
// JSON grammar under a renamed entry point, and tiny stubs whose "grammar"
// reports a chosen ABI version. The registry is set once per process, so
// every scenario that registers successfully runs in a fresh child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/pattern.h"
#include "core/tree_sitter.h"
#include "language/dynamic_lang.h"
#include "language/grammar_digest.h"
#include "language/registry.h"

namespace pelnar::language {
namespace {

namespace fs = std::filesystem;

// Lies below the build directory and not in a per-process one, so child processes find what the
// parent compiled.
fs::path lib_dir() { return fs::path(PELNAR_TEST_BINARY_DIR) / "dynamic_lang_libs"; }

// Compiles `source` (C code, or the JSON grammar when empty) into `name`
// once; later calls (and child processes) reuse the library.
std::string build_lib(const std::string& name, const std::string& source) {
  fs::path out = lib_dir() / name;
  // The file name alone decides reuse, so different source needs a different name.
  if (fs::exists(out)) return out.string();
  fs::create_directories(lib_dir());
  // Compiled under a name holding the process id and renamed at the end. A rename within one
  // directory is atomic, so another test process sees either no library or a complete one.
  fs::path tmp = lib_dir() / (name + ".tmp" + std::to_string(getpid()));
  std::string cmd;
  if (source.empty()) {
    // The define renames the grammar's entry point while compiling, so the library exports
    // `tree_sitter_myjson` and its symbol differs from that of the built-in JSON grammar.
    cmd = std::string("cc -shared -fPIC -O0 -w -I") + PELNAR_TEST_JSON_INCLUDES +
          " -Dtree_sitter_json=tree_sitter_myjson -o " + tmp.string() + " " + PELNAR_TEST_JSON_PARSER;
  } else {
    fs::path c = lib_dir() / (name + ".c");
    // The stream is a temporary, closed at the end of this statement, so the source is on disk
    // before the compiler starts.
    std::ofstream(c) << source;
    cmd = "cc -shared -fPIC -O0 -o " + tmp.string() + " " + c.string();
  }
  // An empty path tells the caller that compiling failed; `SetUp` checks for it in the case of the
  // JSON grammar.
  if (std::system(cmd.c_str()) != 0) return {};
  fs::rename(tmp, out);
  return out.string();
}

// A "grammar" that is only an ABI version followed by zeros.
std::string stub_source(const std::string& symbol, unsigned version) {
  // C fills the rest of the array with zeros. For version 12 the initializer is `{12}`, and the
  // loader reads that first number as the ABI version.
  return "static const unsigned fake[256] = {" + std::to_string(version) + "};\n" +
         "const void* " + symbol + "(void) { return fake; }\n";
}

std::string json_lib() { return build_lib("myjson.so", ""); }

// Sets the path and the extensions and leaves the symbol and both characters at their defaults,
// which several tests rely on.
CustomLang custom(std::string path, std::vector<std::string> exts = {"mj"}) {
  CustomLang c;
  c.library_path.single = std::move(path);
  c.extensions = std::move(exts);
  return c;
}

using Langs = std::vector<std::pair<std::string, CustomLang>>;

// Joins the whole cause chain, one message per line, so a search for some text finds it at
// whatever depth it was reported.
std::string messages(const DynamicLangError& e) {
  std::string out;
  for (const auto& m : e.chain()) out += m + "\n";
  return out;
}

class DynamicLangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child re-executes the binary and starts with an unset registry. It also runs this set-up
    // again, which is cheap because the library already exists.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_FALSE(json_lib().empty()) << "could not compile the JSON grammar";
  }
};

// `prepare_registration` works out path and symbol without loading anything, so the paths here
// need not exist.
TEST_F(DynamicLangTest, PrepareChoosesPathAndSymbol) {
  auto r = prepare_registration("mylang", custom("lib/x.so"), "/base");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "/base/lib/x.so");
  // Without an explicit symbol, the entry point is `tree_sitter_` followed by the language name.
  EXPECT_EQ(r->symbol, "tree_sitter_mylang");
  EXPECT_FALSE(r->meta_var_char.has_value());

  CustomLang abs = custom("/abs/x.so");
  abs.language_symbol = "entry";
  r = prepare_registration("mylang", abs, "/base");
  ASSERT_TRUE(r.ok());
  // An absolute path ignores the base directory.
  EXPECT_EQ(r->path, "/abs/x.so");
  EXPECT_EQ(r->symbol, "entry");

  CustomLang per_target;
  per_target.library_path.per_target = {{"x86_64-apple-darwin", "/mac.so"}, {std::string(kTargetTriple), "/here.so"}};
  r = prepare_registration("mylang", per_target, "/base");
  ASSERT_TRUE(r.ok());
  // The entry is chosen by the target triple it is listed under, not by its position in the list.
  EXPECT_EQ(r->path, "/here.so");
}

// Every failure leaves the registry unset, so these run in this process.
TEST_F(DynamicLangTest, FailuresAreReportedAndLoadNothing) {
  std::string json = json_lib();
  std::string abi12 = build_lib("abi12.so", stub_source("tree_sitter_stub", 12));
  std::string abi16 = build_lib("abi16.so", stub_source("tree_sitter_stub", 16));
  // The entry point exists but returns a null pointer, which is reported as version `0` and must
  // not be dereferenced.
  std::string null_grammar = build_lib("null.so", "const void* tree_sitter_stub(void) { return 0; }\n");
  // The file exists, so the path step succeeds and the failure comes from opening it.
  std::string not_elf = (lib_dir() / "not_elf.so").string();
  std::ofstream(not_elf) << "not a library";

  CustomLang unconfigured;
  // Lists a single macOS target, so on any other target the lookup finds no entry.
  unconfigured.library_path.per_target = {{"x86_64-apple-darwin", json}};
  unconfigured.extensions = {"mj"};

  struct Case {
    const char* what;
    Langs langs;
    DynamicLangErrorKind kind;
    std::string message;
    std::string cause;  // a text the cause chain contains
  };
  // The rows follow the order of the steps: resolving the path, opening the library, reading the
  // symbol, checking the version. Versions 12 and 16 probe both ends of the accepted range. The
  // last two rows put a good record first, to show that a later failure undoes the whole call.
  const Case cases[] = {
      {"missing file", {{"myjson", custom("/nonexistent/lib.so")}}, DynamicLangErrorKind::GetLibPath,
       "cannot get the absolute path of dynamic lib", "No such file or directory"},
      {"relative missing file", {{"myjson", custom("missing.so")}}, DynamicLangErrorKind::GetLibPath,
       "cannot get the absolute path of dynamic lib", "os error 2"},
      {"not a library", {{"myjson", custom(not_elf)}}, DynamicLangErrorKind::OpenLib, "cannot load lib",
       "dlopen failed"},
      {"missing symbol", {{"nosuch", custom(json)}}, DynamicLangErrorKind::ReadSymbol, "cannot read symbol",
       "tree_sitter_nosuch"},
      {"abi 12", {{"stub", custom(abi12)}}, DynamicLangErrorKind::IncompatibleVersion,
       "Incompatible tree-sitter parser version `12`", ""},
      {"abi 16", {{"stub", custom(abi16)}}, DynamicLangErrorKind::IncompatibleVersion,
       "Incompatible tree-sitter parser version `16`", ""},
      {"null grammar", {{"stub", custom(null_grammar)}}, DynamicLangErrorKind::IncompatibleVersion,
       "Incompatible tree-sitter parser version `0`", ""},
      {"target not configured", {{"myjson", unconfigured}}, DynamicLangErrorKind::NotConfigured,
       "Target dynamic lib `" + std::string(kTargetTriple) + "` is not configure", ""},
      // The first record loads, the second fails: nothing is registered.
      {"second of two fails", {{"myjson", custom(json)}, {"stub", custom(abi12)}},
       DynamicLangErrorKind::IncompatibleVersion, "Incompatible tree-sitter parser version `12`", ""},
      {"bad record before any load", {{"myjson", custom(json)}, {"x", unconfigured}},
       DynamicLangErrorKind::NotConfigured, "Target dynamic lib `" + std::string(kTargetTriple) + "` is not configure",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Relative paths are resolved against this directory, so `missing.so` is looked for among the
    // compiled libraries.
    auto r = register_custom_langs(lib_dir().string(), c.langs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    if (!c.cause.empty()) EXPECT_NE(messages(r.error()).find(c.cause), std::string::npos) << messages(r.error());
    // The number is kept besides the text: `ENOENT` is the 2 in `os error 2`.
    if (c.kind == DynamicLangErrorKind::GetLibPath) EXPECT_EQ(r.error().os_errno, ENOENT);
    // Checked after each row, because a registry set by one of them would change the outcome of
    // the rest.
    EXPECT_EQ(dynamic_registry(), nullptr);
  }
  // An empty call changes nothing either: the registry stays open.
  EXPECT_TRUE(register_custom_langs("/", {}).ok());
  EXPECT_EQ(dynamic_registry(), nullptr);
  // With nothing registered, the list holds the built-in languages and no more.
  EXPECT_EQ(SgLang::all_languages().size(), kSupportLangCount);
}

// Used in the child instead of the gtest assertions, since the parent sees only the exit status
// and stderr. The loop makes it a single statement, and commas in a condition have to stand inside
// parentheses or the preprocessor splits the argument.
#define CHILD_CHECK(cond)                                                      \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      std::fflush(stderr);                                                     \
      std::_Exit(1);                                                           \
    }                                                                          \
  } while (0)

// Ends a scenario that passed. The parent looks for this text as well as status 0, so a child that
// exits early with 0 does not count. The flush is there because `_Exit` need not write out
// buffered output.
void child_done() {
  std::fprintf(stderr, "child ok\n");
  std::fflush(stderr);
  std::_Exit(0);
}

// Runs in a child, since its first successful call sets the registry for the life of the process.
// The later calls depend on that and cannot be moved ahead of it.
void register_parse_and_match() {
  // Has to be taken before the registration, which changes the stamp.
  uint64_t stamp_before = global_grammar_stamp();
  auto r = register_custom_langs(lib_dir().string(), {{"myjson", custom("myjson.so", {"mj", "py"})}});
  CHILD_CHECK(r.ok());
  CHILD_CHECK(dynamic_all_langs().size() == 1);
  CHILD_CHECK(SgLang::all_languages().size() == kSupportLangCount + 1);

  auto lang = SgLang::from_str("myjson");
  // Neither character was configured, so `$` is the default. A registered language is addressed by
  // its position in the registry, here 0.
  CHILD_CHECK(lang.ok() && !lang->is_builtin() && lang->position() == 0 && lang->word0() == U'$');
  CHILD_CHECK(lang->display() == "myjson");
  // Names of registered languages are compared with case.
  CHILD_CHECK(!SgLang::from_str("MyJson").ok());
  CHILD_CHECK(SgLang::from_path("dir/a.mj") == *lang);
  // A registered extension takes over the built-in one; names do not.
  CHILD_CHECK(SgLang::from_path("x.py") == *lang);
  CHILD_CHECK(SgLang::from_str("python")->is_builtin());
  // Kinds and fields are looked up in the loaded grammar, so non-empty answers show that the
  // library is really in use.
  CHILD_CHECK(lang->kind_to_id("pair") != 0);
  CHILD_CHECK(lang->field_to_id("key").has_value());
  CHILD_CHECK(!lang->injectable_languages().has_value());
  // Same grammar as the built-in Json, but the stamp covers one more pair.
  CHILD_CHECK(grammar_digest(*lang) == grammar_digest(SupportLang::Json));
  CHILD_CHECK(global_grammar_stamp() != stamp_before);

  auto root = core::Root::try_new(R"({"a": 1, "b": [2, 3]})", *lang);
  CHILD_CHECK(root.ok());
  CHILD_CHECK(root->root().kind() == "document");
  CHILD_CHECK(!root->root().has_error());
  auto pattern = core::Pattern::try_new("[$$$ITEMS]", *lang);
  CHILD_CHECK(pattern.ok());
  auto m = root->root().find(*pattern);
  CHILD_CHECK(m.has_value());
  // The source holds one array, so the ellipsis pattern can match nothing but `[2, 3]`.
  CHILD_CHECK(m->node.text() == "[2, 3]");

  // The same registration again is a no-op; anything else is refused.
  CHILD_CHECK(register_custom_langs(lib_dir().string(), {{"myjson", custom("myjson.so", {"mj", "py"})}}).ok());
  CustomLang other_lang = custom("myjson.so");
  // Needed to reach the refusal. The default symbol would be `tree_sitter_other`, which the
  // library does not have, and the call would fail while reading it.
  other_lang.language_symbol = "tree_sitter_myjson";
  auto other = register_custom_langs(lib_dir().string(), {{"other", other_lang}});
  CHILD_CHECK(!other.ok() && other.error().kind == DynamicLangErrorKind::AlreadyRegistered);
  CHILD_CHECK(other.error().message() ==
              "Dynamic language `other` cannot be registered: the registry of dynamic languages is already set");
  // The name is the same but the extensions differ, so this is no repeat and gets a message of its
  // own.
  auto changed = register_custom_langs(lib_dir().string(), {{"myjson", custom("myjson.so", {"json5"})}});
  CHILD_CHECK(!changed.ok() && changed.error().kind == DynamicLangErrorKind::AlreadyRegistered);
  CHILD_CHECK(changed.error().message() == "Dynamic language `myjson` is already registered with other settings");
  // A later call still loads and checks before anything else.
  auto missing = register_custom_langs(lib_dir().string(), {{"other", custom("missing.so")}});
  // The kind is `GetLibPath` and not `AlreadyRegistered`, which shows that loading comes before
  // the look at the registry.
  CHILD_CHECK(!missing.ok() && missing.error().kind == DynamicLangErrorKind::GetLibPath);
  // The refused calls added nothing: the one language from the first call is still the only one.
  CHILD_CHECK(dynamic_all_langs().size() == 1);
  CHILD_CHECK(!SgLang::from_str("other").ok());
  child_done();
}

TEST_F(DynamicLangTest, RegisterParseAndMatchInFreshProcess) {
  // The call is evaluated in the child; the parent merely checks its status and output.
  EXPECT_EXIT(register_parse_and_match(), ::testing::ExitedWithCode(0), "child ok");
}

void characters_and_defaults() {
  // Sets the meta-variable character alone, to show below that the expando character then takes
  // the same value.
  CustomLang micro = custom("myjson.so");
  micro.meta_var_char = U'\u00B5';
  CustomLang both = custom("myjson.so", {"b", "mj"});
  both.meta_var_char = U'#';
  both.expando_char = U'_';
  // Both languages load one library, so the second has to name the entry point that does not fit
  // its own name.
  both.language_symbol = "tree_sitter_myjson";
  // An empty call first: it must not freeze the registry.
  CHILD_CHECK(register_custom_langs(lib_dir().string(), {}).ok());
  // Still null, which is what allows the real registration on the next line to succeed.
  CHILD_CHECK(dynamic_registry() == nullptr);
  CHILD_CHECK(register_custom_langs(lib_dir().string(), {{"myjson", micro}, {"both", both}}).ok());
  const DynamicRegistry* reg = dynamic_registry();
  CHILD_CHECK(reg && reg->langs.size() == 2);
  CHILD_CHECK(reg->langs[0].name == "myjson" && reg->langs[0].symbol == "tree_sitter_myjson");
  CHILD_CHECK(reg->langs[0].meta_var_char == U'\u00B5' && reg->langs[0].expando_char == U'\u00B5');
  CHILD_CHECK(reg->langs[1].meta_var_char == U'#' && reg->langs[1].expando_char == U'_');
  // The index has one entry for each extension a language claims, in order of registration: `mj`
  // for 0, `b` for 1 and `mj` for 1. Hence three entries, with `b` second.
  CHILD_CHECK(reg->index.size() == 3 && reg->index[1].first == "b" && reg->index[1].second == 1);
  // `word0` carries the expando character, not the `#` that users write.
  CHILD_CHECK(SgLang::from_str("both")->word0() == U'_');
  // Two languages claim "mj": the first index entry wins. Registered
  // languages are found by extension only, never by a whole file name.
  CHILD_CHECK(SgLang::from_path("x.mj") == *SgLang::from_str("myjson"));
  CHILD_CHECK(SgLang::from_path("x.b") == *SgLang::from_str("both"));
  CHILD_CHECK(!SgLang::from_path("dir/mj").has_value());
  // Extensions are compared with case, and no built-in language claims this one.
  CHILD_CHECK(!SgLang::from_path("x.MJ").has_value());
  // Pattern text of "both" has its meta-variable character replaced.
  auto pre = core::pre_process_pattern(*SgLang::from_str("both"), "#A + #B");
  // Both `#` are replaced with the registered pair of characters, so the parser is given `_A +
  // _B`.
  CHILD_CHECK(pre.view() == "_A + _B");
  child_done();
}

TEST_F(DynamicLangTest, EmptyCallThenCharactersInFreshProcess) {
  // Needs a child of its own, because it registers other languages than the scenario above and a
  // process can set the registry once.
  EXPECT_EXIT(characters_and_defaults(), ::testing::ExitedWithCode(0), "child ok");
}

}  // namespace
}  // namespace pelnar::language
