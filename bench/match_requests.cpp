// Request-to-route matching over a synthetic tree: 5k route and channel
// templates and 100k request and emit sites by default.
//   match_requests [rows] [templates]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "references/requests.h"

using namespace pelnar::references::requests;

// Builds a synthetic set of templates and request rows, times a single match_requests call over
// them and prints the counts from its result. Both sets come from one generator with a fixed seed,
// drawn templates first, so the same two arguments give the same input on each run, and changing
// the template count also changes the rows.
int main(int argc, char** argv) {
  size_t nrows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  size_t ntemplates = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
  std::mt19937_64 rng(42);
  const char* verbs[] = {"GET", "POST", "PUT", "DELETE", "ROUTE", "EVENT"};
  std::vector<std::pair<uint64_t, std::string>> routes;
  for (size_t i = 0; i < ntemplates; ++i) {
    std::string verb = verbs[rng() % 6];
    std::string text = verb + " ";
    if (verb == "EVENT") {
      text += "topic" + std::to_string(rng() % 500);
    } else {
      size_t depth = 1 + rng() % 4;
      for (size_t k = 0; k < depth; ++k)
        text += rng() % 4 == 0 ? std::string("/{id}") : "/s" + std::to_string(rng() % 40);
    }
    routes.push_back({i, text});
  }
  std::vector<ReqRow> rows;
  for (size_t i = 0; i < nrows; ++i) {
    ReqRow r;
    // About four rows share an id: 100000 rows draw from 25001 ids. The + 1 keeps the modulus
    // above zero when nrows is below 4.
    r.id = rng() % (nrows / 4 + 1);
    r.start = uint32_t(rng() % 10000);
    r.end = r.start + 10;
    if (rng() % 5 == 0) {
      r.verb = "EVENT";
      // Templates stop at topic499, so topic500 to topic599, about a sixth of the event rows, name
      // a topic without a template.
      r.target = "topic" + std::to_string(rng() % 600);
    } else {
      // Only the first four verbs are drawn, so no row carries ROUTE.
      r.verb = verbs[rng() % 4];
      std::string t = rng() % 3 == 0 ? "https://api.example.com" : "";
      size_t depth = 1 + rng() % 4;
      for (size_t k = 0; k < depth; ++k) t += "/s" + std::to_string(rng() % 40);
      if (rng() % 4 == 0) t += "?q=1";
      r.target = t;
    }
    rows.push_back(std::move(r));
  }
  auto t0 = std::chrono::steady_clock::now();
  MatchedEdges m = match_requests(routes, rows);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("rows=%zu templates=%zu time=%.3fs request_edges=%zu emit_edges=%zu unmatched=%llu "
              "ambiguous=%llu fanout_capped=%llu\n",
              nrows, ntemplates, secs, m.request_edges.size(), m.emit_edges.size(),
              (unsigned long long)m.unmatched, (unsigned long long)m.ambiguous,
              (unsigned long long)m.fanout_capped);
  return 0;
}
