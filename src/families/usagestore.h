// The `usage` family's table of contents and member test (store.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "families/store.h"

namespace pelnar::families::usagestore {

using TocRow = families::TocRow;

struct Toc {
  // The rows of the `usage/toc.bin` at `path`, or none on any fault.
  static std::optional<std::vector<TocRow>> load(const std::string& path) {
    return load_toc(kUsageFamily, path);
  }
};

// True for "usage/toc.bin" and "usage/" + one to five digits + the slab extension.
inline bool is_usage_member(std::string_view name) { return is_member(kUsageFamily, name); }

}  // namespace pelnar::families::usagestore
