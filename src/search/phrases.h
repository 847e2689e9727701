// Multi-phrase queries: two to 64 double-quoted phrases joined by the
// upper-case word AND, answered per phrase instead of by ordinary fusion;
// and the quoting of a phrase in the no-results line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelnar::search {

// The most phrases a conjunction can hold: one support-mask bit each.
inline constexpr size_t kMaxPhrases = 64;
inline constexpr std::string_view kTooManyPhrases =
    "conjunction supports at most 64 phrases (support-mask width)";

// The phrases of `query` when it has the form "p1" AND "p2" [AND ...] (two
// or more, any count: the caller refuses more than 64): white space trimmed
// at both ends of the query and of each phrase, no empty phrase, white
// space on both sides of AND. None for any other query.
std::optional<std::vector<std::string>> parse_and_phrases(std::string_view query);

// `text` as a double-quoted string: backslash before '"' and '\\'; \n, \r,
// \t and \0; \u{hex} (lower case) for the other characters that do not
// print; everything else as it is.
std::string quoted_escaped(std::string_view text);

// "(no results: phrase {}/{} {} eliminated all candidates; per-phrase
// pools: {} at depth {})\n" for the 0-based eliminating phrase.
std::string no_results_line(size_t eliminated, const std::vector<std::string>& phrases,
                            const std::vector<uint64_t>& pools, uint64_t depth);

}  // namespace pelnar::search
