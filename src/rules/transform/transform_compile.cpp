/*
 * Turns transforms with a textual source into transforms that read a meta-variable, then orders
 * them so that one follows the transform it reads. compile_transform_map sorts the entries by
 * name, has compile_trans parse their sources through parse_meta_var, and hands the list to
 * order_transforms. The first TransformError ends the work and is passed up.
 */
#include "rules/transform/transform_compile.h"

#include <algorithm>

#include "rules/reader/transform_reader.h"

namespace pelnar::rules {

Result<core::MetaVariable, TransformError> parse_meta_var(std::string_view source, core::Lang lang) {
  core::CowStr processed = core::pre_process_pattern(lang, source);
  auto var = core::extract_meta_var(processed.view(), core::expando_char(lang));
  if (!var) return Err(TransformError::malformed_var(std::string(source)));
  if (!var->name) return Err(TransformError::unnamed_var(std::string(source)));
  return *var;
}

Result<CompiledTrans, TransformError> compile_trans(const Trans<std::string>& trans, core::Lang lang) {
  auto var = parse_meta_var(trans.source(), lang);
  if (!var) return Err(std::move(var).error());
  return with_source(trans, std::move(*var));
}

std::string_view dependency_of(const CompiledTrans& trans) {
  const auto& name = trans.source().name;
  return name ? name->view() : std::string_view();
}

Result<Transform, TransformError> order_transforms(std::vector<std::pair<std::string, CompiledTrans>> items) {
  // The sort lets index_of search by bisection and makes the walks start in name order.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t n = items.size();
  auto index_of = [&](std::string_view name) -> size_t {
    auto it = std::lower_bound(items.begin(), items.end(), name,
                               [](const auto& item, std::string_view key) { return item.first < key; });
    // The result n stands for a name that is no transform, such as a variable the rule captures; a
    // walk ends on it.
    if (it == items.end() || it->first != name) return n;
    return static_cast<size_t>(it - items.begin());
  };
  enum class Mark : uint8_t { New, Visiting, Done };
  std::vector<Mark> mark(n, Mark::New);
  std::vector<size_t> order;
  order.reserve(n);
  std::vector<size_t> path;
  for (size_t start = 0; start < n; ++start) {
    // Each transform has one dependency, so a visit is a walk along a chain.
    path.clear();
    size_t cur = start;
    while (cur < n && mark[cur] == Mark::New) {
      mark[cur] = Mark::Visiting;
      path.push_back(cur);
      cur = index_of(dependency_of(items[cur].second));
    }
    // Earlier paths are Done by now, so a Visiting mark means the walk met its own path. With `A`
    // reading `$B` and `B` reading `$A`, it returns to `A` and reports that name.
    if (cur < n && mark[cur] == Mark::Visiting) return Err(TransformError::cyclic(items[cur].first));
    // The path runs from reader to source, so it is emitted backwards: if `A` reads `$B` and `B`
    // reads a captured `$C`, the path A, B gives the order B, A.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      mark[*it] = Mark::Done;
      order.push_back(*it);
    }
  }
  Transform out;
  out.reserve(n);
  // Items are moved only after the walks, because index_of and dependency_of still read them
  // there.
  for (size_t i : order) out.push_back(std::move(items[i]));
  return out;
}

Result<Transform, TransformError> compile_transform_map(
    const std::unordered_map<std::string, Transformation>& map, core::Lang lang) {
  std::vector<const std::pair<const std::string, Transformation>*> entries;
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<std::pair<std::string, CompiledTrans>> items;
  items.reserve(entries.size());
  for (const auto* e : entries) {
    auto trans = trans_of(e->second);
    if (!trans) return Err(std::move(trans).error());
    auto compiled = compile_trans(*trans, lang);
    if (!compiled) return Err(std::move(compiled).error());
    items.emplace_back(e->first, std::move(*compiled));
  }
  return order_transforms(std::move(items));
}

}  // namespace pelnar::rules
