// Compiling transforms for a language: sources become meta-variables, and
// the transforms of one rule core are put in dependency order.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rules/reader/serializable_rule.h"
#include "rules/transform/transform_error.h"
#include "rules/transform/transform_trans.h"
#include "core/language.h"
#include "core/meta_var.h"
#include "util/result.h"

namespace pelnar::rules {

using CompiledTrans = Trans<core::MetaVariable>;

// The compiled transforms of one rule core, in evaluation order: each after
// the transform its source reads.
using Transform = std::vector<std::pair<std::string, CompiledTrans>>;

// Reads a source text as one meta-variable of `lang` (after the language's
// pattern pre-processing). Not a meta-variable: MalformedVar with the text as
// written. A meta-variable without a name (`$_`, `$$$`, `$_X`): UnnamedVar,
// since such a source names nothing to read or to order by.
Result<core::MetaVariable, TransformError> parse_meta_var(std::string_view source, core::Lang lang);

// Compiles one transform: parses its source; every other field is kept.
Result<CompiledTrans, TransformError> compile_trans(const Trans<std::string>& trans, core::Lang lang);

// The name a compiled transform depends on: its source variable's name.
std::string_view dependency_of(const CompiledTrans& trans);

// Compiles every entry of a `transform` map (transform strings parsed,
// records read) and orders them depth-first over their names; names are
// visited in sorted order so that the result is deterministic. The first
// failing entry, in sorted order, ends the compilation; a cycle fails with
// Cyclic naming the transform at which it closed.
Result<Transform, TransformError> compile_transform_map(
    const std::unordered_map<std::string, Transformation>& map, core::Lang lang);

// Orders compiled transforms (see compile_transform_map).
Result<Transform, TransformError> order_transforms(std::vector<std::pair<std::string, CompiledTrans>> items);

}  // namespace pelnar::rules
