/*
 * Compiles deserialized outline rules into extractors. compile_groups sorts the rules by language
 * and compiles the groups in parallel through CombinedExtractors::try_from_rules, which checks
 * parent references, drops what the options exclude and builds the kind indexes. Each rule kept
 * goes through extractor_common_try_from for its templates, matcher and rewriters, then through
 * compile_predicate, which needs the finished matcher's registration. The first failure ends its
 * group and comes back as an error value.
 */
#include "outline/compile.h"

#include <tbb/parallel_for.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "core/language.h"
#include "rules/transform/fixer.h"
#include "rules/reader/transform_reader.h"
#include "rules/transform/rewriter.h"
#include "rules/transform/transform_compile.h"
#include "rules/transform/transform_step.h"
#include "util/utf8.h"

namespace pelnar::outline {
namespace {

using rules::DeserializeEnv;

template <class E>
std::shared_ptr<const rules::Error> share(E e) {
  // Moves the error to the heap, so that an OutlineRuleError can hold it as a shared, read-only
  // cause.
  return std::make_shared<const E>(std::move(e));
}

// Checks what follows the meta-variable character. Where that is a dollar sign, $NAME passes,
// while $name, $A.B and a lone dollar sign do not.
bool is_meta_var_name(std::string_view rest) {
  if (rest.empty()) return false;
  for (char c : rest)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const std::string& x : v)
    if (x == s) return true;
  return false;
}

// Adds one rule's position under each kind it can match, growing the index only as far as the
// highest kind met. Callers pass ascending positions, so each list keeps the order of the rules.
// Kinds stop at UINT16_MAX because tree-sitter symbols are 16 bits wide.
void index_kinds(KindIndex& index, const core::KindSet& kinds, uint32_t pos) {
  for (size_t k = 0; k < kinds.size() && k <= UINT16_MAX; ++k) {
    if (!kinds.contains(k)) continue;
    if (index.size() <= k) index.resize(k + 1);
    index[k].push_back(pos);
  }
}

// Whether a constant predicate value (absent meaning `absent_as`)
// contradicts a filter (1 wants true, 2 wants false). A rule never does.
bool pruned_by(uint8_t filter, const std::optional<SerializablePredicate>& v, bool absent_as) {
  // Filter 1 drops a constant false and filter 2 a constant true. A member with no public
  // predicate has absent_as true, so filter 2 drops it and filter 1 keeps it.
  if (filter != 1 && filter != 2) return false;
  bool value = absent_as;
  if (v) {
    if (const bool* b = std::get_if<bool>(&*v)) value = *b;
    else return false;
  }
  return filter == 1 ? !value : value;
}

}  // namespace

// ---- errors -----------------------------------------------------------------------------

OutlineRuleError OutlineRuleError::invalid_rule(std::shared_ptr<const rules::Error> cause) {
  // The two strings mean different things by kind: a rewriter's id or name comes first, or the
  // member rule followed by its parent. message() relies on that order.
  return OutlineRuleError(Kind::InvalidRule, {}, {}, std::move(cause));
}
OutlineRuleError OutlineRuleError::invalid_rewriter(std::string id, std::shared_ptr<const rules::Error> cause) {
  return OutlineRuleError(Kind::InvalidRewriter, std::move(id), {}, std::move(cause));
}
OutlineRuleError OutlineRuleError::undefined_rewriter(std::string name) {
  return OutlineRuleError(Kind::UndefinedRewriter, std::move(name), {}, nullptr);
}
OutlineRuleError OutlineRuleError::missing_kinds() { return OutlineRuleError(Kind::MissingKinds, {}, {}, nullptr); }
OutlineRuleError OutlineRuleError::predicate_rule(std::shared_ptr<const rules::Error> cause) {
  return OutlineRuleError(Kind::PredicateRule, {}, {}, std::move(cause));
}
OutlineRuleError OutlineRuleError::unknown_parent_rule(std::string member, std::string parent) {
  return OutlineRuleError(Kind::UnknownParentRule, std::move(member), std::move(parent), nullptr);
}
OutlineRuleError OutlineRuleError::parent_is_member_rule(std::string member, std::string parent) {
  return OutlineRuleError(Kind::ParentIsMemberRule, std::move(member), std::move(parent), nullptr);
}

std::string OutlineRuleError::message() const {
  // The cause is not part of the text, so a caller that wants the underlying error has to read it
  // separately.
  switch (kind_) {
    case Kind::InvalidRule: return "Fail to parse yaml as Rule.";
    case Kind::InvalidRewriter: return "Rewriter `" + a_ + "` has invalid configuration.";
    case Kind::UndefinedRewriter: return "Undefined rewriter `" + a_ + "` used in transform.";
    case Kind::MissingKinds: return "Rule must specify a set of AST kinds to match. Try adding `kind` rule.";
    case Kind::PredicateRule: return "Predicate rule is not correctly configured";
    case Kind::UnknownParentRule: return "Member rule `" + a_ + "` references unknown parent rule `" + b_ + "`";
    case Kind::ParentIsMemberRule: return "Member rule `" + a_ + "` cannot use member rule `" + b_ + "` as a parent";
  }
  return {};
}

// ---- one rule ---------------------------------------------------------------------------

std::vector<std::string> transform_vars(const SerializableOutlineCommon& common) {
  std::vector<std::string> out;
  if (!common.core.transform) return out;
  out.reserve(common.core.transform->size());
  for (const auto& [name, t] : *common.core.transform) out.push_back(name);
  return out;
}

namespace {

// The text tests every match of `rule` needs: its own `regex`, and those of
// an `all` holding one.
void collect_texts(const rules::Rule& rule, std::vector<core::RegexMatcher>& out) {
  // Any other form of rule adds nothing, so no test is collected that a match could do without.
  if (const auto* all = rule.get_if<rules::Rule::AllRule>()) {
    for (const rules::Rule& m : all->members()) collect_texts(m, out);
  } else if (const auto* re = rule.get_if<core::RegexMatcher>()) {
    out.push_back(*re);
  }
}

// The field guards of `rule`: a `has` by field is needed by every match of
// the rule itself and of an `all` holding it. A `has` that stops at the
// child also gives the child's kinds, and the text tests and guards its own
// rule needs of the child.
void collect_guards(const rules::Rule& rule, std::vector<FieldGuard>& out) {
  if (const auto* all = rule.get_if<rules::Rule::AllRule>()) {
    for (const rules::Rule& m : all->members()) collect_guards(m, out);
  } else if (const auto* has = rule.get_if<rules::Has>()) {
    // Field ids in tree-sitter start at 1, so 0 means no field. A has without a usable field gives
    // no guard.
    if (!has->field || *has->field == 0) return;
    FieldGuard g{*has->field, std::nullopt, {}, {}};
    // With any other stop the match may lie deeper than the child, so the child's kinds and texts
    // would prove nothing and the guard holds the field alone.
    if (has->stop_by.kind == rules::StopBy::Kind::Neighbor) {
      g.kinds = has->rule->potential_kinds();
      collect_texts(*has->rule, g.texts);
      collect_guards(*has->rule, g.inner);
    }
    out.push_back(std::move(g));
  }
}

// The transforms that only `signature` reads, directly or through other
// transforms: none that the name or the owner template reads too. Empty
// when a transform does not compile (the matcher then reports it).
std::unordered_set<std::string> signature_only_transforms(const SerializableOutlineCommon& common,
                                                         const core::TemplateFix& signature,
                                                         const core::TemplateFix& name,
                                                         const core::TemplateFix* owner) {
  std::unordered_set<std::string> out;
  if (!common.core.transform) return out;
  std::unordered_map<std::string, std::string> source_of;
  for (const auto& [var, t] : *common.core.transform) {
    auto trans = rules::trans_of(t);
    if (!trans) return {};
    auto compiled = rules::compile_trans(*trans, common.language);
    if (!compiled) return {};
    // The dependency's name is copied, since the compiled transform ends with this iteration.
    source_of.emplace(var, std::string(rules::dependency_of(*compiled)));
  }
  // The transforms a template reads, and those they read in turn.
  auto reach = [&](const core::TemplateFix& fix) {
    // A name missing from source_of is not a transform and ends its chain. The refused insert
    // keeps a shared or circular transform from being walked again. If SHORT reads LONG and LONG
    // reads a captured BODY, a template naming SHORT gives SHORT and LONG.
    std::unordered_set<std::string> seen;
    std::vector<std::string> pending;
    for (const core::TemplateSlot& slot : fix.slots()) pending.push_back(slot.extract.name);
    while (!pending.empty()) {
      std::string var = std::move(pending.back());
      pending.pop_back();
      auto it = source_of.find(var);
      if (it == source_of.end() || !seen.insert(var).second) continue;
      pending.push_back(it->second);
    }
    return seen;
  };
  out = reach(signature);
  // A transform that the name or owner also reads must keep its full source, or the cut made for
  // the signature would show up there too.
  for (const std::string& var : reach(name)) out.erase(var);
  if (owner != nullptr)
    for (const std::string& var : reach(*owner)) out.erase(var);
  return out;
}

}  // namespace

// Takes the rule by value and hands it back inside the result as its config. The owner may be null
// and is only read during the call. The order of the steps matters: templates come before the
// matcher, because they decide which transforms are cut, and rewriters come after it, because they
// build on its variables and registration.
Result<ExtractorCommon, OutlineRuleError> extractor_common_try_from(SerializableOutlineCommon common,
                                                                   const rules::GlobalRules& globals,
                                                                   bool render_signature,
                                                                   const core::TemplateFix* owner) {
  // 1-2: transform variables and the meta-variable character.
  std::vector<std::string> tvars = transform_vars(common);
  const char32_t mv = core::meta_var_char(common.language);
  std::string mv_text;
  utf8::append(mv_text, mv);

  // 3-4: the name.
  NameTemplate name;
  name.fix = core::create_template(common.name, mv, tvars);
  std::string_view name_text = common.name;
  // A name that is just one captured variable is also kept as meta_var; mixed text, or a variable
  // made by a transform, stays a template only. The lengths are in bytes, since the meta-variable
  // character may take several in UTF-8.
  if (name_text.size() > mv_text.size() && name_text.substr(0, mv_text.size()) == mv_text) {
    std::string_view var = name_text.substr(mv_text.size());
    if (is_meta_var_name(var) && !contains(tvars, var)) name.meta_var = std::string(var);
  }
  // 5: the signature.
  std::optional<core::TemplateFix> signature;
  // Without a rendered signature this stays empty, and so does the windowed set below, which
  // leaves every transform uncut.
  if (render_signature && common.signature) signature = core::create_template(*common.signature, mv, tvars);

  // 7: the compile environment: new local utilities and rewriters, the
  // group's global rules.
  DeserializeEnv env(common.language, rules::RuleRegistration::from_globals(globals));

  // 8: the matcher. A signature is cut short, so the transforms only it
  // reads take a window of their source (a declaration's text holds every
  // level nested in it).
  std::unordered_set<std::string> windowed;
  if (signature) windowed = signature_only_transforms(common, *signature, name.fix, owner);
  // The lambda refers to the windowed set, which must therefore stay alive and unchanged while
  // get_matcher runs. SIZE_MAX as the window means the source is not cut.
  const rules::TransformCompiler compiler = [&windowed](std::string_view var, const rules::Transformation& t,
                                                        const DeserializeEnv& e) {
    const bool window = windowed.count(std::string(var)) != 0;
    return rules::compile_transform_step(var, t, e, window ? kSignatureWindowBytes : SIZE_MAX);
  };
  auto matcher = rules::get_matcher(common.core, env, &compiler);
  if (!matcher) return Err(OutlineRuleError::invalid_rule(share(std::move(matcher).error())));

  // 9: the rule's variables.
  rules::VarSet rule_vars = matcher->defined_node_vars();
  if (const auto& ts = matcher->transforms())
    for (const auto& [tname, step] : *ts) rule_vars.insert(tname);

  // 10: rewriters, registered in the map the matcher's registration shares.
  if (common.rewriters) {
    for (const rules::SerializableRewriter& ser : *common.rewriters) {
      auto fail = [&](std::shared_ptr<const rules::Error> cause) {
        return Err(OutlineRuleError::invalid_rewriter(ser.id, std::move(cause)));
      };
      DeserializeEnv own(env.lang, env.registration.for_rewriter());
      // Rewriters take the standard transform compiler, because the windowed names belong to the
      // outer rule's transforms and could clash with a rewriter's own.
      auto core = rules::get_matcher(ser.core, own, &rules::transform_compiler());
      if (!core) return fail(share(std::move(core).error()));
      auto fixers = rules::Fixer::parse(ser.fix, own, ser.core.transform);
      if (!fixers) return fail(share(std::move(fixers).error()));
      // An empty list of fixers is refused although nothing failed to parse, so there is no cause
      // to attach.
      if (fixers->empty()) return fail(nullptr);
      auto defined = rules::check_vars(*core);
      if (!defined) return fail(share(std::move(defined).error()));
      rules::VarSet vars = std::move(*defined);
      vars.insert(rule_vars.begin(), rule_vars.end());
      std::vector<std::vector<std::string>> used;
      for (const rules::Fixer& f : *fixers) used.push_back(f.used_vars());
      auto fix_ok = rules::check_var_in_fix(vars, used);
      if (!fix_ok) return fail(share(std::move(fix_ok).error()));
      // A rewriter is registered only once all its own checks have passed. Assigning by id means a
      // later rewriter with the same id replaces the earlier one.
      env.registration.rewriters_mut()[ser.id] = std::make_shared<const rules::Rewriter>(
          std::make_shared<const rules::RuleCore>(std::move(*core)), std::move(*fixers));
    }
  }

  // 11: every rewriter a `rewrite` names is registered.
  std::shared_ptr<const rules::RewriterMap> registry = env.registration.rewriters();
  if (auto missing = rules::check_one_rewriter_in_rule(*matcher, *registry))
    return Err(OutlineRuleError::undefined_rewriter(std::move(*missing)));
  for (const auto& [id, rw] : *registry) {
    if (auto missing = rules::check_one_rewriter_in_rule(rw->core(), *registry))
      return Err(OutlineRuleError::undefined_rewriter(std::move(*missing)));
  }

  // 12: the rule is limited to a set of node kinds.
  if (!matcher->potential_kinds()) return Err(OutlineRuleError::missing_kinds());

  // 13: constraints, utilities and transforms use only defined variables.
  if (auto vars = rules::check_vars(*matcher); !vars)
    return Err(OutlineRuleError::invalid_rule(share(std::move(vars).error())));

  // 14.
  ExtractorCommon out;
  // The type is copied first, because the next line moves the rule away.
  out.symbol_type = common.symbol_type;
  out.config = std::move(common);
  out.matcher = std::make_shared<const rules::RuleCore>(std::move(*matcher));
  // Guards are read through out.matcher, as the local matcher has been moved from by now.
  collect_guards(out.matcher->rule(), out.guards);
  out.name = std::move(name);
  out.signature = std::move(signature);
  out.render_signature = render_signature;
  return out;
}

Result<OutlinePredicate, OutlineRuleError> compile_predicate(const ExtractorCommon& common,
                                                            const std::optional<SerializablePredicate>& value,
                                                            bool default_value) {
  // An absent value and a plain boolean both become constants, so a rule is compiled only when the
  // predicate really is one.
  if (!value) return OutlinePredicate::constant(default_value);
  if (const bool* b = std::get_if<bool>(&*value)) return OutlinePredicate::constant(*b);
  // The rule sees the registry of the rule's own matcher: its local
  // utilities and its rewriters.
  DeserializeEnv env(common.config.language, common.matcher->registration());
  auto rule = rules::deserialize_rule(std::get<rules::SerializableRule>(*value), env);
  if (!rule) return Err(OutlineRuleError::predicate_rule(share(std::move(rule).error())));
  return OutlinePredicate{false, std::make_shared<const rules::Rule>(std::move(*rule))};
}

// ---- one language -----------------------------------------------------------------------

Result<CombinedExtractors, OutlineRuleError> CombinedExtractors::try_from_rules(
    std::vector<SerializableOutlineRule> rules, OutlineExtractorOptions options, const rules::GlobalRules& globals) {
  // 1-2: role table, then the parent check on every member rule.
  std::unordered_map<std::string, bool> is_item_rule;
  // The table covers all rules before any check, so a member may be listed ahead of its parent.
  // When an id occurs twice, the last rule decides its role.
  for (const SerializableOutlineRule& r : rules) is_item_rule[common_of(r).id] = is_item(r);
  // The check comes before any filtering, so a bad parent reference fails the group even when the
  // options would drop that member.
  for (const SerializableOutlineRule& r : rules) {
    const auto* m = std::get_if<SerializableMemberRule>(&r);
    if (!m) continue;
    for (const std::string& parent : m->parent_rule_ids) {
      auto it = is_item_rule.find(parent);
      if (it == is_item_rule.end())
        return Err(OutlineRuleError::unknown_parent_rule(m->common.id, parent));
      if (!it->second) return Err(OutlineRuleError::parent_is_member_rule(m->common.id, parent));
    }
  }

  CombinedExtractors out;
  // 3: every rule in order.
  for (SerializableOutlineRule& r : rules) {
    if (auto* m = std::get_if<SerializableMemberRule>(&r)) {
      // Mode 2 leaves members out, mode 1 keeps them with their signatures, and other modes keep
      // them without.
      if (options.member_mode == 2) continue;
      // A rule dropped here is never compiled, so errors in its pattern or rewriters are not
      // reported.
      if (pruned_by(options.public_filter, m->is_public, true)) continue;
      PELNAR_TRY_ASSIGN(ExtractorCommon common,
                        extractor_common_try_from(std::move(m->common), globals, options.member_mode == 1));
      PELNAR_TRY_ASSIGN(OutlinePredicate is_public, compile_predicate(common, m->is_public, true));
      out.members.push_back(MemberExtractor{std::move(common), std::move(is_public), std::move(m->parent_rule_ids)});
      continue;
    }
    auto& it = std::get<SerializableItemRule>(r);
    // An absent list admits every symbol type, while an empty one admits none.
    if (options.symbol_types) {
      bool listed = false;
      for (SymbolType t : *options.symbol_types) listed = listed || t == it.common.symbol_type;
      if (!listed) continue;
    }
    // The absent values here must match the defaults given to compile_predicate below, false for
    // imports and true for exports, or pruning would disagree with the compiled predicate. An item
    // silent about imports is thus dropped by import filter 1.
    if (pruned_by(options.import_filter, it.is_import, false)) continue;
    if (pruned_by(options.exported_filter, it.is_exported, true)) continue;
    // The owner template is built before the rule is moved, since it reads the rule's language and
    // transforms. It is then passed on so that the transforms it reads are not cut.
    std::optional<core::TemplateFix> member_of;
    if (it.member_of)
      member_of = core::create_template(*it.member_of, core::meta_var_char(it.common.language),
                                        transform_vars(it.common));
    PELNAR_TRY_ASSIGN(ExtractorCommon common, extractor_common_try_from(std::move(it.common), globals,
                                                                        options.item_signatures,
                                                                        member_of ? &*member_of : nullptr));
    PELNAR_TRY_ASSIGN(OutlinePredicate is_import, compile_predicate(common, it.is_import, false));
    PELNAR_TRY_ASSIGN(OutlinePredicate is_exported, compile_predicate(common, it.is_exported, true));
    // The indexes below store positions in this vector, so its order must not change once they are
    // built.
    out.items.push_back(ItemExtractor{std::move(common), std::move(is_import), std::move(is_exported),
                                      std::move(member_of), it.nested, it.transparent, it.swallow_recovery,
                                      it.recovery_only, it.holds_following});
  }

  // 4: the four kind indexes, one pass each in ascending position.
  std::vector<core::KindSet> item_kinds;
  item_kinds.reserve(out.items.size());
  // The sets are gathered once for the four passes. The dereference holds because
  // extractor_common_try_from refuses a matcher without potential kinds.
  for (const ItemExtractor& item : out.items) item_kinds.push_back(*item.common.matcher->potential_kinds());
  auto fill = [&](KindIndex& index, auto&& wanted) {
    for (uint32_t i = 0; i < out.items.size(); ++i)
      if (wanted(out.items[i])) index_kinds(index, item_kinds[i], i);
  };
  // The indexes may overlap: a swallow_recovery rule can also stand in the main or nested index,
  // while a recovery_only rule is kept out of the main one.
  fill(out.kind_index, [](const ItemExtractor& x) { return !x.nested && !x.recovery_only; });
  fill(out.nested_kind_index, [](const ItemExtractor& x) { return x.nested; });
  fill(out.swallow_kind_index, [](const ItemExtractor& x) { return x.swallow_recovery; });
  fill(out.recovery_kind_index, [](const ItemExtractor& x) { return x.recovery_only; });

  // 5: the member index.
  for (uint32_t i = 0; i < out.members.size(); ++i) {
    const MemberExtractor& m = out.members[i];
    const core::KindSet kinds = *m.common.matcher->potential_kinds();
    for (const std::string& parent : m.parent_rule_ids) {
      // The entry is made under the parent's id whether or not the options kept that parent, as
      // only its existence and role were checked.
      MemberExtractorIndex& idx = out.member_index[parent];
      for (size_t k = 0; k < kinds.size() && k <= UINT16_MAX; ++k)
        if (kinds.contains(k)) idx.by_kind[static_cast<uint16_t>(k)].push_back(i);
    }
  }
  // The options are moved last because the loop over the rules still reads them.
  out.options = std::move(options);
  return out;
}

// ---- every language ---------------------------------------------------------------------

Result<std::shared_ptr<const core::Regex>, std::string> compile_name_pattern(std::string_view pattern) {
  auto re = core::Regex::compile(pattern);
  if (!re) return Err("Invalid name pattern `" + std::string(pattern) + "`: " + re.error());
  return std::move(re).value();
}

Result<CompiledGroups, std::string> compile_groups(std::vector<SerializableOutlineRule> rules) {
  // A vector searched in order keeps the groups as their languages first appear, which fixes both
  // the order of the result and which failure counts as the earliest.
  std::vector<std::pair<language::SgLang, std::vector<SerializableOutlineRule>>> groups;
  for (SerializableOutlineRule& r : rules) {
    language::SgLang lang = common_of(r).language;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == lang; });
    if (it == groups.end()) {
      groups.emplace_back(lang, std::vector<SerializableOutlineRule>{});
      // emplace_back may move the storage, so the iterator is taken again.
      it = groups.end() - 1;
    }
    it->second.push_back(std::move(r));
  }

  // Each task writes only the slot of its own group, so successes need no lock.
  std::vector<std::shared_ptr<const CombinedExtractors>> compiled(groups.size());
  // The failure of the earliest group that failed so far; later groups are
  // not started once an earlier one has failed.
  std::mutex failure_mutex;
  // The group count stands for no failure, since no group has that index.
  std::atomic<size_t> failed_at{groups.size()};
  std::string failure;
  tbb::parallel_for(size_t{0}, groups.size(), [&](size_t g) {
    // Groups before the failed one still run, because one of them may fail too and must then be
    // the one reported. If group 3 fails first, group 5 is skipped if not yet started, while group
    // 1 still compiles and replaces the message if it fails. The error therefore does not depend
    // on scheduling.
    if (g > failed_at.load(std::memory_order_acquire)) return;
    OutlineExtractorOptions options;
    rules::GlobalRules globals;
    auto r = CombinedExtractors::try_from_rules(std::move(groups[g].second), std::move(options), globals);
    if (r) {
      compiled[g] = std::make_shared<const CombinedExtractors>(std::move(*r));
      return;
    }
    std::lock_guard<std::mutex> lock(failure_mutex);
    // A relaxed load is enough, as failed_at is only stored under this mutex. A failure from a
    // later group than the recorded one is discarded.
    if (g < failed_at.load(std::memory_order_relaxed)) {
      failure = "compile " + groups[g].first.display() + " rules: " + r.error().message();
      failed_at.store(g, std::memory_order_release);
    }
  });
  // parallel_for returns only when its tasks are done, so the message can be read here without the
  // lock.
  if (failed_at.load() < groups.size()) return Err(std::move(failure));
  CompiledGroups out;
  out.reserve(groups.size());
  // With no failure recorded, every group has run and filled its slot, so no null pointer is
  // passed on.
  for (size_t g = 0; g < groups.size(); ++g) out.emplace_back(groups[g].first, std::move(compiled[g]));
  return out;
}

}  // namespace pelnar::outline
