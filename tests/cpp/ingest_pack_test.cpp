// The product pack: layouts byte for byte, the reader's fallbacks, the
// writer's drain and both publications.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ingest/pack/file_writer.h"
#include "ingest/pack/format.h"
#include "ingest/pack/reader.h"
#include "ingest/pack/writer.h"
#include "kg/identity.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace pack = pelnar::ingest::pack;
namespace fs = std::filesystem;
using pack::PackFormat;
using pelnar::testing_util::read_bytes;
using pelnar::testing_util::ScratchDir;
using pelnar::testing_util::write_bytes;

namespace {

using pelnar::testing_util::EnvGuard;
using pelnar::testing_util::bytes_of;
// One record as both layouts store it: u32 path length, path, u32 body length, body. The path
// "/r/a" with body "1" takes 4 + 4 + 4 + 1 = 13 bytes. Expected packs are built from this and
// compared with what the writer produced.
void put_record(std::vector<uint8_t>& out, std::string_view path, std::string_view body) {
  pack::put_u32(out, static_cast<uint32_t>(path.size()));
  out.insert(out.end(), path.begin(), path.end());
  pack::put_u32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// Eight bytes: the magic and a u32 version. The array reference accepts exactly four chars, so a
// four-letter string literal, which has a fifth byte for its terminator, would not compile.
std::vector<uint8_t> header(const char (&magic)[4], uint32_t version) {
  std::vector<uint8_t> h(magic, magic + 4);
  pack::put_u32(h, version);
  return h;
}

// Returns a marker for a path that is not found, which keeps a missing entry apart from one with
// an empty body. The reader must not be null.
std::string body_text(const std::shared_ptr<const pack::PackReader>& r, std::string_view path) {
  auto b = r->get(path);
  if (!b) return "<none>";
  return std::string(b->begin(), b->end());
}

// Sends `msgs` (path, body) and publishes for `paths`.
pelnar::Result<pelnar::Unit, pelnar::IoError> publish(
    const std::string& dir, std::shared_ptr<const pack::PackReader> prior, std::optional<std::string> root,
    PackFormat format, const std::vector<std::pair<std::string, std::string>>& msgs,
    const std::vector<std::string>& paths) {
  // All messages are sent before finish runs on this same thread, so the channel has no limit: a
  // full one could block the sender before it ever reached the drain.
  auto w = pack::PackWriter::create(dir, std::move(prior), std::move(root), format, pelnar::util::kUnbounded);
  {
    // The inner scope destroys the sender before finish is called; a sender still alive could keep
    // the drain waiting for more.
    auto tx = w.sink();
    // An empty result from send means the message was accepted.
    for (const auto& [p, b] : msgs) EXPECT_FALSE(tx.send(pack::PackMsg{p, bytes_of(b)}).has_value());
  }
  return std::move(w).finish(paths);
}

// Two names with the same inode on one file system are hard links to one file. That is how the
// tests tell a carried bucket from a rewritten one. A failed stat gives 0.
ino_t inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gives all paths the same key, so that each lookup has to resolve a collision.
uint64_t key_collide(std::string_view) { return 42; }

TEST(IngestPack, MemberNamesAndBucketNames) {
  EXPECT_EQ(pack::bucket_file_name(7), "7.pack");
  // The check looks at the form of the name, one to five digits, and not at whether such a bucket
  // can exist: 99999 passes although a pack has at most 4096 buckets.
  for (const char* yes : {"products/toc.bin", "products/0.pack", "products/99999.pack"})
    EXPECT_TRUE(pack::is_pack_member(yes)) << yes;
  for (const char* no : {"products/123456.pack", "products/.pack", "products/7.pack.tmp", "products.pack",
                         "nodes/toc.bin", "products/toc.bin.tmp", "products/x7.pack"})
    EXPECT_FALSE(pack::is_pack_member(no)) << no;
}

TEST(IngestPack, FormatFromEnv) {
  struct Case {
    const char* value;
    PackFormat::Layout layout;
    bool traced;
  };
  // Flat is chosen by the exact lower-case word. Unset, empty and "next" give the bucketed default
  // silently, and so does a value that is not UTF-8. Other readable values, even "bucketed", give
  // the same default with a message.
  const Case cases[] = {{nullptr, PackFormat::Bucketed, false}, {"", PackFormat::Bucketed, false},
                        {"next", PackFormat::Bucketed, false},  {"flat", PackFormat::Flat, false},
                        {"FLAT", PackFormat::Bucketed, true},   {"bucketed", PackFormat::Bucketed, true},
                        {"\xff", PackFormat::Bucketed, false}};
  EnvGuard trace("PELNAR_PHASE_TRACE", "1");
  for (const Case& c : cases) {
    // A null value stands for the variable being unset.
    EnvGuard g("PELNAR_FORMAT", c.value);
    ::testing::internal::CaptureStderr();
    PackFormat f = PackFormat::from_env();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.layout, c.layout) << (c.value ? c.value : "unset");
    EXPECT_EQ(!err.empty(), c.traced) << err;
    // The condition also keeps the null value of the first case out of the string built below.
    if (c.traced)
      EXPECT_NE(err.find(std::string("format: unknown PELNAR_FORMAT value \"") + c.value +
                         "\" \u2014 using the bucketed default"),
                std::string::npos)
          << err;
  }
}

TEST(IngestPack, EmptyFlatPackGoldenBytes) {
  ScratchDir d;
  fs::create_directories(d.file("products"));
  ASSERT_TRUE(publish(d.path(), nullptr, std::nullopt, {PackFormat::Flat}, {}, {}).ok());
  EXPECT_EQ(read_bytes(d.file("products.pack")), header(pack::kPackMagic, 2));
  // After its header the index holds the pack length it covers and its entry count. Here that is
  // 8, the bare pack header, and 0.
  std::vector<uint8_t> idx = header(pack::kIdxMagic, 2);
  pack::put_u64(idx, 8);
  pack::put_u64(idx, 0);
  EXPECT_EQ(read_bytes(d.file("products.idx")), idx);
  EXPECT_FALSE(fs::exists(d.file("products")));  // a stale bucketed pack goes
  EXPECT_FALSE(fs::exists(d.file("products.pack.spool")));
}

TEST(IngestPack, FlatPublicationSortsReusesAndDrops) {
  // The second generation goes to its own directory, so the prior pack stays readable while
  // entries are copied out of it.
  ScratchDir g1, g2;
  ASSERT_TRUE(publish(g1.path(), nullptr, std::nullopt, {PackFormat::Flat},
                      {{"/r/a/c", "AC"}, {"/r/a/b", "old"}, {"/r/gone", "G"}, {"/r/keep", "K"}},
                      {"/r/a/c", "/r/a/b", "/r/gone", "/r/keep"})
                  .ok());
  auto prior = pack::PackReader::open_rooted(g1.path(), "/r");
  ASSERT_TRUE(prior);
  EXPECT_FALSE(prior->bucketed());
  EXPECT_EQ(body_text(prior, "/r/a/b"), "old");
  // Flat lookups take the path exactly.
  EXPECT_EQ(body_text(prior, "a/b"), "<none>");

  // Bodies come from two places: "/r/a/b" and "/r/a/b/c" from the messages, "/r/a/c" and "/r/keep"
  // from the prior. "/r/extra" goes in because it was sent, listed or not. "/r/gone" is neither
  // sent nor listed and drops out, and "/r/missing", listed but found nowhere, is passed over
  // without an error.
  ASSERT_TRUE(publish(g2.path(), prior, std::nullopt, {PackFormat::Flat},
                      {{"/r/a/b/c", "ABC"}, {"/r/a/b", "new"}, {"/r/extra", "X"}},
                      {"/r/a/b", "/r/a/b/c", "/r/a/c", "/r/keep", "/r/missing"})
                  .ok());
  // Records follow the byte order of their paths, not the order of sending; a path comes before a
  // longer one that it begins.
  std::vector<uint8_t> expected = header(pack::kPackMagic, 2);
  put_record(expected, "/r/a/b", "new");
  put_record(expected, "/r/a/b/c", "ABC");
  put_record(expected, "/r/a/c", "AC");
  put_record(expected, "/r/extra", "X");
  put_record(expected, "/r/keep", "K");
  EXPECT_EQ(read_bytes(g2.file("products.pack")), expected);
  auto r = pack::PackReader::open_rooted(g2.path(), "/r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entry_count(), 5u);
  EXPECT_EQ(body_text(r, "/r/gone"), "<none>");
}

TEST(IngestPack, FlatReaderFallbacks) {
  ScratchDir d;
  ASSERT_TRUE(publish(d.path(), nullptr, std::nullopt, {PackFormat::Flat}, {{"/r/a", "1"}, {"/r/b", "2"}},
                      {"/r/a", "/r/b"})
                  .ok());
  const auto idx = read_bytes(d.file("products.idx"));
  auto pack_bytes = read_bytes(d.file("products.pack"));
  // A record appended after the index was written is found by the scan.
  auto appended = pack_bytes;
  // The index still records the old pack length, so the reader uses it up to there and scans the
  // rest.
  put_record(appended, "/r/c", "3");
  put_record(appended, "/r/a", "1b");  // a later record wins
  write_bytes(d.file("products.pack"), appended);
  auto r = pack::PackReader::open_rooted(d.path(), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(body_text(r, "/r/c"), "3");
  EXPECT_EQ(body_text(r, "/r/a"), "1b");
  // With the intact pack back in place, the damaged index is the one thing wrong in each case
  // below.
  write_bytes(d.file("products.pack"), pack_bytes);

  // Expects a bad index to be ignored and the pack scanned from its start, with the same answers
  // as before. An ASSERT failing in here leaves the lambda, not the test.
  auto check_scan = [&](const std::vector<uint8_t>& bad_idx, const char* what) {
    write_bytes(d.file("products.idx"), bad_idx);
    auto rr = pack::PackReader::open_rooted(d.path(), "");
    ASSERT_TRUE(rr) << what;
    EXPECT_EQ(body_text(rr, "/r/a"), "1") << what;
    EXPECT_EQ(body_text(rr, "/r/b"), "2") << what;
  };
  check_scan(std::vector<uint8_t>(idx.begin(), idx.end() - 3), "truncated");
  auto v3 = idx;
  // Offset 4 is the version, 8 the covered pack length and 16 the entry count, the three fields
  // changed in turn.
  pelnar::util::store_le<uint32_t>(v3.data() + 4, 3);
  check_scan(v3, "wrong version");
  auto longer = idx;
  pelnar::util::store_le<uint64_t>(longer.data() + 8, pack_bytes.size() + 1);
  check_scan(longer, "recorded length beyond the pack");
  auto absurd = idx;
  // The count must be checked against the size of the file before it is used to reserve or
  // multiply.
  pelnar::util::store_le<uint64_t>(absurd.data() + 16, ~uint64_t{0});
  check_scan(absurd, "absurd count");

  // A cut last record, and a non-UTF-8 path that hides what follows.
  std::vector<uint8_t> p = header(pack::kPackMagic, 2);
  put_record(p, "/r/x", "X");
  put_record(p, "/r/\xff", "bad");
  put_record(p, "/r/y", "Y");
  write_bytes(d.file("products.pack"), p);
  ::unlink(d.file("products.idx").c_str());
  auto s = pack::PackReader::open_rooted(d.path(), "");
  ASSERT_TRUE(s);
  // The scan stops at the unreadable path, so "/r/y" is lost although its own record is whole.
  EXPECT_EQ(s->entry_count(), 1u);
  EXPECT_EQ(body_text(s, "/r/x"), "X");
  std::vector<uint8_t> cut = header(pack::kPackMagic, 2);
  put_record(cut, "/r/x", "X");
  put_record(cut, "/r/y", "YYYY");
  // The last record promises four body bytes and has three left. It is dropped as a whole instead
  // of being served short.
  cut.pop_back();
  write_bytes(d.file("products.pack"), cut);
  s = pack::PackReader::open_rooted(d.path(), "");
  EXPECT_EQ(s->entry_count(), 1u);

  write_bytes(d.file("products.pack"), bytes_of("PPPK\x01\0\0\0"));
  // A pack whose header is refused yields a null reader, as a missing pack does, and not a reader
  // with no entries.
  EXPECT_FALSE(pack::PackReader::open_rooted(d.path(), ""));
  ::unlink(d.file("products.pack").c_str());
  EXPECT_FALSE(pack::PackReader::open_rooted(d.path(), ""));
}

TEST(IngestPack, KeyCollisionsUseTheOverflowList) {
  ScratchDir d;
  // Set before publishing because keys are needed for writing the index as well as for lookups.
  // The hook is global, so it is cleared at the end for the tests that need real keys.
  pack::testing::set_path_key_hook(&key_collide);
  auto done = publish(d.path(), nullptr, std::nullopt, {PackFormat::Flat}, {{"/a", "A"}, {"/b", "B"}, {"/c", "C"}},
                      {});
  ASSERT_TRUE(done.ok());
  // The second round deletes the index, so the overflow list has to come out the same from a scan
  // as from the stored index.
  for (bool with_index : {true, false}) {
    if (!with_index) ::unlink(d.file("products.idx").c_str());
    auto r = pack::PackReader::open_rooted(d.path(), "");
    ASSERT_TRUE(r);
    // One of the three paths holds the shared key in the main table; the other two go to the
    // overflow list.
    EXPECT_EQ(r->overflow_count(), 2u);
    EXPECT_EQ(body_text(r, "/a"), "A");
    EXPECT_EQ(body_text(r, "/b"), "B");
    EXPECT_EQ(body_text(r, "/c"), "C");
    // This path has the same key as the stored ones, so it can be told missing only by comparing
    // the paths themselves.
    EXPECT_EQ(body_text(r, "/d"), "<none>");
  }
  pack::testing::set_path_key_hook(nullptr);
}

// A usable setting overrides the entry count: it is rounded up to a power of two and capped at
// 4096, so 3 gives 4 and 5000 gives 4096. Zero, a negative number, text, an empty string or a
// value beyond 32 bits counts as no setting.
TEST(IngestPack, BucketCounts) {
  struct Case {
    const char* setting;
    uint64_t entries;
    uint32_t expect;
  };
  // Without a setting there is a bucket per 64 entries, rounded up to a power of two and kept
  // within 16 to 4096. 1024 entries need 16, while 1025 need 17 and so get 32. 2^40 entries would
  // ask for 2^34 buckets, more than 32 bits hold, so the cap must apply before the result is
  // narrowed.
  const Case cases[] = {{"1", 100000, 1},      {"3", 0, 4},           {"+8", 0, 8},
                        {"4096", 0, 4096},     {"5000", 0, 4096},     {"4294967295", 0, 4096},
                        {"0", 0, 16},          {"-8", 0, 16},         {"abc", 0, 16},
                        {"", 0, 16},           {"4294967296", 0, 16}, {nullptr, 0, 16},
                        {nullptr, 512, 16},    {nullptr, 1024, 16},   {nullptr, 1025, 32},
                        {nullptr, 8192, 128},  {nullptr, 8193, 256},  {nullptr, 262144, 4096},
                        {nullptr, 262145, 4096}, {nullptr, 1ull << 40, 4096}};
  for (const Case& c : cases) {
    auto s = c.setting ? std::optional<std::string_view>(c.setting) : std::nullopt;
    EXPECT_EQ(pack::bucket_count_for(s, c.entries), c.expect) << (c.setting ? c.setting : "-") << " " << c.entries;
  }
}

TEST(IngestPack, EmptyBucketGoldenBytesAndToc) {
  EnvGuard g("PELNAR_PACK_BUCKETS", "2");
  ScratchDir d;
  ASSERT_TRUE(publish(d.path(), nullptr, std::string("/r"), {PackFormat::Bucketed}, {}, {}).ok());
  // A bucket file carries its own number after the header, so an empty one is 8 + 4 = 12 bytes.
  std::vector<uint8_t> empty = header(pack::kBucketMagic, 1);
  pack::put_u32(empty, 1);
  EXPECT_EQ(read_bytes(d.file("products/1.pack")), empty);
  // The table starts with its header, the u32 bucket count and the u64 total of entries, 20 bytes
  // in all. Then comes a 20-byte row per bucket: entry count, file length and hash of the whole
  // file.
  std::vector<uint8_t> toc = header(pack::kTocMagic, 1);
  pack::put_u32(toc, 2);
  pack::put_u64(toc, 0);
  // Rows carry no bucket number; their position gives it, so they must be written in bucket order.
  // The two empty files differ in their stored number and thus hash differently.
  for (uint32_t b = 0; b < 2; ++b) {
    std::vector<uint8_t> e = header(pack::kBucketMagic, 1);
    pack::put_u32(e, b);
    pack::put_u32(toc, 0);
    pack::put_u64(toc, 12);
    pack::put_u64(toc, pelnar::util::xxh3_64(e.data(), e.size()));
  }
  EXPECT_EQ(read_bytes(d.file("products/toc.bin")), toc);
  EXPECT_FALSE(fs::exists(d.file("products.pack.spool")));
}

// A bucketed pack of `n` files under root /r.
std::vector<std::pair<std::string, std::string>> files(int n, const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) out.emplace_back("/r/src/f" + std::to_string(i) + ".rs", tag + std::to_string(i));
  return out;
}

std::vector<std::string> paths_of(const std::vector<std::pair<std::string, std::string>>& f) {
  std::vector<std::string> p;
  for (const auto& [a, b] : f) p.push_back(a);
  return p;
}

// Takes the low bits of the key of the path relative to the root. The count must be a power of two
// for b - 1 to work as a mask: a key ending in 0x2B falls in bucket 11 of 16 and in bucket 3 of 8.
uint32_t bucket_of(const std::string& path, uint32_t b) {
  return static_cast<uint32_t>(pelnar::kg::FileKey::of(pelnar::kg::identity::tree_relative(path, "/r"))) & (b - 1);
}

TEST(IngestPack, BucketedRepublishCarriesUnchangedBuckets) {
  EnvGuard g("PELNAR_PACK_BUCKETS", "16");
  ScratchDir g1, g2, g3, g4;
  auto all = files(60, "v");
  ASSERT_TRUE(publish(g1.path(), nullptr, std::string("/r"), {PackFormat::Bucketed}, all, paths_of(all)).ok());
  auto p1 = pack::PackReader::open_rooted(g1.path(), "/r");
  ASSERT_TRUE(p1 && p1->bucketed() && p1->rows());
  // Tree-relative lookups: with or without the root, with a leading "/".
  EXPECT_EQ(body_text(p1, "/r/src/f3.rs"), "v3");
  // The three spellings reduce to the same relative path, so they reach the same key and bucket.
  EXPECT_EQ(body_text(p1, "src/f3.rs"), "v3");
  EXPECT_EQ(body_text(p1, "/src/f3.rs"), "v3");

  // Same files: every bucket is a hard link to the prior's.
  ASSERT_TRUE(publish(g2.path(), p1, std::string("/r"), {PackFormat::Bucketed}, {}, paths_of(all)).ok());
  for (uint32_t b = 0; b < 16; ++b) {
    const std::string n = "products/" + pack::bucket_file_name(b);
    EXPECT_EQ(inode(g1.file(n)), inode(g2.file(n))) << b;
  }
  // The table holds counts, lengths and hashes but no times, so equal buckets give an equal table.
  EXPECT_EQ(read_bytes(g1.file("products/toc.bin")), read_bytes(g2.file("products/toc.bin")));

  // One changed file: only its bucket is written afresh.
  auto p2 = pack::PackReader::open_rooted(g2.path(), "/r");
  // One product is sent; the other 59 listed files have to come from the prior pack.
  ASSERT_TRUE(publish(g3.path(), p2, std::string("/r"), {PackFormat::Bucketed}, {{"/r/src/f5.rs", "changed"}},
                      paths_of(all))
                  .ok());
  const uint32_t changed = bucket_of("/r/src/f5.rs", 16);
  for (uint32_t b = 0; b < 16; ++b) {
    const std::string n = "products/" + pack::bucket_file_name(b);
    // Checks both directions: the changed bucket must be a new file, and each of the others must
    // still be the old one.
    EXPECT_EQ(inode(g2.file(n)) == inode(g3.file(n)), b != changed) << b;
  }
  auto p3 = pack::PackReader::open_rooted(g3.path(), "/r");
  EXPECT_EQ(body_text(p3, "/r/src/f5.rs"), "changed");
  EXPECT_EQ(body_text(p3, "/r/src/f6.rs"), "v6");

  // One deleted file: its bucket is rewritten without it.
  auto fewer = paths_of(all);
  // Index 7 is f7.rs, since files() numbers from zero in order. The bucket computed below has to
  // be for this same path.
  fewer.erase(fewer.begin() + 7);
  ASSERT_TRUE(publish(g4.path(), p3, std::string("/r"), {PackFormat::Bucketed}, {}, fewer).ok());
  const uint32_t gone = bucket_of("/r/src/f7.rs", 16);
  for (uint32_t b = 0; b < 16; ++b) {
    const std::string n = "products/" + pack::bucket_file_name(b);
    EXPECT_EQ(inode(g3.file(n)) == inode(g4.file(n)), b != gone) << b;
  }
  auto p4 = pack::PackReader::open_rooted(g4.path(), "/r");
  EXPECT_EQ(body_text(p4, "/r/src/f7.rs"), "<none>");
  EXPECT_EQ(p4->entry_count(), 59u);

  // A different bucket count: everything is written afresh from the prior.
  EnvGuard g8("PELNAR_PACK_BUCKETS", "8");
  ScratchDir g5;
  // No bucket file can be linked across counts: bucket 3 of 8 takes its entries from buckets 3 and
  // 11 of 16. The bodies are copied over record by record, with nothing sent.
  ASSERT_TRUE(publish(g5.path(), p4, std::string("/r"), {PackFormat::Bucketed}, {}, fewer).ok());
  auto p5 = pack::PackReader::open_rooted(g5.path(), "/r");
  // The count follows the present setting, not the 16 of the prior pack.
  EXPECT_EQ(p5->rows()->size(), 8u);
  EXPECT_EQ(body_text(p5, "/r/src/f9.rs"), "v9");
  EXPECT_EQ(inode(g4.file("products/0.pack")) == inode(g5.file("products/0.pack")), false);
}

TEST(IngestPack, RepublishInPlaceSweepsAndDropsFlatFiles) {
  EnvGuard g("PELNAR_PACK_BUCKETS", "16");
  ScratchDir d;
  auto all = files(20, "v");
  ASSERT_TRUE(publish(d.path(), nullptr, std::string("/r"), {PackFormat::Bucketed}, all, paths_of(all)).ok());
  // With 16 buckets the valid names end at 15.pack, so 20.pack looks like a leftover from a larger
  // count and 3.pack.tmp like one from an interrupted write.
  write_bytes(d.file("products/20.pack"), {1});
  write_bytes(d.file("products/3.pack.tmp"), {1});
  write_bytes(d.file("products.pack"), {1});
  write_bytes(d.file("products.idx"), {1});
  const ino_t five = inode(d.file("products/5.pack"));
  // The prior reader is open on the very directory that is being replaced, so publishing must not
  // disturb the buckets it still reads from.
  auto prior = pack::PackReader::open_rooted(d.path(), "/r");
  ASSERT_TRUE(prior && prior->rows());
  ASSERT_TRUE(publish(d.path(), prior, std::string("/r"), {PackFormat::Bucketed}, {}, paths_of(all)).ok());
  EXPECT_FALSE(fs::exists(d.file("products/20.pack")));
  EXPECT_FALSE(fs::exists(d.file("products/3.pack.tmp")));
  EXPECT_FALSE(fs::exists(d.file("products.pack")));
  EXPECT_FALSE(fs::exists(d.file("products.idx")));
  EXPECT_EQ(inode(d.file("products/5.pack")), five);  // kept in place
  auto r = pack::PackReader::open_rooted(d.path(), "/r");
  EXPECT_EQ(r->entry_count(), 20u);
}

TEST(IngestPack, BucketedReaderFallbacks) {
  EnvGuard g("PELNAR_PACK_BUCKETS", "8");
  ScratchDir d;
  auto all = files(30, "v");
  ASSERT_TRUE(publish(d.path(), nullptr, std::string("/r"), {PackFormat::Bucketed}, all, paths_of(all)).ok());
  // The good table is kept for making damaged variants and is put back at the end.
  const auto toc = read_bytes(d.file("products/toc.bin"));

  // A resized bucket file: the table is ignored and every file is scanned.
  const uint32_t b3 = bucket_of("/r/src/f3.rs", 8);
  const std::string f = d.file("products/" + pack::bucket_file_name(b3));
  auto bucket = read_bytes(f);
  auto grown = bucket;
  // The file is now one byte longer than its row in the table says, which is enough to distrust
  // the whole table. The scan finds all 30 entries, as a single stray byte cannot form a record.
  grown.push_back(0);
  write_bytes(f, grown);
  auto r = pack::PackReader::open_rooted(d.path(), "/r");
  ASSERT_TRUE(r && r->bucketed());
  // No rows means that the entries came from scanning the bucket files and not through the table.
  EXPECT_FALSE(r->rows());
  EXPECT_EQ(r->entry_count(), 30u);
  EXPECT_EQ(body_text(r, "src/f3.rs"), "v3");
  write_bytes(f, bucket);

  // The valid bucket counts are 1 to 4096; these are the values just outside.
  for (uint32_t bad : {0u, 4097u}) {
    auto t = toc;
    pelnar::util::store_le<uint32_t>(t.data() + 8, bad);
    write_bytes(d.file("products/toc.bin"), t);
    auto rr = pack::PackReader::open_rooted(d.path(), "/r");
    ASSERT_TRUE(rr);
    EXPECT_FALSE(rr->rows()) << bad;
    EXPECT_EQ(rr->entry_count(), 30u);
  }
  // An absurd total entry count does not stop the table from opening.
  auto t = toc;
  // Offset 12 is the total after magic, version and bucket count. The 30 expected below therefore
  // does not come from this field.
  pelnar::util::store_le<uint64_t>(t.data() + 12, ~uint64_t{0});
  write_bytes(d.file("products/toc.bin"), t);
  auto rr = pack::PackReader::open_rooted(d.path(), "/r");
  ASSERT_TRUE(rr && rr->rows());
  EXPECT_EQ(rr->entry_count(), 30u);
  write_bytes(d.file("products/toc.bin"), toc);

  // Directory scan names: 007.pack and +7.pack count as bucket 7; others are
  // ignored.
  ScratchDir s;
  fs::create_directories(s.file("products"));
  // The number stored inside the file is passed separately from the file name, so a test can
  // combine the two freely.
  auto bucket_file = [&](uint32_t n, const std::string& path, const std::string& body) {
    std::vector<uint8_t> b = header(pack::kBucketMagic, 1);
    pack::put_u32(b, n);
    put_record(b, path, body);
    return b;
  };
  write_bytes(s.file("products/007.pack"), bucket_file(7, "a.rs", "A"));
  // Bucket numbers end at 4095, so this name is one too high even though the number inside is
  // valid.
  write_bytes(s.file("products/4096.pack"), bucket_file(0, "b.rs", "B"));
  write_bytes(s.file("products/x.pack"), bucket_file(0, "c.rs", "C"));
  write_bytes(s.file("products/7.pack.tmp"), bucket_file(7, "d.rs", "D"));
  // A flat pack lies beside the buckets from here on. It must stay unused as long as one bucket
  // file is valid.
  write_bytes(s.file("products.pack"), header(pack::kPackMagic, 2));
  auto sr = pack::PackReader::open_rooted(s.path(), "/r");
  ASSERT_TRUE(sr && sr->bucketed());
  EXPECT_EQ(body_text(sr, "/r/a.rs"), "A");
  EXPECT_EQ(sr->entry_count(), 1u);
  EXPECT_EQ(sr->bucket_slots(7).size(), 1u);
  ::unlink(s.file("products/007.pack").c_str());
  write_bytes(s.file("products/+7.pack"), bucket_file(7, "e.rs", "E"));
  sr = pack::PackReader::open_rooted(s.path(), "/r");
  EXPECT_EQ(body_text(sr, "e.rs"), "E");
  // No valid bucket file: the flat pack serves.
  ::unlink(s.file("products/+7.pack").c_str());
  sr = pack::PackReader::open_rooted(s.path(), "/r");
  ASSERT_TRUE(sr);
  EXPECT_FALSE(sr->bucketed());
}

TEST(IngestPack, BucketedNeedsARootAndStripsOneSlashOutsideIt) {
  ScratchDir d;
  // Bucketed entries are stored under paths relative to the root, so without a root finish fails
  // instead of guessing one.
  auto done = publish(d.path(), nullptr, std::nullopt, {PackFormat::Bucketed}, {{"/r/a.rs", "A"}}, {"/r/a.rs"});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), "bucketed pack publish requires the canonical tree root");
  // The spool outlives a failed finish, while the successful publications above leave none behind.
  EXPECT_TRUE(fs::exists(d.file("products.pack.spool")));

  ScratchDir e;
  ASSERT_TRUE(publish(e.path(), nullptr, std::string("/r"), {PackFormat::Bucketed}, {{"/elsewhere/x.rs", "X"}}, {})
                  .ok());
  auto r = pack::PackReader::open_rooted(e.path(), "/r");
  ASSERT_TRUE(r);
  std::vector<pack::BucketSlot> names;
  // Relies on 16 buckets, the default for so small a pack when PELNAR_PACK_BUCKETS is not set.
  for (uint32_t b = 0; b < 16; ++b)
    for (auto& s : r->bucket_slots(b)) names.push_back(s);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].name, "elsewhere/x.rs");
}

TEST(IngestPack, BufferPool) {
  ScratchDir d;
  auto w = pack::PackWriter::create(d.path(), nullptr, std::nullopt, {PackFormat::Flat});
  auto pool = w.buf_pool();
  pack::Buffer exact;
  // A capacity of exactly the limit is still kept: the buffer comes back empty but with its
  // storage, which is what saves the next allocation. One byte more and the pool lets it go.
  exact.reserve(pack::kMaxKeptBuffer);
  exact.push_back(1);
  pool.give(std::move(exact));
  auto back = pool.take();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 0u);
  EXPECT_GE(back->capacity(), pack::kMaxKeptBuffer);
  pack::Buffer big;
  big.reserve(pack::kMaxKeptBuffer + 1);
  pool.give(std::move(big));
  EXPECT_FALSE(pool.take());
  // The pool is empty at this point, so the count below is exact: of 65 buffers given, the last
  // finds 64 held and is dropped.
  for (int i = 0; i < 65; ++i) pool.give(pack::Buffer(4));
  int n = 0;
  while (pool.take()) ++n;
  EXPECT_EQ(n, 64);
}

TEST(IngestPack, SameThreadSendsBeyondTheBoundedCapacity) {
  ScratchDir d;
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 2000; ++i) many.emplace_back("/r/m" + std::to_string(i), std::to_string(i));
  // The paths list is empty, and yet all 2000 products are published because they were sent. The
  // sends finish on this thread before anything drains, which the unlimited channel in publish
  // allows.
  ASSERT_TRUE(publish(d.path(), nullptr, std::string("/r"), {PackFormat::Bucketed}, many, {}).ok());
  auto r = pack::PackReader::open_rooted(d.path(), "/r");
  EXPECT_EQ(r->entry_count(), 2000u);
  EXPECT_EQ(body_text(r, "/r/m1999"), "1999");
}

TEST(IngestPack, ConcurrentProducersWithTheBoundedChannel) {
  ScratchDir d;
  auto w = pack::PackWriter::create(d.path(), nullptr, std::nullopt, {PackFormat::Flat});
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns its sink and pool handle, taken here before it starts. They are destroyed
    // with the lambda, so no sender is left once the producers are done.
    producers.emplace_back([tx = w.sink(), pool = w.buf_pool(), t]() mutable {
      for (int i = 0; i < 1500; ++i) {
        pack::Buffer b = pool.take_or_new();
        b.push_back(static_cast<uint8_t>(i));
        // Thread and loop number make each path unique, so 4 x 1500 sends must end as 6000
        // entries; a lost message would show in the count.
        EXPECT_FALSE(tx.send(pack::PackMsg{"/p" + std::to_string(t) + "/" + std::to_string(i), std::move(b)}));
      }
    });
  }
  // finish has to run beside the producers: with a bounded channel they may wait for room that the
  // drain alone makes.
  std::thread drain([&w] { EXPECT_TRUE(std::move(w).finish({}).ok()); });
  for (auto& p : producers) p.join();
  drain.join();
  auto r = pack::PackReader::open_rooted(d.path(), "");
  EXPECT_EQ(r->entry_count(), 6000u);
}

// Every file under products/ of two generations, by name.
std::map<std::string, std::vector<uint8_t>> bucket_files(const ScratchDir& d) {
  // A map compares by file name, so the order in which the directory is listed does not matter.
  // The table file is included, and with it the hash of each bucket.
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : fs::directory_iterator(d.file("products")))
    out[e.path().filename().string()] = read_bytes(e.path().string());
  return out;
}

// A first build writes each bucket as soon as its listed paths are in,
// before the last product comes; what it publishes is byte for byte what a
// publication writing every bucket at the end makes (here: one over an
// empty prior pack, which writes none early): with a listed file never
// sent, a body sent again after its bucket was written, a path sent that
// is not listed, and fewer products than listed paths changing the bucket
// count.
TEST(IngestPack, BucketsWrittenWhileProductsComeMatchTheEndsPublication) {
  // Leaves the bucket count to follow the number of entries, which the last case depends on.
  EnvGuard unset("PELNAR_PACK_BUCKETS", nullptr);
  ScratchDir empty;
  ASSERT_TRUE(publish(empty.path(), nullptr, std::string("/r"), {PackFormat::Bucketed}, {}, {}).ok());
  auto none = pack::PackReader::open_rooted(empty.path(), "/r");
  ASSERT_TRUE(none);

  struct Case {
    const char* name;
    int listed;
    std::vector<std::pair<std::string, std::string>> sent;
  };
  std::vector<Case> cases;
  cases.push_back({"all", 60, files(60, "v")});
  {
    auto sent = files(60, "v");
    // This is f11.rs. Its bucket never becomes complete while products come in, so it can be
    // written only at the end.
    sent.erase(sent.begin() + 11);  // listed, never sent
    sent.push_back({"/r/src/f3.rs", "again"});  // its bucket is written by now
    sent.push_back({"/r/extra.rs", "unlisted"});
    cases.push_back({"gaps", 60, sent});
  }
  // 1100 listed paths need 18 buckets, rounded up to 32, but the 1000 products sent need exactly
  // 16. Buckets written early for 32 must not survive into the published pack.
  cases.push_back({"fewer", 1100, files(1000, "v")});  // 32 buckets listed, 16 published

  for (const Case& c : cases) {
    ScratchDir early, end;
    // The list is made from the listed count and not from what was sent, so extra.rs stays
    // unlisted and f11.rs stays listed.
    const std::vector<std::string> listed = paths_of(files(c.listed, "v"));
    ASSERT_TRUE(publish(early.path(), nullptr, std::string("/r"), {PackFormat::Bucketed}, c.sent, listed).ok())
        << c.name;
    ASSERT_TRUE(publish(end.path(), none, std::string("/r"), {PackFormat::Bucketed}, c.sent, listed).ok()) << c.name;
    EXPECT_EQ(bucket_files(early), bucket_files(end)) << c.name;
    auto r = pack::PackReader::open_verified(early.path(), "/r");
    ASSERT_TRUE(r) << c.name;
    // Of two bodies sent for one path the later counts, even when its bucket was already written
    // with the first.
    EXPECT_EQ(body_text(r, "/r/src/f3.rs"), std::string(c.name) == "gaps" ? "again" : "v3") << c.name;
  }
}

}  // namespace
