// The built-in reference specs of 32 languages and their process-wide
// resolved forms. C and Cpp share one table, as do JavaScript, TypeScript
// and Tsx; each language still resolves its own copy against its own
// grammar, and a kind one member of a group lacks stays inert for it.
#pragma once

#include <optional>
#include <span>

#include "language/sg_lang.h"
#include "references/ref_spec.h"

namespace pelnar::references {

// The languages with a built-in spec, in the order they are resolved.
std::span<const language::SupportLang> builtin_ref_spec_languages();

// A fresh owned copy of the built-in spec of `lang`; none for a language
// without one.
std::optional<RefSpecData> builtin_ref_spec_data(language::SupportLang lang);

// The resolved built-in spec of `lang`, valid for the life of the process;
// null for a built-in language without a spec and for every registered
// language. The first call resolves all of them, once.
const ResolvedRefSpec* resolved_ref_spec(language::SgLang lang);

}  // namespace pelnar::references
