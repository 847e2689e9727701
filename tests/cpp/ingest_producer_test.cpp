// The per-file producer: blobs, the content check, fresh extraction, skips
// and a pack writer that has gone away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tree_sitter/api.h>

#include <memory>
#include <optional>

#include "core/tree_sitter.h"
#include "ingest/apply.h"
#include "ingest/identity.h"
#include "ingest/pack/writer.h"
#include "ingest/producer.h"
#include "ingest/product.h"
#include "kg/writer.h"
#include "resolve/intern.h"
#include "ingest_test_util.h"
#include "test_util.h"
#include "util/hash.h"

namespace pelnar::ingest {
namespace {

using testing_util::ScratchDir;

using testing_util::stat_of;

// Checks which path a file takes through produce: reuse of a prior pack entry, a cached blob, a
// fresh extraction or a skip. The fixture ties a pack writer's channel and buffer pool, an
// extractor and an empty blob directory into the environment that produce reads; tests then plant
// a blob or a prior pack to steer it. Member order matters: env is declared after the extractor
// and the writer, so it is destroyed before the parts it refers to.
struct Fixture {
  ScratchDir dir;
  outline::OutlineExtractor extractor = outline::OutlineExtractor::create().value();
  std::optional<pack::PackWriter> writer;
  std::unique_ptr<ProducerEnv> env = std::make_unique<ProducerEnv>();
  std::vector<uint8_t> source, scratch;

  Fixture() {
    writer.emplace(pack::PackWriter::create(dir.path(), nullptr, std::nullopt, pack::PackFormat{}));
    env->products_dir = dir.file("products");
    std::filesystem::create_directories(env->products_dir);
    env->rules_fingerprint = extractor.rules_fingerprint();
    env->pack_tx = writer->sink();
    env->pool = writer->buf_pool();
    env->extractor = &extractor;
  }
  // A blob for `stat` stamped with `mtime_ns`.
  void write_blob(const FileStat& stat, uint64_t mtime_ns, std::string_view source_text) {
    product::FileProduct p;
    p.size = stat.size;
    // Taken apart from stat so that a test can plant a blob whose stamp disagrees with the file
    // while size, hash and identity still agree.
    p.mtime_ns = mtime_ns;
    p.source_hash = util::xxh3_64(source_text);
    p.extraction_identity = *extraction_identity_for_path(stat.path, env->rules_fingerprint);
    p.error_nodes = 2;
    p.error_bytes = 9;
    product::Bytes bytes;
    ASSERT_TRUE(product::encode_product_into(p, bytes));
    const std::string name = blob_name(stat.path);
    testing_util::write_bytes(env->products_dir + "/" + name, bytes);
    env->blob_names.insert(name);
  }
};

TEST(IngestProducer, BlobNameIsHexDigestOfThePath) {
  const std::string name = blob_name("/src/a.py");
  ASSERT_EQ(name.size(), 64u + 4u);
  EXPECT_EQ(name.substr(64), ".ppb");
  // The first character outside the lowercase hex set sits at index 64, the dot of the suffix, so
  // the 64 before it are hex digits.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_NE(blob_name("/src/b.py"), name);
}

// A stamp at least two seconds away from t, on either side, is accepted without opening the file.
// A nearer one, or verify being set, makes the outcome depend on the hash of the content, and a
// file that cannot be read then counts as not matching.
TEST(IngestProducer, ContentCheckTrustsOnlyDistantStamps) {
  ScratchDir dir;
  const std::string path = dir.file("f.py");
  testing_util::write_text(path, "x = 1\n");
  const uint64_t good = util::xxh3_64(std::string_view("x = 1\n"));
  const uint64_t t = 10'000'000'000ull;
  struct Case {
    uint64_t mtime;
    bool verify;
    std::string path;
    uint64_t hash;
    bool accepted;
  };
  // The trusted cases name a file that does not exist and a hash of 1, so they can pass only if
  // nothing is read. The limit is inclusive: 2,000,000,000 ns is trusted and 1,999,999,999 ns is
  // not.
  const Case cases[] = {
      {t + 2'000'000'000ull, false, "/no/such/file", 1, true},  // 2 s apart: trusted unread
      {t - 2'000'000'000ull, false, "/no/such/file", 1, true},
      {t + 1'999'999'999ull, false, path, good, true},  // racy: hashed
      {t + 1'999'999'999ull, false, path, good + 1, false},
      {t + 5'000'000'000ull, true, path, good + 1, false},  // verification always hashes
      {t + 5'000'000'000ull, true, path, good, true},
      {t, false, "/no/such/file", good, false},  // racy and unreadable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_check(t, c.verify, c.mtime, true, c.hash, FileStat{c.path, 6, c.mtime}), c.accepted) << c.mtime << " " << c.path;
  }
}

// With neither a blob nor a prior pack planted, produce has to parse the file. The encoded bytes
// must carry the size and mtime of the stat it was given, since a stored product is matched
// against the file's stamp on a later run.
TEST(IngestProducer, FreshExtractionEncodesWithTheFileStamp) {
  Fixture f;
  const std::string path = f.dir.file("mod.py");
  testing_util::write_text(path, "def run(a, b):\n    return go(a)\n");
  const FileStat st = stat_of(path);
  auto work = produce(*f.env, st, f.source, f.scratch);
  ASSERT_TRUE(work.ok());
  ASSERT_EQ(work.value().kind, StreamWork::Kind::ParsedEncoded);
  EXPECT_EQ(work.value().path, path);
  auto view = product::decode_product_view(work.value().bytes);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view.value().size, st.size);
  EXPECT_EQ(view.value().mtime_ns, st.mtime_ns);
  EXPECT_EQ(view.value().items.size(), 1u);
}

// Text that is not UTF-8 is parsed in its repaired form; the product keeps
// the hash of the file's own bytes and names carry U+FFFD.
TEST(IngestProducer, TextThatIsNotUtf8IsExtracted) {
  Fixture f;
  const std::string path = f.dir.file("latin.py");
  // 0xE7 followed by an ASCII letter is not valid UTF-8. The escape ends before the o, which is no
  // hex digit, so the literal holds a single byte there.
  const std::string text = "# Auteur: Fran\xe7ois\ndef greet(who=\"Fran\xe7ois\"):\n    pass\n";
  testing_util::write_text(path, text);
  const FileStat st = stat_of(path);
  auto work = produce(*f.env, st, f.source, f.scratch);
  ASSERT_TRUE(work.ok());
  ASSERT_EQ(work.value().kind, StreamWork::Kind::ParsedEncoded);
  auto view = product::decode_product_view(work.value().bytes);
  ASSERT_TRUE(view.ok());
  // Hashing the repaired text instead would make a later check against the file's own bytes fail.
  EXPECT_EQ(view.value().source_hash, util::xxh3_64(text));
  ASSERT_EQ(view.value().items.size(), 1u);
  EXPECT_EQ(view.value().items[0].entry.name.view(), "greet");
  // The one bad byte becomes the three bytes EF BF BD, so the signature is two bytes longer than
  // in the file.
  EXPECT_EQ(view.value().items[0].entry.signature.view(), "def greet(who=\"Fran\xEF\xBF\xBDois\"):");
  EXPECT_TRUE(f.env->left_out.empty());
}

// A fresh file's work keeps the parts its bytes were encoded from; applying
// them gives what applying the bytes read back gives, row for row. Produced
// under a tree arena scope, as the stream's workers do, the work keeps no
// tree: the arena is already given back while the parts are applied.
TEST(IngestProducer, KeptPartsApplyAsTheirEncodingReadBack) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"calls.py",
       "import os\nfrom pkg.mod import helper as h\nimport requests\n\n\n"
       "class Store(Base):\n    def put(self, key: str, value: int = 0) -> bool:\n"
       "        self.log.write(key, level=2)\n        return h(key, value, mode=\"fast\")\n\n"
       "    def get(self, key: str) -> 'Store':\n        return requests.get(\"/api/items\", timeout=3)\n\n\n"
       "def top(a, b: float, *rest, **kw) -> None:\n    Store().put(os.path.join(a, \"x\"), b)\n"
       "    total = sum(x * 2 for x in rest)\n    return total\n"},
      {"latin.py", "# Fran\xe7ois\ndef greet(who=\"Fran\xe7ois\") -> str:\n    return fmt(who, sep=\"\xe7\")\n"},
      {"app.ts",
       "import { api } from './api';\nexport class Box<T> {\n  open(n: number): string { return api.call(n, 'x'); }\n}\n"
       "export function load(url: string) { return fetch('/api/load', { method: 'POST' }); }\n"},
      {"broken.py", "def ok(a):\n    return a\n\ndef bad(:\n    call(1, 2\n"},
      {"empty.py", ""},
      {"page.html",
       "<html><body><p>hi</p>\n<script>\nfunction go(a) { return fetch('/api/go', { method: 'GET' }).then(a); }\n"
       "</script></body></html>\n"},
  };
  // Totals over all the cases: two empty tables compare equal, so these show at the end that the
  // comparisons had rows to work on.
  size_t args = 0, params = 0, rets = 0, sigs = 0, reqs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string path = f.dir.file(c.name);
    testing_util::write_text(path, c.text);
    core::TreeArenaScope tree_arena;
    auto work = produce(*f.env, stat_of(path), f.source, f.scratch);
    ASSERT_TRUE(work.ok());
    // The scope is still open here, so the zero shows that produce itself gave the memory back;
    // parts that still pointed into a tree would now dangle.
    EXPECT_EQ(ts_arena_bytes(), 0u);
    ASSERT_EQ(work.value().kind, StreamWork::Kind::ParsedEncoded);
    ASSERT_NE(work.value().fresh, nullptr);
    auto view = product::decode_product_view(work.value().bytes);
    ASSERT_TRUE(view.ok()) << view.error().message();

    resolve::Interner in_view, in_parts;
    auto w_view = kg::KgWriter::new_in_memory();
    auto w_parts = kg::KgWriter::new_in_memory();
    std::vector<resolve::Reference> r_view, r_parts;
    FlowSidecar s_view, s_parts;
    apply_product_view_with_args(in_view, path, view.value(), w_view, r_view, s_view);
    apply_parts_with_args(in_parts, path, work.value().fresh->parts, w_parts, r_parts, s_parts);

    ASSERT_EQ(w_parts.row_count(), w_view.row_count());
    for (uint64_t row = 0; row < w_view.row_count(); ++row) {
      auto a = w_view.definition(row), b = w_parts.definition(row);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(b->name, a->name);
      EXPECT_EQ(b->path, a->path);
      EXPECT_EQ(b->kind.code, a->kind.code);
      EXPECT_EQ(b->exported, a->exported);
    }
    ASSERT_EQ(r_parts.size(), r_view.size());
    for (size_t i = 0; i < r_view.size(); ++i) {
      EXPECT_EQ(r_parts[i], r_view[i]) << i;
      // Name handles belong to their interner, so equal handles alone would not prove equal names;
      // the texts are looked up on each side.
      EXPECT_EQ(in_parts.text_of(r_parts[i].name), in_view.text_of(r_view[i].name));
    }
    EXPECT_EQ(s_parts.args, s_view.args);
    EXPECT_EQ(s_parts.params, s_view.params);
    EXPECT_EQ(s_parts.rets, s_view.rets);
    EXPECT_EQ(s_parts.sigs, s_view.sigs);
    ASSERT_EQ(s_parts.reqs.size(), s_view.reqs.size());
    for (size_t i = 0; i < s_view.reqs.size(); ++i) {
      EXPECT_EQ(s_parts.reqs[i].verb, s_view.reqs[i].verb);
      EXPECT_EQ(s_parts.reqs[i].target, s_view.reqs[i].target);
      EXPECT_EQ(s_parts.reqs[i].id, s_view.reqs[i].id);
      EXPECT_EQ(s_parts.reqs[i].start, s_view.reqs[i].start);
      EXPECT_EQ(s_parts.reqs[i].end, s_view.reqs[i].end);
    }
    args += s_view.args.size();
    params += s_view.params.size();
    rets += s_view.rets.size();
    sigs += s_view.sigs.size();
    reqs += s_view.reqs.size();
  }
  // Every kind of side row was compared somewhere.
  EXPECT_GT(args, 0u);
  EXPECT_GT(params, 0u);
  EXPECT_GT(rets, 0u);
  EXPECT_GT(sigs, 0u);
  EXPECT_GT(reqs, 0u);
}

TEST(IngestProducer, SkipsReturnTheEncodeBufferAndAreNamed) {
  Fixture f;
  const std::string nolang = f.dir.file("notes.zzqq");
  testing_util::write_text(nolang, "hello\n");
  for (const auto& path : {nolang, f.dir.file("missing.py")}) {
    // A buffer with a recognizable capacity goes into the pool. A skip that took it for encoding
    // and failed to give it back would cost the pool one buffer per skipped file.
    pack::Buffer spare;
    spare.reserve(128);
    f.env->pool.give(std::move(spare));
    FileStat st{path, 5, 1};
    auto work = produce(*f.env, st, f.source, f.scratch);
    ASSERT_TRUE(work.ok());
    EXPECT_EQ(work.value().kind, StreamWork::Kind::Skip) << path;
    auto back = f.env->pool.take();
    ASSERT_TRUE(back.has_value()) << path;
    EXPECT_GE(back->capacity(), 128u);
  }
  EXPECT_EQ(f.env->left_out, (std::vector<std::string>{nolang, f.dir.file("missing.py")}));
  // A file gone since the scan is named with the reason.
  using Reasons = std::vector<std::pair<std::string, std::string>>;
  // An unknown language adds no reason, so the list holds one pair although two files were left
  // out.
  EXPECT_EQ(f.env->left_out_reasons,
            (Reasons{{f.dir.file("missing.py"), "could not be read: No such file or directory"}}));
}

TEST(IngestProducer, MatchingBlobIsCachedAndSentToThePack) {
  Fixture f;
  const std::string path = f.dir.file("mod.py");
  const std::string text = "def run():\n    pass\n";
  testing_util::write_text(path, text);
  const FileStat st = stat_of(path);
  // Stamp, size, hash and identity all agree with the file, so the blob holds up whether or not
  // its content is checked.
  f.write_blob(st, st.mtime_ns, text);
  auto work = produce(*f.env, st, f.source, f.scratch);
  ASSERT_TRUE(work.ok());
  ASSERT_EQ(work.value().kind, StreamWork::Kind::Cached);
  // The source itself has no syntax errors. The 2 nodes and 9 bytes are the counts write_blob
  // stored, which a cached product adds to the run's totals without a parse.
  EXPECT_EQ(f.env->files_with_parse_errors.load(), 1u);
  EXPECT_EQ(f.env->parse_errors.load(), 2u);
  EXPECT_EQ(f.env->parse_error_bytes.load(), 9u);
}

TEST(IngestProducer, BlobOneNanosecondOffIsIgnored) {
  Fixture f;
  const std::string path = f.dir.file("mod.py");
  const std::string text = "def run():\n    pass\n";
  testing_util::write_text(path, text);
  const FileStat st = stat_of(path);
  // Only the stamp differs, by the smallest possible step, so the comparison must be exact and not
  // rounded to coarser file times.
  f.write_blob(st, st.mtime_ns + 1, text);
  auto work = produce(*f.env, st, f.source, f.scratch);
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(work.value().kind, StreamWork::Kind::ParsedEncoded);
}

TEST(IngestProducer, BlobAfterThePackWriterEndedFails) {
  Fixture f;
  const std::string path = f.dir.file("mod.py");
  const std::string text = "x = 1\n";
  testing_util::write_text(path, text);
  const FileStat st = stat_of(path);
  // A matching blob is needed to reach the failure: the cached path sends the bytes to the pack
  // from inside produce.
  f.write_blob(st, st.mtime_ns, text);
  f.writer.reset();  // the receiving end is gone
  auto work = produce(*f.env, st, f.source, f.scratch);
  ASSERT_FALSE(work.ok());
  EXPECT_EQ(work.error().message(), kPackWriterFailed);

  auto sink = pack_sink(f.env->pack_tx);
  auto sent = sink(path, pack::Buffer{1, 2, 3});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), kPackSinkClosed);
}

TEST(IngestProducer, ScratchIsTrimmedToTwoMebibytes) {
  Fixture f;
  const std::string path = f.dir.file("mod.py");
  testing_util::write_text(path, "x = 1\n");
  // One buffer is oversized by capacity alone (three times the cap, with no content) and the other
  // by size (10 bytes over), so both kinds of growth are trimmed.
  f.source.reserve(kScratchCap * 3);
  f.scratch.resize(kScratchCap + 10);
  auto work = produce(*f.env, stat_of(path), f.source, f.scratch);
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(f.source.capacity(), kScratchCap);
  EXPECT_EQ(f.scratch.capacity(), kScratchCap);
  EXPECT_TRUE(f.scratch.empty());
}

}  // namespace
}  // namespace pelnar::ingest

namespace pelnar::ingest {
namespace {

// A flat prior pack holding `bytes` for `path`, opened.
std::shared_ptr<const pack::PackReader> prior_pack(const std::string& gen, const std::string& path,
                                                   pack::Buffer bytes) {
  std::filesystem::create_directories(gen);
  pack::PackFormat flat;
  flat.layout = pack::PackFormat::Flat;
  auto w = pack::PackWriter::create(gen, nullptr, std::nullopt, flat, util::kUnbounded);
  // The sink is a temporary that dies with this statement, so no sender is left when finish drains
  // the channel. EXPECT is used because ASSERT cannot return from a function that has a result.
  EXPECT_FALSE(w.sink().send(pack::PackMsg{path, std::move(bytes)}).has_value());
  EXPECT_TRUE(std::move(w).finish({path}).ok());
  return pack::PackReader::open_rooted(gen, "");
}

TEST(IngestProducer, PriorPackEntryReusedWhenValidAndRejectedWhenShort) {
  Fixture f;
  const std::string path = f.dir.file("mod.py");
  const std::string text = "def run():\n    pass\n";
  testing_util::write_text(path, text);
  const FileStat st = stat_of(path);
  // No items are filled in although the source has a function: reuse is decided from the stored
  // header fields, not by comparing the product with a parse.
  product::FileProduct p;
  p.size = st.size;
  p.mtime_ns = st.mtime_ns;
  p.source_hash = util::xxh3_64(text);
  p.extraction_identity = *extraction_identity_for_path(path, f.env->rules_fingerprint);
  product::Bytes good;
  ASSERT_TRUE(product::encode_product_into(p, good));

  f.env->prior = prior_pack(f.dir.file("gen1"), path, good);
  ASSERT_NE(f.env->prior, nullptr);
  auto reused = produce(*f.env, st, f.source, f.scratch);
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused.value().kind, StreamWork::Kind::Reused);

  // With verification on, a content hash that no longer matches is
  // extracted afresh.
  product::FileProduct stale = p;
  // Flipping one bit guarantees a different hash while size, stamp and identity still match.
  stale.source_hash ^= 1;
  product::Bytes stale_bytes;
  ASSERT_TRUE(product::encode_product_into(stale, stale_bytes));
  f.env->prior = prior_pack(f.dir.file("gen2"), path, stale_bytes);
  f.env->verify = true;
  auto fresh = produce(*f.env, st, f.source, f.scratch);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.value().kind, StreamWork::Kind::ParsedEncoded);
  f.env->verify = false;

  // The header takes 52 bytes. The first 40 hold the magic, generation, size, stamp, hash and
  // identity, and 43 stop one byte short of the end of the error node count, so matching fields
  // alone must not be enough for reuse.
  pack::Buffer short_entry(good.begin(), good.begin() + 43);
  f.env->prior = prior_pack(f.dir.file("gen3"), path, short_entry);
  auto again = produce(*f.env, st, f.source, f.scratch);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().kind, StreamWork::Kind::ParsedEncoded);
}

}  // namespace
}  // namespace pelnar::ingest
