// The `edges` family's table of contents and member test (store.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "families/store.h"

namespace pelnar::families::edgestore {

using TocRow = families::TocRow;

struct Toc {
  // The rows of the `edges/toc.bin` at `path`, or none on any fault.
  static std::optional<std::vector<TocRow>> load(const std::string& path) {
    return load_toc(kEdgesFamily, path);
  }
};

// True for "edges/toc.bin" and "edges/" + one to five digits + the slab extension.
inline bool is_edges_member(std::string_view name) { return is_member(kEdgesFamily, name); }

}  // namespace pelnar::families::edgestore
