// The outline walk: one syntax tree (or the subtree under one node) turned
// into its outline items, each with its members, driven by the compiled
// rules of one language. Named scopes nest at any depth: where no member
// rule of a scope matches, its member walk tries the item rules, and an item
// found there is nested in the scope (its members, and its own nested items,
// walked under it); a transparent item's inside holds its nested items. It
// also repairs one parser failure (swallow recovery): a definition whose
// broken body swallowed the rest of the file is cut short and the
// swallowed definitions are reported as items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/node.h"
#include "core/node_table.h"
#include "outline/compile.h"
#include "outline/symbol_type.h"
#include "util/result.h"

namespace pelnar::outline {

// A text borrowed from the parsed document (or the grammar), or owned.
class Text {
 public:
  Text() = default;
  static Text borrowed(std::string_view v) { return Text(v); }
  static Text owned(std::string s) { return Text(std::move(s)); }
  std::string_view view() const {
    if (const auto* s = std::get_if<std::string>(&v_)) return *s;
    return std::get<std::string_view>(v_);
  }
  bool is_borrowed() const { return v_.index() == 0; }
  bool empty() const { return view().empty(); }
  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }

 private:
  explicit Text(std::string_view v) : v_(v) {}
  explicit Text(std::string s) : v_(std::move(s)) {}
  std::variant<std::string_view, std::string> v_;
};

struct OutlineEntry {
  Text name;
  Text signature;
  std::string_view kind;  // the grammar's kind name
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;
  uint64_t start_row = 0;
  uint64_t start_column = 0;  // characters since the line start
  uint64_t end_row = 0;
  uint64_t end_column = 0;
  uint8_t role = 0;  // 0 item, 1 member
  SymbolType symbol_type = SymbolType::File;
  // How many arguments a callable takes (util/arity.h), where the language
  // picks among overloads by their count; 0 (unknown) otherwise.
  uint8_t arity = 0;
};

struct OutlineMember {
  OutlineEntry entry;
  bool is_public = true;
};

// The parent of an item that no named scope holds.
inline constexpr uint32_t kNoParent = UINT32_MAX;

// An outline item. An item a named scope holds (a class nested in a class, a
// module's class, a namespace's function) names that scope's item by its
// position in the same list (`parent`); its entry's role is 1 where the
// scope's member walk found it, 0 inside a transparent item.
struct OutlineItem {
  std::vector<OutlineMember> members;
  OutlineEntry entry;
  uint32_t parent = kNoParent;
  bool is_import = false;
  bool is_exported = true;
};

// One swallow recovery: where the swallowing definition starts and how
// many items were reported from the region lifted out of it.
struct SwallowRecovery {
  uint32_t start_byte = 0;
  uint32_t lifted = 0;
  friend bool operator==(SwallowRecovery, SwallowRecovery) = default;
};

// An item with the owner name its rule's `memberOf` rendered (none when the
// rule has none or it rendered empty).
using ItemWithOwner = std::pair<OutlineItem, std::optional<std::string>>;

// `text` cut to at most kMaxSignatureBytes, at a UTF-8 character boundary.
std::string_view bounded_signature(std::string_view text);

// The walk's only failure: a text taken from the source is not UTF-8.
inline constexpr std::string_view kInvalidSourceEncoding = "invalid source text encoding";

// The walk over `node`'s subtree; swallow records are appended to
// `swallows`. Given a node table of the tree whose first row is `node`, the
// walks read its rows instead of the tree (same items).
Result<std::vector<ItemWithOwner>, std::string> extract_raw_with(const CombinedExtractors& ex, const core::Node& node,
                                                                std::vector<SwallowRecovery>& swallows,
                                                                const core::NodeTable* table = nullptr);

// Moves every item that names an owner present in the list under it (an
// item a named scope holds, or that holds items, stays an item); parents
// are renumbered. A signature the cap cut ends where the first item its
// scope holds begins, when that item starts within it (scopes nested on one
// line); `src` is the text the signatures borrow from.
std::vector<OutlineItem> adopt_members(std::vector<ItemWithOwner> pairs, std::string_view src);

// Sorts items by start byte, then end byte (stable), renumbering parents.
void sort_items_by_position(std::vector<OutlineItem>& items);

// Appends `more` to `items`, its parents renumbered.
void append_items(std::vector<OutlineItem>& items, std::vector<OutlineItem> more);

// The walk, adoption, then the pass for `nested` rules.
Result<std::vector<OutlineItem>, std::string> extract_with(const CombinedExtractors& ex, const core::Node& node,
                                                          std::vector<SwallowRecovery>& swallows,
                                                          const core::NodeTable* table = nullptr);

// Whether an item passes the output options.
bool keep_item(const OutlineExtractorOptions& options, const OutlineItem& item);

}  // namespace pelnar::outline
