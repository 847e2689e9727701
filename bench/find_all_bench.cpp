// find_all_bench: structural search speed over real files, in nanoseconds
// per visited node, beside two references timed in the same run: a bare
// tree-cursor walk over every node (the floor any node-by-node search pays
// with the runtime's public API) and a tree-sitter query for the same kinds
// (a peer).
//
//   find_all_bench [--repeat N] LANG PATTERN FILE...
//
// Each file is parsed once. Every timed pass goes over all files; nodes
// count every visible node, including those a kind filter skips. The kind
// search looks for the pattern's root kind; the query is `[(k) ...] @m` over
// the pattern's potential kinds.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/kind_matcher.h"
#include "core/pattern.h"
#include "core/tree_sitter.h"

using namespace pelnar::core;

namespace {

double time_passes(int repeat, const std::function<size_t()>& pass, size_t& hits) {
  auto start = std::chrono::steady_clock::now();
  hits = 0;
  for (int rep = 0; rep < repeat; ++rep) hits += pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, double secs, size_t nodes, int repeat, size_t hits) {
  double per = secs * 1e9 / (double(nodes) * repeat);
  std::printf("%-28s %8.1f ns/node  %8.3f s  hits/pass %zu\n", what, per, secs,
              repeat ? hits / repeat : 0);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 20;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--repeat") {
    repeat = std::atoi(argv[i + 1]);
    i += 2;
  }
  if (argc - i < 3) {
    std::fprintf(stderr, "usage: find_all_bench [--repeat N] LANG PATTERN FILE...\n");
    return 2;
  }
  auto lang = SgLang::from_str(argv[i]);
  if (!lang) {
    std::fprintf(stderr, "unknown language: %s\n", argv[i]);
    return 2;
  }
  auto pattern = Pattern::try_new(argv[i + 1], *lang);
  if (!pattern) {
    std::fprintf(stderr, "%s\n", pattern.error().message().c_str());
    return 2;
  }
  std::vector<Root> roots;
  size_t bytes = 0;
  for (int f = i + 2; f < argc; ++f) {
    std::ifstream in(argv[f], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto root = Root::try_new(ss.str(), *lang);
    if (!root) {
      std::fprintf(stderr, "%s: %s\n", argv[f], root.error().c_str());
      continue;
    }
    bytes += root->src().size();
    roots.push_back(std::move(root).value());
  }
  size_t nodes = 0;
  for (const Root& r : roots)
    for (auto& n : r.root().dfs()) nodes += (void(n), 1);
  std::printf("files %zu  bytes %zu  nodes/pass %zu  passes %d\n", roots.size(), bytes, nodes,
              repeat);
  if (nodes == 0) return 0;

  const TSLanguage* ts_lang = lang->get_ts_language();
  std::optional<KindSet> kinds = pattern->potential_kinds();
  size_t hits = 0;

  double floor = time_passes(repeat, [&] {
    size_t n = 0;
    for (const Root& r : roots) {
      TSTreeCursor c = ts_tree_cursor_new(r.root().raw());
      for (;;) {
        ++n;
        if (ts_tree_cursor_goto_first_child(&c)) continue;
        while (!ts_tree_cursor_goto_next_sibling(&c))
          if (!ts_tree_cursor_goto_parent(&c)) goto done;
      }
    done:
      ts_tree_cursor_delete(&c);
    }
    return n;
  }, hits);
  report("cursor walk (floor)", floor, nodes, repeat, hits);

  // The peer: a query over the same kinds.
  std::string query_text;
  if (kinds) {
    for (uint32_t id = 0; id < kinds->size(); ++id) {
      if (!kinds->contains(id)) continue;
      const char* name = ts_language_symbol_name(ts_lang, static_cast<TSSymbol>(id));
      if (!name) continue;
      bool named = ts_language_symbol_type(ts_lang, static_cast<TSSymbol>(id)) == TSSymbolTypeRegular;
      query_text += named ? std::string("(") + name + ")" : std::string("\"") + name + "\"";
      query_text += " ";
    }
  }
  if (!query_text.empty()) {
    query_text = "[" + query_text + "] @m";
    uint32_t err_off = 0;
    TSQueryError err{};
    TSQuery* q = ts_query_new(ts_lang, query_text.data(), uint32_t(query_text.size()), &err_off, &err);
    if (q) {
      TSQueryCursor* qc = ts_query_cursor_new();
      double peer = time_passes(repeat, [&] {
        size_t n = 0;
        for (const Root& r : roots) {
          ts_query_cursor_exec(qc, q, r.root().raw());
          TSQueryMatch m;
          while (ts_query_cursor_next_match(qc, &m)) ++n;
        }
        return n;
      }, hits);
      report("tree-sitter query (peer)", peer, nodes, repeat, hits);
      ts_query_cursor_delete(qc);
      ts_query_delete(q);
    } else {
      std::printf("tree-sitter query: cannot compile %s\n", query_text.c_str());
    }
  }

  // A kind search for the pattern's root kind, through the same find_all.
  if (kinds) {
    for (uint32_t id = 0; id < kinds->size(); ++id) {
      if (!kinds->contains(id)) continue;
      KindMatcher km(static_cast<uint16_t>(id));
      double k = time_passes(repeat, [&] {
        size_t n = 0;
        for (const Root& r : roots)
          for (auto& m : r.root().find_all(km)) n += (void(m), 1);
        return n;
      }, hits);
      report("find_all kind", k, nodes, repeat, hits);
      break;
    }
  }

  double p = time_passes(repeat, [&] {
    size_t n = 0;
    for (const Root& r : roots)
      for (auto& m : r.root().find_all(*pattern)) n += (void(m), 1);
    return n;
  }, hits);
  report("find_all pattern", p, nodes, repeat, hits);
  std::printf("pattern search MB/s %.1f\n", bytes * double(repeat) / p / 1e6);
  return 0;
}
