/*
 * Holds the outline rules of each language and hands out their compiled form, in two modes. The
 * lazy mode groups the built-in text by language and compiles a group when its language is first
 * asked for; the eager mode compiles everything up front, and an error fails the whole
 * construction. Both number the languages through one map, and that number indexes the parallel
 * containers of texts and cells, or of compiled extractors. Without extra sources, environments
 * share one process-wide set; with them, the sources are normalized, hashed together with the
 * built-in text and compiled into a set of their own.
 */
#include "outline/extractor.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

#include "outline/outline_rule.h"
#include "util/bytes.h"
#include "util/hash.h"
#include "util/out_of_memory.h"
#include "util/unicode.h"

namespace pelnar::outline {
namespace {

constexpr std::string_view kSeparator = "\n---\n";
constexpr std::string_view kLanguageKey = "language:";

// The language named by the first line that starts with "language:" in
// column 0; none when there is no such line or the name is unknown.
std::optional<language::SgLang> document_language(std::string_view doc) {
  size_t pos = 0;
  // The bound includes the end, so a position just past a final newline gives one last empty line
  // and the search then stops.
  while (pos <= doc.size()) {
    size_t nl = doc.find('\n', pos);
    std::string_view line = doc.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only column 0 counts, so an indented key of the same name inside a rule body is passed over.
    if (line.substr(0, kLanguageKey.size()) == kLanguageKey) {
      auto lang = language::SgLang::from_str(util::trim_white_space(line.substr(kLanguageKey.size())));
      if (!lang) return std::nullopt;
      return *lang;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

void warn(const char* what, language::SgLang lang, const std::string& message) {
  // The line is built whole and written in one call, since several languages may be compiling on
  // different threads at once.
  std::string line = "pelnar: bundled outline rules for " + lang.display() + " failed to " + what + ": " + message +
                     " (outline extraction for this language is disabled this run)\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// How the phase is named when memory runs out in it.
constexpr std::string_view kRulesPhase = "rules compile";

// Compiles rules that were already read, turning an exception from the compiler into an error
// value so that callers have one failure path.
Result<CompiledGroups, std::string> read_and_compile(std::vector<SerializableOutlineRule> rules) {
  try {
    return compile_groups(std::move(rules));
  } catch (const std::exception& e) {
    return Err(util::failure_text(kRulesPhase, e.what()));
  }
}

// One record is NUL, tag, NUL, name, NUL, an 8-byte little-endian length, then the contents. A
// source "a" holding "xy" under the tag "source" takes 1+6+1+1+1+8+2 = 20 bytes. The length marks
// where contents end even when they hold NUL bytes. Changing this layout changes the fingerprint
// of every environment with extra sources.
void append_record(std::string& out, std::string_view tag, const RuleSource& s) {
  out.push_back('\0');
  out.append(tag);
  out.push_back('\0');
  out.append(s.name);
  out.push_back('\0');
  uint8_t len[8];
  util::store_le<uint64_t>(len, s.contents.size());
  out.append(reinterpret_cast<const char*>(len), 8);
  out.append(s.contents);
}

}  // namespace

// ---- the set ----------------------------------------------------------------------------

Result<std::shared_ptr<const ExtractorSet>, std::string> ExtractorSet::from_builtin_text(std::string_view text) {
  // The grouped set keeps views into `text`, not copies, so the text must outlive the set.
  std::shared_ptr<ExtractorSet> set(new ExtractorSet());
  set->lazy_ = true;
  bool grouped = true;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t sep = text.find(kSeparator, pos);
    std::string_view piece = text.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    piece = util::trim_white_space(piece);
    if (!piece.empty()) {
      auto lang = document_language(piece);
      if (!lang) {
        // One piece without a known language gives up the grouping for the entire text: the partly
        // filled set is dropped and the eager path below takes over.
        grouped = false;
        break;
      }
      // A repeated language keeps its first number. Pieces for A, B, A give A number 0 with two
      // texts and B number 1 with one.
      auto [it, fresh] = set->positions_.emplace(*lang, set->langs_.size());
      if (fresh) {
        set->langs_.push_back(*lang);
        set->texts_.emplace_back();
      }
      set->texts_[it->second].push_back(piece);
    }
    if (sep == std::string_view::npos) break;
    pos = sep + kSeparator.size();
  }
  if (grouped) {
    // Allocated once the number of languages is known, because a cell holds a once-flag, which can
    // be neither copied nor moved as a growing vector would need.
    set->cells_ = std::make_unique<Cell[]>(set->langs_.size());
    return std::shared_ptr<const ExtractorSet>(std::move(set));
  }
  // Text without language lines: read and compile it whole.
  auto rules = read_outline_rules(text);
  if (!rules) return Err("parse rules: " + rules.error().message());
  PELNAR_TRY_ASSIGN(CompiledGroups groups, read_and_compile(std::move(*rules)));
  return eager(std::move(groups));
}

std::shared_ptr<const ExtractorSet> ExtractorSet::eager(CompiledGroups groups) {
  std::shared_ptr<ExtractorSet> set(new ExtractorSet());
  for (auto& [lang, compiled] : groups) {
    set->positions_.emplace(lang, set->langs_.size());
    set->langs_.push_back(lang);
    set->compiled_.push_back(std::move(compiled));
  }
  return set;
}

std::optional<size_t> ExtractorSet::position(language::SgLang lang) const {
  auto it = positions_.find(lang);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

const std::vector<std::string_view>* ExtractorSet::rule_texts(language::SgLang lang) const {
  auto i = position(lang);
  // Null also for a known language of an eager set, which keeps no texts.
  if (!i || !lazy_) return nullptr;
  return &texts_[*i];
}

// Runs only inside the once-guard of get(), which is what makes writing to the cell from a const
// method sound. A text that fails to read, or a failed compile, drops all rules of the language:
// the cell stays null and the normal return marks it done, so the warning is printed once.
void ExtractorSet::compile_cell(size_t i) const {
  const language::SgLang lang = langs_[i];
  std::vector<SerializableOutlineRule> rules;
  for (std::string_view text : texts_[i]) {
    auto read = read_outline_rules(text);
    if (!read) {
      warn("parse", lang, read.error().message());
      return;
    }
    for (SerializableOutlineRule& r : *read) rules.push_back(std::move(r));
  }
  rules::GlobalRules globals;
  auto compiled = CombinedExtractors::try_from_rules(std::move(rules), OutlineExtractorOptions{}, globals);
  if (!compiled) {
    warn("compile", lang, compiled.error().message());
    return;
  }
  cells_[i].compiled = std::make_shared<const CombinedExtractors>(std::move(*compiled));
}

// Null means the language has no rules or they failed to compile. The set owns the result, so the
// pointer is good only while the set lives.
const CombinedExtractors* ExtractorSet::get(language::SgLang lang) const {
  auto i = position(lang);
  if (!i) return nullptr;
  if (!lazy_) return compiled_[*i].get();
  Cell& cell = cells_[*i];
  // Concurrent callers for one language wait here for a single compile, while other languages
  // proceed. An exception that leaves the lambda keeps the flag unset, so a later call tries
  // again; a normal return, even after a warning, settles the cell.
  std::call_once(cell.once, [&] {
    try {
      compile_cell(*i);
    } catch (const std::exception& e) {
      // Memory running out is no fault of the rules: it goes to the caller,
      // and the next call compiles them again.
      if (util::out_of_memory_in_flight()) throw;
      // An invariant failure inside compilation disables the language
      // like any other failure.
      warn("compile", lang, e.what());
    }
  });
  // Needs no lock: returning from the once-call makes the cell's write visible to this thread.
  return cell.compiled.get();
}

// ---- sources and fingerprint ------------------------------------------------------------

Result<std::vector<RuleSource>, std::string> normalize_sources(const std::vector<RuleSource>& sources) {
  // Sorting makes the result independent of the order given. (b,1), (a,2), (b,1) becomes (a,2),
  // (b,1), while (a,1), (a,2) is an error.
  std::vector<RuleSource> out = sources;
  std::stable_sort(out.begin(), out.end(), [](const RuleSource& a, const RuleSource& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.contents < b.contents;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const RuleSource& a, const RuleSource& b) {
                          return a.name == b.name && a.contents == b.contents;
                        }),
            out.end());
  // Exact duplicates are gone by now, so equal neighbouring names must differ in contents.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].name == out[i - 1].name)
      return Err("rule source '" + out[i].name + "' provided twice with different contents");
  return out;
}

std::string fingerprint_stream(const std::vector<RuleSource>& outline_sources,
                               const std::vector<RuleSource>& ref_spec_sources,
                               const std::optional<RuleSource>& injections) {
  // Records follow the order given, so callers wanting an order-independent stream normalize
  // first. The tags keep the same source distinct as outline rules and as a reference spec, and
  // injections that are present but empty still add a record.
  std::string out;
  for (const RuleSource& s : outline_sources) append_record(out, "source", s);
  for (const RuleSource& s : ref_spec_sources) append_record(out, "refspec", s);
  if (injections) append_record(out, "injections", *injections);
  return out;
}

uint64_t rules_fingerprint(std::string_view builtin, const std::vector<RuleSource>& outline_sources,
                           const std::vector<RuleSource>& ref_spec_sources,
                           const std::optional<RuleSource>& injections) {
  // With no extra sources the stream is the built-in text alone, so the hash equals the one
  // create() computes directly.
  std::string stream(builtin);
  stream += fingerprint_stream(outline_sources, ref_spec_sources, injections);
  return util::xxh3_64(stream);
}

// ---- the environment --------------------------------------------------------------------

Result<OutlineExtractor, std::string> OutlineExtractor::create() {
  // The built-in set is made once for the process. A failure is not kept:
  // memory that ran out once may be there at the next call.
  static std::mutex mu;
  static std::shared_ptr<const ExtractorSet> made;
  std::shared_ptr<const ExtractorSet> set;
  {
    // Held while the set is built, so simultaneous first callers wait for one build instead of
    // making several.
    std::lock_guard lock(mu);
    if (!made) {
      try {
        auto r = ExtractorSet::from_builtin_text(builtin_outline_rules());
        if (!r) return Err(r.error());
        made = std::move(r).value();
      } catch (const std::exception& e) {
        return Err(util::failure_text(kRulesPhase, e.what()));
      }
    }
    set = made;
  }
  return OutlineExtractor(std::move(set), {}, util::xxh3_64(builtin_outline_rules()));
}

Result<OutlineExtractor, std::string> OutlineExtractor::with_env(const std::vector<RuleSource>& outline_sources,
                                                                 const std::vector<RuleSource>& ref_spec_sources,
                                                                 const std::optional<RuleSource>& injections) {
  // 1.
  if (outline_sources.empty() && ref_spec_sources.empty() && !injections) return create();
  // 2-3.
  PELNAR_TRY_ASSIGN(std::vector<RuleSource> outline, normalize_sources(outline_sources));
  PELNAR_TRY_ASSIGN(std::vector<RuleSource> refspecs, normalize_sources(ref_spec_sources));
  const std::string_view builtin = builtin_outline_rules();
  const uint64_t fingerprint = outline::rules_fingerprint(builtin, outline, refspecs, injections);
  // 4.
  auto rules = read_outline_rules(builtin);
  if (!rules) return Err("parse rules: " + rules.error().message());
  // 5.
  for (const RuleSource& s : outline) {
    auto more = read_outline_rules(s.contents);
    if (!more) return Err("parse outline rules from " + s.name + ": " + more.error().message());
    // Extra rules follow the built-in ones in source-name order: sources given as "b", "a" are
    // appended as a, then b.
    for (SerializableOutlineRule& r : *more) rules->push_back(std::move(r));
  }
  // 6: the reference specs that replace the built-in ones.
  references::RefSpecOverrides overrides;
  if (!refspecs.empty()) {
    auto loaded = references::load_ref_spec_overrides(refspecs);
    if (!loaded) return Err(loaded.error().message());
    overrides = std::move(*loaded);
  }
  // 7: the injections source only enters the fingerprint.
  // 8.
  PELNAR_TRY_ASSIGN(CompiledGroups groups, read_and_compile(std::move(*rules)));
  // 9.
  return OutlineExtractor(ExtractorSet::eager(std::move(groups)), std::move(overrides), fingerprint);
}

std::vector<std::string> OutlineExtractor::dynamic_langs() const {
  std::vector<std::string> out;
  // A language that has both outline rules and a reference-spec override is listed once for each.
  for (language::SgLang lang : set_->languages())
    if (!lang.is_builtin()) out.push_back(lang.display());
  for (const auto& [lang, spec] : overrides_)
    if (!lang.is_builtin()) out.push_back(lang.display());
  return out;
}

}  // namespace pelnar::outline
