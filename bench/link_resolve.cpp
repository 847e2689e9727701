// The link phase's chunked resolution on a synthetic reference spill: a
// table of definitions spread over files (same-file hits, exported names,
// shared names that tie, hidden names and names nothing defines), a spill
// of references to them, resolved with W = 1, 2, 4 and 8 workers. Prints
// references per second, the speed-up over one worker, the peak resident
// memory and the allocations per reference of resolve_chunk once warm.
//
//   link_resolve [references, default 500000] [definitions, default 100000]
//   (the full-size run: link_resolve 5000000 1000000)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kg/writer.h"
#include "resolve/engine.h"
#include "resolve/spill.h"
#include "resolve/table.h"

using namespace pelnar;
using namespace pelnar::resolve;

// Builds a symbol table over made-up Python files, writes random references to a temporary spill
// file, and times link_resolve over that spill at rising worker counts. Everything happens in
// main, in order: define and intern the names, build the table, write and finish the spill, count
// the allocations of one chunk, then run the timed passes. The table, the interner and the
// finished spill are shared by all passes, while each pass gets its own sink and output vectors.
// This counter is fed by the replaced global operator new, so it covers the whole process and is
// read only as a difference around a call.
static std::atomic<uint64_t> g_allocs{0};
// Relaxed order is enough because only the total is read. A zero-size request asks malloc for one
// byte, since malloc(0) may return null and would then be taken for exhausted memory.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

static long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB. It is a high-water mark for the whole process, so a later row
  // can never show less than an earlier one.
  return u.ru_maxrss / 1024;
}

int main(int argc, char** argv) {
  const size_t nrefs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500'000;
  const size_t ndefs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  // Each file yields ten definitions, itself and nine names, so 100,000 definitions make 10,000
  // files; fewer than ten still make one file.
  const size_t files = std::max<size_t>(1, ndefs / 10);
  Interner in;
  auto writer = kg::KgWriter::new_in_memory();
  std::vector<uint64_t> first_def(files);
  std::vector<std::string> paths(files);
  for (size_t f = 0; f < files; ++f) {
    paths[f] = "pkg" + std::to_string(f % 97) + "/mod" + std::to_string(f) + ".py";
    kg::Definition d;
    d.name = paths[f];
    d.qualified_name = paths[f];
    d.path = paths[f];
    d.kind = 0;
    writer.define(d);
    for (size_t k = 0; k < 9; ++k) {
      const std::string name = k == 8 ? "shared" + std::to_string(f % 500) : "fn" + std::to_string(f * 9 + k);
      const std::string q = paths[f] + "#" + name;
      d.name = name;
      d.qualified_name = q;
      d.kind = 8;
      // k = 0, 3 and 6 get flags 0 and the other six get 1, the shared name at k = 8 among them.
      d.flags = k % 3 == 0 ? 0 : 1;
      const uint64_t row = writer.define(d);
      if (k == 0) first_def[f] = row;
      in.intern(name);
    }
  }
  in.intern("nowhere");
  const auto t0 = std::chrono::steady_clock::now();
  SymbolTable table = build_symbol_table_over(writer, in, owner_rows_of(writer));
  const double table_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  char tmpl[] = "/tmp/link-resolve-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return 1;
  close(fd);
  auto w = RefSpillWriter::create(tmpl);
  if (!w.ok()) return 1;
  // A fixed non-zero seed makes the reference sequence the same on each run; this xorshift would
  // stay at zero if it started there.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (size_t j = 0; j < nrefs; ++j) {
    const size_t f = next() % files;
    Reference r;
    r.source = first_def[f];
    r.path = in.intern(paths[f]);
    r.span_start = static_cast<uint32_t>(j);
    r.span_end = static_cast<uint32_t>(j + 5);
    const uint64_t pick = next() % 10;
    // Picks 0 to 3 stay in the file: f = 2 gives fn19 to fn25, leaving out fn18, the source
    // itself. With 10,000 files, each shared name has 20 definitions.
    if (pick < 4) r.name = in.peek("fn" + std::to_string(f * 9 + 1 + next() % 7));
    else if (pick < 7) r.name = in.peek("fn" + std::to_string((next() % files) * 9 + 1));
    else if (pick < 9) r.name = in.peek("shared" + std::to_string(next() % 500));
    else r.name = in.peek("nowhere");
    if (!w.value().write(r).ok()) return 1;
  }
  auto spill = std::move(w.value()).finish();
  if (!spill.ok()) return 1;

  std::printf("references %zu, definitions %zu, files %zu, table build %.2f s\n", nrefs, ndefs, files, table_s);
  const ArgJoin join;
  const ParamTable params;
  const IncludeReach reach;
  const LinkContext cx{in, table, nullptr, &reach, join, params};

  // Allocations of resolve_chunk once its scratch has grown.
  {
    std::vector<Reference> refs;
    const size_t n = std::min<size_t>(nrefs, kChunkRecords);
    std::vector<uint8_t> raw(n * kRefRecordBytes);
    FILE* fp = std::fopen(tmpl, "rb");
    if (fp == nullptr || std::fread(raw.data(), 1, raw.size(), fp) != raw.size()) return 1;
    std::fclose(fp);
    for (size_t i = 0; i < n; ++i) refs.push_back(decode_reference(raw.data() + i * kRefRecordBytes));
    (void)resolve_chunk(in, table, refs, nullptr, &reach);
    // The call above has already grown the scratch, and refs was filled before it, so this
    // difference holds only what the second call allocates.
    const uint64_t before = g_allocs.load();
    auto res = resolve_chunk(in, table, refs, nullptr, &reach);
    const uint64_t allocs = g_allocs.load() - before;
    std::printf("resolve_chunk of %zu references: %llu allocations (%.5f per reference; the output lists)\n", n,
                static_cast<unsigned long long>(allocs), static_cast<double>(allocs) / n);
  }

  double base = 0;
  bool warm = false;
  // The first 1 is the discarded warm-up and the second sets base, so the W=1 row shows a speed-up
  // of 1.00.
  for (size_t workers : {1, 1, 2, 4, 8}) {
    auto sink = kg::KgWriter::new_in_memory();
    std::vector<families::evidence::EvidenceRow> evidence;
    evidence.reserve(nrefs);
    std::vector<families::dataflow::DataflowRow> flows;
    ResolveStats stats;
    const auto start = std::chrono::steady_clock::now();
    auto r = link_resolve(spill.value(), cx, sink, evidence, flows, stats, EngineOptions{workers, {}, {}});
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
      std::printf("failed: %s\n", r.error().message().c_str());
      return 1;
    }
    const double rate = nrefs / s;
    if (!warm) {  // the first run warms the page cache and the allocator
      warm = true;
      continue;
    }
    if (workers == 1) base = rate;
    std::printf("W=%zu  %.2f s  %.0f references/s  speed-up %.2f  resolved %llu ambiguous %llu external %llu "
                "masked %llu  peak RSS %ld MiB\n",
                workers, s, rate, rate / base, static_cast<unsigned long long>(stats.resolved),
                static_cast<unsigned long long>(stats.ambiguous), static_cast<unsigned long long>(stats.external),
                static_cast<unsigned long long>(stats.masked), peak_rss_mib());
  }
  std::printf("online processors: %zu\n", online_processors());
  ::unlink(tmpl);
  return 0;
}
