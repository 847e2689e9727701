// definition_folds: counts, per language, the definitions the outline rules
// find in real sources against the nodes the graph writer makes of them. A
// definition whose identity equals an earlier one's in the same file is
// folded into that node: its span, its calls and its members land on the
// other definition. The count makes such folds visible, family by family.
//
//   definition_folds [--threads T] [--show N] [--all] DIR...
//
// Prints one line per language: files, definitions, nodes, and the
// definitions folded into another's node, in three columns: "blocks" (an
// impl, extension or class opened again, which is its type's node by
// design), "repeats" (a namespace or module opened again, an import
// repeated, a key of a markup or data file repeated: one node by design)
// and "folded" (any other: a definition lost). Then the families of folds
// by language and kind with up to N examples each (default 3): "path:line
// name | signature -> line of the node it became"; --all lists examples of
// blocks and repeats too.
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
#include "kg/symbol_kind.h"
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
  uint64_t blocks = 0;
  uint64_t repeats = 0;
  uint64_t folded = 0;
};

uint64_t line_of(std::string_view text, uint64_t at) {
  at = std::min<uint64_t>(at, text.size());
  return 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n'));
}

// Kinds of which a repeat is one node: a namespace, module or package, an
// import; in markup and data, any kind but a callable's.
bool repeats_by_design(kg::SymbolKind kind, kg::Repeats repeats) {
  switch (kind.code) {
    case 1: case 2: case 15: return true;
    case 8: case 9: case 10: case 19: return false;
    default: return repeats == kg::Repeats::Keys;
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
        // Each entity's entry, and whether it is an item that extends its type.
        std::vector<std::pair<const outline::OutlineEntry*, bool>> entities{{nullptr, false}};
        const auto builtin = f.lang.is_builtin() ? std::optional(f.lang.builtin()) : std::nullopt;
        for (const auto& item : parts.items) {
          entities.emplace_back(&item.entry, ingest::extends_type(builtin, item));
          for (const auto& m : item.members) entities.emplace_back(&m.entry, false);
        }
        const kg::Repeats repeats = ingest::repeats_of(f.path);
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
          const outline::OutlineEntry& a = *entities[e].first;
          const outline::OutlineEntry& b = *entities[into].first;
          const kg::SymbolKind ka = kg::symbol_kind_of(a.symbol_type), kb = kg::symbol_kind_of(b.symbol_type);
          const char* why = entities[e].second || entities[into].second ? " block"
                            : ka == kb && repeats_by_design(ka, repeats) ? " repeat"
                                                                         : "";
          (*why == 0 ? t.folded : why[1] == 'b' ? t.blocks : t.repeats) += 1;
          std::string family = std::string(symbol_type_name(a.symbol_type)) + " (" + std::string(a.kind) + ")" + why;
          Family& fam = families[{lang, family}];
          ++fam.count;
          if (fam.examples.size() < show) {
            char buf[64];
            std::snprintf(buf, sizeof buf, ":%llu ", (unsigned long long)line_of(text, a.start_byte));
            char to[32];
            std::snprintf(to, sizeof to, " -> %llu", (unsigned long long)line_of(text, b.start_byte));
            fam.examples.push_back(f.path + buf + std::string(a.name.view()) + " | " +
                                   std::string(utf8::prefix(a.signature.view(), 80)) + to);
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
  auto row = [](const char* lang, const Tally& t) {
    std::printf("%-12s %7llu %10llu %10llu %8llu %8llu %8llu\n", lang, (unsigned long long)t.files,
                (unsigned long long)t.definitions, (unsigned long long)t.nodes, (unsigned long long)t.blocks,
                (unsigned long long)t.repeats, (unsigned long long)t.folded);
  };
  std::printf("%-12s %7s %10s %10s %8s %8s %8s\n", "language", "files", "defs", "nodes", "blocks", "repeats",
              "folded");
  for (const auto& [lang, t] : by_lang) {
    row(lang.c_str(), t);
    total.files += t.files;
    total.definitions += t.definitions;
    total.nodes += t.nodes;
    total.blocks += t.blocks;
    total.repeats += t.repeats;
    total.folded += t.folded;
  }
  row("all", total);
  for (const auto& [key, fam] : families) {
    std::printf("\n%s %s: %llu\n", key.first.c_str(), key.second.c_str(), (unsigned long long)fam.count);
    if ((key.second.ends_with(" block") || key.second.ends_with(" repeat")) && !all) continue;
    for (const auto& ex : fam.examples) std::printf("  %s\n", ex.c_str());
  }
  return 0;
}
