// The evidence family.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "families/store.h"

namespace pelnar::families::evidence {

struct EvidenceToc {
  // The rows of the `evidence/toc.bin` at `path`, or none on any fault.
  static std::optional<std::vector<TocRow>> load(const std::string& path) {
    return load_toc(kEvidenceFamily, path);
  }
};

// True for "evidence/toc.bin" and "evidence/" + one to five digits + ".bin".
inline bool is_evidence_member(std::string_view name) {
  return is_member(kEvidenceFamily, name);
}

}  // namespace pelnar::families::evidence
