// A canonical one-line text of the rule records, for diagnostics and tests.
// Unset keys are left out; unordered maps are written in key order, so equal
// records give equal texts.
#pragma once

#include <string>

#include "rules/reader/document_value.h"
#include "rules/reader/serializable_rule.h"

namespace pelnar::rules {

std::string dump(const DocumentValue& v);
std::string dump(const SerializableRule& rule);
std::string dump(const Relation& relation);
std::string dump(const SerializableRuleCore& core);

}  // namespace pelnar::rules
