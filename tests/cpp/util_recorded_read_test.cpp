// Reading a file no further than the length its format records, and
// opening model files that may be links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"
#include "util/bytes.h"
#include "util/model_file.h"
#include "util/recorded_read.h"

namespace pelnar::util {
namespace {

using testing_util::ScratchDir;
using testing_util::write_bytes;

// A toy format: "TOY1", u32 record count, then records of (u32 length,
// that many bytes). The measure walks the records as far as the bytes go
// and counts how many bytes it was ever shown.
struct Toy {
  uint64_t shown = 0;
  MeasureLength measure() {
    return [this, count = uint32_t{0}, seen = uint32_t{0}, pos = uint64_t{0}](std::span<const uint8_t> b) mutable {
      shown = b.size();
      if (pos == 0) {
        if (b.size() < 8) return RecordedLength::more(8);
        if (std::string_view(reinterpret_cast<const char*>(b.data()), 4) != "TOY1") return RecordedLength::unreadable();
        count = load_le<uint32_t>(b.data() + 4);
        pos = 8;
      }
      for (; seen < count; ++seen) {
        if (b.size() - pos < 4) return RecordedLength::more(pos + 4);
        const uint64_t next = pos + 4 + load_le<uint32_t>(b.data() + pos);
        if (next > b.size()) return RecordedLength::more(next);
        pos = next;
      }
      return RecordedLength::known(pos);
    };
  }
};

std::vector<uint8_t> toy_file(uint32_t records, uint32_t record_len) {
  std::vector<uint8_t> out(8);
  std::memcpy(out.data(), "TOY1", 4);
  store_le<uint32_t>(out.data() + 4, records);
  for (uint32_t i = 0; i < records; ++i) {
    const size_t at = out.size();
    out.resize(at + 4 + record_len, static_cast<uint8_t>(i));
    store_le<uint32_t>(out.data() + at, record_len);
  }
  return out;
}

TEST(RecordedRead, ReadsNoFurtherThanTheRecordedLengthAndRefusesAnotherLength) {
  ScratchDir dir;
  const std::vector<uint8_t> whole = toy_file(3000, 100);  // about 300 KB: several steps
  const uint64_t gigabyte = uint64_t{1} << 30;
  struct Case {
    const char* what;
    uint64_t size;        // the file's size (grown sparse past the bytes)
    uint64_t max_bytes;
    const char* error;    // none: the whole records come back
  } cases[] = {
      {"exact", whole.size(), kIndexFileMaxBytes, nullptr},
      {"one byte grown", whole.size() + 1, kIndexFileMaxBytes, "bytes, its records end at"},
      {"grown sparse by a gigabyte", whole.size() + gigabyte, kIndexFileMaxBytes, "bytes, its records end at"},
      {"grown past the bound", whole.size() + 8 * gigabyte, kIndexFileMaxBytes, "bytes, its records end at"},
      {"records past the bound", whole.size(), 4096, "is larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(c.what);
    write_bytes(path, whole);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    Toy toy;
    auto read = read_recorded(path, c.max_bytes, toy.measure());
    // Never more than about twice what the format records.
    EXPECT_LE(toy.shown, 2 * whole.size() + (uint64_t{64} << 10));
    // Measured alone, the length recorded and the size, the file read no
    // further than the format needs to tell it: a grown file is the
    // caller's to name.
    Toy measuring;
    auto measured = measure_recorded(path, c.max_bytes, measuring.measure());
    EXPECT_LE(measuring.shown, 2 * whole.size() + (uint64_t{64} << 10));
    if (c.max_bytes < whole.size()) {
      ASSERT_FALSE(measured);
      EXPECT_EQ(measured.error().text(), path + ": is larger than 4096 bytes");
    } else {
      ASSERT_TRUE(measured) << measured.error().text();
      EXPECT_EQ(measured->recorded, std::optional<uint64_t>(whole.size()));
      EXPECT_EQ(measured->size, c.size);
    }
    if (!c.error) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, whole);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, IoKind::InvalidData);
    EXPECT_EQ(read.error().text().rfind(path + ": ", 0), 0u) << read.error().text();
    EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
  }
  // Cut before its format tells its length (inside its records, inside its
  // header, to nothing): refused, naming the least length its bytes imply;
  // measured alone, that least length and its size.
  struct Cut {
    const char* what;
    uint64_t size;
    uint64_t at_least;
  } cuts[] = {
      {"inside its records", whole.size() - 10, whole.size()},
      {"inside its header", 5, 8},
      {"to nothing", 0, 8},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    const std::string cut = dir.file(std::string("cut ") + c.what);
    write_bytes(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.size)));
    Toy toy;
    auto read = read_recorded(cut, kIndexFileMaxBytes, toy.measure());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, IoKind::InvalidData);
    EXPECT_EQ(read.error().text(), cut + ": " + std::to_string(c.size) + " bytes, its records end at " +
                                       std::to_string(c.at_least) + " or later");
    Toy measuring_cut;
    auto measured_cut = measure_recorded(cut, kIndexFileMaxBytes, measuring_cut.measure());
    ASSERT_TRUE(measured_cut);
    EXPECT_EQ(measured_cut->recorded, std::nullopt);
    EXPECT_EQ(measured_cut->at_least, std::optional<uint64_t>(c.at_least));
    EXPECT_EQ(measured_cut->size, c.size);
    Toy judging;
    EXPECT_EQ(recorded_length_damage(cut, kIndexFileMaxBytes, judging.measure()), read.error().text());
  }
  // Not of the format: handed back as read, for the decoder to refuse; the
  // reuse check names it.
  const std::string other = dir.file("other");
  std::vector<uint8_t> not_toy = whole;
  not_toy[0] = 'X';
  write_bytes(other, not_toy);
  ASSERT_EQ(::truncate(other.c_str(), static_cast<off_t>(whole.size() + gigabyte)), 0);
  Toy toy2;
  auto unreadable = read_recorded(other, kIndexFileMaxBytes, toy2.measure());
  ASSERT_TRUE(unreadable);
  EXPECT_LE(unreadable->size(), uint64_t{64} << 10);
  Toy judging_other;
  EXPECT_EQ(recorded_length_damage(other, kIndexFileMaxBytes, judging_other.measure()),
            other + ": " + std::to_string(whole.size() + gigabyte) + " bytes, not of its format");
  Toy judging_whole;
  write_bytes(dir.file("whole"), whole);
  EXPECT_EQ(recorded_length_damage(dir.file("whole"), kIndexFileMaxBytes, judging_whole.measure()), std::nullopt);
  EXPECT_EQ(recorded_length_damage(dir.file("missing"), kIndexFileMaxBytes, judging_whole.measure()), std::nullopt);
  EXPECT_EQ(length_disagrees("/x/f", 10, "header records", 8), "/x/f: 10 bytes, its header records 8");
}

TEST(ModelFile, ALinkIsFollowedOnlyToARegularFile) {
  ScratchDir dir;
  write_bytes(dir.file("blob"), {1, 2, 3});
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* target;  // null: the blob itself, no link
    const char* error;   // none: the blob's bytes
  } cases[] = {
      {"plain", nullptr, nullptr},
      {"link to a file", "blob", nullptr},
      {"link to a link to a file", "link to a file", nullptr},
      {"link to a FIFO", "fifo", "is a symbolic link to a FIFO"},
      {"link to a folder", "folder", "is a symbolic link to a directory"},
      {"link to the zero device", "/dev/zero", "is a symbolic link to a device"},
      {"link to nothing", "gone", "is a symbolic link to nothing (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("blob");
    if (c.target) {
      path = dir.file(c.name);
      const std::string target = c.target[0] == '/' ? c.target : dir.file(c.target);
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    auto read = read_model_file(path);
    if (!c.error) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, (std::vector<uint8_t>{1, 2, 3}));
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), path + ": " + c.error);
  }
  // A FIFO in the file's own place is refused as every index file's is.
  auto fifo = open_model_file(dir.file("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), dir.file("fifo") + ": is a FIFO");
  auto bounded = open_model_file(dir.file("link to a file"), 2);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().text(), dir.file("link to a file") + ": is larger than 2 bytes");
}

}  // namespace
}  // namespace pelnar::util
