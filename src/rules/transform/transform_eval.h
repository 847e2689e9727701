// Evaluating compiled transforms for one match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rules/transform/transform_compile.h"
#include "core/meta_var.h"

namespace pelnar::rules {

// The source text of a transform's variable as the transforms read it: the
// captured node's text (or an earlier transform's text) for a single
// capture, the text spanned by a non-empty multi capture; none otherwise.
// Ill-formed UTF-8 is repaired (one U+FFFD per maximal ill-formed subpart).
// A text longer than `window` bytes is read up to the last character
// boundary at or before it.
std::optional<std::string> transform_source_text(const core::MetaVariable& var, const core::MetaVarEnv& env,
                                                 size_t window = SIZE_MAX);

// The result of a substring, replace or convert transform on `text`. Not
// for rewrite (its result needs the source's nodes and the rewriters).
std::string compute_text_transform(const CompiledTrans& trans, std::string_view text);

// Binds `name` to the empty text, computes a substring, replace or convert
// transform from its source (at most `window` bytes of it), and binds `name`
// to the result (the empty text when the source has no text). The name is
// bound afterwards in every case.
void insert_text_transform(const CompiledTrans& trans, core::VarName name, core::MetaVarEnv& env,
                           size_t window = SIZE_MAX);

}  // namespace pelnar::rules
