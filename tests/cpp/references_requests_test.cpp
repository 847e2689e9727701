/*
 * Checks how request and emit sites are linked to route templates, from splitting a path into
 * segments up to the finished edge lists. A route name is parsed into a verb and segments, a
 * target is reduced to segments, and a row links to the template that accepts both. Fixed cases
 * pin the confidences (95 for all-literal templates, 85 with a parameter, 90 for events), the
 * counters and the note. A plain reference matcher built from `parse_template`, `target_segments`
 * and `accepts` then has to agree with `match_requests` on random input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "references/requests.h"

namespace pelnar::references::requests {
namespace {

using Routes = std::vector<std::pair<uint64_t, std::string>>;

// The end is always start + 1, so rows of one id differ in position only through `start`.
ReqRow row(std::string verb, std::string target, uint64_t id, uint32_t start = 0) {
  return ReqRow{std::move(verb), std::move(target), id, start, start + 1};
}

TEST(RequestsSplit, DropsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_segments("/users//7/"), (V{"users", "7"}));
  EXPECT_EQ(split_segments("/"), V{});
  EXPECT_EQ(split_segments(""), V{});
  EXPECT_EQ(split_segments("a"), V{"a"});
}

// The nine pieces are `a`, six parameter spellings, `{z` and `lit`. A brace that is not closed
// makes no parameter, so `{z` counts as literal text.
TEST(RequestsTemplate, ParsesVerbAndParameterForms) {
  auto t = parse_template(7, "GET /a/{id}/:n/*rest/+/<x>/[y]/{z/lit");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->verb, "GET");
  EXPECT_FALSE(t->all_literal);
  std::vector<bool> params;
  for (const Segment& s : t->segments) params.push_back(s.parameter);
  EXPECT_EQ(params, (std::vector<bool>{false, true, true, true, true, true, true, false, false}));
  EXPECT_EQ(t->segments.back().literal, "lit");
  // A template needs a verb of capital letters followed by a space. These fail on lower case, a
  // missing space, an empty verb, a digit in the verb, and empty text.
  for (const char* bad : {"get /x", "GET/x", " /x", "G3T /x", ""}) EXPECT_FALSE(parse_template(1, bad)) << bad;
  // A verb and a space with no path is still a template. It has no segments, and with no parameter
  // among them it counts as all literal.
  auto none = parse_template(1, "ROUTE ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->segments.empty());
  EXPECT_TRUE(none->all_literal);
}

// There is no field for `linked`: the loop below derives it from the two expected edge lists.
struct Case {
  const char* name;
  Routes routes;
  std::vector<ReqRow> rows;
  std::vector<MatchedEdge> requests;
  std::vector<MatchedEdge> emits;
  uint64_t unmatched, ambiguous, fanout;
  std::optional<std::string> note;
};

TEST(RequestsMatch, EdgeCases) {
  std::vector<Case> cases;
  // None of the three names parses as a template, so the note speaks of a tree without routes
  // although the list is not empty.
  cases.push_back({"ignored route names",
                   {{1, "get /x"}, {2, "GET/x"}, {3, " /x"}},
                   {row("GET", "/x", 10)},
                   {},
                   {},
                   1,
                   0,
                   0,
                   "1 request/emit sites, but this tree defines no routes or channels \u2014 all external"});
  // `GET /` has no segments, and neither has any of these targets once scheme, host, query and
  // fragment are gone. Nothing on either side is a parameter, hence 95.
  cases.push_back({"root template accepts host-only and query targets",
                   {{1, "GET /"}},
                   {row("GET", "http://host", 1), row("GET", "https://host/", 2), row("GET", "/", 3),
                    row("GET", "/?q=1", 4), row("GET", "#top", 5)},
                   {{1, 1, 95}, {2, 1, 95}, {3, 1, 95}, {4, 1, 95}, {5, 1, 95}},
                   {},
                   0,
                   0,
                   0,
                   std::nullopt});
  // `ROUTE` accepts GET and POST at 85 because of `{id}`, but not the EVENT row. The GET row for
  // `a` fails too, since a channel takes only events. That makes 2 unmatched, and no note because
  // something did link.
  cases.push_back({"ROUTE serves every method but no event",
                   {{1, "ROUTE /a/{id}"}, {2, "EVENT a"}},
                   {row("GET", "/a/7", 1), row("POST", "/a/7", 2), row("EVENT", "/a/7", 3), row("GET", "a", 4)},
                   {{1, 1, 85}, {2, 1, 85}},
                   {},
                   2,
                   0,
                   0,
                   std::nullopt});
  // An ambiguous row yields no edge and is not counted as unmatched. The note appears because
  // there are rows and none of them linked.
  cases.push_back({"two parameter templates make an ambiguous row",
                   {{1, "GET /a/{id}"}, {2, "GET /a/:name"}},
                   {row("GET", "/a/1", 1)},
                   {},
                   {},
                   0,
                   1,
                   0,
                   "1 request/emit sites, none linked (0 unmatched, 1 ambiguous)"});
  // Targets lose everything from `?` on, templates do not. `/users?active` therefore becomes
  // `users` and meets route 1, while route 2 keeps the segment `users?active`. `%3F` is not
  // decoded, so the third row matches neither.
  cases.push_back({"case matters and the rest is not cut at '?'",
                   {{1, "GET /users"}, {2, "GET /users?active"}},
                   {row("GET", "/Users", 1), row("GET", "/users?active", 2), row("GET", "/users%3Factive", 3)},
                   {{2, 1, 95}},
                   {},
                   2,
                   0,
                   0,
                   std::nullopt});
  // Both targets reduce to the segment `p`. The two rows count as two sites but leave a single
  // edge, so `linked` is 1.
  cases.push_back({"two rows of one id to one route give one edge",
                   {{9, "POST /p"}},
                   {row("POST", "/p", 4, 10), row("POST", "https://h/p?x#y", 4, 3)},
                   {{4, 9, 95}},
                   {},
                   0,
                   0,
                   0,
                   std::nullopt});
  cases.push_back({"no routes and no rows", {}, {}, {}, {}, 0, 0, 0, std::nullopt});
  for (const Case& c : cases) {
    MatchedEdges m = match_requests(c.routes, c.rows);
    EXPECT_EQ(m.request_edges, c.requests) << c.name;
    EXPECT_EQ(m.emit_edges, c.emits) << c.name;
    EXPECT_EQ(m.sites, c.rows.size()) << c.name;
    // `linked` counts the edges left after duplicates are merged, not the rows that found a route.
    EXPECT_EQ(m.linked, c.requests.size() + c.emits.size()) << c.name;
    EXPECT_EQ(m.unmatched, c.unmatched) << c.name;
    EXPECT_EQ(m.ambiguous, c.ambiguous) << c.name;
    EXPECT_EQ(m.fanout_capped, c.fanout) << c.name;
    EXPECT_EQ(m.note, c.note) << c.name;
  }
}

TEST(RequestsMatch, EmitFanoutIsCappedAtSixteenInInputOrder) {
  Routes routes;
  // The ids fall from 100 to 81, so input order and id order are opposite. That shows which
  // sixteen survive: 84 to 81 are cut, not the highest ids.
  for (uint64_t i = 0; i < 20; ++i) routes.push_back({100 - i, "EVENT orders.created"});
  routes.push_back({5, "GET orders.created"});
  MatchedEdges m = match_requests(routes, {row("EVENT", "orders.created", 3)});
  ASSERT_EQ(m.emit_edges.size(), 16u);
  // Counts capped rows, not lost edges: four channels are dropped here and the counter still says
  // 1.
  EXPECT_EQ(m.fanout_capped, 1u);
  EXPECT_TRUE(m.request_edges.empty());
  // The first sixteen channels in input order are 100 down to 85; the list
  // comes back sorted by route id.
  EXPECT_EQ(m.emit_edges.front(), (MatchedEdge{3, 85, 90}));
  EXPECT_EQ(m.emit_edges.back(), (MatchedEdge{3, 100, 90}));
  EXPECT_FALSE(m.note);
}

TEST(RequestsMatch, DuplicatesKeepTheLowestConfidence) {
  // A row that two templates accept is ambiguous; one template alone links.
  Routes routes = {{1, "GET /a/b"}, {1, "GET /a/{x}"}, {2, "GET /c/{x}"}};
  // Ambiguity is judged by templates, not by route ids. `/a/b` fits two templates of the same
  // route 1 and is still ambiguous, while `/c/b` fits one and links at 85.
  MatchedEdges m = match_requests(routes, {row("GET", "/c/b", 5), row("GET", "/a/b", 5)});
  EXPECT_EQ(m.ambiguous, 1u);
  EXPECT_EQ(m.request_edges, (std::vector<MatchedEdge>{{5, 2, 85}}));
  // One route reached at 95 and at 85 from the same request id: 85 stays.
  Routes same = {{1, "GET /a/b"}, {1, "POST /a/{x}"}};
  m = match_requests(same, {row("GET", "/a/b", 5), row("POST", "/a/b", 5)});
  EXPECT_EQ(m.request_edges, (std::vector<MatchedEdge>{{5, 1, 85}}));
  EXPECT_EQ(m.linked, 1u);
}

// The plain reading: every row against every template in order.
MatchedEdges brute_force(const Routes& routes, const std::vector<ReqRow>& rows) {
  MatchedEdges out;
  out.sites = rows.size();
  std::vector<Template> ts;
  for (const auto& [id, text] : routes)
    if (auto t = parse_template(id, text)) ts.push_back(*t);
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::tie(rows[a].id, rows[a].start, rows[a].end) < std::tie(rows[b].id, rows[b].start, rows[b].end);
  });
  for (size_t i : order) {
    const ReqRow& r = rows[i];
    auto segs = target_segments(r.target);
    std::vector<const Template*> hit;
    for (const Template& t : ts)
      if (accepts(t, r.verb, segs)) hit.push_back(&t);
    // The EVENT branch has to come before the test for several hits: an event goes to each channel
    // that accepts it, up to sixteen, and is never ambiguous.
    if (hit.empty()) {
      ++out.unmatched;
    } else if (r.verb == "EVENT") {
      if (hit.size() > 16) ++out.fanout_capped;
      for (size_t k = 0; k < hit.size() && k < 16; ++k) out.emit_edges.push_back({r.id, hit[k]->route, 90});
    } else if (hit.size() > 1) {
      ++out.ambiguous;
    } else {
      out.request_edges.push_back({r.id, hit[0]->route, uint8_t(hit[0]->all_literal ? 95 : 85)});
    }
  }
  for (auto* list : {&out.request_edges, &out.emit_edges}) {
    // Confidence is the last sort key, so among edges with equal request and route the lowest
    // comes first. The loop below keeps the first of each such group, which turns 95 and 85 into
    // 85.
    std::sort(list->begin(), list->end(), [](auto& a, auto& b) {
      return std::tie(a.request, a.route, a.confidence) < std::tie(b.request, b.route, b.confidence);
    });
    std::vector<MatchedEdge> kept;
    for (auto& e : *list)
      if (kept.empty() || kept.back().request != e.request || kept.back().route != e.route) kept.push_back(e);
    *list = kept;
  }
  out.linked = out.request_edges.size() + out.emit_edges.size();
  return out;
}

// The fixed seed gives the same sequence on each run, and the round number printed on failure
// tells which tree to look at.
TEST(RequestsMatch, AgreesWithBruteForceOnRandomTrees) {
  std::mt19937_64 rng(1234);
  // The pools are small on purpose of collisions: up to 39 routes share 30 ids and up to 39 rows
  // share 10, so duplicates and ambiguous rows turn up. `get` gives names that do not parse, and
  // the empty piece gives doubled slashes.
  const char* verbs[] = {"GET", "POST", "ROUTE", "EVENT", "get", "PUT"};
  const char* pieces[] = {"a", "b", "users", "{id}", ":n", "*", "+", "<x>", "7", "Users", ""};
  const char* row_verbs[] = {"GET", "POST", "EVENT", "PUT"};
  const char* row_pieces[] = {"a", "b", "users", "7", "Users", "x?q=1", "y#f"};
  auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
  for (int round = 0; round < 200; ++round) {
    Routes routes;
    size_t nt = rng() % 40;
    for (size_t i = 0; i < nt; ++i) {
      std::string text = pick(verbs);
      text += ' ';
      size_t n = rng() % 4;
      for (size_t k = 0; k < n; ++k) text += std::string("/") + pick(pieces);
      if (rng() % 3 == 0) text += "/";
      routes.push_back({rng() % 30, text});
    }
    std::vector<ReqRow> rows;
    size_t nr = rng() % 40;
    for (size_t i = 0; i < nr; ++i) {
      std::string target = rng() % 4 == 0 ? (rng() % 2 ? "https://h" : "http://h") : "";
      size_t n = rng() % 4;
      for (size_t k = 0; k < n; ++k) target += std::string("/") + pick(row_pieces);
      rows.push_back(row(pick(row_verbs), target, rng() % 10, uint32_t(rng() % 5)));
    }
    MatchedEdges want = brute_force(routes, rows);
    MatchedEdges got = match_requests(routes, rows);
    // The lists are compared in order, since both sides return them sorted. `note` is left out
    // because `brute_force` does not build one.
    ASSERT_EQ(got.request_edges, want.request_edges) << round;
    ASSERT_EQ(got.emit_edges, want.emit_edges) << round;
    ASSERT_EQ(got.unmatched, want.unmatched) << round;
    ASSERT_EQ(got.ambiguous, want.ambiguous) << round;
    ASSERT_EQ(got.fanout_capped, want.fanout_capped) << round;
    ASSERT_EQ(got.linked, want.linked) << round;
  }
}

}  // namespace
}  // namespace pelnar::references::requests
