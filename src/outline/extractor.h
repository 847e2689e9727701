// The extraction environment: the compiled outline rules of every language
// (an ExtractorSet), the reference specs that replace a language's built-in
// spec, and the fingerprint of all rule text that went into it.
//
// The default environment compiles each language's built-in rules at the
// first request for that language, once per process; an environment built
// from caller sources compiles every language up front.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "language/sg_lang.h"
#include "outline/compile.h"
#include "references/ref_spec_loader.h"
#include "rules/reader/rule_source.h"
#include "util/result.h"

namespace pelnar::outline {

using rules::RuleSource;

// A language registered at run time that a build's self-check extracts.
struct DynamicLangCanary {
  std::string language;
  std::string path;
  std::string source;
  uint64_t min_items = 0;
  uint64_t min_refs = 0;
};

// What a build hands to extraction: its own outline rule sources,
// reference-spec sources, the canaries of run-time languages (read by the
// self-check) and an injections source (it only enters the fingerprint).
// The index build leaves all four empty.
struct ExtractionEnv {
  std::vector<RuleSource> outline_sources;
  std::vector<RuleSource> ref_spec_sources;
  std::vector<DynamicLangCanary> dynamic_lang_canaries;
  std::optional<RuleSource> injections;
};

// The whole built-in outline rule text, embedded at build time.
std::string_view builtin_outline_rules();

class ExtractorSet {
 public:
  // The lazy set of a rule text whose every document has a column-0
  // "language:" line naming a language; otherwise the whole text read and
  // compiled at once ("parse rules: {}" or the compile text on failure).
  // The text must outlive the set: the lazy form keeps slices of it.
  static Result<std::shared_ptr<const ExtractorSet>, std::string> from_builtin_text(std::string_view text);
  // The eager set of compiled groups.
  static std::shared_ptr<const ExtractorSet> eager(CompiledGroups groups);

  // The language's compiled rules, or null. In the lazy form the first call
  // for a language compiles it (concurrent callers wait); a language whose
  // rules fail is reported once on standard error and stays null.
  const CombinedExtractors* get(language::SgLang lang) const;

  bool is_lazy() const { return lazy_; }
  // The languages that have rules, in first-appearance order.
  const std::vector<language::SgLang>& languages() const { return langs_; }
  // The lazy form's document texts of one language (slices of the text).
  const std::vector<std::string_view>* rule_texts(language::SgLang lang) const;

  ExtractorSet(const ExtractorSet&) = delete;
  ExtractorSet& operator=(const ExtractorSet&) = delete;

 private:
  ExtractorSet() = default;
  struct Cell {
    std::once_flag once;
    std::shared_ptr<const CombinedExtractors> compiled;  // null: failed
  };
  std::optional<size_t> position(language::SgLang lang) const;
  void compile_cell(size_t i) const;

  bool lazy_ = false;
  std::vector<language::SgLang> langs_;
  std::unordered_map<language::SgLang, size_t> positions_;
  std::vector<std::vector<std::string_view>> texts_;  // lazy
  std::unique_ptr<Cell[]> cells_;                     // lazy
  std::vector<std::shared_ptr<const CombinedExtractors>> compiled_;  // eager
};

class OutlineExtractor {
 public:
  // The default environment: the built-in rules, compiled per language on
  // first use, no overrides.
  static Result<OutlineExtractor, std::string> create();
  // The environment of caller sources; both lists empty and no injections
  // give the default environment.
  static Result<OutlineExtractor, std::string> with_env(const std::vector<RuleSource>& outline_sources,
                                                        const std::vector<RuleSource>& ref_spec_sources,
                                                        const std::optional<RuleSource>& injections);
  static Result<OutlineExtractor, std::string> with_env(const ExtractionEnv& env) {
    return with_env(env.outline_sources, env.ref_spec_sources, env.injections);
  }

  const ExtractorSet& extractor_set() const { return *set_; }
  // The reference spec that replaces the language's built-in one, or null.
  const references::ResolvedRefSpec* ref_spec_override(language::SgLang lang) const {
    auto it = overrides_.find(lang);
    return it == overrides_.end() ? nullptr : &it->second;
  }
  const references::RefSpecOverrides& ref_spec_overrides() const { return overrides_; }
  const std::shared_ptr<const ExtractorSet>& shared_set() const { return set_; }
  uint64_t rules_fingerprint() const { return fingerprint_; }
  // The registered names of the run-time languages the environment covers
  // (rules first, then overrides); built-in languages are skipped.
  std::vector<std::string> dynamic_langs() const;

 private:
  OutlineExtractor(std::shared_ptr<const ExtractorSet> set, references::RefSpecOverrides overrides,
                   uint64_t fingerprint)
      : set_(std::move(set)), overrides_(std::move(overrides)), fingerprint_(fingerprint) {}
  std::shared_ptr<const ExtractorSet> set_;
  references::RefSpecOverrides overrides_;
  uint64_t fingerprint_ = 0;
};

// The sources sorted by name then contents, identical repeats dropped;
// fails with "rule source '{}' provided twice with different contents".
Result<std::vector<RuleSource>, std::string> normalize_sources(const std::vector<RuleSource>& sources);

// The bytes the rules fingerprint hashes (after the built-in text) for
// normalised source lists.
std::string fingerprint_stream(const std::vector<RuleSource>& outline_sources,
                               const std::vector<RuleSource>& ref_spec_sources,
                               const std::optional<RuleSource>& injections);

// XXH3-64 of the built-in text followed by the source stream.
uint64_t rules_fingerprint(std::string_view builtin, const std::vector<RuleSource>& outline_sources,
                           const std::vector<RuleSource>& ref_spec_sources,
                           const std::optional<RuleSource>& injections);

}  // namespace pelnar::outline
