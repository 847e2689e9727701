// The encoder selection key of a directory asked for by a search: "off"
// when its own encoder.dir says so, else its own selection, else the global
// one, else "" (the trimmed texts; a missing, unreadable or non-UTF-8 file
// counts as missing). Searchers are cached per (generation, key), so a
// changed selection gives a new searcher.
#pragma once

#include <string>

namespace pelnar::search {

std::string selection_key(const std::string& dir);

}  // namespace pelnar::search
