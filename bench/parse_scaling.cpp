// Growth of parse time on the texts where grammars go super-linear, and
// whether the parse budget's work units track that time.
//
//   parse_scaling [BASE_BYTES] [FAMILY_SUBSTRING]
//   parse_scaling --builds
//   parse_scaling --shapes [BASE_BYTES] [SHAPE_SUBSTRING]
//
// For each family of tools/pathological_inputs.h, at BASE, 2x and 4x BASE
// bytes (default 25,000): the bare parse (no limit, as SgRoot parses) with
// its CPU time, the work units it counted per byte and the seconds per
// million units, then the budgeted extraction a build runs
// (FileParseBudget) with its time and whether the budget stopped it. The
// ratio per doubling is about 2 where the time is linear, 4 where it is
// quadratic. A family whose bare parse passes 10 s is not doubled further.
// The summary gives, per family, the seconds per million units over all its
// sizes, beside ordinary Python (standard-library files): the spread between
// the fastest and the slowest family is how closely the units track the time
// (the budget's bound in seconds is only as good as that spread). A grammar
// update that brings a pathology back shows here as a ratio near 4.
//
// --shapes: the valid files of tools/after_parse_shapes.h (one aggregate of
// many members, many definitions of one name, long import lists, many
// parameters, long doc comments), each at BASE and 2x BASE bytes (default
// 200,000), alone in a tree: the bare parse, the extraction after it (the
// file's product: outline, members, references, imports, encoding) and the
// rest of the build (the link, the graph, the saves, less what a build of a
// one-line file costs), in CPU seconds, each the least of three runs, and
// the index's size on disk per source byte (less what the index of a
// one-line file takes). The nesting shapes (named scopes thousands deep)
// are among them. Targets: the work after the parse within a small multiple
// of the parse, each phase about 2x per doubling, and an index of a few
// bytes per source byte whatever the layout.
//
// --builds: the files of the stall report, each alone in a tree built with
// default settings, then five of them with forty ordinary Python files in
// one tree: each build's wall time beside its target.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/parse_limits.h"
#include "core/tree_sitter.h"
#include "index/driver/build.h"
#include "ingest/extracted.h"
#include "ingest/parse_budget.h"
#include "language/sg_lang.h"
#include "language/support_lang.h"
#include "after_parse_shapes.h"
#include "outline/extractor.h"
#include "pathological_inputs.h"
#include "python_files.h"

using namespace pelnar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU time of the calling thread: the parse runs on it alone, and other
// load on the machine changes it less than the wall time.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rate {
  double seconds = 0;
  double units = 0;
  double per_million() const { return units > 0 ? seconds / units * 1e6 : 0; }
};

// The bare parse of `text`: CPU seconds and the units it counted.
Rate bare_parse(const std::string& text, const language::SgLang& lang) {
  const double t = thread_cpu_seconds();
  { auto root = core::Root::try_new(text, lang); }
  return Rate{thread_cpu_seconds() - t, static_cast<double>(core::last_parse_use().work)};
}

// Ordinary source: the first standard-library Python files, about 4 MB.
Rate ordinary_python() {
  Rate total;
  size_t bytes = 0;
  for (const auto& p : bench::python_files(PELNAR_PY_STDLIB, 2000)) {
    const std::string text = bench::read_file(p);
    const Rate r = bare_parse(text, language::SgLang(language::SupportLang::Python));
    total.seconds += r.seconds;
    total.units += r.units;
    if ((bytes += text.size()) > (4u << 20)) break;
  }
  return total;
}

int scaling(size_t base, const std::string& only) {
  auto extractor_r = outline::OutlineExtractor::create();
  if (!extractor_r) {
    std::fprintf(stderr, "extractor: %s\n", extractor_r.error().c_str());
    return 1;
  }
  const outline::OutlineExtractor& extractor = extractor_r.value();
  const ingest::FileParseBudget budget = ingest::FileParseBudget::current();
  std::printf("budget: %llu work units per byte (files counted as at least %llu bytes); "
              "ratio per doubling: ~2 linear, ~4 quadratic; bare times are CPU seconds\n",
              static_cast<unsigned long long>(budget.work_per_byte),
              static_cast<unsigned long long>(ingest::FileParseBudget::kFloorBytes));
  std::printf("%-11s %-36s %8s %9s %6s %9s %8s %9s %6s %s\n", "language", "family", "bytes", "bare s", "x",
              "units/B", "s/Munit", "build s", "x", "build");
  struct Row {
    std::string label;
    Rate rate;
  };
  std::vector<Row> rows;
  for (const auto& f : pathological::families()) {
    const std::string label = std::string(f.language) + " " + std::string(f.name);
    if (!only.empty() && label.find(only) == std::string::npos) continue;
    auto lang = language::SgLang::from_path("x." + std::string(f.extension));
    if (!lang) {
      std::printf("%-11.*s %-36.*s no language\n", int(f.language.size()), f.language.data(), int(f.name.size()),
                  f.name.data());
      continue;
    }
    const std::string path = "bench." + std::string(f.extension);
    double prev_bare = 0, prev_build = 0;
    Rate family;
    for (size_t size = base; size <= base * 4; size *= 2) {
      const std::string text = f.text(size);
      const Rate bare = bare_parse(text, *lang);
      family.seconds += bare.seconds;
      family.units += bare.units;
      const auto t = Clock::now();
      ingest::TreelessReason why = ingest::TreelessReason::None;
      auto product = ingest::extract_product(extractor, path, text, &why);
      const double build = seconds_since(t);
      char rb[16] = "", rbu[16] = "";
      if (prev_bare > 0) std::snprintf(rb, sizeof rb, "x%.1f", bare.seconds / prev_bare);
      if (prev_build > 0) std::snprintf(rbu, sizeof rbu, "x%.1f", build / prev_build);
      std::printf("%-11.*s %-36.*s %8zu %9.3f %6s %9.1f %8.3f %9.3f %6s %s\n", int(f.language.size()),
                  f.language.data(), int(f.name.size()), f.name.data(), text.size(), bare.seconds, rb,
                  bare.units / static_cast<double>(text.size()), bare.per_million(), build, rbu,
                  why == ingest::TreelessReason::None ? (product ? "whole" : "no product")
                                                      : ingest::treeless_left_out_text(why).c_str());
      std::fflush(stdout);
      prev_bare = bare.seconds;
      prev_build = build;
      if (bare.seconds > 10.0) break;
    }
    rows.push_back({label, family});
  }
  if (rows.empty()) return 0;
  const Rate ordinary = ordinary_python();
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.rate.per_million() < b.rate.per_million(); });
  std::printf("\nseconds per million units, fastest family first (ordinary Python: %.3f)\n", ordinary.per_million());
  for (const Row& r : rows) std::printf("  %-48s %8.3f\n", r.label.c_str(), r.rate.per_million());
  const double lo = std::min(rows.front().rate.per_million(), ordinary.per_million());
  const double hi = std::max(rows.back().rate.per_million(), ordinary.per_million());
  std::printf("spread, slowest over fastest (ordinary Python included): %.1fx (%.3f .. %.3f s per million units)\n",
              lo > 0 ? hi / lo : 0.0, lo, hi);
  const double worst_per_byte =
      hi * 1e-6 * static_cast<double>(budget.work_per_byte);  // seconds per byte at the budget's limit
  std::printf("at the budget's limit the slowest family spends %.2f s per MB of source (%.2f s at the %llu-byte floor)\n",
              worst_per_byte * 1e6, worst_per_byte * static_cast<double>(ingest::FileParseBudget::kFloorBytes),
              static_cast<unsigned long long>(ingest::FileParseBudget::kFloorBytes));
  return 0;
}

// ---- --builds ----------------------------------------------------------------

struct StallFile {
  std::string_view language;
  std::string_view family;
  size_t bytes;
  bool in_mixed_tree;  // one of the five built beside the ordinary files
};

// The files of the stall report and their sizes.
constexpr StallFile kStallFiles[] = {
    {"Html", "mismatched tags", 1'600'000, true},
    {"Ruby", "garbage lines", 100'000, true},
    {"Kotlin", "annotations before a block's end", 8'000, true},
    {"Ini", "unclosed section", 100'000, true},
    {"Julia", "garbage lines", 100'000, true},
    {"Xml", "mismatched nesting", 640'000, false},
    {"Html", "long textarea", 400'000, false},
    {"Html", "textarea with a stray <", 400'000, false},
    {"Html", "unclosed nested divs", 704'000, false},
    {"Kotlin", "annotations before a block's end", 16'000, false},
    {"Svelte", "stray end tags", 400'000, false},
    {"Css", "pseudo-class chain", 200'000, false},
    {"Nix", "select chain", 100'000, false},
    {"Haskell", "deep let", 208'000, false},
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds `src` into a fresh index beside it; wall seconds, -1 on failure.
double timed_build(const fs::path& src, std::string* line) {
  const fs::path out = src.parent_path() / "out";
  fs::remove_all(out);
  const auto t = Clock::now();
  auto r = index::build_index(src.string(), out.string());
  const double s = seconds_since(t);
  if (!r) {
    *line = r.error().message();
    return -1;
  }
  *line = index::build_line(r.value());
  return s;
}

int builds() {
  const fs::path root = fs::temp_directory_path() / ("parse_scaling." + std::to_string(getpid()));
  std::printf("each file alone in a tree, default settings (target: under 5 s)\n");
  std::vector<std::pair<std::string, std::string>> mixed;
  for (const StallFile& s : kStallFiles) {
    const pathological::Family* f = pathological::find(s.language, s.family);
    if (!f) {
      std::printf("  %s %s: no such family\n", std::string(s.language).c_str(), std::string(s.family).c_str());
      continue;
    }
    const std::string name = "f." + std::string(f->extension);
    const std::string text = f->text(s.bytes);
    if (s.in_mixed_tree) mixed.emplace_back(std::string(s.language) + "." + std::string(f->extension), text);
    fs::remove_all(root);
    write_file(root / "src" / name, text);
    std::string line;
    const double secs = timed_build(root / "src", &line);
    std::printf("  %-8.*s %-34.*s %8zu B %7.2f s  (target 5 s)  %s\n", int(s.language.size()), s.language.data(),
                int(s.family.size()), s.family.data(), text.size(), secs, line.c_str());
    std::fflush(stdout);
  }
  fs::remove_all(root);
  size_t ordinary = 0;
  for (const auto& p : bench::python_files(PELNAR_PY_STDLIB, 40)) {
    write_file(root / "src" / "py" / (std::to_string(ordinary++) + "_" + p.filename().string()), bench::read_file(p));
  }
  for (const auto& [name, text] : mixed) write_file(root / "src" / name, text);
  std::string line;
  const double secs = timed_build(root / "src", &line);
  std::printf("the first five with %zu ordinary Python files in one tree: %.2f s  (target 20 s)  %s\n", ordinary,
              secs, line.c_str());
  fs::remove_all(root);
  return 0;
}

// ---- --shapes ----------------------------------------------------------------

// CPU seconds (user and system) of the whole process: the build runs on
// several threads.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct ShapeTimes {
  double parse = 0, extract = 0, rest = 0;
  uint64_t index_bytes = 0;  // the index on disk
  bool ok = false;
  std::string line;
};

// Bytes of the files below `dir`.
uint64_t bytes_below(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// Each figure is the least of three runs: other load on the machine only
// ever adds time.
constexpr int kRuns = 3;

// CPU seconds of a one-file build; -1 on failure (`line` then says why).
// The index's size on disk goes to `index_bytes` when given.
double build_cpu(const fs::path& root, const std::string& name, const std::string& text, std::string* line,
                 uint64_t* index_bytes = nullptr) {
  fs::remove_all(root);
  write_file(root / "src" / name, text);
  const double c = process_cpu_seconds();
  const double wall = timed_build(root / "src", line);
  const double cpu = process_cpu_seconds() - c;
  if (index_bytes != nullptr) *index_bytes = bytes_below(root / "out");
  return wall < 0 ? -1 : cpu;
}

// What a build costs whatever its file: the least of a few builds of a
// one-line file. Taken off each build's rest; the size of its index off
// each index's (`index_bytes`).
double fixed_build_cost(const fs::path& root, uint64_t* index_bytes) {
  double best = 1e9;
  std::string line;
  for (int i = 0; i < kRuns; ++i) {
    const double b = build_cpu(root, "f.c", "int f(void) { return 0; }\n", &line, index_bytes);
    if (b >= 0) best = std::min(best, b);
  }
  return best < 1e9 ? best : 0;
}

ShapeTimes time_shape(const outline::OutlineExtractor& extractor, const after_parse::Shape& s, const std::string& text,
                      const fs::path& root, double fixed) {
  ShapeTimes t;
  auto lang = language::SgLang::from_path("x." + std::string(s.extension));
  if (!lang) {
    t.line = "no language";
    return t;
  }
  const std::string path = "bench." + std::string(s.extension);
  double parse = 1e9, extract = 1e9, build = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    parse = std::min(parse, bare_parse(text, *lang).seconds);
    const double c = thread_cpu_seconds();
    ingest::TreelessReason why = ingest::TreelessReason::None;
    auto product = ingest::extract_product(extractor, path, text, &why);
    extract = std::min(extract, thread_cpu_seconds() - c);  // the parse included
    if (why != ingest::TreelessReason::None) t.line = "left out: " + ingest::treeless_left_out_text(why);
    std::string line;
    const double b = build_cpu(root, "f." + std::string(s.extension), text, &line, &t.index_bytes);
    if (b < 0) {
      t.line = "build failed: " + line;
      return t;
    }
    build = std::min(build, b);
    if (t.line.empty()) t.line = line.substr(0, line.find(';'));
  }
  t.parse = parse;
  t.extract = std::max(0.0, extract - parse);
  // The build parses and extracts again; the rest is the link and after,
  // less what any build costs.
  t.rest = std::max(0.0, build - extract - fixed);
  t.ok = true;
  return t;
}

int shapes(size_t base, const std::string& only) {
  auto extractor_r = outline::OutlineExtractor::create();
  if (!extractor_r) {
    std::fprintf(stderr, "extractor: %s\n", extractor_r.error().c_str());
    return 1;
  }
  const fs::path root = fs::temp_directory_path() / ("parse_scaling." + std::to_string(getpid()));
  uint64_t fixed_index = 0;
  const double fixed = fixed_build_cost(root, &fixed_index);
  std::printf("CPU seconds, each the least of %d runs; 'rest' is a one-file build's CPU less its parse and extraction\n"
              "and less %.3f s, what a build of a one-line file costs; 'after' is extraction + rest over the parse\n"
              "(target: a small multiple, under 10x); each x is the 2x-size figure over the 1x one (target: about\n"
              "2, under 3; 4 is quadratic); 'idx/B' is the index on disk per source byte, less the %llu bytes of\n"
              "a one-line file's index (target: a few bytes whatever the layout)\n",
              kRuns, fixed, static_cast<unsigned long long>(fixed_index));
  std::printf("%-11s %-30s %9s %7s %6s %8s %6s %8s %6s %7s %6s  %s\n", "language", "shape", "bytes", "parse", "x",
              "extract", "x", "rest", "x", "after", "idx/B", "");
  double worst_ratio = 0, worst_after = 0, worst_index = 0;
  std::string worst_ratio_at, worst_after_at, worst_index_at;
  for (const auto& s : after_parse::shapes()) {
    const std::string label = std::string(s.language) + " " + std::string(s.name);
    if (!only.empty() && label.find(only) == std::string::npos) continue;
    // A host of embedded code (a component's script) parses that code in
    // its extraction: the bare parse is the host's alone.
    const bool embeds = s.language == "Vue" || s.language == "Svelte" || s.language == "Astro" ||
                        s.language == "Html" || s.language == "Markdown";
    ShapeTimes prev;
    for (size_t size = base; size <= base * 2; size *= 2) {
      const std::string text = s.text(size);
      const ShapeTimes t = time_shape(extractor_r.value(), s, text, root, fixed);
      auto ratio = [&](double now, double before, char* buf, size_t n) {
        // Times under 20 ms are mostly noise.
        if (size == base || before < 0.02 || now < 0.02) return;
        std::snprintf(buf, n, "x%.1f", now / before);
      };
      char rp[16] = "", re[16] = "", rr[16] = "";
      ratio(t.parse, prev.parse, rp, sizeof rp);
      ratio(t.extract, prev.extract, re, sizeof re);
      ratio(t.rest, prev.rest, rr, sizeof rr);
      const double after = t.parse > 0.005 ? (t.extract + t.rest) / t.parse : 0;
      const double per_byte =
          static_cast<double>(t.index_bytes > fixed_index ? t.index_bytes - fixed_index : 0) / static_cast<double>(text.size());
      std::printf("%-11.*s %-30.*s %9zu %7.3f %6s %8.3f %6s %8.3f %6s %6.1fx %6.1f  %s\n", int(s.language.size()),
                  s.language.data(), int(s.name.size()), s.name.data(), text.size(), t.parse, rp, t.extract, re,
                  t.rest, rr, after, per_byte,
                  embeds ? ("embedded code parsed in the extraction; " + t.line).c_str() : t.line.c_str());
      if (t.ok && per_byte > worst_index) {
        worst_index = per_byte;
        worst_index_at = label;
      }
      std::fflush(stdout);
      if (size != base && t.ok && prev.ok) {
        const double a = prev.extract + prev.rest, b = t.extract + t.rest;
        if (a > 0.02 && b / a > worst_ratio) {
          worst_ratio = b / a;
          worst_ratio_at = label;
        }
      }
      if (t.ok && !embeds && after > worst_after) {
        worst_after = after;
        worst_after_at = label;
      }
      prev = t;
    }
  }
  fs::remove_all(root);
  std::printf("\nlargest growth of the work after the parse per doubling: x%.1f (%s)  (target about 2, under 3)\n",
              worst_ratio, worst_ratio_at.c_str());
  std::printf("largest work after the parse over the parse, hosts of embedded code aside: %.1fx (%s)  "
              "(target a small multiple, under 10x)\n",
              worst_after, worst_after_at.c_str());
  std::printf("largest index per source byte: %.1f (%s)  (target a few bytes)\n", worst_index, worst_index_at.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--builds") return builds();
  if (argc > 1 && std::string(argv[1]) == "--shapes") {
    const size_t base = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200'000;
    return shapes(base, argc > 3 ? argv[3] : "");
  }
  const size_t base = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 25'000;
  return scaling(base, argc > 2 ? argv[2] : "");
}
