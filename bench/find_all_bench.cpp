// find_all_bench: structural search speed over real files, in nanoseconds
// per visited node, beside two references timed in the same run: a bare
// tree-cursor walk over every node (the floor any node-by-node search pays
// with the runtime's public API) and a tree-sitter query for the same kinds
// (a peer). Before that it compares building a `Root`, and what the
// binding's `SgRoot` builds, with a bare parse of the same texts (one reused
// runtime parser, tree deleted after each parse).
//
//   find_all_bench [--repeat N] LANG PATTERN FILE...
//
// The searches parse each file once. Every timed pass goes over all files;
// nodes count every visible node, including those a kind filter skips. The
// kind search looks for the pattern's root kind; the query is `[(k) ...] @m`
// over the pattern's potential kinds.
//
// The machine may be shared, so nothing is timed alone: each round runs
// every contender once, in an order that rotates from round to round (the
// parse comparison alternates per file), and a load that drifts falls on all
// of them alike. Each line prints the mean over rounds and the best round.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/kind_matcher.h"
#include "core/pattern.h"
#include "core/tree_sitter.h"
#include "python/positions.h"

using namespace pelnar::core;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Contender {
  const char* name;
  std::function<size_t()> pass;  // one pass over every file; returns its hits
  double total = 0;
  double best = std::numeric_limits<double>::infinity();
  size_t hits = 0;
};

void run_rounds(std::vector<Contender>& all, int rounds) {
  for (Contender& c : all) c.pass();  // warm-up, untimed
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < all.size(); ++k) {
      Contender& c = all[(k + size_t(round)) % all.size()];
      auto start = Clock::now();
      c.hits = c.pass();
      double secs = seconds_since(start);
      c.total += secs;
      c.best = std::min(c.best, secs);
    }
  }
}

void report(const Contender& c, size_t nodes, int rounds, double peer_mean) {
  double mean = c.total / rounds;
  std::printf("%-26s %7.1f ns/node (best %7.1f)  %7.3f s/pass  hits/pass %-8zu", c.name,
              mean * 1e9 / double(nodes), c.best * 1e9 / double(nodes), mean, c.hits);
  if (peer_mean > 0) std::printf("  %.2fx the query", peer_mean / mean);
  std::printf("\n");
}

// Root construction, and the binding's SgRoot construction (a Root and the
// position tables it keeps), against a bare parse of the same texts. The
// three take turns going first on every file and pass.
void compare_parse(Lang lang, const std::vector<std::string>& texts, int passes) {
  if (texts.empty()) return;
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, lang.get_ts_language());
  double secs[3] = {0, 0, 0};
  size_t bytes = 0;
  auto one = [&](int which, const std::string& t) {
    auto start = Clock::now();
    if (which == 0) {
      TSTree* tree = ts_parser_parse_string(parser, nullptr, t.data(), uint32_t(t.size()));
      ts_tree_delete(tree);
    } else if (which == 1) {
      auto root = Root::try_new(t, lang);
    } else {
      auto root = Root::try_new(t, lang);
      auto table = pelnar::py::PositionTable::build(t);
      auto lines = pelnar::py::LineIndex::build(t);
    }
    secs[which] += seconds_since(start);
  };
  for (int k = 0; k < 3; ++k) one(k, texts[0]);  // warm-up, untimed
  secs[0] = secs[1] = secs[2] = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (size_t f = 0; f < texts.size(); ++f) {
      for (int k = 0; k < 3; ++k) one(int((pass + f + size_t(k)) % 3), texts[f]);
      bytes += texts[f].size();
    }
  }
  ts_parser_delete(parser);
  const char* names[3] = {"bare parse", "Root::try_new", "SgRoot (Root + positions)"};
  for (int k = 0; k < 3; ++k) {
    std::printf("%-26s %7.1f MB/s  %7.3f s", names[k], bytes / secs[k] / 1e6, secs[k]);
    if (k > 0) std::printf("  %.3fx the bare parse", secs[k] / secs[0]);
    std::printf("\n");
  }
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 20;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--repeat") {
    repeat = std::max(1, std::atoi(argv[i + 1]));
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
  std::vector<std::string> texts;
  std::vector<const char*> names;
  for (int f = i + 2; f < argc; ++f) {
    auto text = read_file(argv[f]);
    if (!text) {
      std::fprintf(stderr, "%s: cannot read\n", argv[f]);
      continue;
    }
    texts.push_back(std::move(*text));
    names.push_back(argv[f]);
  }
  compare_parse(*lang, texts, std::max(1, repeat / 4));

  std::vector<Root> roots;
  size_t bytes = 0;
  for (size_t f = 0; f < texts.size(); ++f) {
    auto root = Root::try_new(texts[f], *lang);
    if (!root) {
      std::fprintf(stderr, "%s: %s\n", names[f], root.error().c_str());
      continue;
    }
    bytes += root->src().size();
    roots.push_back(std::move(root).value());
  }
  size_t nodes = 0;
  for (const Root& r : roots)
    for (auto& n : r.root().dfs()) nodes += (void(n), 1);
  std::printf("files %zu  bytes %zu  nodes/pass %zu  rounds %d\n", roots.size(), bytes, nodes, repeat);
  if (nodes == 0) return 0;

  const TSLanguage* ts_lang = lang->get_ts_language();
  std::optional<KindSet> kinds = pattern->potential_kinds();
  std::vector<Contender> all;

  all.push_back({"cursor walk (floor)", [&] {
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
  }});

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
  TSQuery* query = nullptr;
  TSQueryCursor* query_cursor = ts_query_cursor_new();
  if (!query_text.empty()) {
    query_text = "[" + query_text + "] @m";
    uint32_t err_off = 0;
    TSQueryError err{};
    query = ts_query_new(ts_lang, query_text.data(), uint32_t(query_text.size()), &err_off, &err);
    if (!query) std::printf("tree-sitter query: cannot compile %s\n", query_text.c_str());
  }
  size_t peer = 0;
  if (query) {
    peer = all.size();
    all.push_back({"tree-sitter query (peer)", [&] {
      size_t n = 0;
      for (const Root& r : roots) {
        ts_query_cursor_exec(query_cursor, query, r.root().raw());
        TSQueryMatch m;
        while (ts_query_cursor_next_match(query_cursor, &m)) ++n;
      }
      return n;
    }});
  }

  // A kind search for the pattern's root kind, through the same find_all.
  std::optional<KindMatcher> kind_matcher;
  if (kinds) {
    for (uint32_t id = 0; id < kinds->size() && !kind_matcher; ++id)
      if (kinds->contains(id)) kind_matcher.emplace(static_cast<uint16_t>(id));
  }
  if (kind_matcher) {
    all.push_back({"find_all kind", [&] {
      size_t n = 0;
      for (const Root& r : roots)
        for (auto& m : r.root().find_all(*kind_matcher)) n += (void(m), 1);
      return n;
    }});
  }
  size_t pattern_at = all.size();
  all.push_back({"find_all pattern", [&] {
    size_t n = 0;
    for (const Root& r : roots)
      for (auto& m : r.root().find_all(*pattern)) n += (void(m), 1);
    return n;
  }});

  run_rounds(all, repeat);
  const double peer_mean = query ? all[peer].total / repeat : 0;
  for (size_t k = 0; k < all.size(); ++k) report(all[k], nodes, repeat, k >= 2 ? peer_mean : 0);
  std::printf("pattern search MB/s %.1f\n", bytes * double(repeat) / all[pattern_at].total / 1e6);
  if (query) ts_query_delete(query);
  ts_query_cursor_delete(query_cursor);
  return 0;
}
