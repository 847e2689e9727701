/*
 * Turns outline rule text into SerializableOutlineRule values, one per YAML document, or into the
 * first error met. Each document first has its role settled from the YAML nodes, then its other
 * entries go to the item or member reader. The readers work on one shared list of unread entries:
 * each pass takes out the keys it knows and leaves the rest for the next. The order is therefore
 * fixed: the role, the keys of that role, the keys shared by both roles, and last the rule core,
 * which gets what remains.
 */
#include "outline/outline_rule.h"

#include <array>

#include "rules/reader/rule_reader.h"
#include "rules/reader/yaml_document.h"

namespace pelnar::outline {
namespace {

using rules::DocumentEntry;
using rules::DocumentValue;
using rules::EntryRef;
using rules::ReadError;
using rules::ReadResult;
using rules::YamlDocument;
using rules::YamlNode;
namespace err = rules::err;
using K = DocumentValue::Kind;

// The index is the role number that read_role returns; read_event_phase and read_document compare
// it with 0 for an item.
constexpr std::array<std::string_view, 2> kRoles = {"item", "member"};
// Positions are the case numbers in read_item, and those from 3 on also index its flags array, so
// a key added or moved here must change there too.
constexpr std::array<std::string_view, 8> kItemKeys = {"isImport",    "isExported",      "memberOf",
                                                       "nested",      "transparent",     "swallowRecovery",
                                                       "recoveryOnly", "holdsFollowing"};
constexpr std::array<std::string_view, 2> kMemberKeys = {"parentRuleIds", "isPublic"};
// Positions are the case numbers in read_common and the numbers in its list of required keys;
// reordering breaks both.
constexpr std::array<std::string_view, 6> kCommonKeys = {"id",      "language", "symbolType",
                                                         "rewriters", "name",   "signature"};

std::string at(const rules::YamlMark& m) {
  return " at line " + std::to_string(m.line) + " column " + std::to_string(m.column);
}

Err<ReadError> positioned(ReadError e, const rules::YamlMark& m, std::string_view path = {}) {
  std::string msg;
  if (!path.empty()) {
    msg.append(path);
    msg.append(": ");
  }
  msg += e.message();
  msg += at(m);
  return Err(ReadError{std::move(msg)});
}

// The result refers into `doc`, so it is valid only while the document lives. Index must exist:
// callers check for an empty node list before resolving the root.
const YamlNode& resolve(const YamlDocument& doc, uint32_t idx) {
  // Alias chains are finite: the document builder refuses recursive aliases.
  const YamlNode* n = &doc.nodes[idx];
  while (n->kind == YamlNode::Kind::Alias) n = &doc.nodes[n->target];
  return *n;
}

std::string_view describe_collection(const YamlNode& n) {
  return n.kind == YamlNode::Kind::Seq ? "sequence" : "map";
}

// The role read as a variant identifier: any scalar's text, which must name
// a role. Returns 0 (item) or 1 (member).
ReadResult<size_t> read_role(const YamlNode& n, std::string_view path) {
  // Callers pass resolved nodes, so what is not a scalar here is a sequence or a map, as
  // describe_collection expects.
  if (n.kind != YamlNode::Kind::Scalar)
    return positioned(err::invalid_type(describe_collection(n), "variant identifier").error, n.mark, path);
  // The match is exact and ignores the scalar's tag: "Item" is refused.
  for (size_t i = 0; i < kRoles.size(); ++i)
    if (n.text == kRoles[i]) return i;
  return positioned(err::unknown_variant(n.text, kRoles).error, n.mark, path);
}

// A key with another explicit tag is not the role, even if its text is "role"; untagged, "!" and
// the YAML string tag are accepted.
bool is_role_key(const YamlNode& k) {
  if (k.kind != YamlNode::Kind::Scalar || k.text != "role") return false;
  return k.tag.empty() || k.tag == "!" || k.tag == "tag:yaml.org,2002:str";
}

// The part of reading a document that happens while its events are read:
// the document's shape and its `role` entry. Returns the role.
ReadResult<size_t> read_event_phase(const YamlDocument& doc, const DocumentValue& value) {
  // Without nodes there is no mark to report, so this error carries no position.
  if (doc.nodes.empty())
    return err::invalid_type("unit value", "internally tagged enum SerializableOutlineRule");
  const YamlNode& root = resolve(doc, doc.root);
  switch (root.kind) {
    // resolve has followed the aliases, so in practice only scalars get here. This is the only
    // branch that uses `value`.
    case YamlNode::Kind::Scalar:
    case YamlNode::Kind::Alias:
      return positioned(
          err::invalid_type(rules::describe(value), "internally tagged enum SerializableOutlineRule").error,
          root.mark);
    // A sequence fails on every path, but its first element is read as the role to choose the
    // message: [item] names the item struct, while an unknown word there is reported as an unknown
    // variant.
    case YamlNode::Kind::Seq: {
      if (root.children.empty()) return positioned(err::missing_field("role").error, root.mark);
      PELNAR_TRY_ASSIGN(size_t role, read_role(resolve(doc, root.children[0]), {}));
      return positioned(err::invalid_type("sequence", role == 0 ? "struct SerializableItemRule"
                                                                : "struct SerializableMemberRule")
                            .error,
                        root.mark);
    }
    case YamlNode::Kind::Map:
      break;
  }
  std::optional<size_t> role;
  // Children alternate key and value, so the pair starts at each even index. The loop runs on
  // after a role is found in order to catch a second one.
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    if (!is_role_key(resolve(doc, root.children[i]))) continue;
    // The position given is the start of the mapping, not that of the repeated key.
    if (role) return positioned(err::duplicate_field("role").error, root.mark);
    PELNAR_TRY_ASSIGN(role, read_role(resolve(doc, root.children[i + 1]), "role"));
  }
  if (!role) return positioned(err::missing_field("role").error, root.mark);
  return *role;
}

// Returns names.size() when nothing matches, which take_keys reads as "not one of ours".
size_t find(std::span<const std::string_view> names, std::string_view s) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return names.size();
}

ReadResult<std::string> read_string(const DocumentValue& v) {
  if (const std::string* t = v.text_or_utf8_bytes()) return *t;
  return err::invalid_type(rules::describe(v), "a string");
}

// Null counts as false, the same as leaving the key out.
ReadResult<bool> read_optional_bool(const DocumentValue& v) {
  if (v.is_null()) return false;
  if (v.kind() == K::Bool) return v.as_bool();
  return err::invalid_type(rules::describe(v), "a boolean");
}

// Null gives an empty optional, which stays distinct from a constant false. A boolean is taken as
// the constant; anything else must read as a rule.
ReadResult<std::optional<SerializablePredicate>> read_predicate(const DocumentValue& v) {
  if (v.is_null()) return std::optional<SerializablePredicate>();
  if (v.kind() == K::Bool) return std::optional<SerializablePredicate>(v.as_bool());
  auto r = rules::read_rule(v);
  // The rule reader's own message is not shown.
  if (!r) return err::untagged("SerializablePredicate");
  return std::optional<SerializablePredicate>(std::move(*r));
}

ReadResult<std::optional<std::string>> read_optional_string(const DocumentValue& v) {
  if (v.is_null()) return std::optional<std::string>();
  PELNAR_TRY_ASSIGN(std::string s, read_string(v));
  return std::optional<std::string>(std::move(s));
}

// One pass over the entries still unread: each entry whose key is one of
// `names` is handed to `on` (a key met twice fails); a key that is neither
// text nor a non-negative integer fails; the rest are kept, in order.
template <class F>
ReadResult<std::vector<bool>> take_keys(std::vector<EntryRef>& entries, std::span<const std::string_view> names,
                                        F&& on) {
  std::vector<bool> seen(names.size(), false);
  std::vector<EntryRef> rest;
  rest.reserve(entries.size());
  for (const EntryRef& e : entries) {
    const DocumentValue& key = *e.key;
    const std::string* text = key.text_or_utf8_bytes();
    if (!text) {
      // An integer key such as 3 is kept as unread whichever integer kind holds it; -1 fails.
      bool index = key.kind() == K::UInt || (key.kind() == K::Int && key.as_int() >= 0);
      if (!index) return err::invalid_type(rules::describe(key), "field identifier");
      rest.push_back(e);
      continue;
    }
    size_t idx = find(names, *text);
    if (idx == names.size()) {
      rest.push_back(e);
      continue;
    }
    // Tested before the callback runs, so the second value is never read and cannot overwrite the
    // first.
    if (seen[idx]) return err::duplicate_field(names[idx]);
    seen[idx] = true;
    PELNAR_TRY(on(idx, *e.value));
  }
  // The list is replaced only after a full pass; an early return leaves it as it was.
  entries = std::move(rest);
  return seen;
}

ReadResult<SerializableOutlineCommon> read_common(std::vector<EntryRef>& entries) {
  SerializableOutlineCommon c;
  PELNAR_TRY_ASSIGN(std::vector<bool> seen,
                    take_keys(entries, kCommonKeys, [&](size_t idx, const DocumentValue& v) -> ReadResult<Unit> {
                      switch (idx) {
                        case 0: {
                          PELNAR_TRY_ASSIGN(c.id, read_string(v));
                          break;
                        }
                        case 1: {
                          // A value that is not text gets the untagged message; text that names no
                          // language gets the lookup's own message.
                          const std::string* t = v.text_or_utf8_bytes();
                          if (!t) return err::untagged("SgLang");
                          auto lang = language::sg_lang_from_yaml_string(*t);
                          if (!lang) return Err(ReadError{lang.error()});
                          c.language = *lang;
                          break;
                        }
                        case 2: {
                          PELNAR_TRY_ASSIGN(size_t i, rules::read_name_enum(v, kSymbolTypeNames));
                          // The cast relies on kSymbolTypeNames being in enum order: "class" is
                          // found at 4, which is SymbolType::Class.
                          c.symbol_type = static_cast<SymbolType>(i);
                          break;
                        }
                        case 3: {
                          // Null marks the key as seen but leaves the rewriters unset.
                          if (v.is_null()) break;
                          PELNAR_TRY_ASSIGN(c.rewriters, rules::read_list<rules::SerializableRewriter>(
                                                             v, [](const DocumentValue& e) {
                                                               return rules::read_rewriter(e);
                                                             }));
                          break;
                        }
                        case 4: {
                          PELNAR_TRY_ASSIGN(c.name, read_string(v));
                          break;
                        }
                        case 5: {
                          PELNAR_TRY_ASSIGN(c.signature, read_optional_string(v));
                          break;
                        }
                      }
                      return Unit{};
                    }));
  // Required keys, in this order.
  for (size_t idx : {0, 1, 2, 4})
    if (!seen[idx]) return err::missing_field(kCommonKeys[idx]);
  // Runs after the required keys are checked, so a missing id is reported before a fault in the
  // rule body. Keys no pass has claimed arrive here too.
  PELNAR_TRY_ASSIGN(c.core, rules::read_flattened_rule_core(entries));
  return c;
}

ReadResult<SerializableOutlineRule> read_item(std::vector<EntryRef>& entries) {
  SerializableItemRule r;
  PELNAR_TRY(take_keys(entries, kItemKeys, [&](size_t idx, const DocumentValue& v) -> ReadResult<Unit> {
    switch (idx) {
      case 0: {
        PELNAR_TRY_ASSIGN(r.is_import, read_predicate(v));
        break;
      }
      case 1: {
        PELNAR_TRY_ASSIGN(r.is_exported, read_predicate(v));
        break;
      }
      case 2: {
        PELNAR_TRY_ASSIGN(r.member_of, read_optional_string(v));
        break;
      }
      default: {
        // Same order as kItemKeys from its fourth name on: idx 3 sets nested, idx 7 sets
        // holds_following.
        bool* flags[] = {&r.nested, &r.transparent, &r.swallow_recovery, &r.recovery_only, &r.holds_following};
        PELNAR_TRY_ASSIGN(*flags[idx - 3], read_optional_bool(v));
        break;
      }
    }
    return Unit{};
  }));
  // Must follow the pass above, or the item keys would still be in the list handed to the core
  // reader.
  PELNAR_TRY_ASSIGN(r.common, read_common(entries));
  return SerializableOutlineRule(std::move(r));
}

ReadResult<SerializableOutlineRule> read_member(std::vector<EntryRef>& entries) {
  SerializableMemberRule r;
  PELNAR_TRY_ASSIGN(std::vector<bool> seen,
                    take_keys(entries, kMemberKeys, [&](size_t idx, const DocumentValue& v) -> ReadResult<Unit> {
                      if (idx == 0) {
                        PELNAR_TRY_ASSIGN(r.parent_rule_ids,
                                          rules::read_list<std::string>(v, [](const DocumentValue& e) {
                                            return read_string(e);
                                          }));
                      } else {
                        PELNAR_TRY_ASSIGN(r.is_public, read_predicate(v));
                      }
                      return Unit{};
                    }));
  // Comes before read_common, so a member rule lacking both parentRuleIds and id reports
  // parentRuleIds.
  if (!seen[0]) return err::missing_field("parentRuleIds");
  PELNAR_TRY_ASSIGN(r.common, read_common(entries));
  return SerializableOutlineRule(std::move(r));
}

ReadResult<SerializableOutlineRule> read_document(const YamlDocument& doc) {
  // Scalars resolve first only so that a non-mapping document can be
  // described; a mapping's faults are reported in reading order below.
  auto value = rules::to_document_value(doc);
  if (!value) {
    // For a mapping, the role check below is given a null value; that is enough, because a mapping
    // root never has its value described.
    const YamlNode* root = doc.nodes.empty() ? nullptr : &resolve(doc, doc.root);
    if (!root || root->kind != YamlNode::Kind::Map) return Err(std::move(value).error());
    // A mapping whose value does not resolve: its role still comes first.
    PELNAR_TRY(read_event_phase(doc, DocumentValue::null()));
    // The role was sound, so the conversion error is the one to report.
    return Err(std::move(value).error());
  }
  PELNAR_TRY_ASSIGN(size_t role, read_event_phase(doc, *value));
  // The entries point into `value`, which must stay alive and unchanged until read_item or
  // read_member returns.
  std::vector<EntryRef> entries;
  entries.reserve(value->entries().size());
  for (const DocumentEntry& e : value->entries()) {
    const std::string* t = e.key.kind() == K::String ? &e.key.text() : nullptr;
    // The role is already read; left in, it would pass unclaimed through take_keys to the core
    // reader.
    if (t && *t == "role") continue;
    entries.push_back({&e.key, &e.value});
  }
  return role == 0 ? read_item(entries) : read_member(entries);
}

}  // namespace

ReadResult<std::vector<SerializableOutlineRule>> read_outline_rules(std::string_view text) {
  // Documents are read in order; a syntax error stops the reading where it
  // stands, after the documents before it.
  rules::YamlStream stream = rules::parse_yaml_stream(text);
  std::vector<SerializableOutlineRule> out;
  out.reserve(stream.docs.size());
  for (const YamlDocument& doc : stream.docs) {
    // A failure here discards the rules read so far: the caller gets all of them or an error.
    PELNAR_TRY_ASSIGN(SerializableOutlineRule r, read_document(doc));
    out.push_back(std::move(r));
  }
  // Checked last, so if the first document lacks an id and the third has a syntax error, the
  // missing id is reported.
  if (stream.failure) return Err(std::move(*stream.failure));
  return out;
}

}  // namespace pelnar::outline
