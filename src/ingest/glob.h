// Compiled glob patterns in git's wildmatch language, matched in time
// linear in the text (pattern length times text length at worst): the
// pattern becomes a small automaton of steps that is run over the text as a
// set of states, so no pattern ("*a*a*a*a*b" and the like) backtracks.
#pragma once

#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pelnar::ingest {

class Glob {
 public:
  Glob() = default;
  // With `pathname` set, "*", "?" and classes never match "/", and "**"
  // between slashes (or at either end) matches any number of directories.
  // A malformed pattern (an unclosed class, an unknown class name, a
  // trailing "\") matches nothing.
  static Glob compile(std::string_view pattern, bool pathname);

  bool matches(std::string_view text) const;

 private:
  // One step: a byte of `bytes` (a run of them, maybe empty, when
  // `repeat`); a `pass` step takes no byte and leads on to the next.
  struct Step {
    std::bitset<256> bytes;
    bool repeat = false;
    bool pass = false;
  };
  std::vector<Step> steps_;
  // Per state (before step i): a further state reachable without input, or
  // 0. Only the entry of "**/" has one, for its match of no directory.
  std::vector<uint32_t> skip_;
  bool never_ = false;
};

}  // namespace pelnar::ingest
