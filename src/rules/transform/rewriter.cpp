/*
 * Reads rewriters, compiles them into the registry in the rule's environment, and runs them over
 * syntax nodes to build replacement text. Compiling checks each rewriter's own variables before
 * storing it, and looks up the rewriters named by transforms once the whole list is stored. At
 * match time compute_rewrite selects the named rewriters, replace_one gathers edits from each
 * source node, and splice_edits turns those into the result. A rewriter's transforms can start
 * another rewrite, so two thread-local records, the nesting depth and the active rewriter and node
 * pairs, bound the recursion.
 */
#include "rules/transform/rewriter.h"

#include <tree_sitter/api.h>

#include "rules/reader/rule_reader.h"
#include "rules/transform/transform_step.h"

namespace pelnar::rules {
namespace {

// Counts the compute_rewrite calls in progress on this thread. A call compares it with
// kMaxRewriteDepth before adding itself, so calls that see 0 to 63 select rewriters and one that
// sees 64 selects none.
thread_local uint32_t t_rewrite_depth = 0;

// The rewriters being matched on this thread, each with the node it is
// matched on. Trying one of them again on its own node (from within its own
// transforms) would repeat the same work without end, so there it matches
// nothing.
thread_local std::vector<std::pair<const Rewriter*, core::Node>> t_active;

// Both parts must agree: the same rewriter may still run on another node, such as a child, which
// is how nested constructs get rewritten.
bool is_active(const Rewriter* rw, const core::Node& node) {
  for (const auto& [r, n] : t_active)
    if (r == rw && n == node) return true;
  return false;
}

// The destructor pops the last entry whichever it is, so guards must end in the reverse order of
// their creation, as scoped locals do. A copy would pop twice, hence the deleted copy operations.
struct ActiveGuard {
  ActiveGuard(const Rewriter* rw, const core::Node& node) { t_active.emplace_back(rw, node); }
  ~ActiveGuard() { t_active.pop_back(); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
};

// Lowering the count in the destructor keeps it right on every way out of the scope, exceptions
// included.
struct DepthGuard {
  DepthGuard() { ++t_rewrite_depth; }
  ~DepthGuard() { --t_rewrite_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

// ---- reading -----------------------------------------------------------------------

ReadResult<SerializableRewriter> read_rewriter(const DocumentValue& v) {
  if (!v.is_map()) return err::invalid_type(describe(v), "struct SerializableRewriter");
  // Optional so that a repeated key can be told from a first one, and an absent key from an empty
  // value.
  std::optional<std::string> id;
  std::optional<SerializableFixer> fix;
  std::vector<EntryRef> rest;
  for (const DocumentEntry& e : v.entries()) {
    FieldKey k = classify_field_key(e.key);
    if (k.kind == FieldKey::Kind::Name && k.name == "id") {
      if (id) return err::duplicate_field("id");
      const std::string* t = e.value.text_or_utf8_bytes();
      if (!t) return err::invalid_type(describe(e.value), "a string");
      id = *t;
      continue;
    }
    if (k.kind == FieldKey::Kind::Name && k.name == "fix") {
      if (fix) return err::duplicate_field("fix");
      auto f = read_fixer(e.value);
      if (!f) return Err(std::move(f).error());
      fix = std::move(*f);
      continue;
    }
    // Keeps pointers into `v` rather than copies, so `rest` is usable only while `v` lives. Keys
    // other than `id` and `fix` all go on to the rule core reader.
    rest.push_back(EntryRef{&e.key, &e.value});
  }
  // Checked after the loop because keys may come in any order. A missing `id` is reported before a
  // missing `fix`, and both before an error in the rule core.
  if (!id) return err::missing_field("id");
  if (!fix) return err::missing_field("fix");
  auto core = read_flattened_rule_core(rest);
  if (!core) return Err(std::move(core).error());
  return SerializableRewriter{std::move(*id), std::move(*fix), std::move(*core)};
}

// ---- errors ------------------------------------------------------------------------

RewriterError RewriterError::rule_core(std::string id, RuleCoreError e) {
  RewriterError r(Kind::RuleCore, std::move(id));
  r.cause_ = std::make_shared<const RuleCoreError>(std::move(e));
  return r;
}

RewriterError RewriterError::no_fixer(std::string id) { return RewriterError(Kind::NoFixer, std::move(id)); }

RewriterError RewriterError::fix(std::string id, FixerError e) {
  RewriterError r(Kind::Fix, std::move(id));
  r.cause_ = std::make_shared<const FixerError>(std::move(e));
  return r;
}

RewriterError RewriterError::undefined_rewriter(std::string id) {
  return RewriterError(Kind::UndefinedRewriter, std::move(id));
}

std::string RewriterError::message() const {
  switch (kind_) {
    // The factories for RuleCore and Fix set cause_, so it can be dereferenced for these two
    // kinds; the other two leave it null.
    case Kind::RuleCore: return cause_->message();
    case Kind::NoFixer: return "The rewriter has no fix.";
    case Kind::Fix: return cause_->message();
    case Kind::UndefinedRewriter: return "Undefined rewriter `" + id_ + "` used in transform.";
  }
  return {};
}

std::string RewriterError::debug() const {
  switch (kind_) {
    case Kind::RuleCore: return "RuleCore(" + cause_->debug() + ")";
    case Kind::NoFixer: return "NoFixer";
    case Kind::Fix: return "Fix(" + cause_->debug() + ")";
    case Kind::UndefinedRewriter: return "UndefinedRewriter(" + debug_text(id_) + ")";
  }
  return {};
}

// ---- compiling ---------------------------------------------------------------------

Result<Unit, RewriterError> check_rewriters_of(const RuleCore& core, const RewriterMap& rewriters) {
  // Carries a single missing id, so one error is reported even if several names are undefined.
  if (auto missing = check_one_rewriter_in_rule(core, rewriters))
    return Err(RewriterError::undefined_rewriter(std::move(*missing)));
  return Unit{};
}

Result<Unit, RewriterError> compile_rewriters(std::span<const SerializableRewriter> rewriters, DeserializeEnv& env) {
  for (const SerializableRewriter& ser : rewriters) {
    // The rewriter reaches the rule's rewriter registry (without owning it)
    // and keeps its utilities to itself.
    DeserializeEnv own(env.lang, env.registration.for_rewriter());
    auto core = get_matcher(ser.core, own, &transform_compiler());
    if (!core) return Err(RewriterError::rule_core(ser.id, std::move(core).error()));
    // Uses the same environment as the rule core, so both are compiled against the same utilities,
    // and takes the core's transforms so that the template can name transformed variables.
    auto fixers = Fixer::parse(ser.fix, own, ser.core.transform);
    if (!fixers) return Err(RewriterError::fix(ser.id, std::move(fixers).error()));
    // replace_one takes front() of the fixers without a test, so a rewriter with none must not
    // reach the registry.
    if (fixers->empty()) return Err(RewriterError::no_fixer(ser.id));
    // The variables the core defines come first, since each fixer's template is then checked
    // against them.
    auto defined = check_vars(*core);
    if (!defined) return Err(RewriterError::rule_core(ser.id, std::move(defined).error()));
    std::vector<std::vector<std::string>> used;
    for (const Fixer& f : *fixers) used.push_back(f.used_vars());
    auto fix_vars = check_var_in_fix(*defined, used);
    if (!fix_vars) return Err(RewriterError::rule_core(ser.id, std::move(fix_vars).error()));
    // Stored only after its own checks pass. If a later rewriter fails, the ones before it stay in
    // the registry.
    env.registration.rewriters_mut()[ser.id] =
        std::make_shared<const Rewriter>(std::make_shared<const RuleCore>(std::move(*core)), std::move(*fixers));
  }
  // A second pass, because a rewriter may name itself or one that comes later in the list. It
  // covers the whole registry, including entries from before this call, and its error carries the
  // undefined id, not that of the rewriter using it.
  std::shared_ptr<const RewriterMap> registry = env.registration.rewriters();
  for (const auto& [id, rewriter] : *registry) {
    (void)id;
    auto checked = check_rewriters_of(rewriter->core(), *registry);
    if (!checked) return checked;
  }
  return Unit{};
}

// ---- the rewrite computation -------------------------------------------------------

std::vector<RewriteEdit> replace_one(const core::Node& node, std::span<const Rewriter* const> rewriters,
                                     const core::MetaVarEnv& enclosing) {
  std::vector<RewriteEdit> edits;
  // Saves walking the subtree when nothing was selected, as happens at the depth limit.
  if (rewriters.empty()) return edits;
  std::string rendered;
  core::Dfs walk = node.dfs();
  while (auto visited = walk.next()) {
    for (const Rewriter* rw : rewriters) {
      if (is_active(rw, *visited)) continue;
      // Lives until the end of this loop pass, so it covers the matching as well as the range and
      // the rendering.
      ActiveGuard active(rw, *visited);
      // Made anew for each try, so every rewriter starts from the enclosing variables.
      EnvHolder env = EnvHolder::borrowed(enclosing);
      std::optional<core::Node> matched = rw->core().do_match(*visited, env, &enclosing);
      if (!matched) continue;
      const Fixer& fixer = rw->fixers().front();
      core::ByteRange range = fixer.replacement_range(*matched, env.get());
      rendered.clear();
      fixer.template_fix().render_into(*matched, env.get(), rendered);
      // The range may reach beyond the source node when the fix is widened over siblings;
      // splice_edits clips it. A range of 10 to 14 becomes position 10 with 4 bytes deleted.
      edits.push_back(RewriteEdit{range.start, range.end - range.start, rendered});
      // At most one edit per visited node: earlier rewriters win, and later ones are not tried on
      // it.
      break;
    }
  }
  return edits;
}

std::string compute_rewrite(const Rewrite<core::MetaVariable>& rewrite, const RewriterMap& registry,
                            std::span<const core::Node> nodes, std::string_view text, size_t text_start,
                            const core::MetaVarEnv& enclosing) {
  std::vector<const Rewriter*> selected;
  // With nothing selected there are no edits: the result is then the source text without `joinBy`,
  // and an empty string with it.
  if (t_rewrite_depth < kMaxRewriteDepth) {
    for (const std::string& id : rewrite.rewriters) {
      auto it = registry.find(id);
      // Raw pointers into the registry, which must stay unchanged until this call returns.
      if (it != registry.end() && it->second) selected.push_back(it->second.get());
    }
  }
  DepthGuard guard;
  std::vector<RewriteEdit> edits;
  for (const core::Node& n : nodes) {
    std::vector<RewriteEdit> one = replace_one(n, selected, enclosing);
    edits.insert(edits.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
  }
  return splice_edits(text, text_start, edits, rewrite.join_by);
}

}  // namespace pelnar::rules
