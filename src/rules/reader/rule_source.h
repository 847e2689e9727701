#pragma once

#include <string>

namespace pelnar::rules {

// One caller-supplied rule text and the name it is reported under
// (a file path or a caller's label).
struct RuleSource {
    std::string name;
    std::string contents;
};

}  // namespace pelnar::rules
