/*
 * Turns route names into templates and pairs each site with the templates that accept its method
 * and path. match_requests drives it: parse_template builds the templates, an index groups them,
 * target_segments cuts up each site's target, and accepts decides each candidate pair. A request
 * is linked only when exactly one template accepts it, while an emit may link to several channels.
 * Edges are then sorted and stripped of duplicates before they are counted.
 */
#include "references/requests.h"

#include <algorithm>
#include <unordered_map>

namespace pelnar::references::requests {
namespace {

constexpr std::string_view kEvent = "EVENT";
constexpr std::string_view kRoute = "ROUTE";

// The shapes ':id', '*rest', '<id>', '[id]' and '{id}' are parameters, as is a lone '+'; '+a' and
// a lone '{' stay literal.
bool is_parameter(std::string_view seg) {
  if (seg.empty()) return false;
  char first = seg.front();
  if (first == '*' || first == ':' || seg == "+") return true;
  if (seg.size() < 2) return false;
  char last = seg.back();
  return (first == '<' && last == '>') || (first == '[' && last == ']') || (first == '{' && last == '}');
}

// Templates grouped by (event or not, segment count), each group in
// template order, so a row only looks at templates that could accept it
// and still meets them in the order of the full list.
struct TemplateIndex {
  std::unordered_map<uint64_t, std::vector<uint32_t>> groups;
  // The low bit holds the event flag and the count sits above it, so keys can't collide: two
  // segments give 4 for a request and 5 for an event.
  static uint64_t key(bool event, size_t count) { return (uint64_t{count} << 1) | (event ? 1 : 0); }
  const std::vector<uint32_t>* find(bool event, size_t count) const {
    auto it = groups.find(key(event, count));
    return it == groups.end() ? nullptr : &it->second;
  }
};

// Confidence sorts ascending within a request and route pair, and std::unique keeps the first of a
// run, so the lowest confidence survives: 85 and 95 for one pair leave 85.
void sort_and_dedup(std::vector<MatchedEdge>& edges) {
  std::sort(edges.begin(), edges.end(), [](const MatchedEdge& a, const MatchedEdge& b) {
    if (a.request != b.request) return a.request < b.request;
    if (a.route != b.route) return a.route < b.route;
    return a.confidence < b.confidence;
  });
  auto out = std::unique(edges.begin(), edges.end(), [](const MatchedEdge& kept, const MatchedEdge& next) {
    return kept.request == next.request && kept.route == next.route;
  });
  edges.erase(out, edges.end());
}

}  // namespace

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound includes path.size() so that an empty path or a trailing '/' ends in one pass that
  // adds nothing; '/a//b/' gives 'a' and 'b'.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

std::optional<Template> parse_template(uint64_t route, std::string_view text) {
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  std::string_view verb = text.substr(0, blank);
  for (char c : verb)
    if (c < 'A' || c > 'Z') return std::nullopt;
  Template t;
  t.verb = std::string(verb);
  t.route = route;
  for (std::string_view seg : split_segments(text.substr(blank + 1))) {
    bool param = is_parameter(seg);
    if (param) t.all_literal = false;
    // A parameter's own name is dropped, since accepts never compares it.
    t.segments.push_back(Segment{param ? std::string() : std::string(seg), param});
  }
  return t;
}

std::vector<std::string_view> target_segments(std::string_view path) {
  bool dropped = false;
  if (path.size() > 6 && path.starts_with("http://")) {
    path.remove_prefix(7);
    dropped = true;
  } else if (path.starts_with("https://")) {
    path.remove_prefix(8);
    dropped = true;
  }
  if (dropped) {
    size_t slash = path.find('/');
    // A bare host counts as the root path and yields no pieces, which matches a template such as
    // 'GET /'.
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  if (size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  return split_segments(path);
}

bool accepts(const Template& t, std::string_view verb, const std::vector<std::string_view>& segs) {
  bool t_event = t.verb == kEvent;
  bool r_event = verb == kEvent;
  // Events pair only with events; a ROUTE template takes every other method.
  if (t_event || r_event) {
    if (!(t_event && r_event)) return false;
  } else if (t.verb != kRoute && t.verb != verb) {
    return false;
  }
  // Counts must be equal, so even a '*rest' parameter stands for exactly one piece.
  if (t.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = t.segments[i];
    if (!s.parameter && s.literal != segs[i]) return false;
  }
  return true;
}

MatchedEdges match_requests(const std::vector<std::pair<uint64_t, std::string>>& routes,
                            const std::vector<ReqRow>& rows) {
  MatchedEdges out;
  out.sites = rows.size();

  std::vector<Template> templates;
  templates.reserve(routes.size());
  for (const auto& [id, text] : routes)
    if (auto t = parse_template(id, text)) templates.push_back(std::move(*t));
  // Also reached when routes were given but none of their names parsed.
  if (templates.empty()) {
    out.unmatched = out.sites;
    if (out.sites > 0)
      out.note = std::to_string(out.sites) +
                 " request/emit sites, but this tree defines no routes or channels \u2014 all external";
    return out;
  }

  TemplateIndex index;
  // Groups hold positions in templates, which must not change from here on.
  for (uint32_t i = 0; i < templates.size(); ++i)
    index.groups[TemplateIndex::key(templates[i].verb == kEvent, templates[i].segments.size())].push_back(i);

  std::vector<const ReqRow*> order;
  order.reserve(rows.size());
  for (const ReqRow& r : rows) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const ReqRow* a, const ReqRow* b) {
    if (a->id != b->id) return a->id < b->id;
    if (a->start != b->start) return a->start < b->start;
    return a->end < b->end;
  });

  std::vector<uint32_t> hits;
  for (const ReqRow* row : order) {
    std::vector<std::string_view> segs = target_segments(row->target);
    bool event = row->verb == kEvent;
    const std::vector<uint32_t>* group = index.find(event, segs.size());
    hits.clear();
    if (group != nullptr) {
      for (uint32_t i : *group) {
        if (!accepts(templates[i], row->verb, segs)) continue;
        hits.push_back(i);
        // Two hits already make a request ambiguous, so further ones can't matter; an event needs
        // its full count for the cap check below.
        if (!event && hits.size() == 2) break;
      }
    }
    if (hits.empty()) {
      ++out.unmatched;
    } else if (event) {
      if (hits.size() > kEmitFanoutCap) ++out.fanout_capped;
      size_t n = std::min(hits.size(), kEmitFanoutCap);
      for (size_t k = 0; k < n; ++k)
        out.emit_edges.push_back({row->id, templates[hits[k]].route, kEmitConfidence});
    } else if (hits.size() >= 2) {
      // A literal match gets no preference: '/users/me' accepted by both '/users/me' and
      // '/users/{id}' makes no edge.
      ++out.ambiguous;
    } else {
      const Template& t = templates[hits[0]];
      out.request_edges.push_back(
          {row->id, t.route, t.all_literal ? kLiteralConfidence : kParameterConfidence});
    }
  }

  sort_and_dedup(out.request_edges);
  sort_and_dedup(out.emit_edges);
  // Counts edges left after deduplication, not sites, so linked, unmatched and ambiguous need not
  // add up to sites.
  out.linked = out.request_edges.size() + out.emit_edges.size();
  if (out.linked == 0 && out.sites > 0)
    out.note = std::to_string(out.sites) + " request/emit sites, none linked (" + std::to_string(out.unmatched) +
               " unmatched, " + std::to_string(out.ambiguous) + " ambiguous)";
  return out;
}

}  // namespace pelnar::references::requests
