/*
 * Turns an outline into text: dump_outline goes through the items in the order given, and
 * dump_entry writes the part items and members share, without a line end so that flags can follow.
 */
#include "outline/dump.h"

#include "rules/reader/document_value.h"

namespace pelnar::outline {

std::string dump_entry(const OutlineEntry& e) {
  // Any role but 0 reads as a member, so an item with role 1 prints "member" yet stays unindented.
  std::string out = e.role == 0 ? "item " : "member ";
  out += symbol_type_name(e.symbol_type);
  out += ' ';
  out += rules::quote(e.name.view());
  out += " sig=";
  out += rules::quote(e.signature.view());
  out += " kind=";
  out += e.kind;
  out += " bytes=" + std::to_string(e.start_byte) + ".." + std::to_string(e.end_byte);
  out += " at=" + std::to_string(e.start_row) + ":" + std::to_string(e.start_column) + "-" +
         std::to_string(e.end_row) + ":" + std::to_string(e.end_column);
  return out;
}

std::string dump_outline(std::span<const OutlineItem> items, std::span<const SwallowRecovery> swallows) {
  std::string out;
  for (const OutlineItem& item : items) {
    out += dump_entry(item.entry);
    out += item.is_import ? " import" : "";
    out += item.is_exported ? " exported" : "";
    // The number counts items from zero and skips member lines: in=2 is the third item, not the
    // third line.
    if (item.parent != kNoParent) out += " in=" + std::to_string(item.parent);
    out += '\n';
    for (const OutlineMember& m : item.members) {
      out += "  ";
      out += dump_entry(m.entry);
      out += m.is_public ? " public" : "";
      out += '\n';
    }
  }
  // With no items and no swallows the result is an empty string.
  for (const SwallowRecovery& s : swallows)
    out += "swallow start=" + std::to_string(s.start_byte) + " lifted=" + std::to_string(s.lifted) + "\n";
  return out;
}

}  // namespace pelnar::outline
