#include "index/driver/build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "families/sigstore.h"
#include "index/driver/full.h"
#include "index/driver/integrity.h"
#include "index/driver/rung.h"
#include "index/driver/stamp_only.h"
#include "index/driver/unchanged.h"
#include "index/build_stamp.h"
#include "index/commit.h"
#include "index/ownership.h"
#include "index/compose/rungs.h"
#include "ingest/selfcheck.h"
#include "ingest/stream.h"
#include "kg/index_dir.h"
#include "outline/extract.h"
#include "core/parse_limits.h"
#include "core/tree_sitter.h"
#include "trace/phase_trace.h"
#include "util/beside.h"
#include "util/env.h"
#include "util/out_of_memory.h"
#include "util/pool_workers.h"
#include "util/utf8_lossy.h"

namespace pelnar::index {

namespace fs = std::filesystem;

std::string build_line(const IndexReport& r) {
  const std::string left_out =
      r.files_left_out == 0 ? std::string() : "; " + std::to_string(r.files_left_out) + " files left out";
  if (r.unchanged) return "unchanged \u2014 reused existing index (" + std::to_string(r.nodes) + " nodes)" + left_out;
  return "parsed " + std::to_string(r.files_parsed) + " files (" + std::to_string(r.files_replayed) +
         " replayed from cache) \u2192 " + std::to_string(r.nodes) + " nodes; refs: " +
         std::to_string(r.refs_resolved) + " resolved, " + std::to_string(r.refs_ambiguous) + " ambiguous, " +
         std::to_string(r.refs_external) + " external, " + std::to_string(r.refs_masked) + " masked" + left_out;
}

uint64_t stream_budget_bytes_for(std::optional<std::string_view> setting, uint64_t processors) {
  constexpr uint64_t kMiB = 1u << 20;
  if (setting) {
    auto n = env::parse_unsigned(*setting);
    if (n && *n != 0 && *n <= UINT64_MAX / kMiB) return *n * kMiB;
  }
  if (processors == 0) return 64 * kMiB;
  const uint64_t per = processors > (768 / 24) ? 768 * kMiB : processors * 24 * kMiB;
  return std::clamp(per, 64 * kMiB, 768 * kMiB);
}

uint64_t stream_budget_bytes() {
  const long p = ::sysconf(_SC_NPROCESSORS_ONLN);
  return stream_budget_bytes_for(env::get("PELNAR_STREAM_BUDGET_MB"), p > 0 ? static_cast<uint64_t>(p) : 0);
}

uint32_t stream_bucket_count(uint64_t files) {
  const uint64_t need = files / 512 + (files % 512 != 0 ? 1 : 0);
  uint64_t b = 1;
  while (b < need && b < 4096) b <<= 1;
  return static_cast<uint32_t>(std::clamp<uint64_t>(b, 16, 4096));
}

namespace {

// A load on the shared pool, waited for once: by `wait` (which passes on
// what the load threw), by `settle` (which drops it: the build no longer
// needs the load), or on the way out of an exception by the destructor.
struct PriorGraphLoad {
  tbb::task_group group;
  bool waited = false;
  void wait() {
    waited = true;
    group.wait();
  }
  void settle() {
    try {
      wait();
    } catch (...) {
    }
  }
  ~PriorGraphLoad() {
    if (!waited) settle();
  }
};

// The address space a build needs free before it starts its threads: a
// stack for each (8 MiB) and the allocator arenas they share, plus the
// first buffers.
Result<Unit, IoError> check_address_space_room() {
  const uint64_t limit = core::address_space_limit();
  if (limit == 0) return Unit{};
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const uint64_t threads = std::max<uint64_t>(
      static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency())), ingest::stream_sizes(1).threads);
  const uint64_t need = 64 * kMiB + threads * 8 * kMiB;
  const uint64_t used = core::address_space_used();
  const uint64_t left = used < limit ? limit - used : 0;
  if (left >= need) return Unit{};
  return Err(IoError::other(util::out_of_memory_text(
      "start", std::to_string(left / kMiB) + " MiB of address space left under its limit of " +
                   std::to_string(limit / kMiB) + " MiB; a build on " + std::to_string(threads) +
                   " threads needs about " + std::to_string(need / kMiB) + " MiB")));
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> unchecked_languages_of(const outline::OutlineExtractor& ex,
                                                const outline::ExtractionEnv& env) {
  std::vector<std::string> names = ex.dynamic_langs();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::set<std::string> canaried;
  for (const auto& c : env.dynamic_lang_canaries) canaried.insert(c.language);
  std::erase_if(names, [&](const std::string& n) { return canaried.count(n) != 0; });
  return names;
}

// The left-out files of a report and its warning line: "warning: N files
// left out of the index: <path> (<why>), ...", each path escaped;
// `bad_names` are the paths that are not UTF-8.
void warn_left_out(IndexReport& r, const std::vector<std::string>& bad_names) {
  std::vector<std::string>& names = r.left_out;
  names.insert(names.end(), bad_names.begin(), bad_names.end());
  for (const auto& [path, why] : r.left_out_reasons) names.push_back(path);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::sort(r.left_out_reasons.begin(), r.left_out_reasons.end());
  r.files_left_out = names.size();
  if (names.empty()) return;
  std::string line = "warning: " + std::to_string(names.size()) + " files left out of the index:";
  for (size_t i = 0; i < names.size(); ++i) {
    const bool bad_name = std::binary_search(bad_names.begin(), bad_names.end(), names[i]);
    auto reason = std::lower_bound(r.left_out_reasons.begin(), r.left_out_reasons.end(),
                                   std::pair<std::string, std::string>(names[i], std::string()));
    const bool has_reason = reason != r.left_out_reasons.end() && reason->first == names[i];
    line += (i == 0 ? " " : ", ") + utf8::escaped(names[i]);
    line += bad_name     ? " (path is not valid UTF-8)"
            : has_reason ? " (" + reason->second + ")"
                         : " (could not be read or parsed)";
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The warning line for the ignore files the scan skipped: "warning: N
// ignore files skipped, their patterns not applied: <path> (<why>), ...",
// each path escaped.
void warn_ignore_files_skipped(const std::vector<std::pair<std::string, std::string>>& skipped) {
  if (skipped.empty()) return;
  std::string line = "warning: " + std::to_string(skipped.size()) + " ignore files skipped, their patterns not applied:";
  for (size_t i = 0; i < skipped.size(); ++i)
    line += (i == 0 ? " " : ", ") + utf8::escaped(skipped[i].first) + " (" + skipped[i].second + ")";
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<IndexReport, IoError> finish(Result<IndexReport, IoError> r, const std::vector<std::string>& unchecked,
                                    const ingest::Manifest& manifest) {
  if (r.ok()) {
    warn_ignore_files_skipped(manifest.ignore_files_skipped);
    r.value().unchecked_languages = unchecked;
    auto& reasons = r.value().left_out_reasons;
    reasons.insert(reasons.end(), manifest.unreadable.begin(), manifest.unreadable.end());
    // A folder left out is named with a trailing "/".
    for (const auto& [dir, why] : manifest.unreadable_dirs) reasons.emplace_back(dir + "/", why);
    warn_left_out(r.value(), manifest.left_out);
  }
  return r;
}

// The files the prior index held below a folder this scan left out: they
// leave the index with it, and the build names each of them (the folder's
// reason after "its folder was left out: "), so that none goes unsaid.
void name_files_of_left_out_dirs(ingest::Manifest& manifest, const std::vector<ingest::FileStat>& prior_files) {
  for (const auto& [dir, why] : manifest.unreadable_dirs) {
    const std::string prefix = dir + "/";
    auto it = std::lower_bound(prior_files.begin(), prior_files.end(), prefix,
                               [](const ingest::FileStat& f, const std::string& p) { return f.path < p; });
    for (; it != prior_files.end() && it->path.starts_with(prefix); ++it) {
      manifest.unreadable.emplace_back(it->path, "its folder was left out: " + why);
    }
  }
}

// A rung's outcome as the driver acts on it: a report or error to return,
// or none to go on.
std::optional<Result<IndexReport, IoError>> taken(RungOutcome o) {
  switch (o.kind) {
    case RungOutcome::Kind::NotApplicable: return std::nullopt;
    case RungOutcome::Kind::Done: return Result<IndexReport, IoError>(std::move(*o.report));
    case RungOutcome::Kind::Failed: return Result<IndexReport, IoError>(Err(std::move(o.error)));
  }
  return std::nullopt;
}

}  // namespace

Result<IndexReport, IoError> build_index(const std::string& source_dir, const std::string& index_dir) {
  auto v = env::get("PELNAR_VERIFY_CACHE");
  const bool verify = v && *v == "1";
  outline::ExtractionEnv env;
  return build_index_inner(source_dir, index_dir, verify, env);
}

namespace {

// The build's steps; build_index_inner names the phase of a failure that
// says memory ran out without naming one.
Result<IndexReport, IoError> build_steps(const std::string& source_dir, const std::string& index_dir, bool verify,
                                         const outline::ExtractionEnv& env) try {
  // 0. Nothing is written into a directory the index does not own.
  PELNAR_TRY(check_build_target(source_dir, index_dir));
  PELNAR_TRY(remove_damaged_switches(index_dir));
  // Under an address-space limit the threads share a few allocator arenas
  // and their tree arenas reserve a part of the limit sized by it; the
  // pool's workers start now, before any large file's tree takes the
  // address space their stacks need. A limit that leaves no room even for
  // the threads' stacks ends the build here, before a thread the system
  // refuses ends the process.
  core::fit_allocator_to_address_space();
  core::fit_tree_arenas_to_address_space(ingest::stream_sizes(1).threads);
  PELNAR_TRY(check_address_space_room());
  util::start_pool_workers();

  // 1. The source root.
  std::error_code ec;
  fs::path canon = fs::canonical(source_dir, ec);
  if (ec) canon = source_dir;
  const std::string root = utf8::to_valid(canon.string());

  trace::phase_stamp("build: enter");
  auto ex_r = outline::OutlineExtractor::with_env(env);
  if (!ex_r.ok()) return Err(IoError::other(ex_r.error()));
  const outline::OutlineExtractor& ex = ex_r.value();
  const std::vector<std::string> unchecked = unchecked_languages_of(ex, env);
  trace::phase_stamp("build: rules compiled");

  // The build stamp digests every grammar at its first use in the process:
  // beside the scan.
  std::future<uint64_t> stamp = util::run_beside([&ex] { return build_stamp(ex.rules_fingerprint()); });
  trace::phase_stamp("scan: manifest start");
  PELNAR_TRY_ASSIGN(ingest::Manifest manifest,
                    ingest::Manifest::scan(root, [&ex](language::SgLang l) { return outline::can_extract(ex, l); }));
  trace::phase_stamp("scan: manifest done");

  manifest.stamp = stamp.get();
  {
    std::vector<std::string> paths;
    paths.reserve(manifest.files.size());
    for (const auto& f : manifest.files) paths.push_back(f.path);
    PELNAR_TRY(check_file_keys(root, paths));
  }
  trace::phase_stamp("build: grammar stamp done");

  // The prior generation stays pinned against collection by concurrent
  // commits while this build reads and links its files.
  const kg::PinnedGeneration prior_pinned = kg::resolve_and_pin(index_dir);
  const std::string& prior_dir = prior_pinned.dir;
  std::optional<ingest::PriorManifest> prior = ingest::read_manifest(prior_dir + "/manifest.bin");
  if (prior) name_files_of_left_out_dirs(manifest, prior->manifest.files);

  FullInputs full{index_dir, canon.string(), root, &manifest, prior_dir,
                  prior ? prior->file_mtime_ns : 0, verify, &ex, &env};
  if (!prior) return finish(run_full_pipeline(full), unchecked, manifest);

  // 12. The prior signature family.
  bool sigs_usable = true;
  if (is_regular(prior_dir + "/sigs/toc.bin") && !families::sigstore::SigStore::open(prior_dir)) {
    trace::phase_stamp("compose: prior sigs family is a previous version \u2014 full pipeline rebuilds it");
    sigs_usable = false;
  }

  // Every rung short of the full pipeline carries prior files it does not
  // read (the unchanged exit all of them, the stamp-only cutoff and the
  // compose strategies the slabs of untouched buckets, by hard link): a
  // prior whose files disagree with their tables of contents (a short heap,
  // a truncated slab) takes none of them. A verified build checks every
  // byte on the full pipeline. A prior holding a link or a file the build
  // cannot read lends nothing at all.
  std::optional<std::string> damage = generation_damage(prior_dir);
  if (!damage) damage = graph_damage(prior_dir, ReuseCheck::Lengths);
  if (!damage) damage = pack_damage(prior_dir);
  if (damage) trace::phase_stamp("build: prior generation damaged (" + *damage + ") \u2014 not carried as it stands");

  trace::phase_stamp("build: prior checked");
  PriorContext ctx{manifest, prior->manifest.files, root, prior->file_mtime_ns};

  // 13. The unchanged exit.
  UnchangedInputs un{&ctx, prior->manifest.stamp, prior_dir, verify, sigs_usable};
  if (!damage) {
    if (auto r = try_unchanged_exit(un)) return finish(std::move(*r), unchecked, manifest);
  }

  // 14, 15. The self-checks.
  if (ingest::selfcheck::skip_requested()) {
    std::string_view w = ingest::selfcheck::skip_warning();
    std::fwrite(w.data(), 1, w.size(), stderr);
  } else {
    auto verdict = ingest::selfcheck::verify_default_extraction(ex);
    if (!verdict.ok()) return Err(IoError::other(verdict.error()));
  }
  if (auto e = ingest::selfcheck::verify_env_extraction(ex, env.dynamic_lang_canaries); !e.ok())
    return Err(IoError::other(e.error()));

  // 16, 17. The incremental rungs.
  if (!verify && !damage && sigs_usable && manifest.stamp == prior->manifest.stamp) {
    const bool plain_env = env.outline_sources.empty() && env.ref_spec_sources.empty() &&
                           env.dynamic_lang_canaries.empty() && !env.injections;
    // The compose strategies' prior graph loads beside the stamp-only
    // cutoff, which reads and re-extracts the changed files meanwhile; a
    // cutoff that takes the build waits for the load before returning.
    std::optional<compose::PriorGraph> prior_graph;
    PriorGraphLoad loading;
    if (plain_env) loading.group.run([&] { prior_graph = compose::load_prior_graph(prior_dir); });
    if (auto r = taken(try_stamp_only_cutoff(index_dir, prior_dir, ctx, ex))) {
      loading.settle();
      return finish(std::move(*r), unchecked, manifest);
    }
    trace::phase_stamp("build: stamp-only declined");
    // The collection of stale generations, which the commit would
    // otherwise make on the way out, runs beside the composition.
    std::optional<BackgroundCollection> collection;
    if (plain_env) {
      collection.emplace(BackgroundCollection::start(index_dir, prior_dir));
      compose::start_shared_checks(index_dir, ctx);
      loading.wait();
      if (const auto& g = prior_graph) {
        using Try = RungOutcome (*)(const std::string&, const std::string&, const PriorContext&,
                                    const outline::OutlineExtractor&, const compose::PriorGraph&);
        for (Try t : {&compose::try_respan_compose, &compose::try_defs_stable_compose,
                      &compose::try_defs_changed_compose}) {
          if (auto r = taken(t(index_dir, prior_dir, ctx, ex, *g)))
            return finish(std::move(*r), unchecked, manifest);
        }
      }
    }
  }

  // 18. The full pipeline.
  return finish(run_full_pipeline(full), unchecked, manifest);
} catch (const std::exception& e) {
  if (util::out_of_memory_in_flight()) {
    std::string phase = trace::last_phase();
    return Err(IoError::other("build failed: " + util::failure_text(phase.empty() ? "build" : phase, e.what())));
  }
  return Err(IoError::other(std::string("build failed: ") + e.what()));
}

}  // namespace

Result<IndexReport, IoError> build_index_inner(const std::string& source_dir, const std::string& index_dir,
                                               bool verify, const outline::ExtractionEnv& env) {
  Result<IndexReport, IoError> r = build_steps(source_dir, index_dir, verify, env);
  // Memory that ran out where no phase was known (a mapping refused, the
  // system's ENOMEM passed up as an error value): the phase the build was
  // in when it failed.
  if (!r.ok() && util::out_of_memory_without_phase(r.error().message())) {
    try {
      const std::string phase = trace::last_phase();
      IoError& e = r.error();
      e.msg = "build failed: " + util::out_of_memory_text(phase.empty() ? "build" : phase, e.msg);
    } catch (...) {
      // No memory even for the text: the error goes as it was.
    }
  }
  return r;
}

}  // namespace pelnar::index
