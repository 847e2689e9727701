// Linking request and emit sites to the routes and event channels a tree
// defines, by text alone: a route is known by its name ('GET /users/{id}',
// 'ROUTE /health', 'EVENT user.created'), a site by its method word and its
// URL, path or topic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelnar::references::requests {

// One piece of a route template: a literal text, or a parameter that
// matches any one piece.
struct Segment {
  std::string literal;
  bool parameter = false;
  friend bool operator==(const Segment&, const Segment&) = default;
};

// A parsed route name.
struct Template {
  std::string verb;  // 'A' to 'Z' only
  std::vector<Segment> segments;
  uint64_t route = 0;
  bool all_literal = true;
};

// One request or emit site.
struct ReqRow {
  std::string verb;    // upper-case HTTP method, or "EVENT" for an emit
  std::string target;  // URL or path, or the emitted topic
  uint64_t id = 0;     // the node the edge starts from
  uint32_t start = 0;
  uint32_t end = 0;
};

struct MatchedEdge {
  uint64_t request = 0;
  uint64_t route = 0;
  uint8_t confidence = 0;
  friend bool operator==(const MatchedEdge&, const MatchedEdge&) = default;
};

inline constexpr uint8_t kLiteralConfidence = 95;
inline constexpr uint8_t kParameterConfidence = 85;
inline constexpr uint8_t kEmitConfidence = 90;
// The most channels one emit is linked to.
inline constexpr size_t kEmitFanoutCap = 16;

struct MatchedEdges {
  std::vector<MatchedEdge> request_edges;
  std::vector<MatchedEdge> emit_edges;
  std::optional<std::string> note;
  uint64_t sites = 0;
  uint64_t linked = 0;
  uint64_t unmatched = 0;
  uint64_t ambiguous = 0;
  uint64_t fanout_capped = 0;
};

// The pieces of `path` between '/' characters, empty pieces dropped; each
// piece is a slice of `path`.
std::vector<std::string_view> split_segments(std::string_view path);

// The template of a route name; none when the name has no verb of 'A' to 'Z'
// followed by one blank.
std::optional<Template> parse_template(uint64_t route, std::string_view text);

// The path pieces of a site's target: scheme and host dropped, cut at the
// first '?' or '#'. Slices of `target`.
std::vector<std::string_view> target_segments(std::string_view target);

// Whether `t` accepts a site of method `verb` whose path pieces are `segs`.
bool accepts(const Template& t, std::string_view verb, const std::vector<std::string_view>& segs);

// Links every row to the templates that accept it; rows are only read.
MatchedEdges match_requests(const std::vector<std::pair<uint64_t, std::string>>& routes,
                            const std::vector<ReqRow>& rows);

}  // namespace pelnar::references::requests
