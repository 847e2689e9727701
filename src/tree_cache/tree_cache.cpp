#include "tree_cache/tree_cache.h"

#include "core/parse_limits.h"

#include <tree_sitter/api.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "util/env.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace pelnar::tree_cache {
namespace {

uint64_t positive_or(std::optional<std::string_view> value, uint64_t fallback) {
  if (!value) return fallback;
  auto n = env::parse_unsigned(*value);
  return n && *n != 0 ? *n : fallback;
}

// The calling thread's reuse slot.
std::optional<ReuseCtx>& slot() {
  thread_local std::optional<ReuseCtx> ctx;
  return ctx;
}

Result<core::Root, std::string> plain_parse(core::Lang lang, std::string_view source) {
  return core::Root::try_new(source, lang);
}

void trace(std::string_view path, bool history, bool promote) {
  auto v = env::get("PELNAR_TREE_CACHE_TRACE");
  if (!v || !utf8::valid(*v)) return;
  std::string line = "[tree-cache] ";
  line.append(path);
  line.append(": history=");
  line.append(history ? "true" : "false");
  line.append(" promote=");
  line.append(promote ? "true" : "false");
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Policy Policy::from_values(std::optional<std::string_view> enabled, std::optional<std::string_view> min,
                           std::optional<std::string_view> budget) {
  Policy p;
  p.enabled = !(enabled && *enabled == "0");
  p.min = positive_or(min, kDefaultMin);
  p.budget = positive_or(budget, kDefaultBudget);
  return p;
}

Policy Policy::from_env() {
  return from_values(env::get("PELNAR_TREE_CACHE"), env::get("PELNAR_TREE_CACHE_MIN"),
                     env::get("PELNAR_TREE_CACHE_BUDGET"));
}

const Policy& Policy::process() {
  static const Policy policy = from_env();
  return policy;
}

Cache& Cache::process() {
  static Cache* cache = new Cache(Policy::process());  // lives for the process
  return *cache;
}

uint64_t Cache::Entry::bytes() const {
  return text.size() + (snapshot ? snapshot->snapshot_approx_bytes() : 0);
}

bool Cache::locked(const std::function<void()>& fn) {
  try {
    std::lock_guard<std::mutex> guard(mu_);
    if (broken_.load(std::memory_order_relaxed)) return false;
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const uint64_t held = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    if (held > longest_hold_ns_) longest_hold_ns_ = held;
    return true;
  } catch (...) {
    // The locked section may have left the maps and the accounting half
    // updated: from now on the cache is not used.
    broken_.store(true);
    return false;
  }
}

void Cache::evict_to_fit(uint64_t incoming, uint64_t budget, std::vector<Entry>& dropped) {
  while (!entries_.empty() && used_ + incoming > budget) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.tick < oldest->second.tick) oldest = it;
    }
    used_ -= oldest->second.bytes();
    dropped.push_back(std::move(oldest->second));
    entries_.erase(oldest);
  }
}

Result<core::Root, std::string> Cache::grep_cached(core::Lang lang, std::string_view path, std::string_view source) {
  // 1. Off, or too small: a plain parse; nothing of the cache is touched, and
  // no context of an earlier parse survives to be spliced against this text.
  if (!policy_.enabled || source.size() < policy_.min || broken_.load()) {
    slot().reset();
    return plain_parse(lang, source);
  }

  // 2-4. Take the previous version out, or record the sighting.
  std::optional<Previous> previous;
  bool promote = false;
  // Entries taken out under the lock are freed after it (a large tree takes
  // a while to free).
  std::vector<Entry> dropped;
  const bool ok = locked([&] {
    std::string key(path);
    if (auto it = entries_.find(key); it != entries_.end()) {
      used_ -= it->second.bytes();
      if (it->second.lang == lang) {
        previous = Previous{std::move(it->second.text), std::move(it->second.tree), std::move(it->second.snapshot)};
        promote = true;
      } else {
        dropped.push_back(std::move(it->second));
      }
      entries_.erase(it);
    }
    if (!previous) {
      auto seen = seen_.find(key);
      if (seen != seen_.end() && seen->second == lang) {
        promote = true;
      } else {
        seen_.insert_or_assign(std::move(key), lang);
      }
    }
  });
  if (!ok) {
    previous.reset();
    promote = false;
  }
  dropped.clear();

  // 5. Trace.
  trace(path, previous.has_value(), promote);

  // 6. Parse, incrementally when there is a previous version.
  std::optional<core::PreviousParse> prev_parse;
  if (previous) prev_parse = core::PreviousParse{previous->text, previous->tree.get()};
  // A tree kept here outlives the file that asked for it: it is parsed
  // outside the thread's tree arena.
  std::optional<core::TreeArenaParses> outside_arena;
  if (previous || promote) outside_arena.emplace(false);
  auto parsed = core::Root::try_new_incremental_ranged(source, lang, prev_parse);
  // 7. A failed parse falls back to a plain one; nothing is stored. A parse
  // stopped by the thread's limits is not run again.
  if (!parsed) {
    slot().reset();
    if (core::parse_stop_of(parsed.error())) return Err(std::move(parsed).error());
    return plain_parse(lang, source);
  }
  core::IncrementalParse result = std::move(parsed).value();

  // 8. The new reuse context.
  std::optional<ReuseCtx> ctx;
  if (previous && result.delta && previous->snapshot &&
      util::xxh3_64(previous->text, 0) == previous->snapshot->snapshot_source_hash()) {
    ctx = ReuseCtx{std::string(path), std::move(*result.delta), std::move(previous->snapshot)};
  }
  slot() = std::move(ctx);
  previous.reset();

  // 9. Store a copy of the new text and tree.
  if (promote && !broken_.load()) {
    Entry entry{std::string(source), lang, core::TreePtr(ts_tree_copy(result.root.doc().tree())), 0, nullptr};
    std::string key(path);
    locked([&] {
      entry.tick = ++tick_;
      const uint64_t incoming = entry.text.size();
      evict_to_fit(incoming, policy_.budget, dropped);
      if (used_ + incoming > policy_.budget) return;
      if (auto it = entries_.find(key); it != entries_.end()) {
        used_ -= it->second.bytes();
        dropped.push_back(std::move(it->second));
        entries_.erase(it);
      }
      used_ += incoming;
      entries_.emplace(std::move(key), std::move(entry));
    });
  }
  // 10.
  return std::move(result.root);
}

bool Cache::wants_snapshot(std::string_view path) {
  bool held = false;
  locked([&] { held = entries_.count(std::string(path)) != 0; });
  return held;
}

void Cache::store_snapshot(std::string_view path, std::unique_ptr<Snapshot> snapshot) {
  if (!snapshot) return;
  // What the locked section replaces or evicts is freed after it.
  std::vector<Entry> dropped;
  std::unique_ptr<Snapshot> replaced;
  std::unique_ptr<Snapshot> refused;
  locked([&] {
    auto it = entries_.find(std::string(path));
    if (it == entries_.end()) return;
    const uint64_t size = snapshot->snapshot_approx_bytes();
    if (it->second.snapshot) used_ -= it->second.snapshot->snapshot_approx_bytes();
    replaced = std::move(it->second.snapshot);
    it->second.snapshot = std::move(snapshot);
    used_ += size;
    if (used_ > policy_.budget) {
      evict_to_fit(0, policy_.budget, dropped);
      if (used_ > policy_.budget) {
        auto again = entries_.find(std::string(path));
        if (again != entries_.end() && again->second.snapshot) {
          used_ -= again->second.snapshot->snapshot_approx_bytes();
          refused = std::move(again->second.snapshot);
        }
      }
    }
  });
}

CacheStats Cache::stats() {
  CacheStats s;
  std::lock_guard<std::mutex> guard(mu_);
  s.used = used_;
  for (const auto& [_, e] : entries_) s.accounted += e.bytes();
  s.entries = entries_.size();
  s.seen = seen_.size();
  s.tick = tick_;
  s.longest_hold_ns = longest_hold_ns_;
  s.broken = broken_.load();
  return s;
}

Result<core::Root, std::string> grep_cached(core::Lang lang, std::string_view path, std::string_view source) {
  return Cache::process().grep_cached(lang, path, source);
}

bool wants_snapshot(std::string_view path) { return Cache::process().wants_snapshot(path); }

void store_snapshot(std::string_view path, std::unique_ptr<Snapshot> snapshot) {
  Cache::process().store_snapshot(path, std::move(snapshot));
}

std::optional<ReuseCtx> take_reuse(std::string_view path) {
  std::optional<ReuseCtx> ctx = std::move(slot());
  slot().reset();
  if (ctx && ctx->path == path) return ctx;
  return std::nullopt;
}

}  // namespace pelnar::tree_cache
