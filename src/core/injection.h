// Embedded-language regions of HTML-family documents: script and style
// element contents, and in Astro the front-matter block, each named with the
// language it is written in.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "language/support_lang.h"

namespace pelnar::core {

// One embedded region: a language name as written (or the element's default)
// and the parser ranges it covers. Regions found here have one range each.
struct InjectionRegion {
  std::string lang;
  std::vector<TSRange> ranges;
};

// The regions of a parsed host document (Html, Vue, Svelte, Astro), given its
// root node: Astro front matter first, then every script, then every style,
// each sort in document order. Empty for every other language. Never fails.
std::vector<InjectionRegion> extract_injections(language::SupportLang host, const Node& root);

// The value of the element's `lang` attribute as written, or none.
std::optional<std::string> find_lang(language::SupportLang host, const Node& element);

}  // namespace pelnar::core
