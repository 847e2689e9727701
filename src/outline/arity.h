// How many arguments a callable definition takes, read from its parameter
// list, in the languages whose calls pick among a name's overloads by their
// arguments (Java, Kotlin, C#): the packed arity of util/arity.h, unknown
// for any other language or form.
#pragma once

#include <cstdint>

#include "core/node.h"
#include "language/sg_lang.h"

namespace pelnar::outline {

uint8_t callable_arity(const core::Node& decl, language::SgLang lang);

}  // namespace pelnar::outline
