/*
 * Turns YAML text holding one or more documents into one unresolved spec record per document. The
 * entry point has the text parsed into node tables, then gives each document its own reader, which
 * walks down from the root: a record method hands its key list and a callback to a shared mapping
 * walker, and the callback picks the value reader by key position. The readers share the document
 * and a key path that grows and shrinks with the walk, so an error can say where it arose. The
 * first error ends the walk and passes up, gaining the source name on the way out. Kind names are
 * taken as text and not checked against a grammar here.
 */
#include "references/ref_spec_reader.h"

#include <array>
#include <span>
#include <string_view>

#include "rules/reader/document_value.h"
#include "rules/reader/read_error.h"
#include "rules/reader/yaml_document.h"

namespace pelnar::references {
namespace {

using rules::ReadError;
using rules::ReadResult;
using rules::YamlDocument;
using rules::YamlNode;
namespace err = rules::err;

using Names = std::span<const std::string_view>;

// Core tags are compared in their full form, this prefix and then the short name, so `!!null` is
// looked for as `tag:yaml.org,2002:null`.
constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

// Keys of each record, in the schema's order.
constexpr std::array<std::string_view, 20> kSpecKeys = {
    "language", "calls", "imports", "textRules", "types", "implements", "typeParams",
    "typePlaceholders", "staticCalleeKinds", "methodCalleeKinds", "selfReceivers", "routes",
    "requests", "typeRefWrappers", "bareCalls", "fileModules", "localScopes", "localBinds", "packageScopes",
    "wordCalls"};
// A key's position is the number its record's callback switches on and the bit it takes in the
// mask of keys seen. Reordering a key list means changing that switch and the indexes given to
// `require` with it: here 2 is `optional` and 3 is `inner`.
constexpr std::array<std::string_view, 4> kLocalBindKeys = {"kind", "target", "optional", "inner"};
constexpr std::array<std::string_view, 5> kCallKeys = {"kind", "callee", "receiverField", "scopeField",
                                                       "optional"};
constexpr std::array<std::string_view, 5> kImportKeys = {"kind", "target", "stringTarget", "qualifier",
                                                         "optional"};
constexpr std::array<std::string_view, 2> kTextRuleKeys = {"callee", "action"};
constexpr std::array<std::string_view, 3> kImplKeys = {"kind", "target", "optional"};
constexpr std::array<std::string_view, 7> kRouteKeys = {"kind", "name", "names", "args",
                                                        "pathAny", "handler", "optional"};
constexpr std::array<std::string_view, 9> kRequestKeys = {
    "kind", "name", "verbNames", "getNames", "eventNames", "receivers", "args", "methodFromArg", "optional"};
// The keys inside the data of `decoratedDefinition`, not of a record of its own.
constexpr std::array<std::string_view, 2> kDecoratedKeys = {"ancestors", "via"};

// This is not the order of SelData::Case, where Field comes first, so `selector` maps the index
// with a switch. A cast would turn `firstNamedChild` into Field.
constexpr std::array<std::string_view, 4> kSelCases = {"firstNamedChild", "field", "fieldLast",
                                                       "childOfKind"};
// Must keep the order of HandlerAtData::Case, because `handler` casts the index: `nextSibling` is
// 3 in both.
constexpr std::array<std::string_view, 4> kHandlerCases = {"lastArgument", "unwrappedArgument",
                                                           "decoratedDefinition", "nextSibling"};
// This list and the two below are cast to their enums as well, so a new case goes at the same
// place in both.
constexpr std::array<std::string_view, 3> kQualCases = {"none", "nodeField", "targetPath"};
constexpr std::array<std::string_view, 2> kActionCases = {"skipDefinition", "importFirstArg"};
constexpr std::array<std::string_view, 3> kBareCallsCases = {"unscoped", "implicitReceiver", "noMembers"};

// How each case carries its data; "unit" cases carry none.
enum class Data : uint8_t { Unit, Newtype, Struct };

// A lone `!` does not count, since it names no case. `!field` does; a core tag in its full form
// starts with `t` and does not.
bool is_local_tag(const std::string& tag) {
  return tag.size() > 1 && tag[0] == '!';
}

// Reads one document. Values reach the methods through `node`, so they do not meet alias nodes.
// `untagged` is passed as true where the node's own tag has already served as the case name;
// elsewhere a local tag on a value that is no enumeration is an error.
class Reader {
 public:
  // The document is held by reference and must outlive the reader; `enum_case` also hands out
  // pointers to its nodes.
  explicit Reader(const YamlDocument& doc) : doc_(doc) {}

  // Needs a document with at least one node, as the root is looked up at once. The caller turns
  // away an empty one first.
  ReadResult<SerializableRefSpec> document() {
    const YamlNode& root = node(doc_.root);
    return spec(root);
  }

 private:
  // ---- nodes, locations -------------------------------------------------

  const YamlNode& node(uint32_t idx) const {
    // An error about an aliased value therefore gives the line and column of the node the alias
    // leads to, not of the alias.
    const YamlNode* n = &doc_.nodes[idx];
    // The YAML reader refuses recursive aliases, so this ends.
    while (n->kind == YamlNode::Kind::Alias) n = &doc_.nodes[n->target];
    return *n;
  }

  // Nothing at all after the key: an empty, untagged plain scalar.
  static bool is_empty(const YamlNode& n) {
    // Each test counts: `""` is quoted and so a real empty string, and `!none` with nothing after
    // it has a tag and so names a case.
    return n.kind == YamlNode::Kind::Scalar && n.style == YamlNode::Style::Plain && n.tag.empty() &&
           n.text.empty();
  }

  // Tells an explicit null only. A value left blank is for `is_empty`, and methods that take both
  // as absent ask both.
  static bool is_null(const YamlNode& n) {
    if (n.kind != YamlNode::Kind::Scalar) return false;
    // The null tag settles it whatever the text or the quoting.
    if (n.tag == std::string(kCorePrefix) + "null") return true;
    // A quoted "null" is a string. So is the data of `!field null`: its tag stops it here, and the
    // field is then named `null`.
    if (!n.tag.empty() || n.style != YamlNode::Style::Plain) return false;
    return n.text == "~" || n.text == "null" || n.text == "Null" || n.text == "NULL";
  }

  // The scalar resolved by the YAML core schema; tags are ignored when
  // `untagged` is set (the node is the data of an enumeration case).
  static ReadResult<rules::DocumentValue> scalar_value(const YamlNode& n, bool untagged) {
    // The conversion takes a whole document, so the scalar is wrapped in one of a single node.
    // That node is a copy, and clearing its tag leaves the original as it was.
    YamlDocument single;
    single.nodes.push_back(n);
    if (untagged && is_local_tag(n.tag)) single.nodes[0].tag.clear();
    single.root = 0;
    return rules::to_document_value(single);
  }

  // Names what was found, for the "invalid type" errors. A local tag goes before the node's shape,
  // so `!field x` is an "enum"; with `untagged` the same node is described by its shape or value.
  static std::string describe(const YamlNode& n, bool untagged = false) {
    if (!untagged && is_local_tag(n.tag)) return "enum";
    switch (n.kind) {
      case YamlNode::Kind::Seq: return "sequence";
      case YamlNode::Kind::Map: return "map";
      default: break;
    }
    auto v = scalar_value(n, untagged);
    // A scalar that does not convert is an "enum" too, so describing a node cannot itself fail.
    return v ? rules::describe(*v) : "enum";
  }

  // Places a reading error: the key path below the top level, then the
  // message, then the line and column of `at`.
  Err<ReadError> fail(const YamlNode& at, Err<ReadError> e) const {
    std::string msg;
    if (!path_.empty()) msg = path_ + ": ";
    msg += e.error.message();
    msg += " at line " + std::to_string(at.mark.line) + " column " + std::to_string(at.mark.column);
    return Err(ReadError{std::move(msg)});
  }

  // Adds one step to the shared path and takes it off again on leaving, early error returns
  // included. Only the old length is kept, so scopes must end in the reverse order of their
  // making. The steps `calls`, 0 and `kind` give `calls[0].kind`.
  class Scope {
   public:
    Scope(std::string& path, std::string_view key) : path_(path), len_(path.size()) {
      if (!path_.empty()) path_ += '.';
      path_.append(key);
    }
    Scope(std::string& path, size_t index) : path_(path), len_(path.size()) {
      path_ += '[';
      path_ += std::to_string(index);
      path_ += ']';
    }
    ~Scope() { path_.resize(len_); }
    // A copy would cut the path back a second time, possibly after other steps had been added.
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::string& path_;
    size_t len_;
  };

  // ---- records ------------------------------------------------------------

  // Reads the entries of the mapping `m` (an empty value counts as an empty
  // mapping), calling on(field index, value node) for each listed key under
  // that key's path. Unknown keys fail unless `ignore_unknown`. Returns the
  // bit set of the keys seen.
  template <class F>
  ReadResult<uint32_t> fields(const YamlNode& m, Names keys, std::string_view expected, bool ignore_unknown,
                              bool untagged, F&& on) {
    // With no key seen, a blank record fails in `require` as a missing field and not here as a
    // wrong type.
    if (is_empty(m)) return uint32_t{0};
    // A blank value under a case tag also ends here: its tag keeps it from being empty, and it is
    // a scalar, not a mapping.
    if (m.kind != YamlNode::Kind::Map || (!untagged && is_local_tag(m.tag)))
      return fail(m, err::invalid_type(describe(m, untagged), expected));
    // One bit per key position, so a key list can hold at most 32 names.
    uint32_t seen = 0;
    // Children alternate between key and value: the second entry is at 2 and 3.
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
      const YamlNode& key = node(m.children[i]);
      if (key.kind != YamlNode::Kind::Scalar) return fail(key, err::invalid_type(describe(key), "a string"));
      size_t f = 0;
      while (f < keys.size() && keys[f] != key.text) ++f;
      if (f == keys.size()) {
        // Comes before the duplicate test, so an ignored key may appear twice, and its value is
        // not read.
        if (ignore_unknown) continue;
        return fail(key, err::unknown_field(key.text, keys));
      }
      // Tested before the value is read. The path is still that of the record here, as for an
      // unknown key, because the key's scope opens below.
      if (seen & (1u << f)) return fail(key, err::duplicate_field(key.text));
      seen |= 1u << f;
      // Lasts to the end of this turn of the loop, so what fails inside `on` has the key in its
      // path.
      Scope scope(path_, key.text);
      auto r = on(f, node(m.children[i + 1]));
      // Passed on as it is: `fail` has already put the place in the message, and doing so again
      // would repeat it.
      if (!r) return Err(std::move(r).error());
    }
    return seen;
  }

  // The first required key of `required` (indexes into `keys`) missing from `seen`.
  Result<Unit, ReadError> require(const YamlNode& m, uint32_t seen, Names keys,
                                  std::initializer_list<size_t> required) const {
    // When several keys are missing, the order of this list decides which one is reported.
    for (size_t f : required)
      if (!(seen & (1u << f))) return fail(m, err::missing_field(keys[f]));
    return Unit{};
  }

  // ---- values -------------------------------------------------------------

  ReadResult<std::string> text(const YamlNode& n, bool untagged = false) {
    // Any other scalar is taken as written, so `kind: 5` gives "5", and a blank value gives the
    // empty string.
    if (n.kind != YamlNode::Kind::Scalar || is_null(n) || (!untagged && is_local_tag(n.tag)))
      return fail(n, err::invalid_type(describe(n, untagged), "a string"));
    return n.text;
  }

  // A blank value and a null both give none, while `""` gives a string that is present and empty.
  ReadResult<std::optional<std::string>> optional_text(const YamlNode& n) {
    if (is_empty(n) || is_null(n)) return std::optional<std::string>();
    PELNAR_TRY_ASSIGN(std::string t, text(n));
    return std::optional<std::string>(std::move(t));
  }

  ReadResult<bool> flag(const YamlNode& n) {
    if (n.kind == YamlNode::Kind::Scalar && !is_local_tag(n.tag)) {
      // A scalar that does not convert ends in the same "a boolean" error as one of another type.
      auto v = scalar_value(n, false);
      if (v && v->kind() == rules::DocumentValue::Kind::Bool) return v->as_bool();
    }
    return fail(n, err::invalid_type(describe(n), "a boolean"));
  }

  // The conversion can yield a signed or an unsigned integer, so both are range checked before
  // narrowing. 255 passes; 256 is refused as an invalid value and does not wrap to 0.
  ReadResult<uint8_t> small_int(const YamlNode& n, bool untagged = false) {
    using K = rules::DocumentValue::Kind;
    if (n.kind == YamlNode::Kind::Scalar && (untagged || !is_local_tag(n.tag))) {
      auto v = scalar_value(n, untagged);
      if (v && v->kind() == K::UInt) {
        if (v->as_uint() <= 255) return static_cast<uint8_t>(v->as_uint());
        return fail(n, err::invalid_value(rules::describe(*v), "u8"));
      }
      if (v && v->kind() == K::Int) {
        if (v->as_int() >= 0 && v->as_int() <= 255) return static_cast<uint8_t>(v->as_int());
        return fail(n, err::invalid_value(rules::describe(*v), "u8"));
      }
    }
    // Reached by what is no integer at all, such as 1.5 or a list: the wrong type, not the wrong
    // range.
    return fail(n, err::invalid_type(describe(n, untagged), "u8"));
  }

  ReadResult<std::optional<uint8_t>> optional_small_int(const YamlNode& n) {
    if (is_empty(n) || is_null(n)) return std::optional<uint8_t>();
    PELNAR_TRY_ASSIGN(uint8_t v, small_int(n));
    return std::optional<uint8_t>(v);
  }

  // A sequence, read item by item under "[i]"; an empty value is an empty
  // list, an explicit null is not.
  template <class T, class F>
  ReadResult<std::vector<T>> list(const YamlNode& n, F&& item, bool untagged = false) {
    std::vector<T> out;
    // Blank data under a case tag is not an empty list: `!childOfKind` alone fails, `!childOfKind
    // []` gives no kinds.
    if (is_empty(n) && !untagged) return out;
    if (n.kind != YamlNode::Kind::Seq || (!untagged && is_local_tag(n.tag)))
      return fail(n, err::invalid_type(describe(n, untagged), "a sequence"));
    out.reserve(n.children.size());
    for (size_t i = 0; i < n.children.size(); ++i) {
      // Opened before the item is read, so its errors carry the index, counted from 0.
      Scope scope(path_, i);
      auto r = item(node(n.children[i]));
      if (!r) return Err(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }

  ReadResult<std::vector<std::string>> texts(const YamlNode& n, bool untagged = false) {
    // `untagged` covers the list node alone. An item with a local tag is still refused.
    return list<std::string>(n, [&](const YamlNode& x) { return text(x); }, untagged);
  }

  // ---- enumerations -------------------------------------------------------

  struct Case {
    // Position in the list of case names given to `enum_case`.
    size_t index;
    const YamlNode* data;  // the tagged node itself; null for a unit case
  };

  // A unit case is a plain name (or a tag on an empty value); a case with
  // data is its data under the tag "!case".
  ReadResult<Case> enum_case(const YamlNode& n, Names cases, std::span<const Data> shapes,
                             std::string_view expected) {
    auto find = [&](std::string_view name) -> std::optional<size_t> {
      for (size_t i = 0; i < cases.size(); ++i)
        if (cases[i] == name) return i;
      return std::nullopt;
    };
    // A local tag is always read as a case name, so a misspelt one is an unknown variant, whatever
    // data follows.
    if (is_local_tag(n.tag)) {
      std::string name = n.tag.substr(1);
      auto i = find(name);
      if (!i) return fail(n, err::unknown_variant(name, cases));
      if (shapes[*i] == Data::Unit) {
        // `!none` passes and `!none x` fails, since a unit case has no place for data.
        if (n.kind != YamlNode::Kind::Scalar || !n.text.empty())
          return fail(n, err::invalid_type("newtype variant", "unit variant"));
        return Case{*i, nullptr};
      }
      // The node still has its tag, which is why the callers read it with `untagged` set.
      return Case{*i, &n};
    }
    // Without the blank and null tests these would be looked up as case names and reported as
    // unknown variants.
    if (n.kind != YamlNode::Kind::Scalar || is_empty(n) || is_null(n))
      return fail(n, err::invalid_type(describe(n), expected));
    auto i = find(n.text);
    if (!i) return fail(n, err::unknown_variant(n.text, cases));
    // The name is known but came without its data, as in a bare `field` where `!field name` is
    // needed.
    if (shapes[*i] != Data::Unit)
      return fail(n, err::invalid_type("unit variant",
                                       shapes[*i] == Data::Struct ? "struct variant" : "newtype variant"));
    return Case{*i, nullptr};
  }

  // `!field name` becomes a Field selector holding "name". The shapes follow the order of
  // kSelCases, and `c.data` is read only for cases that are not units, where `enum_case` gives a
  // node.
  ReadResult<SelData> selector(const YamlNode& n) {
    static constexpr std::array<Data, 4> kShapes = {Data::Unit, Data::Newtype, Data::Newtype, Data::Newtype};
    PELNAR_TRY_ASSIGN(Case c, enum_case(n, kSelCases, kShapes, "enum SerializableSel"));
    switch (c.index) {
      case 0: return SelData::first_named_child();
      case 1: {
        PELNAR_TRY_ASSIGN(std::string f, text(*c.data, true));
        return SelData::field_of(std::move(f));
      }
      case 2: {
        PELNAR_TRY_ASSIGN(std::string f, text(*c.data, true));
        return SelData::field_last(std::move(f));
      }
      default: {
        PELNAR_TRY_ASSIGN(auto kinds, texts(*c.data, true));
        return SelData::child_of_kind(std::move(kinds));
      }
    }
  }

  ReadResult<std::vector<SelData>> selectors(const YamlNode& n) {
    return list<SelData>(n, [&](const YamlNode& x) { return selector(x); });
  }

  ReadResult<HandlerAtData> handler(const YamlNode& n) {
    static constexpr std::array<Data, 4> kShapes = {Data::Unit, Data::Newtype, Data::Struct, Data::Newtype};
    PELNAR_TRY_ASSIGN(Case c, enum_case(n, kHandlerCases, kShapes, "enum SerializableHandlerAt"));
    HandlerAtData h;
    // Sets the case first; the switch then fills only what that case carries, and the other
    // members keep their initial values.
    h.kind = static_cast<HandlerAtData::Case>(c.index);
    switch (h.kind) {
      case HandlerAtData::Case::LastArgument: break;
      case HandlerAtData::Case::UnwrappedArgument: {
        PELNAR_TRY_ASSIGN(h.index, small_int(*c.data, true));
        break;
      }
      case HandlerAtData::Case::NextSibling: {
        // `kinds` serves two cases: the sibling kinds here, the ancestor kinds for a decorated
        // definition.
        PELNAR_TRY_ASSIGN(h.kinds, texts(*c.data, true));
        break;
      }
      case HandlerAtData::Case::DecoratedDefinition: {
        // Keys other than `ancestors` and `via` are ignored here.
        PELNAR_TRY_ASSIGN(
            uint32_t seen,
            fields(*c.data, kDecoratedKeys, "struct variant SerializableHandlerAt::DecoratedDefinition",
                   /*ignore_unknown=*/true, /*untagged=*/true,
                   [&](size_t f, const YamlNode& v) -> Result<Unit, ReadError> {
                     if (f == 0) {
                       PELNAR_TRY_ASSIGN(h.kinds, texts(v));
                     } else {
                       PELNAR_TRY_ASSIGN(h.via, optional_text(v));
                     }
                     return Unit{};
                   }));
        // `via` may be left out but `ancestors` may not. A blank `ancestors:` counts as given and
        // yields an empty list.
        PELNAR_TRY(require(*c.data, seen, kDecoratedKeys, {0}));
        break;
      }
    }
    return h;
  }

  ReadResult<QualSource> qualifier(const YamlNode& n) {
    static constexpr std::array<Data, 3> kShapes = {Data::Unit, Data::Newtype, Data::Unit};
    PELNAR_TRY_ASSIGN(Case c, enum_case(n, kQualCases, kShapes, "enum SerializableQualSource"));
    QualSource q;
    q.kind = static_cast<QualSource::Case>(c.index);
    // The other two cases are units with no node to read, so `field` stays empty for them.
    if (q.kind == QualSource::Case::NodeField) {
      PELNAR_TRY_ASSIGN(q.field, text(*c.data, true));
    }
    return q;
  }

  ReadResult<TextAction> action(const YamlNode& n) {
    static constexpr std::array<Data, 2> kShapes = {Data::Unit, Data::Unit};
    PELNAR_TRY_ASSIGN(Case c, enum_case(n, kActionCases, kShapes, "enum SerializableTextAction"));
    // Both cases are units, so the index is the whole result.
    return static_cast<TextAction>(c.index);
  }

  ReadResult<BareCalls> bare_calls(const YamlNode& n) {
    static constexpr std::array<Data, 3> kShapes = {Data::Unit, Data::Unit, Data::Unit};
    PELNAR_TRY_ASSIGN(Case c, enum_case(n, kBareCallsCases, kShapes, "enum BareCalls"));
    return static_cast<BareCalls>(c.index);
  }

  // ---- entry records ------------------------------------------------------

  ReadResult<SerializableLocalBind> local_bind(const YamlNode& m) {
    SerializableLocalBind out;
    // The pattern of all the record methods: the callback writes into `out`, a key left out keeps
    // its initial value there, and the mask returned shows which keys were given.
    PELNAR_TRY_ASSIGN(uint32_t seen,
                      fields(m, kLocalBindKeys, "struct SerializableLocalBind", false, false,
                             [&](size_t f, const YamlNode& v) -> Result<Unit, ReadError> {
                               switch (f) {
                                 case 0: { PELNAR_TRY_ASSIGN(out.kind, text(v)); break; }
                                 case 1: { PELNAR_TRY_ASSIGN(out.target, selector(v)); break; }
                                 case 2: { PELNAR_TRY_ASSIGN(out.optional, flag(v)); break; }
                                 default: { PELNAR_TRY_ASSIGN(out.inner, flag(v)); break; }
                               }
                               return Unit{};
                             }));
    // `target` is required here, unlike in an import or an `implements` entry.
    PELNAR_TRY(require(m, seen, kLocalBindKeys, {0, 1}));
    return out;
  }

  ReadResult<SerializableCallSpec> call(const YamlNode& m) {
    SerializableCallSpec out;
    PELNAR_TRY_ASSIGN(uint32_t seen,
                      fields(m, kCallKeys, "struct SerializableCallSpec", false, false,
                             [&](size_t f, const YamlNode& v) -> Result<Unit, ReadError> {
                               switch (f) {
                                 case 0: { PELNAR_TRY_ASSIGN(out.kind, text(v)); break; }
                                 case 1: { PELNAR_TRY_ASSIGN(out.callee, selector(v)); break; }
                                 case 2: { PELNAR_TRY_ASSIGN(out.receiver_field, optional_text(v)); break; }
                                 case 3: { PELNAR_TRY_ASSIGN(out.scope_field, optional_text(v)); break; }
                                 default: { PELNAR_TRY_ASSIGN(out.optional, flag(v)); break; }
                               }
                               return Unit{};
                             }));
    // `callee` may be left out, but a blank `callee:` fails, because `selector` takes neither a
    // blank nor a null.
    PELNAR_TRY(require(m, seen, kCallKeys, {0}));
    return out;
  }

  ReadResult<SerializableImportSpec> import(const YamlNode& m) {
    SerializableImportSpec out;
    PELNAR_TRY_ASSIGN(uint32_t seen,
                      fields(m, kImportKeys, "struct SerializableImportSpec", false, false,
                             [&](size_t f, const YamlNode& v) -> Result<Unit, ReadError> {
                               switch (f) {
                                 case 0: { PELNAR_TRY_ASSIGN(out.kind, text(v)); break; }
                                 case 1: { PELNAR_TRY_ASSIGN(out.target, selector(v)); break; }
                                 case 2: { PELNAR_TRY_ASSIGN(out.string_target, flag(v)); break; }
                                 case 3: { PELNAR_TRY_ASSIGN(out.qualifier, qualifier(v)); break; }
                                 default: { PELNAR_TRY_ASSIGN(out.optional, flag(v)); break; }
                               }
                               return Unit{};
                             }));
    PELNAR_TRY(require(m, seen, kImportKeys, {0}));
    return out;
  }

  ReadResult<SerializableTextRule> text_rule(const YamlNode& m) {
    SerializableTextRule out;
    PELNAR_TRY_ASSIGN(uint32_t seen,
                      fields(m, kTextRuleKeys, "struct SerializableTextRule", false, false,
                             [&](size_t f, const YamlNode& v) -> Result<Unit, ReadError> {
                               if (f == 0) {
                                 PELNAR_TRY_ASSIGN(out.callee, text(v));
                               } else {
                                 PELNAR_TRY_ASSIGN(out.action, action(v));
                               }
                               return Unit{};
                             }));
    // A text rule has no keys that may be left out.
    PELNAR_TRY(require(m, seen, kTextRuleKeys, {0, 1}));
    return out;
  }

  ReadResult<SerializableImplSpec> impl(const YamlNode& m) {
    SerializableImplSpec out;
    PELNAR_TRY_ASSIGN(uint32_t seen,
                      fields(m, kImplKeys, "struct SerializableImplSpec", false, false,
                             [&](size_t f, const YamlNode& v) -> Result<Unit, ReadError> {
                               switch (f) {
                                 case 0: { PELNAR_TRY_ASSIGN(out.kind, text(v)); break; }
                                 case 1: {
                                   // A blank or null target means the same as no target.
                                   // `selector` would refuse either, so they are stopped before
                                   // it.
                                   if (is_empty(v) || is_null(v)) break;
                                   PELNAR_TRY_ASSIGN(out.target, selector(v));
                                   break;
                                 }
                                 default: { PELNAR_TRY_ASSIGN(out.optional, flag(v)); break; }
                               }
                               return Unit{};
                             }));
    PELNAR_TRY(require(m, seen, kImplKeys, {0}));
    return out;
  }

  ReadResult<SerializableRouteSpec> route(const YamlNode& m) {
    SerializableRouteSpec out;
    PELNAR_TRY_ASSIGN(uint32_t seen,
                      fields(m, kRouteKeys, "struct SerializableRouteSpec", false, false,
                             [&](size_t f, const YamlNode& v) -> Result<Unit, ReadError> {
                               switch (f) {
                                 case 0: { PELNAR_TRY_ASSIGN(out.kind, text(v)); break; }
                                 case 1: { PELNAR_TRY_ASSIGN(out.name, selectors(v)); break; }
                                 case 2: { PELNAR_TRY_ASSIGN(out.names, texts(v)); break; }
                                 case 3: { PELNAR_TRY_ASSIGN(out.args, selectors(v)); break; }
                                 case 4: { PELNAR_TRY_ASSIGN(out.path_any, flag(v)); break; }
                                 case 5: { PELNAR_TRY_ASSIGN(out.handler, handler(v)); break; }
                                 default: { PELNAR_TRY_ASSIGN(out.optional, flag(v)); break; }
                               }
                               return Unit{};
                             }));
    // `pathAny` (4) and `optional` (6) may be missing. The lists must be written even when they
    // hold nothing: `names:` with no value passes as an empty list.
    PELNAR_TRY(require(m, seen, kRouteKeys, {0, 1, 2, 3, 5}));
    return out;
  }

  ReadResult<SerializableRequestSpec> request(const YamlNode& m) {
    SerializableRequestSpec out;
    PELNAR_TRY_ASSIGN(uint32_t seen,
                      fields(m, kRequestKeys, "struct SerializableRequestSpec", false, false,
                             [&](size_t f, const YamlNode& v) -> Result<Unit, ReadError> {
                               switch (f) {
                                 case 0: { PELNAR_TRY_ASSIGN(out.kind, text(v)); break; }
                                 case 1: { PELNAR_TRY_ASSIGN(out.name, selectors(v)); break; }
                                 case 2: { PELNAR_TRY_ASSIGN(out.verb_names, texts(v)); break; }
                                 case 3: { PELNAR_TRY_ASSIGN(out.get_names, texts(v)); break; }
                                 case 4: { PELNAR_TRY_ASSIGN(out.event_names, texts(v)); break; }
                                 case 5: { PELNAR_TRY_ASSIGN(out.receivers, texts(v)); break; }
                                 case 6: { PELNAR_TRY_ASSIGN(out.args, selectors(v)); break; }
                                 // A null gives none, which is not the same as 0, a value in its
                                 // own right.
                                 case 7: { PELNAR_TRY_ASSIGN(out.method_from_arg, optional_small_int(v)); break; }
                                 default: { PELNAR_TRY_ASSIGN(out.optional, flag(v)); break; }
                               }
                               return Unit{};
                             }));
    // The name lists and `receivers` may be left out, whereas a route must give its `names`.
    PELNAR_TRY(require(m, seen, kRequestKeys, {0, 1, 6}));
    return out;
  }

  template <class T, class F>
  ReadResult<std::vector<T>> records(const YamlNode& n, F read) {
    // `read` is a pointer to a member function, hence the call through `this`. `list` adds the
    // index, so an error reads like `routes[2].handler`.
    return list<T>(n, [&](const YamlNode& x) { return (this->*read)(x); });
  }

  ReadResult<SerializableRefSpec> spec(const YamlNode& m) {
    SerializableRefSpec out;
    PELNAR_TRY_ASSIGN(
        uint32_t seen,
        fields(m, kSpecKeys, "struct SerializableRefSpec", false, false,
               [&](size_t f, const YamlNode& v) -> Result<Unit, ReadError> {
                 // The numbers are positions in kSpecKeys, and `default` stands for the last,
                 // `wordCalls` at 19. A key added there needs a case here, or it would be read as
                 // `wordCalls`.
                 switch (f) {
                   case 0: { PELNAR_TRY_ASSIGN(out.language, text(v)); break; }
                   case 1: { PELNAR_TRY_ASSIGN(out.calls, records<SerializableCallSpec>(v, &Reader::call)); break; }
                   case 2: { PELNAR_TRY_ASSIGN(out.imports, records<SerializableImportSpec>(v, &Reader::import)); break; }
                   case 3: { PELNAR_TRY_ASSIGN(out.text_rules, records<SerializableTextRule>(v, &Reader::text_rule)); break; }
                   case 4: { PELNAR_TRY_ASSIGN(out.types, texts(v)); break; }
                   case 5: { PELNAR_TRY_ASSIGN(out.implements, records<SerializableImplSpec>(v, &Reader::impl)); break; }
                   case 6: { PELNAR_TRY_ASSIGN(out.type_params, texts(v)); break; }
                   case 7: { PELNAR_TRY_ASSIGN(out.type_placeholders, texts(v)); break; }
                   case 8: { PELNAR_TRY_ASSIGN(out.static_callee_kinds, texts(v)); break; }
                   case 9: { PELNAR_TRY_ASSIGN(out.method_callee_kinds, texts(v)); break; }
                   case 10: { PELNAR_TRY_ASSIGN(out.self_receivers, texts(v)); break; }
                   case 11: { PELNAR_TRY_ASSIGN(out.routes, records<SerializableRouteSpec>(v, &Reader::route)); break; }
                   case 12: { PELNAR_TRY_ASSIGN(out.requests, records<SerializableRequestSpec>(v, &Reader::request)); break; }
                   case 13: { PELNAR_TRY_ASSIGN(out.type_ref_wrappers, texts(v)); break; }
                   case 14: { PELNAR_TRY_ASSIGN(out.bare_calls, bare_calls(v)); break; }
                   case 15: { PELNAR_TRY_ASSIGN(out.file_modules, flag(v)); break; }
                   case 16: { PELNAR_TRY_ASSIGN(out.local_scopes, texts(v)); break; }
                   case 17: { PELNAR_TRY_ASSIGN(out.local_binds, records<SerializableLocalBind>(v, &Reader::local_bind)); break; }
                   case 18: { PELNAR_TRY_ASSIGN(out.package_scopes, texts(v)); break; }
                   default: { PELNAR_TRY_ASSIGN(out.word_calls, texts(v)); break; }
                 }
                 return Unit{};
               }));
    // Only `language` must be present. A spec without entries is accepted here.
    PELNAR_TRY(require(m, seen, kSpecKeys, {0}));
    return out;
  }

  const YamlDocument& doc_;
  // Empty at the top level. Scope alone changes it and restores it, so it fits the node being read
  // at any moment.
  std::string path_;
};

}  // namespace

// Gives the specs in document order, or the first error. One bad document discards the specs read
// before it.
Result<std::vector<SerializableRefSpec>, RefSpecError> parse_ref_spec_source(const rules::RuleSource& source) {
  auto failed = [&](const std::string& msg) {
    return Err(RefSpecError{source.name + ": parse ref spec: " + msg});
  };
  auto docs = rules::parse_yaml(source.contents);
  if (!docs) return failed(docs.error().message());
  std::vector<SerializableRefSpec> out;
  out.reserve(docs->size());
  for (const YamlDocument& doc : *docs) {
    // With no nodes there is no position to report, so a fixed one is given. The test must also
    // come before the reader, which looks up the root node.
    if (doc.nodes.empty()) return failed("missing field `language` at line 1 column 1");
    // A fresh reader per document, so each path starts empty.
    auto spec = Reader(doc).document();
    if (!spec) return failed(spec.error().message());
    out.push_back(std::move(*spec));
  }
  return out;
}

}  // namespace pelnar::references
