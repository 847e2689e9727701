/*
 * Checks how a tier record is parsed and found on disk, and how the home directory, the models
 * root and the encoder selection are worked out from environment variables and encoder.dir files.
 * The record tests build their JSON around one shared run of required members, then write it into
 * a scratch directory to see which copy is read. The later tests set the variables through guards
 * whose scope is a block, a loop pass or a whole test. Refusals are compared by message text or
 * its start, so the wording is part of the tested behaviour.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "models/home.h"
#include "models/tier_record.h"
#include "test_util.h"

namespace pelnar {
namespace {

using testing_util::ScratchDir;
using testing_util::read_text;

using EnvVar = testing_util::EnvGuard;

// The required members without their braces, so that a test can add more members behind them
// before closing the object.
constexpr const char* kBase = R"("model_id":"learned-static","dim":256,"normalization":"l2","version":1,"learned":true)";

TEST(ModelsTierRecord, KeyRules) {
  using models::parse_tier_record;
  // The extra text is pasted straight behind the last required member, so it must be empty or
  // start with a comma.
  auto with = [](std::string extra) { return "{" + std::string(kBase) + extra + "}"; };
  auto minimal = parse_tier_record(with(""));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->tier, "lexical");
  EXPECT_EQ(minimal->retrofit, "none");
  EXPECT_EQ(minimal->train_kinds, "all");
  EXPECT_FALSE(minimal->weights_hash);
  EXPECT_FALSE(minimal->note);
  EXPECT_FALSE(minimal->bm25);
  EXPECT_EQ(minimal->provenance(), (ann::ModelProvenance{"learned-static", "l2", 256, 1, true}));

  // Required members must be present and of the right type: 256.0 is refused although it is a
  // whole number. Among the optional ones, null counts as absent for weights_hash and note, while
  // another wrong type there refuses the record. A tier, retrofit or train_kinds of the wrong type
  // is accepted and falls back to its default, as the checks after the loop show.
  struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"[]", false},
      {"{}", false},
      {"not json", false},
      {R"({"model_id":"m","dim":256.0,"normalization":"l2","version":1,"learned":true})", false},
      {R"({"model_id":"m","dim":-1,"normalization":"l2","version":1,"learned":true})", false},
      {R"({"model_id":"m","dim":1,"normalization":"l2","version":1})", false},
      {with(R"(,"weights_hash":null)"), true},
      {with(R"(,"weights_hash":"xyz")"), false},
      {with(R"(,"weights_hash":7)"), false},
      {with(R"(,"weights_hash":"1ffffffffffffffffffffffffffffffff")"), false},
      {with(R"(,"tier":5)"), true},
      {with(R"(,"note":5)"), false},
      {with(R"(,"note":null)"), true},
      {with(R"(,"bm25":"yes")"), false},
      {with(R"(,"bm25":true)"), true},
      {with(R"(,"retrofit":3,"train_kinds":false)"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tier_record(c.text).has_value(), c.accepted) << c.text;

  EXPECT_EQ(parse_tier_record(with(R"(,"tier":5)"))->tier, "lexical");
  EXPECT_EQ(parse_tier_record(with(R"(,"retrofit":3,"train_kinds":false)"))->train_kinds, "all");
  // 4294967298 is 2^32 + 2. The version keeps its low 32 bits, so the record is accepted and reads
  // as 2.
  auto v = parse_tier_record(R"({"model_id":"m","dim":1,"normalization":"l2","version":4294967298,"learned":false})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 2u);
  auto lo = parse_tier_record(with(R"(,"weights_hash":"00112233445566778899aabbccddeeff")"));
  // Upper-case digits and a leading plus sign are accepted and give the same number as the plain
  // lower-case form.
  auto up = parse_tier_record(with(R"(,"weights_hash":"+00112233445566778899AABBCCDDEEFF")"));
  ASSERT_TRUE(lo && up && lo->weights_hash);
  EXPECT_TRUE(*lo->weights_hash == *up->weights_hash);
  // The cast keeps the low 64 bits, which are the last 16 hex digits; the shift by 64 brings down
  // the first 16.
  EXPECT_EQ(static_cast<uint64_t>(*lo->weights_hash), 0x8899aabbccddeeffull);
  EXPECT_EQ(static_cast<uint64_t>(*lo->weights_hash >> 64), 0x0011223344556677ull);

  // The two differ in the version alone, which is enough to make them unequal.
  ann::ModelProvenance a{"lexical-hash", "l2", 256, 2, false}, b = a;
  b.version = 3;
  EXPECT_FALSE(a.eq(b));
}

TEST(ModelsTierRecord, ReadsTheLiveGeneration) {
  ScratchDir d;
  // A directory without a record gives an empty result.
  EXPECT_FALSE(models::persisted_tier_record(d.path()));
  const std::string rec = "{" + std::string(kBase) + R"(,"tier":"learned"})";
  testing_util::write_text(d.file("ann.model.json"), rec);
  EXPECT_EQ(models::persisted_tier_record(d.path())->tier, "learned");
  // With a CURRENT naming a generation, that generation's record counts,
  // and the generation directory itself resolves to itself.
  std::filesystem::create_directories(d.file("gen/g1"));
  testing_util::write_text(d.file("gen/g1/ann.model.json"), "{" + std::string(kBase) + "}");
  // The record beside CURRENT still says "learned", so the "lexical" read next can come from
  // gen/g1 alone. The line break after the name must not become part of the path.
  testing_util::write_text(d.file("CURRENT"), "gen/g1\n");
  EXPECT_EQ(models::persisted_tier_record(d.path())->tier, "lexical");
  EXPECT_EQ(models::persisted_tier_record(d.file("gen/g1"))->tier, "lexical");
  EXPECT_EQ(models::persisted_model_provenance(d.path())->dim, 256u);
  // The byte 0xff cannot occur in UTF-8, so this record is unreadable. The result is empty even
  // though a good record still lies in the directory above: there is no falling back to it.
  testing_util::write_text(d.file("gen/g1/ann.model.json"), "\xff{}");
  EXPECT_FALSE(models::persisted_model_provenance(d.path()));
}

TEST(ModelsHome, HomeAndModelsDirectories) {
  {
    // PELNAR_MODELS_DIR has to be unset here, because a value there would decide the models root
    // without the home. PELNAR_HOME is used as it stands, whereas HOME in the next block gets
    // "/.pelnar" appended.
    EnvVar h("PELNAR_HOME", "/p/h"), home("HOME", "/u"), m("PELNAR_MODELS_DIR", nullptr);
    EXPECT_EQ(*models::pelnar_home(), "/p/h");
    EXPECT_EQ(*models::models_root(), "/p/h/models");
  }
  {
    EnvVar h("PELNAR_HOME", nullptr), home("HOME", "/u"), m("PELNAR_MODELS_DIR", nullptr);
    EXPECT_EQ(*models::pelnar_home(), "/u/.pelnar");
  }
  {
    // Without a home the models root fails too, but the global selection is just empty.
    EnvVar h("PELNAR_HOME", nullptr), home("HOME", nullptr), m("PELNAR_MODELS_DIR", nullptr);
    auto r = models::pelnar_home();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no home directory (set PELNAR_HOME)");
    EXPECT_FALSE(models::models_root());
    EXPECT_FALSE(models::global_encoder_selection());
  }
  {
    EnvVar h("PELNAR_HOME", nullptr), home("HOME", nullptr), m("PELNAR_MODELS_DIR", "/m");
    EXPECT_EQ(*models::models_root(), "/m");
  }
}

// The variable in effect decides: PELNAR_MODELS_DIR for the models root
// (the home is not read then), PELNAR_HOME before HOME for the home. One in
// effect that is set to the empty text is refused as a bad value naming it;
// an empty one that is not in effect is never read.
TEST(ModelsHome, AnEmptyRootFromTheEnvironmentIsRefused) {
  struct Case {
    const char* models_dir;  // null: unset
    const char* pelnar_home;
    const char* home;
    const char* want_home;  // the home, or the refusal's text
    const char* want_models;
  };
  const char* const kNoHome = "no home directory (set PELNAR_HOME)";
  // For example, with "/m", "" and "/u" the home is refused because PELNAR_HOME is set, though
  // empty, and HOME is not tried instead. The models root is still "/m", since it does not need
  // the home.
  const Case cases[] = {
      {"", "/p", "/u", "/p", "PELNAR_MODELS_DIR must not be empty"},
      {nullptr, "", "/u", "PELNAR_HOME must not be empty", "PELNAR_HOME must not be empty"},
      {nullptr, nullptr, "", "HOME must not be empty", "HOME must not be empty"},
      {"/m", "", "/u", "PELNAR_HOME must not be empty", "/m"},
      {"/m", nullptr, "", "HOME must not be empty", "/m"},
      {"", nullptr, nullptr, kNoHome, "PELNAR_MODELS_DIR must not be empty"},
      {nullptr, "/p", "", "/p", "/p/models"},
      {"", "", "", "PELNAR_HOME must not be empty", "PELNAR_MODELS_DIR must not be empty"},
  };
  for (const Case& c : cases) {
    // All three variables are set or cleared for each row, so the environment the tests are run in
    // cannot change a result.
    EnvVar m("PELNAR_MODELS_DIR", c.models_dir), h("PELNAR_HOME", c.pelnar_home), home("HOME", c.home);
    // Labels a failure with the three values, where "-" means unset and nothing between the bars
    // means empty: the first row reads "|/p|/u".
    const std::string what = std::string(c.models_dir ? c.models_dir : "-") + "|" +
                             (c.pelnar_home ? c.pelnar_home : "-") + "|" + (c.home ? c.home : "-");
    // An expected text that starts with a slash is a path, and other texts are refusal messages. A
    // failed ASSERT leaves just this lambda, so the second check and the remaining rows still run.
    auto check = [&](const Result<std::string, models::ModelError>& got, std::string_view want) {
      if (want.front() == '/') {
        ASSERT_TRUE(got) << what << ": " << got.error().message();
        EXPECT_EQ(*got, want) << what;
        return;
      }
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().message(), want) << what;
      // An empty variable is marked as a bad value; having no variable to go by is not.
      EXPECT_EQ(got.error().bad_value, want != kNoHome) << what;
    };
    check(models::pelnar_home(), c.want_home);
    check(models::models_root(), c.want_models);
    // With no usable home there is no global selection to read.
    if (!models::pelnar_home()) EXPECT_FALSE(models::global_encoder_selection()) << what;
  }
}

TEST(ModelsHome, PerIndexSelection) {
  ScratchDir d;
  using K = models::EncoderSelection::Kind;
  // Only the exact lower-case "off" switches the encoder off, so "OFF" is taken as a directory
  // name. Trimming covers Unicode blanks too: the fourth row has a no-break space in front of the
  // path and an ideographic space behind it. Blank text and text that is not UTF-8 both count as
  // unset.
  struct {
    const char* text;
    models::EncoderSelection want;
  } cases[] = {
      {" off\n", {K::Off, {}}},
      {"OFF", {K::Dir, "OFF"}},
      {"   \n\t", {K::Unset, {}}},
      {"\xC2\xA0/m/dir\xE3\x80\x80\n", {K::Dir, "/m/dir"}},
      {"\xff", {K::Unset, {}}},
  };
  for (const auto& c : cases) {
    testing_util::write_text(d.file("encoder.dir"), c.text);
    EXPECT_EQ(models::encoder_selection(d.path()), c.want) << c.text;
  }
  std::filesystem::remove(d.file("encoder.dir"));
  EXPECT_EQ(models::encoder_selection(d.path()).kind, K::Unset);

  ASSERT_TRUE(models::write_encoder_selection(d.path(), "off"));
  // The writer adds the line break itself, and no temporary file may remain beside the result.
  EXPECT_EQ(testing_util::read_bytes(d.file("encoder.dir")), (std::vector<uint8_t>{'o', 'f', 'f', '\n'}));
  EXPECT_FALSE(std::filesystem::exists(d.file("encoder.dir.tmp")));
  // A selection that is not UTF-8 is refused and nothing changes.
  auto bad = models::write_encoder_selection(d.path(), "/m/\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().os_code, EILSEQ);
  // Four bytes are the "off" and line break of the earlier write, so the refused one did not touch
  // the file.
  EXPECT_EQ(testing_util::read_bytes(d.file("encoder.dir")).size(), 4u);
  // A missing index directory is not created.
  EXPECT_FALSE(models::write_encoder_selection(d.file("absent"), "off"));
  EXPECT_FALSE(std::filesystem::exists(d.file("absent")));
}

TEST(ModelsHome, GlobalSelection) {
  ScratchDir d;
  // Neither "fresh" nor "fresh/home" exists yet, so enabling has to create both levels.
  const std::string home = d.file("fresh/home");
  EnvVar h("PELNAR_HOME", home.c_str());
  EXPECT_FALSE(models::global_encoder_selection());
  auto r = models::enable_global("/models/m1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, home + "/encoder.dir");
  EXPECT_EQ(read_text(home + "/encoder.dir"), "/models/m1\n");
  EXPECT_EQ(*models::global_encoder_selection(), "/models/m1");
  // Blanks around a hand-written selection are trimmed on reading, while the file keeps them, as
  // the later comparison of its text shows.
  testing_util::write_text(home + "/encoder.dir", " off \n");
  EXPECT_EQ(*models::global_encoder_selection(), "off");
  auto bad = models::enable_global("/models/\xff");
  ASSERT_FALSE(bad);
  // A match of rfind at position 0 means that the message starts with this text. What follows is
  // the reason for the failure, which is left open here.
  EXPECT_EQ(bad.error().message().rfind("writing " + home + "/encoder.dir.tmp: ", 0), 0u);
  EXPECT_EQ(read_text(home + "/encoder.dir"), " off \n");
  // A home that cannot be created.
  testing_util::write_text(d.file("file"), "x");
  // The parent of this home is a regular file, so no directory can be made below it. This guard
  // replaces the value set by the first one and is destroyed before it.
  EnvVar h2("PELNAR_HOME", d.file("file/home").c_str());
  auto c = models::enable_global("/m");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind("creating " + d.file("file/home") + ": ", 0), 0u);
}

}  // namespace
}  // namespace pelnar
