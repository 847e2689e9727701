/*
 * Checks the ids of a rule core's utilities and works out the order to compile them in.
 * sort_utilities takes its keys from the map and gives topological_order two callbacks: one tells
 * which ids are local, the other collects a rule's dependencies with dependent_rule_ids. Both
 * walks keep their own stack on the heap instead of recursing.
 */
#include "rules/engine/utility.h"

#include <unordered_map>

namespace pelnar::rules {

Result<Unit, ParameterizedUtilError> validate_local_utils(const UtilsMap& utils) {
  for (const auto& [id, rule] : utils) {
    (void)rule;
    // Stops at the first bad id the map yields, so with several bad ids the one reported depends
    // on the hash order.
    if (id.empty() || id.find_first_of("(),=") != std::string::npos)
      return Err(ParameterizedUtilError(ParameterizedUtilError::Kind::InvalidUtilityId, id));
  }
  return Unit{};
}

std::vector<std::string> dependent_rule_ids(const SerializableRule& rule) {
  // Work items: a rule to walk, or an id to emit.
  struct Item {
    // Exactly one of the two pointers is set. Both point into the caller's rule, which must stay
    // unchanged during the walk.
    const SerializableRule* rule;
    const std::string* id;
  };
  std::vector<std::string> out;
  std::vector<Item> stack{{&rule, nullptr}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.id) {
      out.push_back(*item.id);
      continue;
    }
    const SerializableRule& r = *item.rule;
    // Pushed in reverse of the visit order.
    if (r.nth_child)
      if (const auto* c = std::get_if<NthChildComplex>(&*r.nth_child); c && c->of_rule)
        stack.push_back({c->of_rule->get(), nullptr});
    if (r.not_) stack.push_back({r.not_->get(), nullptr});
    if (r.any)
      for (auto it = r.any->rbegin(); it != r.any->rend(); ++it) stack.push_back({&*it, nullptr});
    if (r.all)
      for (auto it = r.all->rbegin(); it != r.all->rend(); ++it) stack.push_back({&*it, nullptr});
    // Pushed last, so popped first: a rule with `matches: a` and `all` of `matches: b` and
    // `matches: c` yields a, b, c.
    if (r.matches) {
      if (const auto* id = std::get_if<std::string>(&*r.matches)) {
        stack.push_back({nullptr, id});
      } else {
        const auto& calls = std::get<SerializableUtilityCall>(*r.matches).calls;
        // Collected in visit order first, then pushed backwards, so each callee is emitted before
        // the ids found in its arguments.
        std::vector<Item> items;
        for (const auto& [callee, args] : calls) {
          items.push_back({nullptr, &callee});
          for (const auto& [name, arg] : args) {
            (void)name;
            items.push_back({arg.get(), nullptr});
          }
        }
        for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(*it);
      }
    }
  }
  return out;
}

Result<std::vector<std::string>, std::string> topological_order(
    const std::vector<std::string>& keys, const std::function<bool(std::string_view)>& has,
    const std::function<std::vector<std::string>(std::string_view)>& deps) {
  struct Frame {
    std::string id;
    std::vector<std::string> deps;
    size_t next = 0;
  };
  // An id is absent until reached, false while its frame is on the stack and true once it is in
  // `order`. Meeting a false id again means a cycle: with a needing b and b needing a, the walk
  // returns a.
  std::unordered_map<std::string, bool> done;  // false while in progress
  std::vector<std::string> order;
  for (const std::string& key : keys) {
    if (auto it = done.find(key); it != done.end()) {
      if (!it->second) return Err(key);
      continue;
    }
    done.emplace(key, false);
    std::vector<Frame> stack;
    stack.push_back({key, deps(key), 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.deps.size()) {
        // Copied out and counted before the push below, which may reallocate the stack and leave
        // `top` dangling. When this frame is on top again it resumes at the next dependency.
        std::string dep = top.deps[top.next++];
        if (auto it = done.find(dep); it != done.end()) {
          if (!it->second) return Err(dep);
          continue;
        }
        if (!has(dep)) continue;
        done.emplace(dep, false);
        std::vector<std::string> d = deps(dep);
        stack.push_back({std::move(dep), std::move(d), 0});
        continue;
      }
      // Marked before the move, since the lookup still needs the id's text.
      done[top.id] = true;
      order.push_back(std::move(top.id));
      stack.pop_back();
    }
  }
  return order;
}

Result<std::vector<std::string>, std::string> sort_utilities(const UtilsMap& utils) {
  std::vector<std::string> keys;
  keys.reserve(utils.size());
  for (const auto& [id, rule] : utils) {
    (void)rule;
    keys.push_back(id);
  }
  // `at` cannot throw here: `deps` is called only for the map's own keys and for ids that `has`
  // accepted.
  return topological_order(
      keys, [&](std::string_view id) { return utils.count(std::string(id)) > 0; },
      [&](std::string_view id) { return dependent_rule_ids(utils.at(std::string(id))); });
}

}  // namespace pelnar::rules
