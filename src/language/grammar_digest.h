// Grammar digests (XXH3-64 over the parser runtime it runs on and a
// grammar's identity: name, ABI version, version metadata, table sizes,
// symbol and field names; for a built-in grammar also the patch our build
// applies to its scanner) and the global
// grammar stamp over every language known to the process.
#pragma once

#include <cstdint>
#include <string>

#include "language/sg_lang.h"
#include "util/result.h"

struct TSLanguage;

namespace pelnar::language {

// Digest of one grammar. Fails (with a message) when a name in the grammar
// is not valid UTF-8: such a grammar is refused rather than digested with
// replaced characters.
Result<uint64_t, std::string> grammar_digest_of(const TSLanguage* grammar);

// Digest of a built-in language, from a cache built once per process.
uint64_t grammar_digest(SupportLang lang);

// Digest of any language, built-in or registered.
uint64_t grammar_digest(SgLang lang);

// The stamp over (display name, digest) of SgLang::all_languages(), sorted.
uint64_t global_grammar_stamp();

}  // namespace pelnar::language
