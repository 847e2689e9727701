// Finding the live generation of an index directory.
#pragma once

#include <string>

namespace pelnar::kg {

// The generation directory named by `index_dir`/CURRENT ("gen/<id>\n"),
// or `index_dir` itself when CURRENT is missing, unreadable, not UTF-8,
// empty after trimming, absolute, holds a ".." component, begins with a
// "." component, or names no directory. Never fails.
std::string resolve_index_dir(const std::string& index_dir);

}  // namespace pelnar::kg
