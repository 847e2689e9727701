// Replacement templates: text with meta-variables, split once into literal
// fragments and slots, rendered per match, with multi-line values
// re-indented to where they are inserted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/meta_var.h"

namespace pelnar::core {

struct MetaVarExtract {
  enum class Kind : uint8_t { Single, Multi, Transformed };
  Kind kind;
  std::string name;
  friend bool operator==(const MetaVarExtract&, const MetaVarExtract&) = default;
};

struct TemplateSlot {
  MetaVarExtract extract;
  size_t indent = 0;  // line indentation of the slot in the template text
  friend bool operator==(const TemplateSlot&, const TemplateSlot&) = default;
};

class TemplateFix {
 public:
  // Textual form: a template without meta-variables.
  bool is_textual() const { return slots_.empty(); }
  // Textual: one fragment, the whole text. Template: one more fragment than
  // slots, fragment i before slot i.
  const std::vector<std::string>& fragments() const { return fragments_; }
  const std::vector<TemplateSlot>& slots() const { return slots_; }

  // Clears `out` and writes the template rendered for the match of `node`
  // with bindings `env`.
  void render_into(const Node& node, const MetaVarEnv& env, std::string& out) const;
  void render_into(const NodeMatch& m, std::string& out) const { render_into(m.node, m.env, out); }

 private:
  friend TemplateFix create_template(std::string_view, char32_t, std::span<const std::string>);
  std::vector<std::string> fragments_;
  std::vector<TemplateSlot> slots_;
};

// Splits a template once. `c` is the language's meta-variable character;
// `transforms` names the transforms defined next to the template.
TemplateFix create_template(std::string_view text, char32_t c,
                            std::span<const std::string> transforms = {});

// Re-indents a text to `target` spaces. A text without a source indentation
// (single-line) is returned as is. Returns a view of `text` when nothing
// changes, else of `scratch`.
std::string_view indent_lines(size_t target, std::string_view text,
                              std::optional<size_t> source_indent, std::string& scratch);

}  // namespace pelnar::core
