/*
 * Parses replacement text into a TemplateFix and renders it for a match. create_template runs once
 * per template and stores each slot's name, kind and line indentation; render_into then
 * interleaves fragments with values looked up in the match's environment. Indentation is settled
 * in two passes: each multi-line value is moved to its slot's indentation, then the whole result
 * to that of the replaced node's line.
 */
#include "core/replacer.h"

#include <algorithm>

#include "core/text.h"
#include "core/tree_sitter.h"

namespace pelnar::core {
namespace {

// A lowercase letter ends a name: with `$` as the mark, `$Foo` is slot `F` followed by the literal
// `oo`.
bool is_template_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A node's text as a slot value: multi-line values are re-indented from
// their own line's indentation to the slot's.
void append_node_value(std::string& out, std::string_view text, const StrDoc& doc, size_t start,
                       size_t slot_indent, std::string& scratch) {
  if (text.find('\n') == std::string_view::npos) {
    out.append(text);
    return;
  }
  size_t source = line_indentation(doc.src(), start);
  out.append(indent_lines(slot_indent, text, source, scratch));
}

}  // namespace

TemplateFix create_template(std::string_view text, char32_t c, std::span<const std::string> transforms) {
  const std::string mark = utf8_of(c);
  TemplateFix fix;
  size_t start = 0;
  size_t search = 0;
  while (true) {
    size_t p = text.find(mark, search);
    if (p == std::string_view::npos) break;
    size_t run = 0;
    size_t q = p;
    // Three marks make a Multi slot; one or two give a Single or Transformed one, and all counted
    // marks are dropped from the output.
    while (run < 3 && text.substr(q, mark.size()) == mark) {
      ++run;
      q += mark.size();
    }
    size_t name_end = q;
    while (name_end < text.size() && is_template_name_char(text[name_end])) ++name_end;
    if (name_end == q) {
      // Advancing by one mark lets a later one open the slot: `$$$$A` yields the literal `$`, then
      // Multi `A`.
      search = p + mark.size();  // not a slot: stays literal
      continue;
    }
    std::string name(text.substr(q, name_end - q));
    MetaVarExtract::Kind kind = MetaVarExtract::Kind::Single;
    if (run == 3) kind = MetaVarExtract::Kind::Multi;
    else if (std::find(transforms.begin(), transforms.end(), name) != transforms.end())
      kind = MetaVarExtract::Kind::Transformed;
    fix.fragments_.emplace_back(text.substr(start, p - start));
    fix.slots_.push_back(TemplateSlot{{kind, std::move(name)}, line_indentation(text, p)});
    start = search = name_end;
  }
  if (fix.slots_.empty()) {
    fix.fragments_.assign(1, std::string(text));
    return fix;
  }
  // Added even when empty, because render_into reads fragment i + 1 after slot i.
  fix.fragments_.emplace_back(text.substr(start));
  return fix;
}

void TemplateFix::render_into(const Node& node, const MetaVarEnv& env, std::string& out) const {
  out.clear();
  std::string scratch;
  out.append(fragments_[0]);
  for (size_t i = 0; i < slots_.size(); ++i) {
    const TemplateSlot& slot = slots_[i];
    const std::string& name = slot.extract.name;
    switch (slot.extract.kind) {
      case MetaVarExtract::Kind::Single:
        // An unbound name adds nothing, so the fragments around it join.
        if (auto bound = env.get_match(name))
          append_node_value(out, bound->text(), bound->doc(), bound->range().start, slot.indent, scratch);
        break;
      case MetaVarExtract::Kind::Multi:
        if (const auto* list = env.get_multiple_matches(name); list && !list->empty()) {
          const Node& first = list->front();
          size_t s = first.range().start;
          // The slice runs from the first node to the last, so separators between them are kept;
          // the max stops e - s from wrapping below zero.
          size_t e = std::max(s, list->back().range().end);
          std::string_view text = std::string_view(first.doc().src()).substr(s, e - s);
          append_node_value(out, text, first.doc(), s, slot.indent, scratch);
        }
        break;
      case MetaVarExtract::Kind::Transformed:
        if (auto text = env.get_transformed(name)) out.append(indent_lines(slot.indent, *text, 0, scratch));
        break;
    }
    out.append(fragments_[i + 1]);
  }

  // Move the whole replacement to the indentation of the replaced node's line.
  size_t indent = line_indentation(node.doc().src(), node.range().start);
  if (indent == 0 || out.empty()) return;
  size_t newlines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  if (newlines == 0) return;
  size_t old_size = out.size();
  // With indent 2, `a\nb` grows from 3 to 5 bytes. Filling from the end keeps the write position
  // at or past the read position, so no unread byte is overwritten.
  out.resize(old_size + newlines * indent);
  // Shift in place from the end, inserting the spaces after each newline.
  size_t w = out.size();
  for (size_t r = old_size; r > 0; --r) {
    char ch = out[r - 1];
    if (ch == '\n') {
      w -= indent;
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(w), out.begin() + static_cast<std::ptrdiff_t>(w + indent), ' ');
    }
    out[--w] = ch;
  }
}

std::string_view indent_lines(size_t target, std::string_view text,
                              std::optional<size_t> source_indent, std::string& scratch) {
  if (!source_indent || *source_indent == target) return text;
  const size_t source = *source_indent;
  if (target < source) {
    // The returned view points into scratch, so it must be used before scratch is written again.
    scratch = dedent_lines(text, source - target);
    return scratch;
  }
  const std::string pad(target - source, ' ');
  scratch.clear();
  scratch.reserve(text.size() + pad.size() * 4);
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t end = text.find('\n', start);
    // The first line goes in after text already on its line, so only later lines are padded: from
    // source 2 to target 4, each gains 2 spaces, blank ones too.
    if (!first) scratch.append(pad);
    scratch.append(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    scratch.push_back('\n');
    start = end + 1;
    first = false;
  }
  return scratch;
}

}  // namespace pelnar::core
