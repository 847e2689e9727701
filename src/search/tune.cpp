/*
 * Measures each optional ranking feature by scoring paired hit lists, then turns the scores into
 * switches on disk. Control runs from `tune_index`, which takes the cached searcher, through
 * `tune_with`, which asks a runner for the pairs of each labelled query and sums them, to
 * `apply_verdicts`, which writes only where a verdict exists. The sums must be finished before
 * anything is applied, because the verdicts are computed there. The searcher runs build both sides
 * of a pair from one set of channel lists where they can, so the two differ only by the list under
 * test.
 */
#include "search/tune.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "models/home.h"
#include "models/side_files.h"
#include "kg/index_dir.h"
#include "search/phrases.h"
#include "search/ranked.h"
#include "search/report.h"
#include "util/atomic_file.h"
#include "util/unicode.h"

namespace pelnar::search::tune {

namespace {

std::string join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

Result<Unit, IoError> write_text(const std::string& path, std::string_view text) {
  return util::write_file_atomic(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The result is quoted and stays on one line. Invalid UTF-8 is replaced, since the library's
// default handler would throw on it.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fills the digits from the last to the first, so small values keep their leading zeros: 0x1f
// gives thirty zeros and then "1f".
std::string hex128(unsigned __int128 v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (int i = 31; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kHex[static_cast<unsigned>(v & 0xf)];
  return s;
}

// The selection an applying run pins for a true rerank verdict: the
// index's own choice when it names an encoder, else the global choice
// whatever it holds; none when neither can be read.
std::optional<std::string> selection_to_pin(const std::string& index_dir) {
  if (auto own = models::read_utf8_file(join(index_dir, "encoder.dir"), models::kSelectionMaxBytes)) {
    std::string_view t = util::trim_white_space(*own);
    // An own text that is empty or "off" names no encoder to pin, so the global file is consulted
    // instead.
    if (!t.empty() && t != "off") return std::string(t);
  }
  auto home = models::pelnar_home();
  if (!home) return std::nullopt;
  auto global = models::read_utf8_file(join(*home, "encoder.dir"), models::kSelectionMaxBytes);
  if (!global) return std::nullopt;
  return std::string(util::trim_white_space(*global));
}

}  // namespace

// The root locale keeps the mapping independent of the process's locale, so a query label and a
// hit name fold alike on every machine. The length is capped because ICU takes a 32-bit one.
std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX))));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Stops at the first match, so a match at index 2 scores 1/3 whatever follows it. An empty
// `expected` is found in any text and scores 1 on the first hit.
double reciprocal_rank(std::span<const index::records::SearchHitRecord> hits,
                       std::string_view expected) {
  for (size_t i = 0; i < hits.size(); ++i) {
    if (lower(hits[i].node.name).find(expected) != std::string::npos ||
        lower(hits[i].node.path).find(expected) != std::string::npos)
      return 1.0 / static_cast<double>(i + 1);
  }
  return 0.0;
}

void TallySums::add(double off, double on) {
  ++queries;
  off_sum += off;
  on_sum += on;
  // Equal ranks count as neither, so wins and losses together may be fewer than the queries.
  if (off < on) ++wins;
  if (on < off) ++losses;
}

FeatureTally TallySums::finish() const {
  // Returning early avoids a division by zero and leaves the verdict absent, so a feature that was
  // not measured is not switched.
  if (queries == 0) return FeatureTally{};
  const double n = static_cast<double>(queries);
  return FeatureTally::of(queries, off_sum / n, on_sum / n, wins, losses);
}

std::string tuning_note(const FeatureTally& t) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "manual: pelnar tune (bm25: %llu queries, mean RR %.3f\xE2\x86\x92%.3f, %lluW/%lluL)",
                static_cast<unsigned long long>(t.queries), t.mean_off, t.mean_on,
                static_cast<unsigned long long>(t.wins), static_cast<unsigned long long>(t.losses));
  return buf;
}

// The line is put together by hand because the key order is fixed, while the JSON library's
// default object sorts its keys. Text values go through `json_string` for quoting and escaping; an
// absent hash is written as null, but an absent note drops its key.
std::string rewritten_tier_record(const models::PersistedTierRecord& r, bool bm25,
                                  std::string_view gate_note) {
  std::string s = "{\"model_id\":" + json_string(r.model_id);
  s += ",\"dim\":" + std::to_string(r.dim);
  s += ",\"normalization\":" + json_string(r.normalization);
  s += ",\"version\":" + std::to_string(r.version);
  s += std::string(",\"learned\":") + (r.learned ? "true" : "false");
  s += ",\"tier\":" + json_string(r.tier);
  s += ",\"weights_hash\":";
  if (r.weights_hash) {
    s += '"';
    s += hex128(*r.weights_hash);
    s += '"';
  } else {
    s += "null";
  }
  s += ",\"retrofit\":" + json_string(r.retrofit);
  s += ",\"train_kinds\":" + json_string(r.train_kinds);
  s += std::string(",\"bm25\":") + (bm25 ? "true" : "false");
  s += ",\"bm25_gate\":" + json_string(gate_note);
  if (r.note) s += ",\"note\":" + json_string(*r.note);
  s += "}\n";
  return s;
}

// Each switch has its own condition, so an absent verdict leaves that file as it was. A wrote
// field is set only after its write succeeded, so after a failure the report still tells which
// switches were changed.
Result<Unit, TuneError> apply_verdicts(const std::string& index_dir, TuneReport& report) {
  if (report.encoder_present && report.reranker.verdict) {
    std::optional<std::string> selection =
        *report.reranker.verdict ? selection_to_pin(index_dir) : std::optional<std::string>("off");
    if (selection) {
      auto w = models::write_encoder_selection(index_dir, *selection);
      if (!w) return Err(TuneError{"writing " + util::error_at(join(index_dir, "encoder.dir"), w.error())});
      report.wrote_encoder = std::move(*selection);
    }
  }
  if (report.bm25.verdict) {
    const std::string note = tuning_note(report.bm25);
    // The tier record lives in the live generation, while the other two switches sit in the index
    // directory itself, hence the resolved path here only.
    const std::string gen = kg::resolve_index_dir(index_dir);
    auto record = models::persisted_tier_record(gen);
    if (!record) return Err(TuneError{"no committed tier record \xE2\x80\x94 build/warm the index first"});
    auto w = write_text(join(gen, "ann.model.json"),
                        rewritten_tier_record(*record, *report.bm25.verdict, note));
    if (!w) return Err(TuneError{"rewriting tier record: " + w.error().text()});
    report.wrote_bm25 = *report.bm25.verdict;
  }
  if (report.dense_present && report.dense.verdict) {
    const std::string path = join(index_dir, "dense.channel");
    auto w = write_text(path, *report.dense.verdict ? "on\n" : "off\n");
    if (!w) return Err(TuneError{"writing " + util::error_at(path, w.error())});
    report.wrote_dense = *report.dense.verdict;
  }
  return Unit{};
}

Result<TuneReport, TuneError> tune_with(QueryRunner& runner, const std::string& index_dir,
                                        std::span<const TuneQuery> queries, uint64_t k,
                                        bool apply) {
  // A count of 0 is raised to 1, as the runner requires at least 1.
  const uint64_t k1 = std::max<uint64_t>(k, 1);
  TallySums reranker, bm25, dense;
  TuneReport report;
  for (const TuneQuery& q : queries) {
    // Unlabelled queries have nothing to score against and are skipped before the costly run.
    if (!q.expected) continue;
    const std::string expected = lower(*q.expected);
    auto runs = runner.run(q.query, k1);
    // One failed query ends the tuning before anything is written, so no verdict rests on part of
    // the queries.
    if (!runs) return Err(TuneError{"query " + quoted_escaped(q.query) + ": " + runs.error()});
    auto score = [&](TallySums& sums, const HitPair& pair) {
      sums.add(reciprocal_rank(pair.off, expected), reciprocal_rank(pair.on, expected));
    };
    if (runs->reranker) {
      score(reranker, *runs->reranker);
      report.encoder_present = true;
    }
    score(bm25, runs->bm25);
    if (runs->dense) {
      score(dense, *runs->dense);
      report.dense_present = true;
    }
    ++report.labelled;
  }
  // The verdicts come into being here, so this must precede `apply_verdicts`, which reads them
  // from the report.
  report.reranker = reranker.finish();
  report.bm25 = bm25.finish();
  report.dense = dense.finish();
  if (apply && report.labelled > 0) PELNAR_TRY(apply_verdicts(index_dir, report));
  return report;
}

namespace {

std::vector<FusedHit> fuse_rerank(const Searcher& s, std::string_view query,
                                  const std::vector<std::vector<kg::NodeId>>& lists, uint64_t k,
                                  std::optional<std::span<const float>> embedding) {
  return rerank_with_encoder(s, query, rrf_fuse_explained(lists, k), embedding);
}

}  // namespace

Result<QueryRuns, std::string> SearcherRuns::run(std::string_view query, uint64_t k) {
  const SearchFilter filter;  // empty: every node
  const uint64_t depth = search_depth(k);
  // A conjunction is not fused from channel lists here; its pairs come from `same_twice`.
  const bool conjunction = parse_and_phrases(query).has_value();
  // Both sides are the same search, so when the two answers agree the pair adds a query with
  // neither a win nor a loss.
  auto same_twice = [&]() -> Result<HitPair, std::string> {
    auto off = report(s_, query, k, filter);
    if (!off) return Err(off.error().text);
    auto on = report(s_, query, k, filter);
    if (!on) return Err(on.error().text);
    return HitPair{std::move(off->hits), std::move(on->hits)};
  };
  auto as_hits = [&](const std::vector<FusedHit>& hits) {
    return hits_from_ranked(s_, hits, std::nullopt);
  };
  QueryRuns out;

  auto ranked = records_ranked(s_, query, k, filter);
  if (!ranked) return Err(ranked.error().text);
  if (ranked->reranked) out.reranker = HitPair{std::move(ranked->fused), std::move(*ranked->reranked)};

  if (conjunction) {
    PELNAR_TRY_ASSIGN(out.bm25, same_twice());
  } else {
    std::optional<std::vector<float>> embedding;
    if (s_.dense_enabled && s_.dense && s_.encoder) {
      // Without an embedding the pair is measured without the dense list.
      auto e = s_.encoder->embed_query(query);
      if (e) embedding = std::move(*e);
    }
    std::optional<std::span<const float>> emb;
    // The span views `embedding`, which must stay alive and unchanged until both fusions are done.
    if (embedding) emb = std::span<const float>(*embedding);
    auto ch = channel_lists_with_bm25(s_, query, depth, filter, true, emb);
    if (!ch) return Err(ch.error().text);
    std::vector<std::vector<kg::NodeId>> off = {ch->name, ch->vector, ch->graph};
    std::vector<std::vector<kg::NodeId>> on = {ch->name, ch->vector, ch->graph, ch->bm25};
    if (embedding) {
      // The empty list stands in the place BM25 has in `on`, so the dense list is the fifth on
      // both sides.
      off.push_back({});
      off.push_back(ch->dense);
      on.push_back(ch->dense);
    }
    out.bm25 = HitPair{as_hits(fuse_rerank(s_, query, off, k, emb)),
                       as_hits(fuse_rerank(s_, query, on, k, emb))};
  }

  if (s_.dense && s_.encoder) {
    if (conjunction) {
      PELNAR_TRY_ASSIGN(HitPair pair, same_twice());
      out.dense = std::move(pair);
    } else {
      auto e = s_.encoder->embed_query(query);
      // Unlike in the BM25 pair, a failed embedding ends the run, since the dense list under test
      // needs it.
      if (!e) return Err(std::move(e).error());
      const std::vector<float> embedding = std::move(*e);
      const std::span<const float> emb(embedding);
      auto ch = channel_lists_with_bm25(s_, query, depth, filter, s_.bm25_enabled, emb);
      if (!ch) return Err(ch.error().text);
      // These lists are copied before `fused_lists` takes `ch` by move below; the order of the two
      // cannot be swapped. BM25 follows the searcher's switch on this side.
      std::vector<std::vector<kg::NodeId>> off = {ch->name, ch->vector, ch->graph};
      if (s_.bm25_enabled) off.push_back(ch->bm25);
      std::vector<std::vector<kg::NodeId>> on = fused_lists(s_, std::move(*ch), true);
      out.dense = HitPair{as_hits(fuse_rerank(s_, query, off, k, emb)),
                          as_hits(fuse_rerank(s_, query, on, k, emb))};
    }
  }
  return out;
}

Result<TuneReport, TuneError> tune_index(const std::string& index_dir,
                                         std::span<const TuneQuery> queries, uint64_t k,
                                         bool apply) {
  auto s = cached_searcher(index_dir);
  if (!s) return Err(TuneError{s.error().text});
  // The runner keeps only a reference, so `s` has to outlive it.
  SearcherRuns runs(**s);
  return tune_with(runs, index_dir, queries, k, apply);
}

}  // namespace pelnar::search::tune
