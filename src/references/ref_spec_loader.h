// Loading a build's YAML reference specs: read every source, check each
// entry kind against its language's grammar, drop the `optional: true`
// entries the grammar lacks, and resolve one spec per language.
#pragma once

#include <unordered_map>
#include <vector>

#include "language/sg_lang.h"
#include "references/ref_spec.h"
#include "references/ref_spec_reader.h"
#include "rules/reader/rule_source.h"
#include "util/result.h"

namespace pelnar::references {

using RefSpecOverrides = std::unordered_map<language::SgLang, ResolvedRefSpec>;

// One spec per language the sources give one for, taken in the order given.
// The first failure ends the loading and nothing loaded before it is kept:
// a source that does not read, a language that names no built-in or
// registered language, an entry kind (or a `types`/`typeParams` name) the
// grammar lacks where the entry is not optional, a second spec for a
// language, or more `calls` or `implements` entries than a dispatch index
// holds.
Result<RefSpecOverrides, RefSpecError> load_ref_spec_overrides(const std::vector<rules::RuleSource>& sources);

}  // namespace pelnar::references
