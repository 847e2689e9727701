// Readers of transform records (a one-key map `substring:`, `replace:`,
// `convert:` or `rewrite:` whose value is the kind's record), and the step
// from a read `Transformation` to a transform over source text.
#pragma once

#include <string>

#include "rules/reader/document_value.h"
#include "rules/reader/read_error.h"
#include "rules/reader/serializable_rule.h"
#include "rules/transform/transform_error.h"
#include "rules/transform/transform_trans.h"
#include "util/result.h"

namespace pelnar::rules {

// Reads the record of one kind in map form or sequence form, with the
// detailed reading error. Record keys are not strict: unknown keys are
// skipped; optional fields read null as unset. The `replace` pattern is
// compiled here; its failure reads as the engine's error text.
ReadResult<Trans<std::string>> read_trans_record(TransKind kind, const DocumentValue& record);

// Checks a read `Transformation`: a transform string passes (it is parsed
// when the rule compiles); a record that does not read fails with "data did
// not match any variant of untagged enum Transformation".
ReadResult<Unit> check_transformation(const Transformation& t);

// The transform a `Transformation` stands for: a transform string parsed
// (its failure is the Parse error), a record read (its failure is the
// InvalidRecord error, which a checked transformation never gives).
Result<Trans<std::string>, TransformError> trans_of(const Transformation& t);

}  // namespace pelnar::rules
