// The extraction environment: the default set, caller sources, the rules
// fingerprint and the warnings of built-in rules that fail.
#include <gtest/gtest.h>

#include "outline/extractor.h"
#include "outline_test_util.h"
#include "util/hash.h"

namespace pelnar::outline {
namespace {

using language::SgLang;
using language::SupportLang;

// A complete C rule on its own. Several tests below reuse it, as a caller's source and as the
// healthy document beside failing ones.
const std::string kExtraC =
    "id: extra\nlanguage: C\nrole: item\nsymbolType: function\nrule: {kind: function_definition}\nname: x\n";

TEST(OutlineEnv, FingerprintStream) {
  // Each record is a NUL, the list's tag, a NUL, the name, a NUL, the content length as eight
  // little-endian bytes, then the content. Here that is 1+6+1+1+1+8+1 = 19 bytes. The explicit
  // length is needed because a std::string built from the bare literal would stop at the leading
  // NUL.
  std::string bytes = fingerprint_stream({RuleSource{"a", "x"}}, {}, std::nullopt);
  EXPECT_EQ(bytes, std::string("\0source\0a\0\x01\0\0\0\0\0\0\0x", 19));
  // An empty source still writes its name and a zero length, 19 bytes here, and the injections
  // record adds 23 more, hence 42.
  EXPECT_EQ(fingerprint_stream({}, {RuleSource{"r", ""}}, RuleSource{"i", "z"}),
            std::string("\0refspec\0r\0\0\0\0\0\0\0\0\0\0injections\0i\0\x01\0\0\0\0\0\0\0z", 42));
}

TEST(OutlineEnv, DefaultEnvironment) {
  auto a = OutlineExtractor::create();
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a->extractor_set().is_lazy());
  // Without caller sources the fingerprint is the plain hash of the built-in rule text, not a hash
  // over the record stream tested above.
  EXPECT_EQ(a->rules_fingerprint(), util::xxh3_64(builtin_outline_rules()));
  EXPECT_TRUE(a->dynamic_langs().empty());
  auto b = OutlineExtractor::with_env({}, {}, std::nullopt);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->shared_set(), b->shared_set());
  EXPECT_EQ(a->rules_fingerprint(), b->rules_fingerprint());
  // Compiled once, the same rules every time.
  EXPECT_EQ(a->extractor_set().get(SupportLang::C), b->extractor_set().get(SupportLang::C));
  // A language the set has no rules for gives null, so callers have to check the result of get.
  EXPECT_EQ(a->extractor_set().get(SgLang::dynamic(U'x', 0)), nullptr);
}

TEST(OutlineEnv, SourcesAreNormalised) {
  RuleSource a{"a.yml", kExtraC};
  RuleSource b{"b.yml", ""};
  // Four spellings of the input: two orders, one source repeated with identical contents, and that
  // source once. Order and exact repeats must not reach the fingerprint.
  auto ab = OutlineExtractor::with_env({a, b}, {}, std::nullopt);
  auto ba = OutlineExtractor::with_env({b, a}, {}, std::nullopt);
  auto aa = OutlineExtractor::with_env({a, a}, {}, std::nullopt);
  auto only_a = OutlineExtractor::with_env({a}, {}, std::nullopt);
  ASSERT_TRUE(ab.ok() && ba.ok() && aa.ok() && only_a.ok()) << (ab.ok() ? "" : ab.error());
  EXPECT_EQ(ab->rules_fingerprint(), ba->rules_fingerprint());
  EXPECT_EQ(aa->rules_fingerprint(), only_a->rules_fingerprint());
  // The empty source adds no rule but changes the fingerprint.
  EXPECT_NE(ab->rules_fingerprint(), only_a->rules_fingerprint());
  EXPECT_FALSE(ab->extractor_set().is_lazy());
  // A caller's rule comes after the built-in rules of its language.
  const CombinedExtractors* c = ab->extractor_set().get(SupportLang::C);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->items.back().common.id(), "extra");
  EXPECT_EQ(c->items.front().common.id(), "c-include");

  // The two clashing sources are not neighbours in the list, so the conflict has to be found
  // wherever they stand.
  auto twice = OutlineExtractor::with_env({RuleSource{"a.yml", "x"}, b, RuleSource{"a.yml", "y"}}, {}, std::nullopt);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "rule source 'a.yml' provided twice with different contents");
  auto bad = OutlineExtractor::with_env({RuleSource{"bad.yml", "id: [\n"}}, {}, std::nullopt);
  ASSERT_FALSE(bad.ok());
  // Searching with rfind from position 0 tests for a prefix. The parser's own wording after it is
  // left open.
  EXPECT_EQ(bad.error().rfind("parse outline rules from bad.yml: ", 0), 0u) << bad.error();
  // This source is readable YAML but names a node kind the C grammar lacks, so it fails one stage
  // later. That message names the language, not the source.
  auto broken = OutlineExtractor::with_env({RuleSource{"k.yml", "id: k\nlanguage: C\nrole: item\nsymbolType: "
                                                                "function\nrule: {kind: nope}\nname: x\n"}},
                                           {}, std::nullopt);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "compile C rules: Fail to parse yaml as Rule.");
}

TEST(OutlineEnv, HostileSourceGetsItsMessage) {
  // The nesting is 400 levels deep. It has to come back as an ordinary parse error that names its
  // source.
  std::string deep = "id: d\nlanguage: C\nrole: item\nsymbolType: function\nname: x\nrule: " +
                     std::string(400, '[') + std::string(400, ']') + "\n";
  auto r = OutlineExtractor::with_env({RuleSource{"deep.yml", deep}}, {}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("parse outline rules from deep.yml: ", 0), 0u) << r.error();
}

TEST(OutlineEnv, InjectionsAndReferenceSpecs) {
  // A present but empty injection source still counts as caller input: the set is no longer lazy
  // and the fingerprint moves.
  auto inj = OutlineExtractor::with_env({}, {}, RuleSource{"inj", ""});
  ASSERT_TRUE(inj.ok()) << inj.error();
  EXPECT_FALSE(inj->extractor_set().is_lazy());
  EXPECT_NE(inj->rules_fingerprint(), OutlineExtractor::create()->rules_fingerprint());
  EXPECT_NE(inj->extractor_set().get(SupportLang::C), nullptr);

  // One name may stand in both lists; a spec failure fails the call.
  auto spec = OutlineExtractor::with_env({RuleSource{"same", ""}},
                                         {RuleSource{"same", "language: Klingon\n"}}, std::nullopt);
  ASSERT_FALSE(spec.ok());
  EXPECT_NE(spec.error().find("Klingon"), std::string::npos) << spec.error();
}

TEST(OutlineEnv, LazyGroupingAndWarnings) {
  const std::string good_c = kExtraC;
  const std::string bad_go =
      "id: g\nlanguage: Go\nrole: item\nsymbolType: function\nrule: {kind: nope}\nname: x\n";
  const std::string unreadable_py = "id: p\nlanguage: Python\nrole: thing\n";
  // C stands first so that its slice begins exactly at text.data(), which the pointer comparison
  // below relies on. The slices point into this string, so it has to outlive their use.
  const std::string text = good_c + "\n---\n" + bad_go + "\n---\n" + unreadable_py;
  auto set = ExtractorSet::from_builtin_text(text);
  ASSERT_TRUE(set.ok()) << set.error();
  ASSERT_TRUE((*set)->is_lazy());
  ASSERT_EQ((*set)->languages().size(), 3u);
  const auto* texts = (*set)->rule_texts(SupportLang::C);
  ASSERT_NE(texts, nullptr);
  ASSERT_EQ(texts->size(), 1u);
  EXPECT_EQ((*texts)[0].data(), text.data());  // a slice, not a copy

  testing::internal::CaptureStderr();
  // Go is asked for twice but its warning is expected once, so the failure is remembered after the
  // first request.
  EXPECT_EQ((*set)->get(SupportLang::Go), nullptr);
  EXPECT_EQ((*set)->get(SupportLang::Go), nullptr);
  EXPECT_EQ((*set)->get(SupportLang::Python), nullptr);
  EXPECT_NE((*set)->get(SupportLang::C), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "pelnar: bundled outline rules for Go failed to compile: Fail to parse yaml as Rule. (outline extraction "
            "for this language is disabled this run)\n"
            "pelnar: bundled outline rules for Python failed to parse: role: unknown variant `thing`, expected `item` "
            "or `member` at line 3 column 7 (outline extraction for this language is disabled this run)\n");

  // A document whose "language:" line is indented: the text is compiled
  // whole instead.
  auto eager = ExtractorSet::from_builtin_text(good_c + "\n---\nid: y\n language: C\n");
  // When compiled whole, a bad document fails the call itself instead of waiting for a get and a
  // warning.
  ASSERT_FALSE(eager.ok());
  EXPECT_EQ(eager.error().rfind("parse rules: ", 0), 0u) << eager.error();
  auto whole = ExtractorSet::from_builtin_text("# no language line here\n{id: f, language: C, role: item, "
                                               "symbolType: function, rule: {kind: function_definition}, name: x}\n");
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_FALSE((*whole)->is_lazy());
  EXPECT_NE((*whole)->get(SupportLang::C), nullptr);
}

}  // namespace
}  // namespace pelnar::outline
