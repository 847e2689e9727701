#include "rules/engine/sibling_memo.h"

#include "core/kind_walk.h"

#include <memory>
#include <unordered_map>
#include <utility>

namespace pelnar::rules {
namespace {

// A parent with fewer children is looked through the runtime's way: the
// pass over its children costs about what remembering them would.
constexpr uint32_t kWide = 64;
// Parents remembered at once (the members' parent, and the parents of
// nodes on the way to them), replaced oldest first.
constexpr size_t kFamilies = 4;

struct Family {
  TSNode parent{};
  std::vector<TSNode> kids;
  std::unordered_map<const void*, uint32_t> index;  // by node identity
  std::vector<std::pair<const void*, std::vector<int32_t>>> nearest;
};

// A node of one tree seen by one rule.
struct Above {
  const void* key;
  const void* id;
  const TSTree* tree;
  bool operator==(const Above&) const = default;
};
struct AboveHash {
  size_t operator()(const Above& a) const {
    const size_t h = std::hash<const void*>()(a.key) * 31 + std::hash<const void*>()(a.id);
    return h * 31 + std::hash<const void*>()(a.tree);
  }
};

struct Memo {
  int scopes = 0;
  std::vector<std::unique_ptr<Family>> families;
  size_t next = 0;
  std::unordered_map<Above, TSNode, AboveHash> above;
};

thread_local Memo t_memo;

bool same(TSNode a, TSNode b) { return a.tree == b.tree && a.id == b.id; }

std::optional<sibling_memo::Place> find_in(TSNode node) {
  for (size_t f = 0; f < t_memo.families.size(); ++f) {
    const Family& fam = *t_memo.families[f];
    if (fam.parent.tree != node.tree) continue;
    auto it = fam.index.find(node.id);
    if (it != fam.index.end()) return sibling_memo::Place{static_cast<uint32_t>(f), it->second};
  }
  return std::nullopt;
}

}  // namespace

namespace {
void forget() {
  t_memo.families.clear();
  t_memo.next = 0;
  t_memo.above.clear();
}
}  // namespace

// A scope may be for another tree than the one around it: nothing
// remembered crosses a scope's start or end.
SiblingMemoScope::SiblingMemoScope() {
  ++t_memo.scopes;
  forget();
}

SiblingMemoScope::~SiblingMemoScope() {
  --t_memo.scopes;
  forget();
}

namespace sibling_memo {

std::optional<Place> place_of(TSNode node, TSNode* parent_out) {
  if (t_memo.scopes == 0 || ts_node_is_null(node)) return std::nullopt;
  if (auto p = find_in(node)) return p;
  const TSNode parent = pelnar_node_parent(node);
  *parent_out = parent;
  if (ts_node_is_null(parent) || ts_node_child_count(parent) < kWide) return std::nullopt;
  for (const auto& fam : t_memo.families)
    if (same(fam->parent, parent)) return std::nullopt;  // remembered, yet the node is not among its children
  auto fam = std::make_unique<Family>();
  fam->parent = parent;
  TSTreeCursor c = ts_tree_cursor_new(parent);
  if (ts_tree_cursor_goto_first_child(&c)) {
    do {
      TSNode k = ts_tree_cursor_current_node(&c);
      fam->index.emplace(k.id, static_cast<uint32_t>(fam->kids.size()));
      fam->kids.push_back(k);
    } while (ts_tree_cursor_goto_next_sibling(&c));
  }
  ts_tree_cursor_delete(&c);
  auto it = fam->index.find(node.id);
  if (it == fam->index.end() || !same(fam->kids[it->second], node)) return std::nullopt;
  const uint32_t index = it->second;
  size_t slot;
  if (t_memo.families.size() < kFamilies) {
    slot = t_memo.families.size();
    t_memo.families.push_back(std::move(fam));
  } else {
    slot = t_memo.next;
    t_memo.families[slot] = std::move(fam);
    t_memo.next = (t_memo.next + 1) % kFamilies;
  }
  return Place{static_cast<uint32_t>(slot), index};
}

bool nearest_above(const void* key, TSNode node, TSNode* found) {
  if (t_memo.scopes == 0) return false;
  auto it = t_memo.above.find(Above{key, node.id, node.tree});
  if (it == t_memo.above.end()) return false;
  *found = it->second;
  return true;
}

void remember_above(const void* key, TSNode node, TSNode found) {
  if (t_memo.scopes == 0) return;
  t_memo.above.emplace(Above{key, node.id, node.tree}, found);
}

bool active() { return t_memo.scopes != 0; }

TSNode parent(const Place& p) { return t_memo.families[p.family]->parent; }
TSNode child(const Place& p, uint32_t index) { return t_memo.families[p.family]->kids[index]; }
uint32_t child_count(const Place& p) { return static_cast<uint32_t>(t_memo.families[p.family]->kids.size()); }

std::vector<int32_t>* nearest_table(const Place& p, const void* key, bool* fresh) {
  Family& fam = *t_memo.families[p.family];
  for (auto& [k, table] : fam.nearest) {
    if (k == key) {
      *fresh = false;
      return &table;
    }
  }
  fam.nearest.emplace_back(key, std::vector<int32_t>{});
  *fresh = true;
  return &fam.nearest.back().second;
}

}  // namespace sibling_memo
}  // namespace pelnar::rules
