/*
 * Re-resolves a set of files against a universe of known definitions. A session collects
 * references and name sets from the fresh products, uses the names to pick further files whose
 * stored products supply return types and parameter names, builds a symbol table of the
 * definitions the references mention, and checks the files' includes against the carried graph
 * before it resolves them. Name lookups and decoding run in parallel into one slot per item, while
 * merging happens on one thread in a fixed order. Later steps read members that earlier ones
 * filled, so the order in run() matters, and the first failure ends the session without outcomes.
 */
#include "ingest/scoped_session/session.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ingest/scoped_session/failure.h"
#include "language/sg_lang.h"
#include "resolve/args.h"
#include "resolve/engine.h"
#include "resolve/table.h"
#include "trace/phase_trace.h"

namespace pelnar::ingest::scoped {
namespace {

using resolve::CandidateFacts;
using resolve::Interner;
using resolve::NameId;
using resolve::ScopedError;

// Runs `item(i)` for every i below n on the current task arena. An item
// answers its failure or none; anything it throws counts as its failure.
// Once an item has failed, items after it are skipped, never items before
// it, so the failure answered is the one of the earliest failing item
// whatever the thread count.
template <class Item>
std::optional<ScopedError> for_each_item(size_t n, Item&& item) {
  // SIZE_MAX means nothing has failed yet. Relaxed order is enough because this value only saves
  // work: a stale read runs an item needlessly, and the comparison under the mutex still decides
  // which failure is kept.
  std::atomic<size_t> stop_after{SIZE_MAX};
  std::mutex mu;
  std::optional<std::pair<size_t, ScopedError>> slot;
  tbb::parallel_for(size_t{0}, n, [&](size_t i) {
    if (i > stop_after.load(std::memory_order_relaxed)) return;
    std::optional<ScopedError> failed;
    try {
      failed = item(i);
    } catch (...) {
      failed = failure_of(std::current_exception());
    }
    if (!failed) return;
    std::lock_guard lock(mu);
    // If item 7 fails first, items from 8 on are skipped but 3 still runs, and its failure
    // replaces that of 7. If 3 fails first, 7 is either skipped or loses here.
    if (!slot || i < slot->first) {
      slot.emplace(i, std::move(*failed));
      stop_after.store(i, std::memory_order_relaxed);
    }
  });
  // parallel_for has returned, so no item is running and the slot can be read without the lock.
  if (!slot) return std::nullopt;
  return std::move(slot->second);
}

bool is_python(std::string_view path) {
  const auto lang = language::SgLang::from_path(path);
  return lang && lang->is_builtin() && lang->builtin() == language::SupportLang::Python;
}

// The paths a carried include graph lists for `path`, or none when the
// graph does not hold it. The graph is well formed.
std::optional<std::pair<uint32_t, uint32_t>> carried_row(const resolve::ReachGraph& g, std::string_view path) {
  // The binary search relies on `paths` being sorted in byte order. `offsets` has one entry more
  // than `paths`, so i + 1 is valid for the last path too. With offsets {0, 2, 2} the second path
  // gets the empty row [2, 2), which differs from the none returned for an unknown path.
  auto it = std::lower_bound(g.paths.begin(), g.paths.end(), path,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == g.paths.end() || *it != path) return std::nullopt;
  const size_t i = static_cast<size_t>(it - g.paths.begin());
  return std::make_pair(g.offsets[i], g.offsets[i + 1]);
}

// Owns nothing: `path` views a key of closure_ and `view` reads a buffer in bytes_, so both must
// outlive it. `first` is the universe row of the file's first row.
struct DecodedClosureFile {
  std::string_view path;
  uint64_t first = 0;
  product::ProductView view;
};

// Good for a single run(): the steps add to members without clearing them, and the last one moves
// the parameter rows, arguments and signatures out. The constructor's arguments are held by
// reference or pointer and must outlive the session.
class Session {
 public:
  Session(Interner& interner, const resolve::UniverseView& universe, const resolve::Resolver& resolver,
          const ProductSource& source, const std::vector<SessionFile>& files, uint64_t decode_cap,
          const resolve::ReachGraph* reach)
      : in_(interner),
        universe_(universe),
        resolver_(resolver),
        source_(source),
        files_(files),
        cap_(decode_cap),
        reach_(reach) {}

  Result<std::vector<ScopedOutcome>, ScopedError> run() {
    if (auto e = collect()) return Err(std::move(*e));
    if (auto e = closure()) return Err(std::move(*e));
    if (auto e = fetch_and_decode()) return Err(std::move(*e));
    gather_facts();
    trace::phase_stamp("scoped: closure decoded");
    build_table();
    if (auto e = imports_and_reach()) return Err(std::move(*e));
    trace::phase_stamp("scoped: table ready");
    return resolve_files();
  }

 private:
  // Step 1.
  std::optional<ScopedError> collect() {
    // Each parallel item writes just its own slot, so no lock is needed around `out`. The interner
    // is shared by all of them and must accept concurrent calls.
    std::vector<std::optional<Collected>> out(files_.size());
    if (auto e = for_each_item(files_.size(), [&](size_t i) -> std::optional<ScopedError> {
          auto c = collect_file(in_, files_[i]);
          if (!c) return std::move(c).error();
          out[i] = std::move(c).value();
          return std::nullopt;
        }))
      return e;
    collected_.reserve(files_.size());
    // Merging in index order keeps collected_[i] the counterpart of files_[i], which the include
    // check and the order of the outcomes depend on. The names can outlive `out` because they view
    // product bytes or interner text.
    for (auto& c : out) {
      referenced_.insert(c->referenced.begin(), c->referenced.end());
      calls_.insert(c->calls.begin(), c->calls.end());
      receiver_types_.insert(c->receiver_types.begin(), c->receiver_types.end());
      collected_.push_back(std::move(c->file));
    }
    return std::nullopt;
  }

  // Steps 2 to 5.
  std::optional<ScopedError> closure() {
    for (const SessionFile& f : files_) session_paths_.insert(f.path);
    const std::vector<std::string_view> receivers(receiver_types_.begin(), receiver_types_.end());
    const std::vector<std::string_view> calls(calls_.begin(), calls_.end());
    using Found = std::vector<std::pair<std::string, uint64_t>>;

    std::vector<Found> by_receiver(receivers.size());
    // Every file outside the session that defines a receiver type's name joins the closure.
    // Session files are left out because their fresh products are read directly in gather_facts().
    if (auto e = for_each_item(receivers.size(), [&](size_t i) -> std::optional<ScopedError> {
          for (CandidateFacts& c : universe_.candidates_named(receivers[i]))
            if (!session_paths_.count(c.path)) by_receiver[i].emplace_back(std::move(c.path), c.file_key);
          return std::nullopt;
        }))
      return e;
    std::vector<Found> by_call(calls.size());
    if (auto e = for_each_item(calls.size(), [&](size_t i) -> std::optional<ScopedError> {
          // A call name adds at most one file, the first Python candidate outside the session.
          // Parameter names are taken from Python files alone, so a candidate in another language
          // would not serve here.
          auto c = universe_.first_candidate_named(calls[i], [&](const CandidateFacts& f) {
            return !session_paths_.count(f.path) && is_python(f.path);
          });
          if (c) by_call[i].emplace_back(std::move(c->path), c->file_key);
          return std::nullopt;
        }))
      return e;

    // A path found through several names is stored once, so it counts once against the cap and is
    // decoded once.
    for (auto* found : {&by_receiver, &by_call})
      for (Found& f : *found)
        for (auto& [path, key] : f) closure_.emplace(std::move(path), key);
    // Checked before any product is fetched, so an oversized closure costs only the name lookups.
    // A closure of exactly the cap passes: with a cap of 200, 200 files go on and 201 are
    // declined.
    if (closure_.size() > cap_)
      return ScopedError{"scoped: closure of " + std::to_string(closure_.size()) + " files exceeds the decode cap (" +
                         std::to_string(cap_) + ")"};
    trace::phase_stamp("scoped: closure " + std::to_string(closure_.size()) + " files over " +
                       std::to_string(calls.size()) + " call names (" + std::to_string(files_.size()) +
                       " session files)");
    return std::nullopt;
  }

  // Steps 6 and 7. The map holds one key per path, so its order is the
  // (path, key) order of the closure list.
  std::optional<ScopedError> fetch_and_decode() {
    // The pointers refer to keys of closure_, which stay in place because the map is not changed
    // after this point.
    std::vector<std::pair<const std::string*, uint64_t>> list;
    list.reserve(closure_.size());
    bytes_.reserve(closure_.size());
    // Products are fetched one after another, and all buffers are in place before decoding starts,
    // since the decoded views point into them. A missing product ends the session, as resolving
    // without that file's facts could give different results.
    for (const auto& [path, key] : closure_) {
      auto b = source_.product(path);
      if (!b) return ScopedError{"scoped: no packed product for " + path};
      list.emplace_back(&path, key);
      bytes_.push_back(std::move(*b));
    }
    std::vector<std::optional<DecodedClosureFile>> out(list.size());
    if (auto e = for_each_item(list.size(), [&](size_t i) -> std::optional<ScopedError> {
          const std::string& path = *list[i].first;
          auto view = product::decode_product_view(bytes_[i]);
          if (!view) return ScopedError{"scoped: product decode (" + path + "): " + view.error().message()};
          // The key leads to the file's first row, to which gather_facts() adds entity indices. A
          // path the universe cannot place is an error, because its parameters could not be tied
          // to nodes.
          auto first = universe_.file_start_by_key(list[i].second);
          if (!first) return ScopedError{"scoped: " + path + " missing from the universe"};
          out[i] = DecodedClosureFile{path, *first, std::move(view).value()};
          return std::nullopt;
        }))
      return e;
    decoded_.reserve(out.size());
    for (auto& d : out) decoded_.push_back(std::move(*d));
    return std::nullopt;
  }

  // Steps 8 and 9.
  void gather_facts() {
    std::vector<std::pair<std::string_view, std::string_view>> returns;
    // Return types are taken from files of every language, parameter names from Python files only.
    // `node_of` turns an entity index into a universe row, and an entity without a row has its
    // parameters dropped.
    auto take = [&](const product::ProductView& p, std::string_view path, auto&& node_of) {
      for (const product::ReturnView& r : p.returns) returns.emplace_back(r.name, r.type);
      if (!is_python(path)) return;
      for (const product::ParamsView& pv : p.params) {
        if (pv.params.empty()) continue;
        const std::optional<uint64_t> node = node_of(pv.entity);
        if (!node) continue;
        resolve::ParamRow row;
        row.callee = *node;
        row.names.reserve(pv.params.size());
        for (const product::ParamView& prm : pv.params) row.names.emplace_back(prm.name);
        param_rows_.push_back(std::move(row));
      }
    };
    // Closure files use their entity indices as row offsets directly: with first = 500, entity 3
    // is row 503. Session files go through their layout, since a fresh product may number entities
    // differently: with start = 100 and layout {0, 2, 1}, entity 1 is row 102.
    for (const DecodedClosureFile& d : decoded_)
      take(d.view, d.path, [&](uint32_t e) -> std::optional<uint64_t> { return d.first + e; });
    for (const SessionFile& f : files_)
      take(*f.product, f.path, [&](uint32_t e) -> std::optional<uint64_t> {
        if (e >= f.layout.size()) return std::nullopt;
        return f.start + f.layout[e];
      });
    // chain_ then stays empty, and resolve_files() passes a null pointer in its place.
    if (returns.empty()) return;
    resolve::ChainReturns chain;
    for (const auto& [name, type] : returns) {
      const NameId n = in_.intern(name);
      const NameId t = in_.intern(type);
      auto [it, inserted] = chain.map.emplace(n, t);
      // A name seen with two different return types is marked 0, meaning ambiguous, and stays so.
      // If `open` returns File in two files, File is kept; once a third says Socket the entry
      // becomes 0, and a later File does not restore it.
      if (!inserted && it->second != t) it->second = 0;
    }
    chain_ = std::move(chain);
  }

  // Step 10.
  void build_table() {
    const auto files = universe_.all_file_entries();
    table_.files_by_path.reserve(files.size());
    table_.files_by_name.reserve(files.size());
    for (const auto& [first, path] : files) table_.insert_file(in_, path, first);
    const std::vector<std::string_view> names(referenced_.begin(), referenced_.end());
    std::vector<std::vector<CandidateFacts>> found(names.size());
    // Asking the universe fails in no way of its own; something thrown
    // still stops the session through the error slot.
    table_error_ = for_each_item(names.size(), [&](size_t i) -> std::optional<ScopedError> {
      found[i] = universe_.candidates_named(names[i]);
      return std::nullopt;
    });
    if (table_error_) return;
    NameId synthetic_owner = 0;
    // Symbols are added on one thread, by name in byte order and then in the universe's candidate
    // order, so the insertion order does not depend on how the parallel lookups were scheduled.
    for (size_t i = 0; i < names.size(); ++i) {
      const NameId name = in_.intern(names[i]);
      for (const CandidateFacts& c : found[i]) {
        NameId owner = 0;
        if (c.container) {
          // peek() answers 0 when the interner does not hold the container's name. All such
          // containers share one placeholder owner, which keeps their members apart from symbols
          // without a container, whose owner is 0, without interning every container's name.
          owner = in_.peek(*c.container);
          if (owner == 0) {
            if (synthetic_owner == 0) synthetic_owner = in_.intern(resolve::kUnreferencedOwner);
            owner = synthetic_owner;
          }
        }
        resolve::Symbol s{c.node, owner, in_.intern(c.path), c.kind, static_cast<uint8_t>(c.exported ? 1 : 0),
                          c.span_start};
        s.family = resolve::language_family(c.path);
        s.arity = c.arity;
        s.params = c.params;
        if (c.container && c.outer) {
          s.outer = in_.intern(*c.outer);
          s.outer_kind = resolve::outer_kind_of(c.outer_kind);
        }
        table_.add(name, s);
      }
    }
    // Comes after the last add(), and before the import and resolve steps read the table.
    table_.finalize();
  }

  // Step 11.
  std::optional<ScopedError> imports_and_reach() {
    if (table_error_) return std::move(table_error_);
    std::vector<resolve::Reference> imports;
    for (const CollectedFile& c : collected_)
      for (const resolve::Reference& r : c.refs)
        if (r.kind == resolve::kKindImport) imports.push_back(r);
    resolve::seed_import_bindings(in_, table_, imports, resolver_);
    // A graph that fails its shape check is as good as none: nothing below
    // may read outside its arrays.
    if (reach_ == nullptr || !reach_->well_formed())
      return ScopedError{"scoped: prior generation lacks reach.bin \u2014 declining to the full pipeline"};
    const resolve::ReachGraph& g = *reach_;
    // Holds the include edges of all session files together, so the loops below pick out one
    // file's edges by comparing `from`.
    const std::vector<resolve::IncludeEdge> fresh = resolve::include_edges(in_, table_, imports);

    std::vector<NameId> session_ids;
    session_ids.reserve(files_.size());
    for (const SessionFile& f : files_) session_ids.push_back(in_.intern(f.path));
    // Each session file must include exactly what the carried graph lists for it. The fresh
    // targets are sorted by text and stripped of duplicates, then compared with the row position
    // by position, so a row matches only if it is in path order too. Includes of b.h, a.h and b.h
    // become [a.h, b.h]; a row with just a.h differs in length and the session declines.
    for (size_t i = 0; i < files_.size(); ++i) {
      std::vector<std::string_view> listed;
      for (const auto& [from, to] : fresh)
        if (from == session_ids[i]) listed.push_back(in_.text_of(to));
      std::sort(listed.begin(), listed.end());
      listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
      const auto row = carried_row(g, files_[i].path);
      bool same = false;
      // A file the graph does not know, such as a new one, passes only while it includes nothing.
      if (!row) {
        same = listed.empty();
      } else if (row->second - row->first == listed.size()) {
        same = true;
        for (uint32_t t = row->first; same && t < row->second; ++t)
          same = g.paths[g.targets[t]] == listed[t - row->first];
      }
      if (!same)
        return ScopedError{
            "scoped: session imports diverge from the carried reach graph \u2014 declining to the full pipeline"};
    }

    std::unordered_set<NameId> session_set(session_ids.begin(), session_ids.end());
    std::unordered_set<NameId> visited = session_set;
    std::vector<NameId> worklist;
    {
      // All session ids are already in `visited`, so reach_to() would never queue them; they are
      // seeded here instead. `pushed` keeps a path that occurs twice among the files from being
      // walked twice.
      std::unordered_set<NameId> pushed;
      for (NameId id : session_ids)
        if (pushed.insert(id).second) worklist.push_back(id);
    }
    std::vector<resolve::IncludeEdge> edges;
    // The edge is recorded even when the target was visited before; only the queueing is guarded.
    // In a cycle where a includes b and b includes a, both edges are kept and the walk still ends.
    auto reach_to = [&](NameId from, NameId to) {
      edges.emplace_back(from, to);
      if (visited.insert(to).second) worklist.push_back(to);
    };
    while (!worklist.empty()) {
      const NameId id = worklist.back();
      worklist.pop_back();
      // Session files are expanded from their fresh edges, all other files from the carried graph.
      // A file without a carried row stays a target but leads no further.
      if (session_set.count(id)) {
        for (const auto& [from, to] : fresh)
          if (from == id) reach_to(id, to);
        continue;
      }
      const auto row = carried_row(g, in_.text_of(id));
      if (!row) continue;
      for (uint32_t t = row->first; t < row->second; ++t) reach_to(id, in_.intern(g.paths[g.targets[t]]));
    }
    reach_set_ = resolve::IncludeReach::from_edges(edges);
    return std::nullopt;
  }

  // Step 12.
  Result<std::vector<ScopedOutcome>, ScopedError> resolve_files() {
    const resolve::ParamTable params = resolve::ParamTable::from_rows(std::move(param_rows_));
    // Routes are read from the universe when the first file with requests comes up, then reused
    // for the remaining files. A session without requests never asks for them.
    std::optional<std::vector<std::pair<uint64_t, std::string>>> routes;
    std::vector<ScopedOutcome> outcomes;
    outcomes.reserve(collected_.size());
    for (CollectedFile& c : collected_) {
      ScopedOutcome o;
      resolve::ChunkResolution res =
          resolve::resolve_chunk(in_, table_, c.refs, chain_ ? &*chain_ : nullptr, &reach_set_);
      // The stats are copied out first because `res` is moved into make_linked_chunk() below.
      o.stats = res.stats;
      // The join takes over this file's arguments, so calls are matched with arguments of the same
      // file only, while the table, return types, reach and parameters are shared by all files.
      const resolve::ArgJoin join = resolve::ArgJoin::from_records(std::move(c.args));
      const resolve::LinkContext cx{in_, table_, chain_ ? &*chain_ : nullptr, &reach_set_, join, params};
      resolve::FlowPairs pairs;
      resolve::apply_linked_chunk(
          resolve::make_linked_chunk(cx, std::move(res)), pairs,
          [&](uint32_t s, uint32_t t, uint16_t w) { o.edges.push_back({s, t, w}); }, o.flows, o.evidence);
      if (!c.requests.empty()) {
        if (!routes) routes = universe_.routes();
        const references::requests::MatchedEdges m = references::requests::match_requests(*routes, c.requests);
        auto add = [&](const references::requests::MatchedEdge& e, uint8_t type) {
          // Confidence goes in the high byte and the edge type in the low one: confidence 200 with
          // type 13 gives 200 * 256 + 13 = 51213. Request edges carry type 13 and emit edges 14.
          o.request_edges.push_back({static_cast<uint32_t>(e.request), static_cast<uint32_t>(e.route),
                                     static_cast<uint16_t>((uint16_t{e.confidence} << 8) | type)});
        };
        for (const auto& e : m.request_edges) add(e, 13);
        for (const auto& e : m.emit_edges) add(e, 14);
      }
      o.sigs = std::move(c.sigs);
      outcomes.push_back(std::move(o));
    }
    return outcomes;
  }

  Interner& in_;
  const resolve::UniverseView& universe_;
  const resolve::Resolver& resolver_;
  const ProductSource& source_;
  const std::vector<SessionFile>& files_;
  const uint64_t cap_;
  const resolve::ReachGraph* reach_;

  std::vector<CollectedFile> collected_;
  NameSet referenced_, calls_, receiver_types_;
  // Views the paths inside files_, which therefore must not change during the run.
  std::unordered_set<std::string_view> session_paths_;
  // Maps the path of each extra file to decode to its file key. decoded_ views these keys, so
  // entries must not be erased once decoding has begun.
  std::map<std::string, uint64_t> closure_;
  std::vector<std::vector<uint8_t>> bytes_;  // the views of decoded_ read these
  std::vector<DecodedClosureFile> decoded_;
  std::vector<resolve::ParamRow> param_rows_;
  std::optional<resolve::ChainReturns> chain_;
  resolve::SymbolTable table_;
  std::optional<ScopedError> table_error_;
  resolve::IncludeReach reach_set_;
};

}  // namespace

Result<std::vector<ScopedOutcome>, ScopedError> resolve_session(Interner& interner,
                                                                const resolve::UniverseView& universe,
                                                                const resolve::Resolver& resolver,
                                                                const ProductSource& source,
                                                                const std::vector<SessionFile>& files,
                                                                uint64_t decode_cap,
                                                                const resolve::ReachGraph* reach) {
  // for_each_item() already turns what its items throw into errors. This catch covers the
  // single-threaded parts, such as fetching products, merging and resolving, so that callers see a
  // ScopedError there too.
  try {
    Session s(interner, universe, resolver, source, files, decode_cap, reach);
    return s.run();
  } catch (...) {
    return Err(failure_of(std::current_exception()));
  }
}

}  // namespace pelnar::ingest::scoped
