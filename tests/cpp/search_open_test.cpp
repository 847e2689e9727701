/*
 * Builds small index directories on disk, opens them with Searcher::open and checks what the
 * searcher then offers. Generation writes a graph and a matching set of side files, each test
 * damages, removes or adds files, and features_of condenses the opened searcher into a Features
 * value to compare. Side files carry a stamp derived from the graph, so the graph has to be saved
 * and opened once before they can be written. The tests separate three outcomes: a feature
 * switched off, an encoder status on a searcher that still opens, and a failed open.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ann_model_test_util.h"
#include "encoder/code_encoder.h"
#include "encoder_test_util.h"
#include "index/dense_sidecar.h"
#include "search/searcher.h"
#include "search_test_util.h"
#include "test_util.h"

namespace pelnar::search {
namespace {

using testing_util::ScratchDir;
using testing_util::write_bytes;
using testing_util::write_text;
namespace fs = std::filesystem;
namespace st = pelnar::search::testing;

// Everything a row of the matrix can observe of an opened searcher.
struct Features {
  bool ann = false;
  bool postings = false;
  // A number, not a flag, because a rejected calibration file leaves a fallback value behind
  // rather than nothing; the rows tell the two apart by 3 against 6.
  uint64_t calibration = 0;
  bool bm25 = false;
  bool dense = false;
  bool dense_enabled = false;
  bool encoder = false;
  // Comparing every member makes a row fail also when the damage switches a feature it should have
  // left alone.
  bool operator==(const Features&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints both sides of a failed EXPECT_EQ
// with it instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Features& f) {
  return os << "{ann " << f.ann << ", postings " << f.postings << ", calibration " << f.calibration << ", bm25 "
            << f.bm25 << ", dense " << f.dense << "/" << f.dense_enabled << ", encoder " << f.encoder << "}";
}

// The values are matched to the members of Features by position, so the order here must follow the
// declaration; two swapped bools would still compile.
Features features_of(const Searcher& s) {
  return {s.ann.has_value(), s.postings.has_value(), s.calibration, s.bm25_enabled,
          s.dense.has_value(), s.dense_enabled,      s.encoder != nullptr};
}

// Four functions in two files, which the tests expect to give six nodes. The postings, the dense
// counts and the fallback calibration below are written for exactly this graph, so a change here
// has to be carried through to them.
const std::vector<st::FileSpec> kFiles = {{"src/a.py", {"parse_config", "parseConfigFile", "get_user"}},
                                          {"src/b.py", {"parseConfig"}}};

// A generation with every side file correct, and an encoder selected.
struct Generation {
  ScratchDir dir;
  // encoder.dir holds only the path of this directory, so the model has to exist for as long as a
  // test opens the index.
  ScratchDir model;
  uint64_t stamp = 0;
  uint64_t nodes = 0;
  encoder::ModelId model_id;

  Generation() {
    st::save_graph(dir.path(), kFiles);
    {
      // Opened before any side file exists, since the stamp and node count they need come from the
      // loaded graph. The inner scope closes this searcher again before the files are written.
      auto bare = Searcher::open(dir.path());
      // EXPECT and not ASSERT: the fatal macros contain a return statement that a constructor does
      // not allow.
      EXPECT_TRUE(bare) << bare.error().message();
      stamp = open_steps::generation_stamp((*bare)->graph);
      nodes = (*bare)->graph.node_count();
    }
    encoder::testing::write_tiny_model(model.path());
    // Opened only to learn the identity of the model, which dense_record must repeat for the dense
    // file to be accepted.
    auto enc = encoder::CodeEncoder::open(model.path());
    EXPECT_TRUE(enc);
    model_id = (*enc)->model_id();
    write_text(dir.file("encoder.dir"), model.path() + "\n");
    write_bytes(dir.file("ann.stamp"), st::stamp_image(stamp));
    // The argument switches bm25 on; the row that writes the record without it expects the same
    // searcher with bm25 off.
    write_text(dir.file("ann.model.json"), st::lexical_tier_record("true"));
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> vecs;
    // Each node gets a unit vector along its own axis, node 2 a 1 at index 2, so no two are alike.
    // Ids must stay below 256, the length of the vector.
    for (uint64_t id = 0; id < nodes; ++id) {
      ids.push_back(id);
      std::vector<float> v(256, 0.0f);
      v[id] = 1.0f;
      vecs.push_back(v);
    }
    write_bytes(dir.file("ann.bin"), st::ann_exact_image(stamp, 256, ids, vecs));
    write_bytes(dir.file("postings.bin"), postings(stamp));
    write_bytes(dir.file("ann.calib"), st::calib_image(stamp, 3));
    write_text(dir.file("ann.dense.json"), dense_record(stamp).dump());
    // The 4 agrees with the coverage in the record. The 8 has to suit the tiny encoder: the row
    // that writes 16 instead loses the dense channel.
    write_bytes(dir.file("ann.dense"), st::dense_image(stamp, 4, 8));
  }

  // Takes the stamp as a parameter so that stale rows can pass a wrong one. The six lengths follow
  // the node ids: parse_config has 2 words, parseConfigFile 3, get_user 2 and parseConfig 2, with
  // 0 at ids 0 and 4. The average is over the four that are not zero, 9 / 4 = 2.25.
  std::vector<uint8_t> postings(uint64_t s) const {
    return st::postings_image(s, {0, 2, 3, 2, 0, 2}, 4, 2.25,
                              {{"config", {{1, 1}, {2, 1}, {5, 1}}}, {"parse", {{1, 1}, {2, 1}, {5, 1}}}});
  }
  nlohmann::json dense_record(uint64_t s) const {
    return {{"coverage", 4},
            {"population", 4},
            {"surface", "name signature basename doc body"},
            {"rerank_surface", "name signature basename"},
            {"stamp", s},
            {"model_identity", st::hex128(model_id.high, model_id.low)},
            {"weights_digest", "ff"},
            {"gemm_path", "blas"},
            {"measured_s_per_token", 0.001},
            {"covered_tokens", 10},
            {"fill_secs", 1.5}};
  }
};

// Works on its own copy, so the caller's image stays whole. A len above the size would pad with
// zeros instead of cutting.
std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t len) {
  b.resize(len);
  return b;
}

// Every row starts from a correct generation, applies one change and must still open; only the
// features that depend on the changed file may differ.
TEST(SearchOpen, EachSideFileSwitchesOnlyItsOwnFeature) {
  const Features all{true, true, 3, true, true, true, true};
  // Copies the full set and applies the change to the copy, so a row states just its difference
  // from the undamaged searcher.
  auto with = [&](std::function<void(Features&)> change) {
    Features f = all;
    change(f);
    return f;
  };
  const Features no_ann = with([](Features& f) { f.ann = false; });
  const Features no_postings = with([](Features& f) { f.postings = false; });
  // Both flags fall together when the dense file is refused. The "dense.channel off" row shows the
  // other state: the file is loaded but the channel is not enabled.
  const Features no_dense = with([](Features& f) { f.dense = f.dense_enabled = false; });

  struct Case {
    const char* what;
    std::function<void(Generation&)> damage;
    Features expect;
  };
  const std::vector<Case> cases = {
      {"all correct", [](Generation&) {}, all},
      // ann.stamp
      {"ann.stamp stale", [](Generation& g) { write_bytes(g.dir.file("ann.stamp"), st::stamp_image(g.stamp + 1)); },
       no_ann},
      {"ann.stamp 7 bytes",
       [](Generation& g) { write_bytes(g.dir.file("ann.stamp"), cut(st::stamp_image(g.stamp), 7)); }, no_ann},
      {"ann.stamp missing", [](Generation& g) { fs::remove(g.dir.file("ann.stamp")); }, no_ann},
      // tier record and ann.bin
      {"tier record missing", [](Generation& g) { fs::remove(g.dir.file("ann.model.json")); },
       with([](Features& f) { f.ann = f.bm25 = false; })},
      {"tier record malformed", [](Generation& g) { write_text(g.dir.file("ann.model.json"), "{\"dim\":"); },
       with([](Features& f) { f.ann = f.bm25 = false; })},
      {"tier record without bm25",
       [](Generation& g) { write_text(g.dir.file("ann.model.json"), st::lexical_tier_record()); },
       with([](Features& f) { f.bm25 = false; })},
      {"tier learned without the learned flag",
       [](Generation& g) {
         // 16 is the length of the text "tier":"lexical" with its quotes. If the helper stopped
         // writing it in that form, find would return npos and replace would throw, so the row
         // cannot pass unchanged by accident.
         auto t = st::lexical_tier_record("true");
         t.replace(t.find("\"tier\":\"lexical\""), 16, "\"tier\":\"learned\"");
         write_text(g.dir.file("ann.model.json"), t);
       },
       no_ann},
      {"unknown tier name",
       [](Generation& g) {
         auto t = st::lexical_tier_record("true");
         t.replace(t.find("\"tier\":\"lexical\""), 16, "\"tier\":\"sparse\"");
         write_text(g.dir.file("ann.model.json"), t);
       },
       no_ann},
      {"ann.bin stale",
       [](Generation& g) {
         auto b = testing_util::read_bytes(g.dir.file("ann.bin"));
         // Only the stamp is overwritten in an otherwise correct image. Flipping its lowest bit
         // always gives a different value.
         util::store_le<uint64_t>(b.data() + 40, g.stamp ^ 1);
         write_bytes(g.dir.file("ann.bin"), b);
       },
       no_ann},
      {"ann.bin truncated after the header",
       [](Generation& g) { write_bytes(g.dir.file("ann.bin"), cut(testing_util::read_bytes(g.dir.file("ann.bin")), 60)); },
       no_ann},
      {"ann.bin of another dimension",
       [](Generation& g) {
         // The stamp is right, so staleness cannot explain the refusal; 128 differs from the 256
         // of the embedder.
         write_bytes(g.dir.file("ann.bin"), st::ann_exact_image(g.stamp, 128, {0}, {std::vector<float>(128, 0.5f)}));
       },
       no_ann},
      // postings.bin
      {"postings stale", [](Generation& g) { write_bytes(g.dir.file("postings.bin"), g.postings(g.stamp + 1)); },
       no_postings},
      {"postings truncated", [](Generation& g) { write_bytes(g.dir.file("postings.bin"), cut(g.postings(g.stamp), 47)); },
       no_postings},
      {"postings term table past the end",
       [](Generation& g) {
         auto b = g.postings(g.stamp);
         util::store_le<uint64_t>(b.data() + 40, b.size() / 18);
         write_bytes(g.dir.file("postings.bin"), b);
       },
       no_postings},
      {"postings bad magic",
       [](Generation& g) {
         auto b = g.postings(g.stamp);
         b[0] = 'X';
         write_bytes(g.dir.file("postings.bin"), b);
       },
       no_postings},
      // ann.calib
      {"calib stale", [](Generation& g) { write_bytes(g.dir.file("ann.calib"), st::calib_image(g.stamp + 1, 3)); },
       with([&](Features& f) { f.calibration = 6; })},
      {"calib truncated", [](Generation& g) { write_bytes(g.dir.file("ann.calib"), cut(st::calib_image(g.stamp, 3), 31)); },
       with([&](Features& f) { f.calibration = 6; })},
      {"calib bad checksum",
       [](Generation& g) {
         auto b = st::calib_image(g.stamp, 3);
         // The image keeps the checksum computed before this change, so the file must be refused
         // and the calibration fall back to the 6 nodes.
         b[16] = 4;
         write_bytes(g.dir.file("ann.calib"), b);
       },
       with([&](Features& f) { f.calibration = 6; })},
      {"calib value 0", [](Generation& g) { write_bytes(g.dir.file("ann.calib"), st::calib_image(g.stamp, 0)); },
       with([&](Features& f) { f.calibration = 1; })},
      {"calib above the node count",
       [](Generation& g) { write_bytes(g.dir.file("ann.calib"), st::calib_image(g.stamp, 1000)); },
       with([&](Features& f) { f.calibration = 6; })},
      // ann.dense and its record
      {"dense stale", [](Generation& g) { write_bytes(g.dir.file("ann.dense"), st::dense_image(g.stamp + 1, 4, 8)); },
       no_dense},
      {"dense truncated",
       [](Generation& g) { write_bytes(g.dir.file("ann.dense"), cut(st::dense_image(g.stamp, 4, 8), 100)); }, no_dense},
      {"dense record not JSON", [](Generation& g) { write_text(g.dir.file("ann.dense.json"), "{\"coverage\""); },
       no_dense},
      {"dense record for another encoder",
       [](Generation& g) {
         auto r = g.dense_record(g.stamp);
         r["model_identity"] = "1";
         write_text(g.dir.file("ann.dense.json"), r.dump());
       },
       no_dense},
      {"dense of another dimension", [](Generation& g) { write_bytes(g.dir.file("ann.dense"), st::dense_image(g.stamp, 4, 16)); },
       no_dense},
      {"dense.channel off", [](Generation& g) { write_text(g.dir.file("dense.channel"), " off\n\n"); },
       with([](Features& f) { f.dense_enabled = false; })},
      {"dense.channel ON is not recognised", [](Generation& g) { write_text(g.dir.file("dense.channel"), "ON"); }, all},
      // encoder selection
      {"encoder off", [](Generation& g) { write_text(g.dir.file("encoder.dir"), "off\n"); },
       with([](Features& f) { f.encoder = f.dense = f.dense_enabled = false; })},
  };
  for (const Case& c : cases) {
    // A fresh generation for each row keeps one row's damage from reaching the next.
    Generation g;
    // The rows that expect a calibration of 6 mean the node count, so they hold only for this
    // graph.
    ASSERT_EQ(g.nodes, 6u);
    c.damage(g);
    auto s = Searcher::open(g.dir.path());
    ASSERT_TRUE(s) << c.what << ": " << s.error().message();
    EXPECT_EQ(features_of(**s), c.expect) << c.what;
    // No row sets a status, not even "encoder off": a deliberate switch is not reported as a
    // failure.
    EXPECT_FALSE((*s)->encoder_status) << c.what;
    // The lexical embedder stays in place in every row, also where the record names a learned or
    // unknown tier; there only ann is lost.
    const bool learned = !std::holds_alternative<ann::LexicalEmbedder>((*s)->embedder.which);
    EXPECT_FALSE(learned) << c.what;
    EXPECT_EQ((*s)->embedder.dim(), 256u) << c.what;
  }
}

// A side file grown past the length its format records (a byte appended,
// a sparse gigabyte) fails the open at once naming the file, its size and
// that length; nothing past the length is read.
TEST(SearchOpen, AGrownSideFileFailsTheOpenNamingIt) {
  const std::vector<uint8_t> model = ann_test::model_file(ann_test::sample());
  // Four bytes of magic, eight of stamp and eight left zero. The stamp is filled in inside the
  // loop, once a generation exists to supply it.
  std::vector<uint8_t> files(20, 0);  // ann.files without entries
  std::memcpy(files.data(), "1FAP", 4);
  struct Case {
    const char* file;
    const char* records;
  };
  const Case cases[] = {{"ann.stamp", "format records"},   {"ann.calib", "format records"},
                        {"ann.bin", "header records"},     {"ann.dense", "header records"},
                        {"postings.bin", "records end at"}, {"ann.files", "records end at"},
                        {"ann.model.bin", "sections end at"}};
  for (const Case& c : cases) {
    for (const uint64_t growth : {uint64_t{1}, uint64_t{1} << 30}) {
      Generation g;
      // Generation writes neither ann.model.bin nor ann.files, so both are added here for their
      // rows to have something to grow.
      write_bytes(g.dir.file("ann.model.bin"), model);
      util::store_le<uint64_t>(files.data() + 4, g.stamp);
      write_bytes(g.dir.file("ann.files"), files);
      // Shows that the set opens before the change, so the failure below can come only from the
      // added length.
      ASSERT_TRUE(Searcher::open(g.dir.path())) << c.file;
      const std::string path = g.dir.file(c.file);
      const uint64_t size = fs::file_size(path);
      fs::resize_file(path, size + growth);
      auto s = Searcher::open(g.dir.path());
      ASSERT_FALSE(s) << c.file << " + " << growth;
      // For ann.files grown by one byte the message reads "21 bytes, its records end at 20" after
      // the path. Unlike the truncated files above, which cost one feature, a longer file stops
      // the open.
      EXPECT_EQ(s.error().message(), path + ": " + std::to_string(size + growth) + " bytes, its " + c.records + " " +
                                         std::to_string(size) +
                                         ": a side file of the index is damaged \u2014 build the index again to "
                                         "repair it")
          << c.file << " + " << growth;
    }
  }
}

TEST(SearchOpen, EncoderThatFailsToOpenIsAStatusNotAnError) {
  ScratchDir dir, model;
  st::save_graph(dir.path(), kFiles);
  write_text(dir.file("encoder.dir"), model.path());  // no config.json there
  auto s = Searcher::open(dir.path());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->encoder, nullptr);
  EXPECT_FALSE((*s)->dense);
  ASSERT_TRUE((*s)->encoder_status);
  const std::string& status = *(*s)->encoder_status;
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(status.rfind("encoder disabled: ", 0), 0u) << status;
  EXPECT_NE(status.find(" (" + model.path() + ")"), std::string::npos) << status;
  EXPECT_EQ(status.back(), ')');
}

// The graph is the one part an index cannot do without: an empty directory is an error, where
// missing side files are not.
TEST(SearchOpen, GraphLoadErrorFailsTheOpen) {
  ScratchDir empty;
  auto s = Searcher::open(empty.path());
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().message().empty());
}

// CURRENT holds a path relative to the top directory, and the searcher loads the graph from there.
// encoder.dir is placed beside CURRENT, not inside the generation.
TEST(SearchOpen, IndexDirectoryResolvesCurrentAndReadsSwitchesAtTheTop) {
  ScratchDir top;
  const std::string id(32, 'a');
  fs::create_directories(top.file("gen/" + id));
  st::save_graph(top.file("gen/" + id), kFiles);
  write_text(top.file("CURRENT"), "gen/" + id + "\n");
  write_text(top.file("encoder.dir"), "off");
  auto s = Searcher::open(top.path());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(fs::path((*s)->generation_dir), fs::path(top.file("gen/" + id)));
  EXPECT_EQ((*s)->graph.node_count(), 6u);
  EXPECT_EQ((*s)->calibration, 6u);  // no ann.calib: the node count
}

TEST(SearchOpen, StampCoversTheNodeSegmentBytes) {
  ScratchDir a, b;
  st::save_graph(a.path(), kFiles);
  // Differs from the first graph in one function name, which must be enough to change the stamp.
  st::save_graph(b.path(), {{"src/a.py", {"parse_config", "parseConfigFile", "get_user"}}, {"src/b.py", {"other"}}});
  auto sa = Searcher::open(a.path());
  auto sb = Searcher::open(b.path());
  ASSERT_TRUE(sa && sb);
  const auto seg = testing_util::read_bytes(a.file("nodes.pseg"));
  EXPECT_EQ(open_steps::generation_stamp((*sa)->graph), util::xxh3_64(seg.data(), seg.size(), 0));
  EXPECT_NE(open_steps::generation_stamp((*sa)->graph), open_steps::generation_stamp((*sb)->graph));
}

// An image with the expected stamp 9 is limited to the range from 1 to the node count: 0 gives 1,
// and 50 with 10 nodes gives 10. With no nodes the lower limit wins, so 5 gives 1. No image, or
// one stamped 8, gives the node count itself, which may be 0.
TEST(SearchOpen, CalibrationRules) {
  struct Case {
    std::optional<std::vector<uint8_t>> image;
    uint64_t nodes;
    uint64_t expect;
  } cases[] = {
      {st::calib_image(9, 0), 10, 1},     {st::calib_image(9, 5), 10, 5},  {st::calib_image(9, 50), 10, 10},
      {st::calib_image(9, 5), 0, 1},      {std::nullopt, 0, 0},            {std::nullopt, 7, 7},
      {st::calib_image(8, 5), 10, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(open_steps::calibration_from(c.image, 9, c.nodes), c.expect);
}

}  // namespace
}  // namespace pelnar::search
