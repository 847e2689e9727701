#include "search/filter.h"

#include <filesystem>
#include <system_error>

#include "index/path_class.h"
#include "language/sg_lang.h"
#include "util/utf8_lossy.h"

namespace pelnar::search {
namespace {

// The prefix as an absolute path with links resolved, keeping a trailing
// "/" that the caller gave; the prefix itself when that fails.
std::string canonical_prefix(const std::string& given) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(given, ec);
  if (ec) return given;
  std::string text = utf8::to_valid(resolved.native());
  if (given.ends_with('/') && !text.ends_with('/')) text.push_back('/');
  return text == given ? given : text;
}

}  // namespace

Result<CompiledSearchFilter, FilterError> CompiledSearchFilter::compile(
    const SearchFilter& filter) {
  CompiledSearchFilter out;
  if (filter.kind) {
    auto kind = kg::SymbolKind::parse(*filter.kind);
    if (!kind) return Err(FilterError{"unknown symbol kind '" + *filter.kind + "'"});
    out.kind = *kind;
  }
  if (filter.lang) {
    auto lang = language::SgLang::from_str(*filter.lang);
    if (!lang) return Err(FilterError{"unknown language '" + *filter.lang + "'"});
    out.lang = lang.value().display();
  }
  if (filter.prefix) out.prefix = canonical_prefix(*filter.prefix);
  out.path = filter.path;
  out.exported = filter.exported;
  out.exclude_tests = filter.exclude_tests;
  return out;
}

bool CompiledSearchFilter::admits(const kg::Kg& graph, kg::NodeId id) const {
  const std::optional<kg::KgNode> node = graph.node(id);
  if (!node) return false;
  const std::string_view p = node->path;
  if (prefix && !p.starts_with(*prefix)) return false;
  if (path && !p.ends_with(*path)) return false;
  if (kind && !(node->kind == *kind)) return false;
  if (exported && !node->exported) return false;
  if (exclude_tests && index::path_class(p) == 1) return false;
  if (!lang) return true;
  // The node's file is not read here: a `.h` file, which its text may make
  // C++ (SgLang::of_file), passes for either language.
  const auto node_lang = language::SgLang::from_path(p);
  if (node_lang && node_lang->display() == *lang) return true;
  const auto other = language::SgLang::other_reading(p);
  return other && other->display() == *lang;
}

}  // namespace pelnar::search
