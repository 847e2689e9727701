// The pack-writer thread: a full drain and publication joined from the
// driver's side, a spool that cannot be created, and a bucketed layout
// without its root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ingest/pack/reader.h"
#include "ingest/pack/writer.h"
#include "ingest/pack_thread.h"
#include "ingest/producer.h"
#include "test_util.h"

namespace pack = pelnar::ingest::pack;
namespace fs = std::filesystem;
using pelnar::ingest::PackWriterThread;
using pelnar::testing_util::ScratchDir;

namespace {

using pelnar::testing_util::bytes_of;

// Runs pack writers on their own thread and takes the outcome from join, where failures of the
// spool or of publication surface. Senders are taken from a writer before it is moved into the
// thread, because the moved-from writer can no longer be asked for one. The thread publishes once
// the last sender is gone, so the test that publishes drops both of its senders before it joins.
TEST(IngestPackThread, DrainsSendersAndPublishesWhenTheLastIsGone) {
  ScratchDir d;
  auto w = pack::PackWriter::create(d.path(), nullptr, std::nullopt, {pack::PackFormat::Flat});
  auto sink = pelnar::ingest::pack_sink(w.sink());
  auto tx = w.sink();
  // c.py is listed but never sent: publication still succeeds, and the pack ends up with two
  // entries, not three.
  auto t = PackWriterThread::start(std::move(w), {"/r/a.py", "/r/b.py", "/r/c.py"});
  ASSERT_TRUE(sink("/r/b.py", bytes_of("BB")).ok());
  // send returns something only when it fails, so false means the message was taken.
  EXPECT_FALSE(tx.send(pack::PackMsg{"/r/a.py", bytes_of("AAA")}));
  sink = nullptr;
  tx.reset();
  ASSERT_TRUE(t.join().ok());
  EXPECT_FALSE(fs::exists(fs::path(d.path()) / "products.pack.spool"));
  auto r = pack::PackReader::open_rooted(d.path(), "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->entry_count(), 2u);
  auto a = r->get("/r/a.py");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::string(a->begin(), a->end()), "AAA");
  EXPECT_FALSE(r->get("/r/c.py").has_value());
}

TEST(IngestPackThread, SpoolFailureClosesTheChannelAndJoinGivesTheCause) {
  ScratchDir d;
  const std::string missing = (fs::path(d.path()) / "no" / "such").string();
  auto w = pack::PackWriter::create(missing, nullptr, std::nullopt, {pack::PackFormat::Flat});
  auto sink = pelnar::ingest::pack_sink(w.sink());
  auto t = PackWriterThread::start(std::move(w), {});
  auto joined = t.join();
  ASSERT_FALSE(joined.ok());
  EXPECT_NE(std::string(joined.error().message()), "pack writer panicked");
  // The join comes first, so the receiver is certain to be gone and this send has to be refused.
  auto sent = sink("/r/a.py", bytes_of("A"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(std::string(sent.error().message()), "pack sink closed");
}

TEST(IngestPackThread, BucketedWithoutRootFails) {
  ScratchDir d;
  auto w = pack::PackWriter::create(d.path(), nullptr, std::nullopt, pack::PackFormat{pack::PackFormat::Bucketed});
  auto t = PackWriterThread::start(std::move(w), {});
  auto joined = t.join();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(std::string(joined.error().message()), "bucketed pack publish requires the canonical tree root");
}

}  // namespace
