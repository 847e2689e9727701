// The extraction self-check: a small canary file per built-in language is
// extracted with the build's extraction environment, and its outline item
// and reference counts must reach fixed minimums. A build made with
// grammars, outline rules and reference specs that no longer agree would
// otherwise publish an incomplete graph without a word.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/manifest.h"
#include "language/support_lang.h"
#include "outline/extractor.h"
#include "util/result.h"

namespace pelnar::ingest::selfcheck {

struct CanaryRow {
  std::string_view path;    // "pelnar-selfcheck/" + a name choosing the language
  std::string_view source;  // 10 to 112 bytes
  uint64_t min_items;       // top-level outline items
  uint64_t min_refs;
  language::SupportLang lang;
};

// The 49 canaries, in table order.
std::span<const CanaryRow> canaries();

// What the check reads of an extraction: the number of outline items
// (members not counted) and of references.
struct CanaryCounts {
  uint64_t items = 0;
  uint64_t refs = 0;
};

// The extraction of one canary (path, source); none when the environment
// cannot extract the path's language.
using Extract = std::function<std::optional<CanaryCounts>(std::string_view path, std::string_view source)>;

// The extraction of `env` (extract_product), counted.
Extract extraction_of(const outline::OutlineExtractor& env);

// None when the canary passes, else its failure line.
std::optional<std::string> check_canary(const Extract& extract, const CanaryRow& row);

// Success for no lines, else the failure message naming them all.
Result<Unit, std::string> failure_message(const std::vector<std::string>& lines);

// Every canary, in table order.
Result<Unit, std::string> verify_extraction(const Extract& extract);

// The process-wide verdict, computed with `extract` at the first call;
// later calls return it whatever they pass.
Result<Unit, std::string> verify_default_extraction(const Extract& extract);

// The canaries of the built-in languages of `manifest`'s files, each
// language's verdict computed once per process.
Result<Unit, std::string> verify_extraction_for_manifest(const Extract& extract, const Manifest& manifest);

// The canaries of languages registered at run time; stops at the first
// failure. PELNAR_NO_SELFCHECK=1 skips them with a warning.
Result<Unit, std::string> verify_env_extraction(const Extract& extract,
                                                const std::vector<outline::DynamicLangCanary>& canaries);

// PELNAR_NO_SELFCHECK is exactly "1".
bool skip_requested();
// The warning line (with its line feed) for a skipped built-in check.
std::string_view skip_warning();
// The same for a skipped dynamic-language check.
std::string_view env_skip_warning();

// The same checks with the extraction of an environment.
inline std::optional<std::string> check_canary(const outline::OutlineExtractor& env, const CanaryRow& row) {
  return check_canary(extraction_of(env), row);
}
inline Result<Unit, std::string> verify_extraction(const outline::OutlineExtractor& env) {
  return verify_extraction(extraction_of(env));
}
inline Result<Unit, std::string> verify_default_extraction(const outline::OutlineExtractor& env) {
  return verify_default_extraction(extraction_of(env));
}
inline Result<Unit, std::string> verify_extraction_for_manifest(const outline::OutlineExtractor& env,
                                                                const Manifest& manifest) {
  return verify_extraction_for_manifest(extraction_of(env), manifest);
}
inline Result<Unit, std::string> verify_env_extraction(const outline::OutlineExtractor& env,
                                                       const std::vector<outline::DynamicLangCanary>& list) {
  return verify_env_extraction(extraction_of(env), list);
}

namespace testing {
// Forgets VERDICT and VERDICTS.
void reset_verdicts();
}  // namespace testing

}  // namespace pelnar::ingest::selfcheck
