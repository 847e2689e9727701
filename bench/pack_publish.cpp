// Product pack publication: a full bucketed publish of N synthetic products
// (MB/s), a republish after one change (files and bytes written), opening
// through the table of contents, and lookups per second.
// Usage: pack_publish [entries=100000] [body bytes=300]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "ingest/pack/format.h"
#include "ingest/pack/reader.h"
#include "ingest/pack/writer.h"

using namespace pelnar;
using namespace pelnar::ingest::pack;
namespace fs = std::filesystem;

namespace {
// Measures a pack's life in a temporary directory: a full publish into g1, opening it, a republish
// into g2 with one changed body, then lookups in g2. Each stage feeds the next, so the order
// matters: the reader opened on g1 becomes the prior of the second writer, and g1 must still be on
// disk when the files of g2 are compared with it.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Written {
  size_t files = 0;
  uint64_t bytes = 0;
};

// Files of `dir`/products whose inode is not shared with `prior`/products.
Written fresh_files(const std::string& dir, const std::string& prior) {
  Written w;
  for (const auto& e : fs::directory_iterator(dir + "/products")) {
    struct stat a, b;
    ::stat(e.path().c_str(), &a);
    std::string other = prior + "/products/" + e.path().filename().string();
    // A file carried over as a hard link has the same inode number in both directories. Comparing
    // the number alone is enough because both lie under one temporary directory. A name missing
    // from the prior makes stat fail and counts as fresh.
    if (::stat(other.c_str(), &b) == 0 && a.st_ino == b.st_ino) continue;
    ++w.files;
    w.bytes += static_cast<uint64_t>(a.st_size);
  }
  return w;
}
}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t body = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300;
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/pack-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string base = tmpl;
  const std::string g1 = base + "/g1", g2 = base + "/g2";
  fs::create_directories(g1);
  fs::create_directories(g2);
  const std::string root = "/src/tree";
  std::vector<std::string> paths;
  // The running number keeps each path unique while the files spread over 97 folders: i = 100
  // gives pkg3/file100.rs.
  for (size_t i = 0; i < n; ++i) paths.push_back(root + "/pkg" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".rs");

  std::mt19937 rng(1);
  auto t0 = std::chrono::steady_clock::now();
  {
    auto w = PackWriter::create(g1, nullptr, root, {PackFormat::Bucketed});
    // Bodies are sent from a second thread while finish runs on this one. The thread owns its
    // sender, and until the join it alone uses rng.
    std::thread producer([&, tx = w.sink(), pool = w.buf_pool()]() mutable {
      for (const auto& p : paths) {
        Buffer b = pool.take_or_new();
        b.resize(body, static_cast<uint8_t>(rng()));
        tx.send(PackMsg{p, std::move(b)});
      }
    });
    auto done = std::move(w).finish(paths);
    // Joined before the result is checked, because destroying a joinable std::thread on the early
    // return would terminate the program.
    producer.join();
    if (!done) {
      std::fprintf(stderr, "publish: %s\n", done.error().message().c_str());
      return 1;
    }
  }
  double full = since(t0);
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(g1 + "/products")) total += fs::file_size(e.path());
  std::printf("full publish: %zu entries, %.1f MB in %.1f ms: %.0f MB/s\n", n, total / 1e6, full * 1e3,
              total / 1e6 / full);

  t0 = std::chrono::steady_clock::now();
  auto prior = PackReader::open_rooted(g1, root);
  double open = since(t0);
  std::printf("open through toc.bin: %.2f ms (rows %s)\n", open * 1e3, prior && prior->rows() ? "yes" : "no");

  t0 = std::chrono::steady_clock::now();
  {
    auto w = PackWriter::create(g2, prior, root, {PackFormat::Bucketed}, util::kUnbounded);
    {
      auto tx = w.sink();
      // With 100000 entries this changes pkg45/file50000.rs.
      tx.send(PackMsg{paths[n / 2], Buffer(body, 7)});
    }
    // The full path list is passed again although only one body was sent.
    auto done = std::move(w).finish(paths);
    if (!done) return 1;
  }
  double re = since(t0);
  Written fresh = fresh_files(g2, g1);
  std::printf("republish after one change: %.1f ms, %zu files written (%llu bytes, toc.bin included)\n", re * 1e3,
              fresh.files, static_cast<unsigned long long>(fresh.bytes));

  auto reader = PackReader::open_rooted(g2, root);
  t0 = std::chrono::steady_clock::now();
  size_t found = 0;
  const size_t lookups = 1000000;
  // The stride 7919 is prime, so unless n is a multiple of it the lookups jump about yet reach
  // every path: with 100000 entries, each one ten times.
  for (size_t i = 0; i < lookups; ++i) found += reader->get(paths[(i * 7919) % n]).has_value();
  double lk = since(t0);
  std::printf("lookups: %zu found of %zu, %.2f M lookups/s\n", found, lookups, lookups / lk / 1e6);
  fs::remove_all(base);
  return 0;
}
