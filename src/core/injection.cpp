/*
 * Finds the stretches of an HTML-family document that are written in another language.
 * extract_injections looks up the host grammar's kind ids once as HostKinds, then makes separate
 * pre-order walks for Astro front matter, script elements and style elements. For an element with
 * text, find_lang_with looks for a lang attribute, and the default name is used when there is
 * none. A kind id of 0 is treated as a kind the grammar lacks, and the element and attribute
 * searches then find nothing.
 */
#include "core/injection.h"

#include "core/tree_sitter.h"

namespace pelnar::core {
namespace {

using language::SupportLang;

bool is_host(SupportLang lang) {
  return lang == SupportLang::Html || lang == SupportLang::Vue || lang == SupportLang::Svelte ||
         lang == SupportLang::Astro;
}

TSRange range_of(const Node& n) {
  TSNode raw = n.raw();
  return TSRange{ts_node_start_point(raw), ts_node_end_point(raw), ts_node_start_byte(raw), ts_node_end_byte(raw)};
}

// The first node of kind `id` in pre-order below (and including) `start`.
std::optional<Node> first_of_kind(const Node& start, uint16_t id) {
  if (id == 0) return std::nullopt;
  Dfs walk = start.dfs();
  while (auto n = walk.next())
    if (n->kind_id() == id) return n;
  return std::nullopt;
}

// Kind ids belong to one grammar, so a HostKinds may be used only with nodes parsed as the same
// host.
struct HostKinds {
  uint16_t script, style, raw_text, frontmatter, attribute, attribute_name, attribute_value;
  explicit HostKinds(SupportLang host)
      : script(language::kind_to_id(host, "script_element")),
        style(language::kind_to_id(host, "style_element")),
        raw_text(language::kind_to_id(host, "raw_text")),
        frontmatter(language::kind_to_id(host, "frontmatter_js_block")),
        attribute(language::kind_to_id(host, "attribute")),
        attribute_name(language::kind_to_id(host, "attribute_name")),
        attribute_value(language::kind_to_id(host, "attribute_value")) {}
};

// Checks attributes in pre-order, and the first lang with a value wins. A lang without a value is
// passed over and the search goes on.
std::optional<std::string> find_lang_with(const HostKinds& k, const Node& element) {
  if (k.attribute == 0) return std::nullopt;
  Dfs walk = element.dfs();
  while (auto attr = walk.next()) {
    if (attr->kind_id() != k.attribute) continue;
    auto name = first_of_kind(*attr, k.attribute_name);
    if (!name || name->text() != "lang") continue;
    if (auto value = first_of_kind(*attr, k.attribute_value)) return std::string(value->text());
  }
  return std::nullopt;
}

// Every element of kind `id`, in pre-order: its first direct "raw_text"
// child, named with its lang attribute or `fallback`. Elements without text
// give no region.
void collect_elements(const HostKinds& k, const Node& root, uint16_t id, std::string_view fallback,
                      std::vector<InjectionRegion>& out) {
  if (id == 0) return;
  Dfs walk = root.dfs();
  while (auto el = walk.next()) {
    if (el->kind_id() != id) continue;
    std::optional<Node> content;
    for (const Node& child : el->children())
      if (child.kind_id() == k.raw_text) {
        content = child;
        break;
      }
    // An empty element has no content; this grammar still gives it a
    // zero-width text node, which would only be an empty region.
    if (!content || content->range().start == content->range().end) continue;
    auto lang = find_lang_with(k, *el);
    out.push_back(InjectionRegion{lang ? std::move(*lang) : std::string(fallback), {range_of(*content)}});
  }
}

}  // namespace

std::vector<InjectionRegion> extract_injections(SupportLang host, const Node& root) {
  std::vector<InjectionRegion> out;
  if (!is_host(host)) return out;
  HostKinds k(host);
  if (host == SupportLang::Astro && k.frontmatter != 0) {
    Dfs walk = root.dfs();
    while (auto n = walk.next())
      if (n->kind_id() == k.frontmatter) out.push_back(InjectionRegion{"ts", {range_of(*n)}});
  }
  // The dereference needs default_script_language to yield a name for every language is_host
  // accepts.
  collect_elements(k, root, k.script, *language::default_script_language(host), out);
  collect_elements(k, root, k.style, "css", out);
  return out;
}

// Looks up the kind ids on each call, whereas extract_injections reuses one HostKinds for all
// elements. There is no is_host check: a grammar without an attribute kind gives none.
std::optional<std::string> find_lang(SupportLang host, const Node& element) {
  return find_lang_with(HostKinds(host), element);
}

}  // namespace pelnar::core
