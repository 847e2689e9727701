// Utility rules of a rule core: the id check, the dependency order in which
// they are compiled, and its cycle detection.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rules/engine/error.h"
#include "rules/reader/serializable_rule.h"
#include "util/result.h"

namespace pelnar::rules {

using UtilsMap = std::unordered_map<std::string, SerializableRule>;

// Every id must be non-empty and free of '(', ')', ',' and '='.
Result<Unit, ParameterizedUtilError> validate_local_utils(const UtilsMap& utils);

// The ids a serialised rule depends on, in visit order: the `matches` id (or
// each callee of a call, followed by the dependencies of its argument
// rules), then those of `all`, `any`, `not` and the `ofRule` of `nthChild`,
// recursively. Relational keys move to other nodes and are not followed.
std::vector<std::string> dependent_rule_ids(const SerializableRule& rule);

// Depth-first dependency order over `keys` (taken in the given order): each
// key comes after every key it depends on. `deps` lists a key's
// dependencies; ids for which `has` is false are skipped. On a cycle the
// error is the id at which it closed. Iterative, so long chains cannot
// exhaust the stack.
Result<std::vector<std::string>, std::string> topological_order(
    const std::vector<std::string>& keys, const std::function<bool(std::string_view)>& has,
    const std::function<std::vector<std::string>(std::string_view)>& deps);

// The utilities' ids in dependency order, or the id at which a cycle closed.
Result<std::vector<std::string>, std::string> sort_utilities(const UtilsMap& utils);

}  // namespace pelnar::rules
