/*
 * Pins the byte layout of the resolver's spill files and the behaviour of the code that reads them
 * back. Rows are appended to byte vectors, written to a scratch file and then loaded whole,
 * followed by a reader while still being written, or, for signatures, handed to a pairing thread.
 * Each reading is given the row count its writer claims and must refuse a file that disagrees. The
 * tests compare exact bytes, exact error texts, row order and whether the file is gone afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "resolve/side_spills.h"
#include "resolve/spill.h"
#include "test_util.h"
#include "util/assert.h"

namespace pelnar::resolve {
namespace {

using testing_util::ScratchDir;
using testing_util::write_bytes;

// Writes `bytes` to a fresh file at `path` in pieces of `piece` bytes while
// a reader follows it, telling the reader each piece, then closes with
// `count` rows (none: the writer gives up). Answers the reader's product.
template <class Reader>
auto follow_written(const std::string& path, const std::vector<uint8_t>& bytes, size_t piece,
                    std::optional<uint64_t> count) {
  // The file has to exist before the reader starts, because start answers null for a missing one.
  write_bytes(path, {});
  auto reader = Reader::start(path);
  EXPECT_NE(reader, nullptr);
  FILE* f = std::fopen(path.c_str(), "ab");
  EXPECT_NE(f, nullptr);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    EXPECT_EQ(std::fwrite(bytes.data() + at, 1, n, f), n);
    // The flush comes before the announcement: bytes still in this stream's buffer are not in the
    // file yet, and the reader would find it shorter than it was told.
    std::fflush(f);
    // The reader is told the total so far, not the size of the piece: 12 bytes in pieces of 5 are
    // announced as 5, 10 and 12.
    reader->written(at + n);
  }
  std::fclose(f);
  // Closing comes before take, since only the close tells the reader that no more bytes follow and
  // how many rows it should have found.
  reader->close(count);
  return reader->take();
}

TEST(ResolveSpill, GoldenReferenceRecord) {
  // The bytes within each wide field all differ, so a changed byte order or two swapped fields
  // show up in the comparison.
  Reference r;
  r.source = 0x0102030405060708ull;
  r.name = 0x11121314;
  r.path = 0x21222324;
  r.qualifier = 0x31323334;
  r.span_start = 0x41424344;
  r.span_end = 0x51525354;
  r.kind = 2;
  r.mode = 1;
  r.alias = 0x61626364;
  r.receiver_type = 0x71727374;
  r.receiver_evidence = 255;
  r.call_arity = 3;
  uint8_t out[kRefRecordBytes];
  encode_reference(r, out);
  // Integers are little-endian with no padding: source at 0, name at 8, path at 12, qualifier at
  // 16, the span at 20 and 24, kind at 28, mode at 29, alias at 30, receiver type at 34, then one
  // byte each for evidence and arity, 40 bytes in all.
  const std::vector<uint8_t> want = {8,    7,    6,    5,    4,    3,    2,    1,    0x14, 0x13, 0x12, 0x11, 0x24, 0x23,
                                     0x22, 0x21, 0x34, 0x33, 0x32, 0x31, 0x44, 0x43, 0x42, 0x41, 0x54, 0x53, 0x52, 0x51,
                                     2,    1,    0x64, 0x63, 0x62, 0x61, 0x74, 0x73, 0x72, 0x71, 255,  3};
  EXPECT_EQ(std::vector<uint8_t>(out, out + kRefRecordBytes), want);
  EXPECT_EQ(decode_reference(out), r);
  out[28] = 9;  // kind above 4 reads as 4
  out[29] = 8;  // a mode the resolver does not know reads as 0
  const Reference clamped = decode_reference(out);
  EXPECT_EQ(clamped.kind, 4);
  EXPECT_EQ(clamped.mode, 0);
  // Bytes 8 to 11 are the name and 12 to 15 the path. Both are zeroed so that the message shows
  // which of the two is checked first.
  std::vector<uint8_t> zero_name(want);
  zero_name[8] = zero_name[9] = zero_name[10] = zero_name[11] = 0;
  zero_name[12] = zero_name[13] = zero_name[14] = zero_name[15] = 0;
  try {
    decode_reference(zero_name.data());
    FAIL();
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "spill wrote a valid name id");  // the name is checked first
  }
}

TEST(ResolveSpill, GoldenBareArgumentAndSignatureRows) {
  std::vector<uint8_t> arg;
  ArgRec a;
  a.caller = 1000;
  a.span_start = 5;
  a.span_end = 9;
  a.position = 2;
  a.kind = 3;
  append_arg_row(arg, a);
  // The caller 1000 is 0xE8 + 3 * 256. Caller, span, position and kind take 8 + 4 + 4 + 2 + 1 = 19
  // bytes, and four zero bytes follow when no expression or keyword is set, which makes 23.
  const std::vector<uint8_t> want_arg = {0xE8, 3, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0};
  EXPECT_EQ(arg, want_arg);
  size_t pos = 0;
  ArgRec back;
  // Decoding answers null on success and moves pos past the row, so rows can be read one after
  // another from the same buffer.
  EXPECT_EQ(decode_arg_row(arg, pos, back), nullptr);
  EXPECT_EQ(pos, 23u);
  EXPECT_EQ(back, a);
  EXPECT_FALSE(back.expr.has_value());
  EXPECT_FALSE(back.keyword.has_value());

  similar::SigRow s;
  s.id = 7;
  s.shingles = 40;
  for (size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> sig;
  append_sig_row(sig, s);
  ASSERT_EQ(sig.size(), kSigRecordBytes);
  // The id takes 8 bytes, the shingle count 4 and the signature 64, which gives the fixed record
  // of 76.
  std::vector<uint8_t> want_sig = {7, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0};
  for (uint8_t i = 0; i < 64; ++i) want_sig.push_back(i);
  EXPECT_EQ(sig, want_sig);
  EXPECT_EQ(decode_sig_row(sig.data()), s);
}

TEST(ResolveSpill, LongTextsAreCutAtACharacterBoundary) {
  std::vector<uint8_t> row;
  std::string name(254, 'a');
  name += "\xC3\xA9";  // 256 bytes: the two-byte character does not fit
  // A cut after 255 bytes would keep 0xC3 without its second byte, and a loader refuses such text
  // as non-UTF-8. The whole character is dropped instead, which leaves 254 bytes.
  append_return_row(row, name, "T");
  size_t pos = 0;
  ReturnRow back;
  EXPECT_EQ(decode_return_row(row, pos, back), nullptr);
  EXPECT_EQ(back.name, std::string(254, 'a'));
  EXPECT_EQ(pos, row.size());
}

struct Damaged {
  const char* spill;  // request, arg, param, ret
  std::vector<uint8_t> bytes;
  // The number of rows the writer claims, which in some cases differs on purpose from the rows in
  // bytes.
  uint64_t count;
  const char* message;
};

std::vector<uint8_t> request(const std::string& verb, const std::string& path) {
  std::vector<uint8_t> out;
  append_request_row(out, {verb, path, 3, 1, 2});
  return out;
}
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ResolveSpill, LoaderMessagesForDamagedSpills) {
  const auto req = request("GET", "/users");
  std::vector<uint8_t> bad_method = req;
  // This offset falls within the text GET. The byte 0xFF occurs nowhere in valid UTF-8, so
  // overwriting one byte spoils the text and leaves the lengths around it intact.
  bad_method[17] = 0xFF;
  std::vector<uint8_t> bad_path = req;
  bad_path.back() = 0xFF;
  std::vector<uint8_t> arg;
  ArgRec a;
  a.expr = "x";
  a.keyword = "k";
  append_arg_row(arg, a);
  std::vector<uint8_t> bad_expr = arg, bad_kw = arg;
  // With one-letter texts, byte 22 is the whole expression and the last byte the whole keyword, so
  // each damage hits exactly one text.
  bad_expr[22] = 0xFF;
  bad_kw.back() = 0xFF;
  std::vector<uint8_t> param;
  append_param_row(param, {9, {"self", "x"}});
  std::vector<uint8_t> bad_param = param;
  bad_param.back() = 0xFF;
  std::vector<uint8_t> ret;
  append_return_row(ret, "parse", "Tree");
  std::vector<uint8_t> bad_name = ret, bad_type = ret;
  // One byte precedes the name in a return row, so index 1 is the p of parse.
  bad_name[1] = 0xFF;
  bad_type.back() = 0xFF;
  // The cases cover rows cut short, texts that are not UTF-8, and whole rows whose number differs
  // from the claim. The count must match in both directions: three rows are refused when four are
  // claimed, and two when one is.
  const std::vector<Damaged> cases = {
      {"request", std::vector<uint8_t>(req.begin(), req.begin() + 16), 1, "request spill truncated"},
      {"request", std::vector<uint8_t>(req.begin(), req.end() - 1), 1, "request spill truncated"},
      {"request", bad_method, 1, "request spill: non-utf8 method"},
      {"request", bad_path, 1, "request spill: non-utf8 path"},
      {"request", cat(cat(req, req), req), 4, "request spill holds 3 records, absorber wrote 4 \u2014 torn scratch"},
      {"arg", std::vector<uint8_t>(arg.begin(), arg.begin() + 21), 1, "arg spill truncated"},
      {"arg", bad_expr, 1, "arg spill: non-utf8 expression"},
      {"arg", bad_kw, 1, "arg spill: non-utf8 keyword"},
      {"arg", cat(arg, arg), 1, "arg spill holds 2 records, absorber wrote 1 \u2014 torn scratch"},
      {"param", std::vector<uint8_t>(param.begin(), param.end() - 1), 1, "param spill truncated"},
      {"param", bad_param, 1, "param spill: non-utf8 name"},
      {"param", param, 2, "param spill holds 1 records, absorber wrote 2 \u2014 torn scratch"},
      {"ret", std::vector<uint8_t>(ret.begin(), ret.end() - 1), 1, "ret spill truncated"},
      {"ret", bad_name, 1, "ret spill: non-utf8 name"},
      {"ret", bad_type, 1, "ret spill: non-utf8 type"},
      {"ret", ret, 3, "ret spill holds 1 records, absorber wrote 3 \u2014 torn scratch"},
  };
  ScratchDir dir;
  Interner in;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const SpillSlot slot{dir.file("spill"), c.count};
    write_bytes(slot.path, c.bytes);
    std::string got;
    const std::string kind = c.spill;
    if (kind == "request") got = load_request_spill(slot).error().message();
    else if (kind == "arg") got = load_arg_spill(slot).error().message();
    else if (kind == "param") got = load_param_spill(slot).error().message();
    else got = load_ret_spill(slot, in).error().message();
    EXPECT_EQ(got, c.message);
    EXPECT_FALSE(std::filesystem::exists(slot.path));  // deleted once read whole
    // Read while it is written, the spill fails the same way.
    std::string followed = c.message;
    // Only argument and parameter spills have a following reader; for the other kinds followed
    // keeps the expected text and the check below holds by itself. Pieces of 5 bytes split every
    // row, so an incomplete row may count as truncated only after the close.
    if (kind == "arg") followed = follow_written<ArgSpillReader>(slot.path, c.bytes, 5, c.count).error().message();
    if (kind == "param") followed = follow_written<ParamSpillReader>(slot.path, c.bytes, 5, c.count).error().message();
    EXPECT_EQ(followed, c.message);
    EXPECT_FALSE(std::filesystem::exists(slot.path));
  }
}

TEST(ResolveSpill, LoadersOfGoodAndEmptySpills) {
  ScratchDir dir;
  Interner in;
  // N = 0 with no file: empty, no error.
  EXPECT_TRUE(load_request_spill({dir.file("none"), 0}).value().empty());
  EXPECT_FALSE(load_ret_spill({dir.file("none"), 0}, in).value().has_value());
  // A missing file with records is the system's error, and nothing is deleted.
  EXPECT_FALSE(load_arg_spill({dir.file("none"), 1}).ok());
  std::vector<uint8_t> ret;
  append_return_row(ret, "parse", "Tree");
  append_return_row(ret, "parse", "Tree");
  append_return_row(ret, "load", "Tree");
  // A second type for load makes its answer 0, and the Tree that follows does not bring it back.
  // The name parse repeats one and the same type and keeps it.
  append_return_row(ret, "load", "Node");
  append_return_row(ret, "load", "Tree");
  write_bytes(dir.file("ret"), ret);
  auto chain = load_ret_spill({dir.file("ret"), 5}, in);
  ASSERT_TRUE(chain.ok());
  ASSERT_TRUE(chain.value().has_value());
  EXPECT_EQ(chain.value()->get(in.peek("parse")), in.peek("Tree"));
  EXPECT_EQ(chain.value()->get(in.peek("load")), 0u);

  // Signature spill: size against count x 76.
  std::vector<uint8_t> sig;
  append_sig_row(sig, similar::SigRow{});
  struct SigCase {
    std::vector<uint8_t> bytes;
    uint64_t count;
    const char* message;
  };
  const std::vector<SigCase> sigs = {
      {sig, 2, "sig spill holds 76 bytes for 2 records of 76 \u2014 torn scratch"},
      {std::vector<uint8_t>(sig.begin(), sig.end() - 1), 1, "sig spill holds 75 bytes for 1 records of 76 \u2014 torn scratch"},
  };
  for (const auto& c : sigs) {
    write_bytes(dir.file("sig"), c.bytes);
    EXPECT_EQ(load_sig_spill(dir.file("sig"), c.count).error().message(), c.message);
    // Starting the pairing refuses it the same way, at once.
    write_bytes(dir.file("sig"), c.bytes);
    // The file is written anew before each of the two calls, so both judge the same bytes whatever
    // the first did to the file.
    FlowSpill torn;
    torn.sigs = {dir.file("sig"), c.count};
    auto spawned = spawn_sig_pairing(torn);
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(dir.file("sig")));
  }
  write_bytes(dir.file("sig"), sig);
  FlowSpill fs;
  fs.sigs = {dir.file("sig"), 1};
  auto h = spawn_sig_pairing(fs);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h.value().has_value());
  // Spawning takes the spill over and sets its count to 0, so a second call has nothing to pair
  // and answers success without a handle.
  EXPECT_EQ(fs.sigs.count, 0u);
  auto again = spawn_sig_pairing(fs);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().has_value());
  // The second call leaves the first handle alone: joining it still gives the one row.
  auto outcome = h.value()->join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->rows.size(), 1u);
}

// The pairing thread reads the spill through a window smaller than it:
// every row arrives, in spill order; the pairs come back with their edges.
TEST(ResolveSpill, PairingThreadReadsTheSpillAcrossWindows) {
  ScratchDir dir;
  std::vector<similar::SigRow> rows;
  std::vector<uint8_t> sig;
  for (uint32_t i = 0; i < 9000; ++i) {
    similar::SigRow r;
    // Ids fall from 9000 to 1 while shingles rise, so rows sorted by id on the way would not equal
    // the spill order. The 9000 rows of 76 bytes make 684000 bytes.
    r.id = 9000 - i;
    r.shingles = i;
    for (size_t b = 0; b < r.bytes.size(); ++b) r.bytes[b] = static_cast<uint8_t>(i + b);
    rows.push_back(r);
    append_sig_row(sig, r);
  }
  // Held by a shared pointer so that the callable and the test refer to the same vector, however
  // often the callable is copied.
  auto seen = std::make_shared<std::vector<similar::SigRow>>();
  auto keep = [seen](std::vector<similar::SigRow> given) {
    *seen = given;
    similar::SimilarResult r;
    r.pairs = {{1, 2, 90}, {7, 3, 41}};
    return r;
  };
  write_bytes(dir.file("sig"), sig);
  FlowSpill fs;
  fs.sigs = {dir.file("sig"), rows.size()};
  auto h = spawn_sig_pairing(fs, keep);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h.value().has_value());
  // Checked before the join: the file's name is already gone when spawn returns, so the thread
  // can't depend on opening it later.
  EXPECT_FALSE(std::filesystem::exists(dir.file("sig")));
  // The join has to come before seen is read, since the callable fills it as part of the pairing.
  auto outcome = h.value()->join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(h.value()->load_error().has_value());
  EXPECT_EQ(*seen, rows);
  // The similarity edges come listed: each pair both ways, in pair order.
  EXPECT_EQ(outcome->edges.sources, (std::vector<uint32_t>{1, 2, 7, 3}));
  EXPECT_EQ(outcome->edges.targets, (std::vector<uint32_t>{2, 1, 3, 7}));
  // The score sits in the high byte and 12 in the low byte of each word: 90 * 256 + 12 = 23052,
  // the same for both directions of a pair.
  EXPECT_EQ(outcome->edges.words, (std::vector<uint16_t>{90 << 8 | 12, 90 << 8 | 12, 41 << 8 | 12, 41 << 8 | 12}));
}

// Rows larger than the loader's read window, rows straddling its edges and
// callers out of order: the join holds every row, in stable (caller, start,
// end, position) order, with its texts.
TEST(ResolveSpill, ArgSpillReadsAcrossWindowsIntoJoinOrder) {
  std::vector<ArgRec> recs;
  for (uint32_t i = 0; i < 3000; ++i) {
    ArgRec a;
    // Callers jump about: i = 0, 1, 2 give 0, 62 and 27. Rows 582 apart, such as 0 and 582, agree
    // in caller, start, end and position, so only a stable order keeps them as written.
    a.caller = (i * 7919u) % 97;
    a.span_start = i % 3;
    a.span_end = 10;
    a.position = static_cast<uint16_t>(i % 2);
    a.kind = static_cast<uint8_t>(i % 5);
    a.receiver_call = i % 4 == 0;
    // Forty of the records carry 60000 bytes of text, about 2.4 million together, which is what
    // carries the spill past the size asserted below.
    if (i % 3 != 0) a.expr = std::string(i % 50 == 1 ? 60000 : 1 + i % 40, static_cast<char>('a' + i % 26));
    if (i % 7 == 0) a.keyword = "kw" + std::to_string(i);
    recs.push_back(a);
  }
  std::vector<uint8_t> bytes;
  for (const ArgRec& a : recs) append_arg_row(bytes, a);
  ASSERT_GT(bytes.size(), size_t{2} << 20);  // past the 1 MiB read window
  ScratchDir dir;
  write_bytes(dir.file("args"), bytes);
  auto join = load_arg_spill({dir.file("args"), recs.size()});
  ASSERT_TRUE(join.ok()) << join.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.file("args")));
  // The expected order is made here on its own with a stable sort over the same four keys; kind
  // and texts take no part in it.
  std::stable_sort(recs.begin(), recs.end(), [](const ArgRec& x, const ArgRec& y) {
    return std::tie(x.caller, x.span_start, x.span_end, x.position) <
           std::tie(y.caller, y.span_start, y.span_end, y.position);
  });
  ASSERT_EQ(join.value().size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(join.value().record(i), recs[i]) << i;
}

// Spills read while they are written, in pieces of every size from a byte
// to more than the reader's window, hold what loading the finished files
// gives; a writer that gives up, a file shorter than the bytes told, or a
// reader dropped before its writer
// ends, ends the thread.
TEST(ResolveSpill, FollowedSpillsMatchTheLoadedOnes) {
  std::vector<uint8_t> args, params;
  size_t arg_rows = 0, param_rows = 0;
  for (uint32_t i = 0; i < 20000; ++i) {
    ArgRec a;
    a.caller = (i * 7919u) % 997;
    a.span_start = i % 5;
    a.span_end = 40;
    a.position = static_cast<uint16_t>(i % 3);
    if (i % 3 != 0) a.expr = std::string(i % 2000 == 1 ? 60000 : 1 + i % 30, static_cast<char>('a' + i % 26));
    if (i % 7 == 0) a.keyword = "kw" + std::to_string(i);
    append_arg_row(args, a);
    ++arg_rows;
    if (i % 2 == 0) {
      // Callers repeat as well as jump: i = 0 and i = 10006 both give caller 0, with names of
      // different lengths, so the order among equal callers matters to the comparison.
      append_param_row(params, {(i * 31u) % 5003, {"self", std::string(1 + i % 200, 'p')}});
      ++param_rows;
    }
  }
  ASSERT_GT(args.size(), size_t{1} << 20);
  ScratchDir dir;
  write_bytes(dir.file("args"), args);
  // Loading the finished file gives the reference. It also deletes the file, so each followed run
  // below writes its own.
  const ArgJoin loaded_args = load_arg_spill({dir.file("args"), arg_rows}).value();
  write_bytes(dir.file("params"), params);
  const ParamTable loaded_params = load_param_spill({dir.file("params"), param_rows}).value();
  // Small pieces leave rows incomplete for long stretches: an expression of 60000 bytes needs at
  // least 78 pieces of 777 before its row can be decoded.
  for (const size_t piece : {size_t{1} << 20, size_t{8192}, size_t{777}}) {
    SCOPED_TRACE(piece);
    auto followed_args = follow_written<ArgSpillReader>(dir.file("args"), args, piece, arg_rows);
    ASSERT_TRUE(followed_args.ok()) << followed_args.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir.file("args")));
    ASSERT_EQ(followed_args.value().size(), loaded_args.size());
    for (size_t i = 0; i < loaded_args.size(); ++i)
      ASSERT_EQ(followed_args.value().record(i), loaded_args.record(i)) << i;
    auto followed_params = follow_written<ParamSpillReader>(dir.file("params"), params, piece, param_rows);
    ASSERT_TRUE(followed_params.ok()) << followed_params.error().message();
    EXPECT_EQ(followed_params.value().rows, loaded_params.rows);
  }
  // Every byte in one piece, and none.
  EXPECT_EQ(follow_written<ArgSpillReader>(dir.file("args"), args, args.size(), arg_rows).value().size(), arg_rows);
  EXPECT_EQ(follow_written<ArgSpillReader>(dir.file("args"), {}, 1, 0).value().size(), 0u);

  // All the bytes arrive intact here, yet a close without a count still turns the result into an
  // error.
  auto gave_up = follow_written<ArgSpillReader>(dir.file("args"), args, 4096, std::nullopt);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error().message(), "arg spill writer gave up");
  {
    write_bytes(dir.file("params"), params);
    auto reader = ParamSpillReader::start(dir.file("params"));
    ASSERT_NE(reader, nullptr);
    reader->written(params.size() + 1);  // told of a byte the file lacks
    reader->close(param_rows);
    EXPECT_EQ(reader->take().error().message(), "param spill ends before its written bytes");
  }
  {
    write_bytes(dir.file("params"), params);
    auto reader = ParamSpillReader::start(dir.file("params"));
    ASSERT_NE(reader, nullptr);
    reader->written(params.size() / 2);
  }  // dropped with its writer still open: joined, not left waiting
  write_bytes(dir.file("args"), {});
  auto again = ArgSpillReader::start(dir.file("args"));
  ASSERT_NE(again, nullptr);
  // Closing without having announced a single byte is a valid end for a spill of no rows.
  again->close(0);
  ASSERT_TRUE(again->take().ok());
  EXPECT_FALSE(again->take().ok());  // answers once
  EXPECT_EQ(ArgSpillReader::start(dir.file("none")), nullptr);
}

}  // namespace
}  // namespace pelnar::resolve
