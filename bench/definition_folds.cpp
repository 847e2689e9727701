// definition_folds: counts, per language, the definitions the outline rules
// find in real sources against the nodes the graph writer makes of them. A
// definition whose identity equals an earlier one's in the same file is
// folded into that node: its span, its calls and its members land on the
// other definition. The count makes such losses visible, family by family.
//
//   definition_folds [--threads T] [--show N] [--all] DIR...
//
// Prints one line per language (files, definitions, nodes, folded), then
// the folds grouped by language and kinds with up to N examples each
// (default 3): "path:line kind name -> line". Folds of two scopes of one
// kind and name (a class or namespace opened twice, a variable assigned
// twice) are one definition and are counted apart ("reopened"); --all lists
// their examples too.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/apply.h"
#include "kg/writer.h"
#include "outline/extract.h"
#include "outline/extractor.h"
#include "source_files.h"
#include "util/utf8.h"

using namespace pelnar;

namespace {

struct Tally {
  uint64_t files = 0;
  uint64_t definitions = 0;
  uint64_t nodes = 0;
  uint64_t folded = 0;
  uint64_t reopened = 0;
};

uint64_t line_of(std::string_view text, uint64_t at) {
  at = std::min<uint64_t>(at, text.size());
  return 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n'));
}

bool is_scope_or_value(outline::SymbolType t) {
  using S = outline::SymbolType;
  switch (t) {
    case S::Module: case S::Namespace: case S::Package: case S::Class: case S::Interface: case S::Struct:
    case S::Enum: case S::Variable: case S::Constant: case S::Object: case S::Field: case S::Property:
      return true;
    default: return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t threads = std::max(1u, std::thread::hardware_concurrency());
  size_t show = 3;
  bool all = false;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) threads = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else if (a == "--show" && i + 1 < argc) show = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--all") all = true;
    else roots.push_back(a);
  }
  if (roots.empty()) {
    std::fprintf(stderr, "usage: definition_folds [--threads T] [--show N] [--all] DIR...\n");
    return 2;
  }
  auto env_r = outline::OutlineExtractor::create();
  if (!env_r) {
    std::fprintf(stderr, "environment: %s\n", env_r.error().c_str());
    return 1;
  }
  const outline::OutlineExtractor& env = env_r.value();
  std::vector<tools::SourceFile> files;
  for (const auto& r : roots) tools::collect_source_files(r, files);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

  std::mutex mu;
  std::map<std::string, Tally> by_lang;
  struct Family {
    uint64_t count = 0;
    std::vector<std::string> examples;
  };
  // (language, "kind name-kind <- kind") -> the folds of that family.
  std::map<std::pair<std::string, std::string>, Family> families;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      const tools::SourceFile& f = files[i];
      const std::string text = tools::read_source(f.path);
      if (!utf8::valid(text)) continue;
      const std::string lang = f.lang.display();
      // The texts of the parts borrow from the parse, which lives as long
      // as the sink runs.
      outline::extract_file(env, f.path, text, [&](outline::ExtractedParts&& parts) {
        std::vector<const outline::OutlineEntry*> entities{nullptr};
        for (const auto& item : parts.items) {
          entities.push_back(&item.entry);
          for (const auto& m : item.members) entities.push_back(&m.entry);
        }
        kg::KgWriter writer = kg::KgWriter::new_in_memory();
        const std::vector<kg::EntitySpan> table = ingest::define_outline(writer, f.path, parts.items);
        // The first entity of each row.
        std::map<uint64_t, size_t> first;
        std::vector<std::pair<size_t, size_t>> folds;  // (entity, the entity it is folded into)
        for (size_t e = 1; e < table.size() && e < entities.size(); ++e) {
          auto [it, fresh] = first.emplace(table[e].row, e);
          if (!fresh) folds.emplace_back(e, it->second);
        }
        std::lock_guard lock(mu);
        Tally& t = by_lang[lang];
        ++t.files;
        t.definitions += entities.size() - 1;
        t.nodes += first.size();
        for (auto [e, into] : folds) {
          const outline::OutlineEntry& a = *entities[e];
          const outline::OutlineEntry& b = *entities[into];
          const bool reopened = a.symbol_type == b.symbol_type && is_scope_or_value(a.symbol_type);
          (reopened ? t.reopened : t.folded) += 1;
          std::string family = std::string(symbol_type_name(a.symbol_type)) + " (" + std::string(a.kind) + ")" +
                               (reopened ? " reopened" : "");
          Family& fam = families[{lang, family}];
          ++fam.count;
          if (fam.examples.size() < show) {
            char buf[64];
            std::snprintf(buf, sizeof buf, ":%llu -> %llu ", (unsigned long long)line_of(text, a.start_byte),
                          (unsigned long long)line_of(text, b.start_byte));
            fam.examples.push_back(f.path + buf + std::string(a.name.view()) + " | " +
                                   std::string(utf8::prefix(a.signature.view(), 80)));
          }
        }
        return std::optional<int>(0);
      });
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& th : pool) th.join();

  Tally total;
  std::printf("%-12s %7s %10s %10s %8s %9s\n", "language", "files", "defs", "nodes", "folded", "reopened");
  for (const auto& [lang, t] : by_lang) {
    std::printf("%-12s %7llu %10llu %10llu %8llu %9llu\n", lang.c_str(), (unsigned long long)t.files,
                (unsigned long long)t.definitions, (unsigned long long)t.nodes, (unsigned long long)t.folded,
                (unsigned long long)t.reopened);
    total.files += t.files;
    total.definitions += t.definitions;
    total.nodes += t.nodes;
    total.folded += t.folded;
    total.reopened += t.reopened;
  }
  std::printf("%-12s %7llu %10llu %10llu %8llu %9llu\n", "all", (unsigned long long)total.files,
              (unsigned long long)total.definitions, (unsigned long long)total.nodes,
              (unsigned long long)total.folded, (unsigned long long)total.reopened);
  for (const auto& [key, fam] : families) {
    std::printf("\n%s %s: %llu\n", key.first.c_str(), key.second.c_str(), (unsigned long long)fam.count);
    if (key.second.ends_with(" reopened") && !all) continue;
    for (const auto& ex : fam.examples) std::printf("  %s\n", ex.c_str());
  }
  return 0;
}
