// Grammar generations, extraction identities and the extraction stamp.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ingest/identity.h"
#include "language/grammar_digest.h"
#include "language/sg_lang.h"
#include "util/hash.h"

namespace lang = pelnar::language;
namespace ingest = pelnar::ingest;
using lang::SgLang;
using lang::SupportLang;

namespace {

// The inputs use a different value for each byte, so a wrong byte order or swapped fields would
// show. The fields are little-endian and take 8 + 8 + 8 + 4 = 28 bytes; a plain struct with 8-byte
// alignment would usually grow to 32, so its raw bytes could not stand in for this record.
TEST(IngestIdentity, RecordIsTwentyEightBytesUnpadded) {
  auto r = ingest::extraction_identity_record(0x0807060504030201ull, 0x1817161514131211ull);
  const std::vector<uint8_t> expected = {
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // grammar value
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // rules fingerprint
      4,    0,    0,    0,    0,    0,    0,    0,     // u64 4
      1,    0,    0,    0};                            // u32 1
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()), expected);
  // The identity is the XXH3 64-bit hash of exactly these bytes, so any change to the layout
  // changes every identity.
  EXPECT_EQ(ingest::extraction_identity(0x0807060504030201ull, 0x1817161514131211ull),
            pelnar::util::xxh3_64(expected.data(), expected.size()));
  // The length is part of the value: a padded 32-byte record hashes apart.
  std::vector<uint8_t> padded = expected;
  padded.resize(32, 0);
  EXPECT_NE(ingest::extraction_identity(0x0807060504030201ull, 0x1817161514131211ull),
            pelnar::util::xxh3_64(padded.data(), padded.size()));
}

// With nothing embedded there is nothing to fold in, and the generation equals the language's own
// digest.
TEST(IngestIdentity, LanguageWithoutEmbeddingKeepsItsDigest) {
  for (SupportLang l : {SupportLang::Rust, SupportLang::Python, SupportLang::Css}) {
    EXPECT_EQ(ingest::grammar_generation_for(SgLang(l)), lang::grammar_digest(l))
        << lang::display_name(l);
  }
}

TEST(IngestIdentity, HtmlFoldsOnlyResolvableEmbeddedLanguages) {
  // Html lists css, js, ts, tsx (known) and scss, less, stylus, coffee (not).
  const SgLang html(SupportLang::Html);
  // Pairs each display name with its digest, the form generation_of takes. The four unknown names
  // are left out, and the equality below shows they add nothing to the result.
  std::vector<std::pair<std::string, uint64_t>> known;
  for (SupportLang l : {SupportLang::Css, SupportLang::JavaScript, SupportLang::TypeScript,
                        SupportLang::Tsx})
    known.emplace_back(std::string(lang::display_name(l)), lang::grammar_digest(l));
  const uint64_t d = lang::grammar_digest(SupportLang::Html);
  const uint64_t g = ingest::grammar_generation_for(html);
  EXPECT_NE(g, d);
  EXPECT_EQ(g, lang::generation_of(d, known));

  // Order and repeats (the same language under two aliases) do not matter.
  auto shuffled = known;
  // Swapping the ends changes the order, and the entry added next repeats JavaScript. Both must
  // vanish before hashing for the result to stay equal.
  std::swap(shuffled[0], shuffled[3]);
  shuffled.push_back(known[1]);
  EXPECT_EQ(lang::generation_of(d, shuffled), g);
  // No resolvable pair: the digest itself.
  EXPECT_EQ(lang::generation_of(d, {}), d);
}

TEST(IngestIdentity, ChangedEmbeddedGrammarChangesTheGeneration) {
  // The own digest is held at 42 and JavaScript at 2, so the first comparison differs only in Css
  // going from 1 to 3.
  const uint64_t d = 42;
  const std::vector<std::pair<std::string, uint64_t>> before = {{"Css", 1}, {"JavaScript", 2}};
  const std::vector<std::pair<std::string, uint64_t>> after = {{"Css", 3}, {"JavaScript", 2}};
  EXPECT_NE(lang::generation_of(d, before), lang::generation_of(d, after));
  // A different own digest changes it too.
  EXPECT_NE(lang::generation_of(d, before), lang::generation_of(d + 1, before));
}

// The path matters only through the language it maps to: src/lib.rs and /other/main.rs share an
// identity, while a new fingerprint changes it. An unknown extension or an empty path gives no
// identity.
TEST(IngestIdentity, PathIdentityFollowsLanguageAndFingerprint) {
  EXPECT_FALSE(ingest::extraction_identity_for_path("notes.unknown-ext", 7).has_value());
  EXPECT_FALSE(ingest::extraction_identity_for_path("", 7).has_value());

  auto rs = ingest::extraction_identity_for_path("src/lib.rs", 7);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(*rs, ingest::extraction_identity(lang::grammar_digest(SupportLang::Rust), 7));
  EXPECT_NE(*rs, *ingest::extraction_identity_for_path("src/lib.rs", 8));
  EXPECT_EQ(*rs, *ingest::extraction_identity_for_path("/other/main.rs", 7));

  auto html = ingest::extraction_identity_for_path("index.html", 7);
  ASSERT_TRUE(html.has_value());
  // Html must go through its generation and not its bare digest, or a change in an embedded
  // grammar would leave the identity as it was.
  EXPECT_EQ(*html, ingest::extraction_identity(ingest::grammar_generation_for(SgLang(SupportLang::Html)), 7));
}

// A product's identity fits a `.h` path whichever language its text made it
// (C or C++), and no other path under a language its text cannot make it.
TEST(IngestIdentity, HeaderProductsFitUnderEitherReading) {
  const uint64_t c = ingest::extraction_identity(ingest::grammar_generation_for(SgLang(SupportLang::C)), 7);
  const uint64_t cpp = ingest::extraction_identity(ingest::grammar_generation_for(SgLang(SupportLang::Cpp)), 7);
  // The refusals below prove something only if the two identities differ.
  ASSERT_NE(c, cpp);
  EXPECT_TRUE(ingest::extraction_identity_fits_path("src/vec.h", 7, c));
  EXPECT_TRUE(ingest::extraction_identity_fits_path("src/vec.h", 7, cpp));
  // Accepting either language for a header does not relax the fingerprint, which must still match.
  EXPECT_FALSE(ingest::extraction_identity_fits_path("src/vec.h", 8, cpp));
  EXPECT_TRUE(ingest::extraction_identity_fits_path("src/vec.c", 7, c));
  EXPECT_FALSE(ingest::extraction_identity_fits_path("src/vec.c", 7, cpp));
  // The choice belongs to .h alone; a .hpp path does not accept the C identity.
  EXPECT_FALSE(ingest::extraction_identity_fits_path("src/vec.hpp", 7, c));
  EXPECT_FALSE(ingest::extraction_identity_fits_path("notes.unknown-ext", 7, c));
}

TEST(IngestIdentity, StampFoldsGenerationsOfHostLanguages) {
  // With no host languages the base stamp comes back unchanged.
  EXPECT_EQ(ingest::generation_aware_stamp(99, {}), 99u);
  const uint64_t base = lang::global_grammar_stamp();
  std::vector<std::pair<std::string, uint64_t>> hosts;
  // The four languages whose generations enter the global stamp, each paired with its display name
  // as generation_aware_stamp expects.
  for (SupportLang l : {SupportLang::Html, SupportLang::Vue, SupportLang::Svelte, SupportLang::Astro})
    hosts.emplace_back(std::string(lang::display_name(l)), ingest::grammar_generation_for(SgLang(l)));
  const uint64_t stamp = ingest::global_grammar_stamp();
  EXPECT_NE(stamp, base);
  EXPECT_EQ(stamp, ingest::generation_aware_stamp(base, hosts));
  // The extraction stamp uses the same hashed record as a file's identity, with the global stamp
  // in place of a single grammar value, so a new fingerprint changes it as well.
  EXPECT_EQ(ingest::extraction_stamp(5), ingest::extraction_identity(stamp, 5));
  EXPECT_NE(ingest::extraction_stamp(5), ingest::extraction_stamp(6));
}

}  // namespace
