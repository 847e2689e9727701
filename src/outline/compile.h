// Compiled outline rules of one language (CombinedExtractors): item and
// member extractors in rule order, the kind indexes that find a node's
// candidate rules with one lookup, and the member index by parent rule id.
// Built once, then only read, from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/kind_matcher.h"
#include "core/regex.h"
#include "core/replacer.h"
#include "language/sg_lang.h"
#include "outline/outline_rule.h"
#include "outline/symbol_type.h"
#include "rules/engine/rule.h"
#include "rules/engine/rule_core.h"
#include "util/result.h"

namespace pelnar::outline {

// The compiled `isExported`, `isImport` or `isPublic`: a constant, or a rule
// probed on the matched node.
struct OutlinePredicate {
  bool value = false;                         // the constant
  std::shared_ptr<const rules::Rule> rule;    // set: the flag is whether it matches
  static OutlinePredicate constant(bool b) { return {b, nullptr}; }
};

// The compiled `name`: a rendered template, or the text of one captured
// meta-variable with the template as the fallback when it is unbound.
struct NameTemplate {
  std::optional<std::string> meta_var;  // set: the MetaVar form
  core::TemplateFix fix;
};

// The longest signature an entry keeps, in bytes: a signature is the first
// line of the node's text (or a template over it), and on a file of one
// line that is the whole rest of the file, so an index of a one-line file
// of nested definitions would grow with the square of its size. Real
// signatures stay far shorter; a longer one is cut at a character
// boundary at or before this length.
inline constexpr size_t kMaxSignatureBytes = 1024;

// The most a transform that only a signature template reads takes of its
// source: the templates read a declaration to take its leading annotation
// lines and its body off, then keep the first line, and a declaration's
// text holds all it contains (every level below, where named scopes
// nest). The signature those lines give is cut at kMaxSignatureBytes;
// this leaves room for the annotation lines before it.
inline constexpr size_t kSignatureWindowBytes = 8 * kMaxSignatureBytes;

// A test every node the rule matches passes, read off the rule: the node
// has a child in `field` (a `has` by field that every match needs) and,
// when the `has` stops at the child, that child is of one of `kinds` (when
// set), its text matches every one of `texts` and it passes the guards
// `inner` its own rule gives.
struct FieldGuard {
  uint16_t field = 0;
  std::optional<core::KindSet> kinds;
  std::vector<core::RegexMatcher> texts;
  std::vector<FieldGuard> inner;
};

struct ExtractorCommon {
  SerializableOutlineCommon config;  // rule core, id, language and rewriters as read
  std::shared_ptr<const rules::RuleCore> matcher;  // potential kinds always present
  // Tested before the matcher: a node failing one is not matched.
  std::vector<FieldGuard> guards;
  NameTemplate name;
  std::optional<core::TemplateFix> signature;
  bool render_signature = true;
  SymbolType symbol_type = SymbolType::File;

  const std::string& id() const { return config.id; }
};

struct ItemExtractor {
  ExtractorCommon common;
  OutlinePredicate is_import;
  OutlinePredicate is_exported;
  std::optional<core::TemplateFix> member_of;
  bool nested = false;
  bool transparent = false;
  bool swallow_recovery = false;
  bool recovery_only = false;
  // The item holds the items after it in its parent node, up to the next
  // item of such a rule there (a namespace or package opened by a
  // statement: `namespace A;`, `package A;`).
  bool holds_following = false;
};

struct MemberExtractor {
  ExtractorCommon common;
  OutlinePredicate is_public;
  std::vector<std::string> parent_rule_ids;
};

// Positions of candidate rules by node-kind id, ascending (rule order).
using KindIndex = std::vector<std::vector<uint32_t>>;

// The candidates of a kind id: empty at or beyond the index's end.
inline const std::vector<uint32_t>* candidates(const KindIndex& index, uint16_t kind) {
  if (kind >= index.size() || index[kind].empty()) return nullptr;
  return &index[kind];
}

// The member rules under one parent rule id, by node kind.
struct MemberExtractorIndex {
  std::unordered_map<uint16_t, std::vector<uint32_t>> by_kind;
};

struct OutlineExtractorOptions {
  std::optional<std::vector<SymbolType>> symbol_types;
  std::shared_ptr<const core::Regex> name_pattern;  // null: absent; see compile_name_pattern
  uint8_t member_mode = 1;    // 0 no signatures, 1 signatures, 2 no members
  uint8_t public_filter = 0;  // 1 public only, 2 non-public only
  bool item_signatures = true;
  uint8_t import_filter = 0;    // 1 imports only, 2 non-imports only
  uint8_t exported_filter = 0;  // 1 exported only, 2 non-exported only
};

class OutlineRuleError;

struct CombinedExtractors {
  std::vector<ItemExtractor> items;
  KindIndex kind_index;           // neither nested nor recovery-only
  KindIndex nested_kind_index;
  KindIndex swallow_kind_index;
  KindIndex recovery_kind_index;
  std::vector<MemberExtractor> members;
  OutlineExtractorOptions options;
  std::unordered_map<std::string, MemberExtractorIndex> member_index;

  static Result<CombinedExtractors, OutlineRuleError> try_from_rules(
      std::vector<SerializableOutlineRule> rules, OutlineExtractorOptions options,
      const rules::GlobalRules& globals);
};

class OutlineRuleError {
 public:
  enum class Kind : uint8_t {
    InvalidRule,        // Config: the matcher did not compile, or its variables do not check
    InvalidRewriter,    // Config
    UndefinedRewriter,  // Config
    MissingKinds,       // Config
    PredicateRule,
    UnknownParentRule,
    ParentIsMemberRule,
  };

  static OutlineRuleError invalid_rule(std::shared_ptr<const rules::Error> cause);
  static OutlineRuleError invalid_rewriter(std::string id, std::shared_ptr<const rules::Error> cause);
  static OutlineRuleError undefined_rewriter(std::string name);
  static OutlineRuleError missing_kinds();
  static OutlineRuleError predicate_rule(std::shared_ptr<const rules::Error> cause);
  static OutlineRuleError unknown_parent_rule(std::string member, std::string parent);
  static OutlineRuleError parent_is_member_rule(std::string member, std::string parent);

  Kind kind() const { return kind_; }
  // The whole display text; the carried error is not appended.
  std::string message() const;
  // The error underneath, when there is one (for diagnostics only).
  const rules::Error* cause() const { return cause_.get(); }

 private:
  OutlineRuleError(Kind k, std::string a, std::string b, std::shared_ptr<const rules::Error> cause)
      : kind_(k), a_(std::move(a)), b_(std::move(b)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
  std::shared_ptr<const rules::Error> cause_;
};

// The names of the rule's transform variables (empty without `transform`).
std::vector<std::string> transform_vars(const SerializableOutlineCommon& common);

// `owner` is the item rule's compiled `memberOf`, when it has one. The
// transforms only the signature reads take at most kSignatureWindowBytes
// of their source.
Result<ExtractorCommon, OutlineRuleError> extractor_common_try_from(SerializableOutlineCommon common,
                                                                   const rules::GlobalRules& globals,
                                                                   bool render_signature,
                                                                   const core::TemplateFix* owner = nullptr);

Result<OutlinePredicate, OutlineRuleError> compile_predicate(const ExtractorCommon& common,
                                                            const std::optional<SerializablePredicate>& value,
                                                            bool default_value);

// Compiles a `name_pattern` with the engine of every user regex (Unicode
// \w \d \s \b, unanchored search). The error reads
// "Invalid name pattern `{pattern}`: {engine explanation}".
Result<std::shared_ptr<const core::Regex>, std::string> compile_name_pattern(std::string_view pattern);

// The language map kept in first-appearance order of the languages.
using CompiledGroups = std::vector<std::pair<language::SgLang, std::shared_ptr<const CombinedExtractors>>>;

// Groups the rules by language and compiles every group in parallel under
// the default options. A failing group gives "compile {} rules: {}"; when
// several fail, the first failing language in first-appearance order is
// reported.
Result<CompiledGroups, std::string> compile_groups(std::vector<SerializableOutlineRule> rules);

}  // namespace pelnar::outline
