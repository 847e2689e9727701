// Structured search filters: the filter as a caller gives it, its compiled
// form, and the node predicate handed to the scans. Filters apply inside
// every channel, before ranking and before any depth cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kg/kg.h"
#include "kg/symbol_kind.h"
#include "util/result.h"

namespace pelnar::search {

// One query's filter. Every field defaults to absent or false.
struct SearchFilter {
  std::optional<std::string> path;    // the stored path ends with it
  std::optional<std::string> prefix;  // the stored path begins with it (canonicalised)
  std::optional<std::string> kind;    // a SymbolKind name, ASCII case ignored
  std::optional<std::string> lang;    // a language name or alias
  bool exported = false;              // only nodes with the exported flag
  bool exclude_tests = false;         // drop nodes whose path class is test

  // No text given and both switches off: admits every node unlooked-up.
  bool empty() const {
    return !path && !prefix && !kind && !lang && !exported && !exclude_tests;
  }
};

// Why a filter does not compile; the text is shown to the caller as is.
struct FilterError {
  std::string text;
  const std::string& message() const { return text; }
};

// A filter ready to test nodes; immutable once built, so the workers of one
// channel run read it concurrently.
struct CompiledSearchFilter {
  std::optional<std::string> lang;    // the language's display name
  std::optional<std::string> prefix;  // canonicalised, or as given
  std::optional<std::string> path;    // as given
  bool exported = false;
  bool exclude_tests = false;
  std::optional<kg::SymbolKind> kind;

  // Kind first ("unknown symbol kind '{}'"), then language ("unknown
  // language '{}'"); a prefix that cannot be canonicalised is kept as given.
  static Result<CompiledSearchFilter, FilterError> compile(const SearchFilter& filter);

  // The full test of one node; a node the graph does not hold fails.
  bool admits(const kg::Kg& graph, kg::NodeId id) const;
};

// The predicate over node ids given to the scans that take a filter: true
// at once for an empty filter, else `admits`. Borrows all three for one
// channel run.
class NodePredicate {
 public:
  NodePredicate(const SearchFilter& filter, const CompiledSearchFilter& compiled,
                const kg::Kg& graph)
      : empty_(filter.empty()), compiled_(&compiled), graph_(&graph) {}

  bool operator()(kg::NodeId id) const { return empty_ || compiled_->admits(*graph_, id); }

 private:
  bool empty_;
  const CompiledSearchFilter* compiled_;
  const kg::Kg* graph_;
};

}  // namespace pelnar::search
