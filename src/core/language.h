// The language handles core operations are written for, and the per-language
// pattern characters.
//
// Every core operation takes the handle by value as `Lang`. The binding's
// handle `PyLang` has the same two words and the same behaviour as the
// indexing side's `SgLang`; it converts to `Lang` losslessly, so one
// implementation serves both.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"
#include "language/sg_lang.h"

namespace pelnar::core {

using language::SgLang;
using language::SupportLang;
using Lang = SgLang;

class PyLang : public SgLang {
 public:
  constexpr PyLang(SgLang lang) : SgLang(lang) {}
  constexpr PyLang(SupportLang lang) : SgLang(lang) {}
};

// The character users write before a meta-variable name: '$' for every
// built-in language, the registered character for a loaded grammar.
char32_t meta_var_char(Lang lang);

// The character meta-variable characters are replaced with before a pattern
// is parsed; parsed pattern leaves are read with it.
char32_t expando_char(Lang lang);
char32_t builtin_expando_char(SupportLang lang);

// Replaces runs of '$' that start a meta-variable (followed by '_' or an
// ASCII capital, or exactly three of them) with as many `expando`
// characters. Always builds a new text.
std::string pre_process_pattern(char32_t expando, std::string_view pattern);

// The language's pattern pre-processing: borrowed when nothing changes.
CowStr pre_process_pattern(Lang lang, std::string_view pattern);

}  // namespace pelnar::core
