// conditional_cost: what conditional compilation lines cost an index build,
// on generated files shaped as the cases that cost the most, each beside the
// same definitions written without conditionals.
//
//   conditional_cost [--repeat N] [--growth] [--file PATH...]
//       (default: 3 rounds per build; --growth stops after the growth and
//        budget tables; --file adds real files, each built alone and
//        printed with its nodes and ambiguous references)
//
// Shapes (C unless said):
//   sweep n, sweep 4n  one parameter list a conditional continues, then n
//                      (3,000 and 12,000) functions with an ordinary
//                      `#ifdef` statement each: target 4n over n about 4
//   generated 4.4 MB   the same, functions with `#if/#else` statements
//   one header         858 KB of 20,000 one-line functions, one header in
//                      the first half whose two versions each open the body
//                      (also as C++ and Objective-C)
//   C# 700 classes     a base list that continues inside `#if` (52 KB)
//   1,000 split heads  functions whose header `#ifdef/#else/#endif` splits
//
// First, growth: whole builds (each in a fresh process, as below) of the
// shapes that once cost the square of the file, at n and 4n functions
// (levels), the CPU of 4n over n beside its target (about 4):
//   split headers      a function header `#ifdef/#else/#endif` splits into
//                      two versions (C, C++, Objective-C)
//   open-block idiom   a body that opens a block in each branch (`#ifdef X`
//                      / `if (a) {` / `#else` / `if (b) {` / `#endif`)
//   nested #if levels  each level a function whose parameter list a
//                      conditional continues, the `#endif`s at the end
//   unclosed headers   two versions of a header each opening the body
// Then the same 4n files under PELNAR_PARSE_BUDGET=30 (a fifth of the
// default) beside the time their work limit stands for.
//
// Per shape, first the extraction on this thread (thread CPU, the fastest
// of the rounds): the file read as a build reads it (its own parse, then
// the views) over the file's own tree alone, parse and extraction both, as
// a build read it before views (target at most 1.5), and the sweep's 4n
// over n (target about 4). Then whole builds, each in a fresh process of
// its own on a tree holding only that file: its CPU (user + system, the
// median of the rounds) and peak RSS beside the same definitions written
// without conditionals (for scale: a file whose own parse recovers from
// errors at every conditional costs that whatever reads it after), the
// definitions (nodes) both hold, and whether the build left the file out.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>

#include "core/parse_limits.h"
#include "core/tree_sitter.h"
#include "index/driver/build.h"
#include "ingest/parse_budget.h"
#include "language/sg_lang.h"
#include "outline/extract.h"
#include "outline/extractor.h"
#include "stats.h"

using namespace pelnar;
namespace fs = std::filesystem;

namespace {

constexpr double kTargetRatio = 1.5;

// A shape: its file name and its text, with conditionals or without.
struct Shape {
  std::string name;
  std::string file;
  std::string (*text)(bool plain, size_t n);
  size_t n;
};

std::string split_header(bool plain) {
  if (plain) return "int split(int a\n    , int b\n    ) {\n  return a;\n}\n\n";
  return "int split(int a\n#ifdef WIDE\n    , int b\n#endif\n    ) {\n  return a;\n}\n\n";
}

std::string sweep(bool plain, size_t n) {
  std::string t = split_header(plain);
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    t += "int f" + k + "(int x) {\n";
    if (!plain) t += "#ifdef DEBUG_" + std::to_string(i % 7) + "\n";
    t += "  x += " + k + ";\n";
    if (!plain) t += "#endif\n";
    t += "  return helper(x);\n}\n\n";
  }
  return t;
}

std::string generated(bool plain, size_t n) {
  std::string t = split_header(plain);
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    t += "static int g" + k + "(struct s" + std::to_string(i % 50) + " *p, int x) {\n";
    if (!plain) t += "#if defined(FEATURE_" + std::to_string(i % 11) + ")\n";
    t += "  x = h" + std::to_string(i * 7 % 1000) + "(p, x);\n";
    if (!plain) t += "#else\n  x = x + " + k + ";\n#endif\n";
    t += "  if (x > " + k + ") {\n    return g" + std::to_string(i == 0 ? 0 : i - 1) + "(p, x - 1);\n  }\n";
    t += "  return x;\n}\n\n";
  }
  return t;
}

std::string one_header(bool plain, size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) {
    if (i == n * 3 / 10) {
      if (plain)
        t += "static long scale(long a, long b) {\n  return a;\n}\n";
      else
        t += "#ifdef WIDE\nstatic long scale(long a, long b) {\n#else\nstatic int scale(int a) {\n#endif\n"
             "  return a;\n}\n";
    }
    t += "int d" + std::to_string(i) + "(int a) { return a + " + std::to_string(i) + " * 3; }\n";
  }
  return t;
}

std::string cs_classes(bool plain, size_t n) {
  std::string t = "namespace N {\n";
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    t += "class C" + k + " : B\n";
    if (!plain) t += "#if NET\n";
    t += "  , I" + k + "\n";
    if (!plain) t += "#endif\n";
    t += "{ void M" + k + "() { } }\n";
  }
  return t + "}\n";
}

std::string split_heads(bool plain, size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    if (plain) {
      t += "static long s" + k + "(long a, long b)\n";
    } else {
      t += "#ifdef WIDE\nstatic long s" + k + "(long a, long b)\n#else\nstatic int s" + k + "(int a)\n#endif\n";
    }
    t += "{\n  return a + " + k + ";\n}\n\n";
  }
  return t;
}

// The shapes whose views once cost the square of the file: `n` functions.
std::string open_blocks(bool plain, size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    t += "int o" + k + "(int a, int b) {\n";
    if (plain) {
      t += "  if (a) {\n";
    } else {
      t += "#ifdef X\n  if (a) {\n#else\n  if (b) {\n#endif\n";
    }
    t += "    return " + k + ";\n  }\n  return 0;\n}\n\n";
  }
  return t;
}

// `n` levels of `#if`, each holding a function whose parameter list a
// conditional continues.
std::string nested_levels(bool plain, size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    if (!plain) t += "#if L" + k + "\n";
    t += "int n" + k + "(int a\n";
    if (!plain) t += "#ifdef W\n";
    t += "  , int b\n";
    if (!plain) t += "#endif\n";
    t += "  ) { return a; }\n";
  }
  if (!plain)
    for (size_t i = 0; i < n; ++i) t += "#endif\n";
  return t;
}

// Headers whose two versions each open the body: read together, one of
// the braces is never closed.
std::string unclosed_heads(bool plain, size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    if (plain) {
      t += "static long u" + k + "(long a, long b) {\n";
    } else {
      t += "#ifdef WIDE\nstatic long u" + k + "(long a, long b) {\n#else\nstatic int u" + k + "(int a) {\n#endif\n";
    }
    t += "  return a + " + k + ";\n}\n\n";
  }
  return t;
}

double thread_cpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The fastest of `rounds` extractions of `text`: read as a build reads it
// (`views`), or from the file's own tree alone. Under the build's limits.
double extraction_cpu(const outline::OutlineExtractor& env, const std::string& file, const std::string& text,
                      bool views, int rounds) {
  const language::SgLang lang = language::SgLang::from_path(file).value();
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = thread_cpu();
    std::optional<core::Root> doc;
    if (views) {
      // A path of its own each time: the parse-tree cache never re-parses
      // a tree it kept.
      static int seen = 0;
      doc = outline::parse_for_extraction(lang, std::to_string(++seen) + "/" + file, text);
    } else if (auto own = core::Root::try_new(text, lang)) {
      doc = std::move(own).value();
    }
    if (doc) auto parts = outline::extract_parts(env, lang, file, text, *doc);
    best = std::min(best, thread_cpu() - t0);
  }
  return best;
}

struct Figures {
  double cpu = -1;
  long rss_kib = -1;
  uint64_t nodes = 0;
  uint64_t ambiguous = 0;
  uint64_t left_out = 0;
};

double cpu_of(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// One build of a tree holding `text` as `file`, in a child process.
Figures build_once(const std::string& file, const std::string& text, const char* budget = nullptr) {
  std::fflush(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (budget) setenv("PELNAR_PARSE_BUDGET", budget, 1);
    const fs::path dir = fs::temp_directory_path() / ("conditional_cost." + std::to_string(getpid()));
    fs::create_directories(dir / "src");
    std::ofstream(dir / "src" / file, std::ios::binary) << text;
    Figures f;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto r = index::build_index((dir / "src").string(), (dir / "out").string());
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    f.cpu = cpu_of(after) - cpu_of(before);
    f.rss_kib = after.ru_maxrss;
    if (r) {
      f.nodes = r->nodes;
      f.ambiguous = r->refs_ambiguous;
      f.left_out = r->files_left_out;
    }
    fs::remove_all(dir);
    (void)!write(fds[1], &f, sizeof f);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

// `rounds` builds: the median CPU, the highest peak.
Figures build(const std::string& file, const std::string& text, int rounds, const char* budget = nullptr) {
  std::vector<double> cpus;
  Figures out;
  for (int i = 0; i < rounds; ++i) {
    Figures f = build_once(file, text, budget);
    cpus.push_back(f.cpu);
    out.rss_kib = std::max(out.rss_kib, f.rss_kib);
    out.nodes = f.nodes;
    out.ambiguous = f.ambiguous;
    out.left_out = f.left_out;
  }
  out.cpu = bench::median(cpus);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool growth_only = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--growth") == 0) {
      growth_only = true;
    } else if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) {
      files.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: conditional_cost [--repeat N] [--growth] [--file PATH...]\n");
      return 2;
    }
  }
  const std::vector<Shape> shapes = {
      {"sweep n", "a.c", sweep, 3000},
      {"sweep 4n", "a.c", sweep, 12000},
      {"generated 4.4 MB", "a.c", generated, 24'700},
      {"one header (C)", "a.c", one_header, 20000},
      {"one header (C++)", "a.cpp", one_header, 20000},
      {"one header (Objective-C)", "a.m", one_header, 20000},
      {"C# 700 classes", "a.cs", cs_classes, 700},
      {"1,000 split heads", "a.c", split_heads, 1000},
  };
  auto env = outline::OutlineExtractor::create();
  if (!env) {
    std::fprintf(stderr, "conditional_cost: %s\n", env.error().c_str());
    return 1;
  }
  // Growth: whole builds of each shape at n and 4n functions (levels).
  struct Growth {
    std::string name;
    std::string file;
    std::string (*text)(bool plain, size_t n);
    size_t n;
  };
  const std::vector<Growth> growth = {
      {"split headers (C)", "a.c", split_heads, 1000},
      {"split headers (C++)", "a.cpp", split_heads, 1000},
      {"split headers (Obj-C)", "a.m", split_heads, 1000},
      {"open-block idiom (C)", "a.c", open_blocks, 1000},
      {"nested #if levels (C)", "a.c", nested_levels, 5000},
      {"unclosed headers (C)", "a.c", unclosed_heads, 625},
  };
  std::printf("%-24s %6s %7s %8s %8s %7s %8s %8s %s\n", "growth (process CPU)", "n", "4n KB", "n s", "4n s",
              "4n/n", "nodes", "plain", "left out (n, 4n)");
  for (const Growth& g : growth) {
    const Figures small = build(g.file, g.text(false, g.n), rounds);
    const std::string big_text = g.text(false, 4 * g.n);
    const Figures big = build(g.file, big_text, rounds);
    const Figures plain = build(g.file, g.text(true, 4 * g.n), 1);
    const double ratio = small.cpu > 0 ? big.cpu / small.cpu : 0;
    std::printf("%-24s %6zu %7.0f %8.2f %8.2f %6.2f%s %8llu %8llu %s, %s\n", g.name.c_str(), g.n,
                static_cast<double>(big_text.size()) / 1024, small.cpu, big.cpu, ratio, ratio <= 5.0 ? " " : "!",
                static_cast<unsigned long long>(big.nodes), static_cast<unsigned long long>(plain.nodes),
                small.left_out ? "yes" : "no", big.left_out ? "yes" : "no");
  }
  std::printf("4n/n: target about 4 (! past 5); nodes: the 4n file's, beside the same functions without conditionals\n\n");

  // The budget: the 4n files under a fifth of the default work per byte.
  // Bound: the file's work limit at the slowest unit (130 ns), the time the
  // README's "a few seconds" stands for, beside the default build's CPU.
  const char* small_budget = "30";
  const ingest::FileParseBudget budget = ingest::FileParseBudget::from_values(small_budget, std::nullopt);
  std::printf("%-24s %9s %9s %9s %9s %s\n", "PELNAR_PARSE_BUDGET=30", "4n KB", "default s", "budget s", "bound s",
              "left out");
  for (const Growth& g : growth) {
    const std::string text = g.text(false, 4 * g.n);
    const Figures def = build(g.file, text, 1);
    const Figures cut = build(g.file, text, rounds, small_budget);
    const double bound = static_cast<double>(budget.limits_for(text.size()).work) * 130e-9;
    std::printf("%-24s %9.0f %9.2f %9.2f %9.2f%s %s\n", g.name.c_str(), static_cast<double>(text.size()) / 1024,
                def.cpu, cut.cpu, bound, cut.cpu <= bound + 0.5 ? " " : "!",
                cut.left_out ? "yes" : "no");
  }
  std::printf("budget s within bound s (+0.5 s for the build around the parse; ! past it)\n\n");
  if (growth_only) return 0;

  std::printf("%-26s %9s %9s %9s %7s\n", "extraction (thread CPU)", "KB", "read s", "own s", "ratio");
  double sweep_read[2] = {0, 0};
  for (const Shape& s : shapes) {
    const std::string text = s.text(false, s.n);
    const double read = extraction_cpu(env.value(), s.file, text, true, rounds);
    const double own = extraction_cpu(env.value(), s.file, text, false, rounds);
    if (s.name == "sweep n") sweep_read[0] = read;
    if (s.name == "sweep 4n") sweep_read[1] = read;
    std::printf("%-26s %9.0f %9.3f %9.3f %6.2f%s\n", s.name.c_str(), static_cast<double>(text.size()) / 1024, read,
                own, read / own, read / own <= kTargetRatio ? " " : "!");
  }
  if (sweep_read[0] > 0)
    std::printf("sweep 4n over n: %.2f (target about 4)\n", sweep_read[1] / sweep_read[0]);
  std::printf("ratio: read as a build reads it over its own tree alone, target at most %.1f (! missed)\n\n",
              kTargetRatio);

  std::printf("%-26s %9s %9s %9s %7s %7s %6s %8s %8s %s\n", "build (process CPU)", "KB", "cpu s", "plain s",
              "ratio", "RSS MB", "plain", "nodes", "plain", "left out");
  for (const Shape& s : shapes) {
    const std::string text = s.text(false, s.n);
    const Figures with = build(s.file, text, rounds);
    const Figures plain = build(s.file, s.text(true, s.n), rounds);
    const double ratio = plain.cpu > 0 ? with.cpu / plain.cpu : 0;
    std::printf("%-26s %9.0f %9.2f %9.2f %7.2f %7.0f %6.0f %8llu %8llu %s\n", s.name.c_str(),
                static_cast<double>(text.size()) / 1024, with.cpu, plain.cpu, ratio, static_cast<double>(with.rss_kib) / 1024,
                static_cast<double>(plain.rss_kib) / 1024, static_cast<unsigned long long>(with.nodes),
                static_cast<unsigned long long>(plain.nodes), with.left_out ? "LEFT OUT" : "no");
  }
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const Figures f = build(fs::path(path).filename().string(), ss.str(), rounds);
    std::printf("%s: cpu %.2f s, peak RSS %.0f MB, %llu nodes, %llu ambiguous references%s\n", path.c_str(), f.cpu,
                static_cast<double>(f.rss_kib) / 1024, static_cast<unsigned long long>(f.nodes),
                static_cast<unsigned long long>(f.ambiguous), f.left_out ? ", LEFT OUT" : "");
  }
  return 0;
}
