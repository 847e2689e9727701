// The source files the command-line tools and benchmarks parse: every file of
// a known language under some roots. A root may be a single file; hidden
// directories (".git", ".venv", ...) are skipped.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "language/sg_lang.h"

namespace pelnar::tools {

struct SourceFile {
  std::string path;
  language::SgLang lang;
};

inline void collect_source_files(const std::filesystem::path& root, std::vector<SourceFile>& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    if (auto lang = language::SgLang::from_path(root.string())) out.push_back({root.string(), *lang});
    return;
  }
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    if (entry.is_directory(ec)) {
      if (!name.empty() && name[0] == '.') it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(ec)) continue;
    if (auto lang = language::SgLang::from_path(entry.path().string())) out.push_back({entry.path().string(), *lang});
  }
}

// The whole file (empty when it cannot be read).
inline std::string read_source(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pelnar::tools
