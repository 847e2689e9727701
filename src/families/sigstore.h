// The `sigs` family's table of contents and member test (store.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "families/store.h"

namespace pelnar::families::sigstore {

using TocRow = families::TocRow;

struct Toc {
  // The rows of the `sigs/toc.bin` at `path`, or none on any fault.
  static std::optional<std::vector<TocRow>> load(const std::string& path) {
    return load_toc(kSigsFamily, path);
  }
};

// True for "sigs/toc.bin" and "sigs/" + one to five digits + the slab extension.
inline bool is_sigs_member(std::string_view name) { return is_member(kSigsFamily, name); }

}  // namespace pelnar::families::sigstore
