// Growth of parse time on the texts where grammars go super-linear.
//
//   parse_scaling [BASE_BYTES] [FAMILY_SUBSTRING]
//
// For each family of tools/pathological_inputs.h, at BASE, 2x and 4x BASE
// bytes (default 25,000): the bare parse (no limit, as SgRoot parses) and the
// budgeted extraction a build runs (FileParseBudget), with the time ratio per
// doubling (about 2 is linear, 4 quadratic), the work per byte and whether
// the build's budget stopped the parse. A family whose bare parse passes 10 s
// is not doubled further. A grammar update that brings a pathology back shows
// here as a ratio near 4 and a growing bare time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/parse_limits.h"
#include "core/tree_sitter.h"
#include "ingest/extracted.h"
#include "ingest/parse_budget.h"
#include "language/sg_lang.h"
#include "outline/extractor.h"
#include "pathological_inputs.h"

using namespace pelnar;
using Clock = std::chrono::steady_clock;

namespace {
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  const size_t base = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 25'000;
  const std::string only = argc > 2 ? argv[2] : "";
  auto extractor_r = outline::OutlineExtractor::create();
  if (!extractor_r) {
    std::fprintf(stderr, "extractor: %s\n", extractor_r.error().c_str());
    return 1;
  }
  const outline::OutlineExtractor& extractor = extractor_r.value();
  const ingest::FileParseBudget budget = ingest::FileParseBudget::current();
  std::printf("budget: %llu work units per byte (files counted as at least %llu bytes); "
              "ratio per doubling: ~2 linear, ~4 quadratic\n",
              static_cast<unsigned long long>(budget.work_per_byte),
              static_cast<unsigned long long>(ingest::FileParseBudget::kFloorBytes));
  std::printf("%-11s %-40s %8s %9s %6s %9s %9s %6s %s\n", "language", "family", "bytes", "bare s", "x", "work/B",
              "build s", "x", "build");
  for (const auto& f : pathological::families()) {
    const std::string label = std::string(f.language) + " " + std::string(f.name);
    if (!only.empty() && label.find(only) == std::string::npos) continue;
    auto lang = language::SgLang::from_path("x." + std::string(f.extension));
    if (!lang) {
      std::printf("%-11.*s %-40.*s no language\n", int(f.language.size()), f.language.data(), int(f.name.size()),
                  f.name.data());
      continue;
    }
    const std::string path = "bench." + std::string(f.extension);
    double prev_bare = 0, prev_build = 0;
    for (size_t size = base; size <= base * 4; size *= 2) {
      const std::string text = f.text(size);
      auto t = Clock::now();
      { auto root = core::Root::try_new(text, *lang); }
      const double bare = seconds_since(t);
      const core::ParseUse use = core::last_parse_use();
      t = Clock::now();
      ingest::TreelessReason why = ingest::TreelessReason::None;
      auto product = ingest::extract_product(extractor, path, text, &why);
      const double build = seconds_since(t);
      char rb[16] = "", rbu[16] = "";
      if (prev_bare > 0) std::snprintf(rb, sizeof rb, "x%.1f", bare / prev_bare);
      if (prev_build > 0) std::snprintf(rbu, sizeof rbu, "x%.1f", build / prev_build);
      std::printf("%-11.*s %-40.*s %8zu %9.3f %6s %9.1f %9.3f %6s %s\n", int(f.language.size()), f.language.data(),
                  int(f.name.size()), f.name.data(), text.size(), bare, rb,
                  static_cast<double>(use.work) / static_cast<double>(text.size()), build, rbu,
                  why == ingest::TreelessReason::None ? (product ? "whole" : "no product") : "over budget");
      std::fflush(stdout);
      prev_bare = bare;
      prev_build = build;
      if (bare > 10.0) break;
    }
  }
  return 0;
}
