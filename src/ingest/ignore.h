// Ignore files in git's pattern language: ".gitignore", ".ignore",
// .git/info/exclude and the global excludes file. One file's patterns are an
// IgnoreList; the walker stacks lists per directory and asks them in order of
// precedence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/glob.h"

namespace pelnar::ingest {

// git's wildmatch of `text` against `pattern`. With `pathname` set, "*",
// "?" and classes never match "/", and "**" between slashes (or at either
// end) matches any number of directories. Linear in the text: see Glob.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

struct IgnorePattern {
  std::string glob;        // without "!", leading "/" and trailing "/"
  bool negated = false;    // "!": a match re-includes
  bool dir_only = false;   // trailing "/": matches directories only
  bool basename = false;   // no "/" in the pattern: matched against the last component
  Glob matcher;            // `glob`, compiled (with "/" special unless `basename`)
};

class IgnoreList {
 public:
  // Parses the text of one ignore file: comments, blank lines, "\" escapes,
  // trailing blanks (unless escaped), "!", anchoring by a leading or inner "/",
  // a trailing "/".
  static IgnoreList parse(std::string_view text);

  // The verdict of the last matching line for `rel` (the path relative to
  // the file's directory, "/"-separated): true ignored, false re-included,
  // none when no line matches.
  std::optional<bool> matched(std::string_view rel, bool is_dir) const;

  bool empty() const { return patterns_.empty(); }
  const std::vector<IgnorePattern>& patterns() const { return patterns_; }

 private:
  std::vector<IgnorePattern> patterns_;
};

// The path of the global excludes file: core.excludesFile from the user's
// git configuration ($XDG_CONFIG_HOME/git/config or ~/.config/git/config,
// then ~/.gitconfig, the later winning), else $XDG_CONFIG_HOME/git/ignore
// or ~/.config/git/ignore. None when no home is known.
std::optional<std::string> global_excludes_path();

}  // namespace pelnar::ingest
