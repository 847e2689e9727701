// The reference and side spills: golden row bytes, rebasing, counts, and a
// round trip through the link phase's readers.
#include <gtest/gtest.h>

#include "ingest/spill_sink.h"
#include "resolve/side_spills.h"
#include "test_util.h"
#include "util/bytes.h"

namespace pelnar::ingest {
namespace {

using testing_util::ScratchDir;

// Pins the bytes a SpillSet's sink writes for references and flow rows, then reads such spills
// back through the resolve loaders. Hand-built shards go in through consume, which adds the
// shard's base to the node ids, and finish then yields the counts and paths the loaders take.
// finish uses the set up, so every shard has to go in before it. The last test checks that a
// missing directory is reported at creation, before any shard is sent.
TEST(IngestSpill, GoldenRowsAndRebasing) {
  ScratchDir dir;
  auto set = SpillSet::create(dir.path());
  ASSERT_TRUE(set.ok());
  std::vector<resolve::Reference> refs(2);
  refs[0].source = 0;
  refs[0].name = 7;
  refs[0].path = 9;
  refs[0].kind = resolve::kKindImport;
  refs[1].source = 3;
  refs[1].name = 8;
  refs[1].path = 9;
  FlowSidecar side;
  side.args.push_back({});  // a bare argument: both texts absent
  side.args[0].caller = 1;
  side.args[0].position = 2;
  side.rets.push_back({"f", "int"});
  side.sigs.push_back({2, 5, {}});
  side.sigs.push_back({4, 6, {}});
  // The last argument is the shard's base: sources 0 and 3 become nodes 1000 and 1003, and caller
  // 1 becomes 1001. Name and path ids are not node ids and must come through unshifted.
  ASSERT_TRUE(set.value().sink().consume(std::move(refs), std::move(side), 1000).ok());
  auto done = std::move(set.value()).finish();
  ASSERT_TRUE(done.ok());
  const auto& fin = done.value();

  EXPECT_EQ(fin.refs.count, 2u);
  // Only the reference marked kKindImport is also kept in memory; the second one, left at its
  // default kind, is counted and written but not listed here.
  ASSERT_EQ(fin.refs.imports.size(), 1u);
  EXPECT_EQ(fin.refs.imports[0].source, 1000u);
  const auto ref_bytes = testing_util::read_bytes(dir.file(kRefSpillName));
  ASSERT_EQ(ref_bytes.size(), 2u * resolve::kRefRecordBytes);
  EXPECT_EQ(util::load_le<uint64_t>(ref_bytes.data()), 1000u);
  // Records have a fixed width, so the second starts exactly one kRefRecordBytes in; its source 3
  // plus 1000 gives 1003.
  EXPECT_EQ(util::load_le<uint64_t>(ref_bytes.data() + resolve::kRefRecordBytes), 1003u);
  EXPECT_EQ(util::load_le<uint32_t>(ref_bytes.data() + 8), 7u);
  EXPECT_EQ(ref_bytes[28], resolve::kKindImport);
  EXPECT_EQ(ref_bytes[38], 255);

  const auto arg_bytes = testing_util::read_bytes(dir.file(kArgSpillName));
  // The caller is 1 + 1000 = 1001, which is 0x3E9 and so E9 03 in little-endian order. Absent
  // texts still write their lengths as zero, which makes a bare row 8 + 8 + 4 + 3 = 23 bytes.
  const std::vector<uint8_t> bare = {0xE9, 0x03, 0, 0, 0, 0, 0, 0,  // node 1001
                                     0, 0, 0, 0, 0, 0, 0, 0,          // start, end
                                     2, 0, 0, 0,                      // position, kind, receiver
                                     0, 0, 0};                        // expression and keyword lengths
  EXPECT_EQ(arg_bytes, bare);
  EXPECT_EQ(fin.flows.args.count, 1u);
  const auto ret_bytes = testing_util::read_bytes(dir.file(kRetSpillName));
  // A return row is two texts, each behind a one-byte length, with no node id, so the base leaves
  // it untouched.
  EXPECT_EQ(ret_bytes, (std::vector<uint8_t>{1, 'f', 3, 'i', 'n', 't'}));
  const auto sig_bytes = testing_util::read_bytes(dir.file(kSigSpillName));
  ASSERT_EQ(sig_bytes.size(), 2u * 76u);
  // The second row begins at byte 76; its id is 4 + 1000 = 1004, and the value 6 follows the eight
  // id bytes unshifted.
  EXPECT_EQ(util::load_le<uint64_t>(sig_bytes.data() + 76), 1004u);
  EXPECT_EQ(util::load_le<uint32_t>(sig_bytes.data() + 76 + 8), 6u);
  // Spills that received nothing are empty, with count 0.
  EXPECT_EQ(fin.flows.params.count, 0u);
  EXPECT_TRUE(testing_util::read_bytes(dir.file(kParamSpillName)).empty());
  EXPECT_EQ(fin.flows.reqs.count, 0u);
}

TEST(IngestSpill, RoundTripThroughTheLinkReaders) {
  ScratchDir dir;
  auto set = SpillSet::create(dir.path());
  ASSERT_TRUE(set.ok());
  FlowSidecar side;
  resolve::ArgRec a;
  a.caller = 4;
  a.span_start = 10;
  a.span_end = 20;
  a.expr = std::string(70000, 'e');  // over the 65,535-byte field
  a.keyword = "k\xC3\xA9";
  a.receiver_call = true;
  side.args.push_back(a);
  side.params.push_back({2, {"self", "x"}});
  // A parameter name has a 255-byte limit, so this one must come back cut from 300 bytes to 255
  // rather than fail the write.
  side.params.push_back({3, {std::string(300, 'p')}});
  side.rets.push_back({"g", "str"});
  side.sigs.push_back({1, 9, {}});
  side.reqs.push_back({"GET", "/users", 5, 1, 2});
  // Two shards, as the absorber writes them.
  FlowSidecar second = side;
  // Bases 0 and 100 keep the two equal shards apart: caller 4 appears as 4 and 104, parameter
  // owners 2 and 3 also as 102 and 103.
  ASSERT_TRUE(set.value().sink().consume({}, std::move(side), 0).ok());
  ASSERT_TRUE(set.value().sink().consume({}, std::move(second), 100).ok());
  auto done = std::move(set.value()).finish();
  ASSERT_TRUE(done.ok());
  auto& flows = done.value().flows;

  // Read while the absorber wrote them, the argument and parameter spills
  // give what loading the finished files gives.
  ASSERT_NE(flows.args_read, nullptr);
  ASSERT_NE(flows.params_read, nullptr);
  auto args = resolve::load_arg_spill(flows.args);
  ASSERT_TRUE(args.ok()) << args.error().message();
  ASSERT_EQ(args.value().size(), 2u);
  EXPECT_EQ(args.value().record(0).expr->size(), 65535u);
  EXPECT_EQ(args.value().record(0).keyword, std::optional<std::string>("k\xC3\xA9"));
  EXPECT_TRUE(args.value().record(0).receiver_call);
  EXPECT_EQ(args.value().record(1).caller, 104u);
  auto params = resolve::load_param_spill(flows.params);
  ASSERT_TRUE(params.ok()) << params.error().message();
  ASSERT_EQ(params.value().rows.size(), 4u);
  ASSERT_NE(params.value().find(102), nullptr);
  EXPECT_EQ(params.value().find(103)->names[0].size(), 255u);
  // take hands over what was gathered during the writing. It has to equal the loaded file record
  // by record, including the cuts to 65,535 and 255 bytes.
  auto followed_args = flows.args_read->take();
  ASSERT_TRUE(followed_args.ok()) << followed_args.error().message();
  ASSERT_EQ(followed_args.value().size(), args.value().size());
  for (size_t i = 0; i < args.value().size(); ++i)
    EXPECT_EQ(followed_args.value().record(i), args.value().record(i));
  auto followed_params = flows.params_read->take();
  ASSERT_TRUE(followed_params.ok()) << followed_params.error().message();
  EXPECT_EQ(followed_params.value().rows, params.value().rows);
  resolve::Interner interner;
  auto rets = resolve::load_ret_spill(flows.rets, interner);
  ASSERT_TRUE(rets.ok()) << rets.error().message();
  auto sigs = resolve::load_sig_spill(flows.sigs.path, flows.sigs.count);
  ASSERT_TRUE(sigs.ok()) << sigs.error().message();
  ASSERT_EQ(sigs.value().size(), 2u);
  // Rows keep the order of the shards, so index 1 is the second shard's signature: 1 + 100 = 101.
  EXPECT_EQ(sigs.value()[1].id, 101u);
  auto reqs = resolve::load_request_spill(flows.reqs);
  ASSERT_TRUE(reqs.ok()) << reqs.error().message();
  ASSERT_EQ(reqs.value().size(), 2u);
  EXPECT_EQ(reqs.value()[1].id, 105u);
  EXPECT_EQ(reqs.value()[1].target, "/users");
}

TEST(IngestSpill, UnwritableDirectoryIsAnError) {
  auto set = SpillSet::create("/no/such/staging/dir");
  EXPECT_FALSE(set.ok());
}

}  // namespace
}  // namespace pelnar::ingest
