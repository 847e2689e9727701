/*
 * Decides from a header's text whether it is C++ rather than C. Lines yields logical lines without
 * comments, tokens_of splits each one, and header_holds_cpp follows the preprocessor conditionals
 * and hands code lines to code_is_cpp. The first sign of C++ ends the scan with true, and text
 * without any sign counts as not C++. Tokens are views into the current line, so they must be used
 * before the next line is read.
 */
#include "language/header_sniff.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace pelnar::language {

namespace {

// The C++ standard library's headers (those C has no header of the name
// for); sorted.
constexpr std::string_view kCppStandardHeaders[] = {
    "algorithm", "any", "array", "atomic", "barrier", "bit", "bitset", "cassert", "cctype", "cerrno",
    "cfenv", "cfloat", "charconv", "chrono", "cinttypes", "climits", "clocale", "cmath", "codecvt", "compare",
    "complex", "concepts", "condition_variable", "coroutine", "csetjmp", "csignal", "cstdarg", "cstddef",
    "cstdint", "cstdio", "cstdlib", "cstring", "ctime", "cuchar", "cwchar", "cwctype", "deque", "exception",
    "execution", "expected", "filesystem", "format", "forward_list", "fstream", "functional", "future",
    "generator", "initializer_list", "iomanip", "ios", "iosfwd", "iostream", "istream", "iterator", "latch",
    "limits", "list", "locale", "map", "mdspan", "memory", "memory_resource", "mutex", "new", "numbers",
    "numeric", "optional", "ostream", "print", "queue", "random", "ranges", "ratio", "regex",
    "scoped_allocator", "semaphore", "set", "shared_mutex", "source_location", "span", "sstream", "stack",
    "stacktrace", "stdexcept", "stop_token", "streambuf", "string", "string_view", "syncstream",
    "system_error", "thread", "tuple", "type_traits", "typeindex", "typeinfo", "unordered_map",
    "unordered_set", "utility", "valarray", "variant", "vector", "version",
};

// The strict comparison refuses duplicates as well as wrong order. The binary search in
// header_holds_cpp relies on this order, so a name added in the wrong place stops the build.
constexpr bool sorted_names(const std::string_view* b, const std::string_view* e) {
  for (const std::string_view* p = b + 1; p < e; ++p)
    if (!(p[-1] < *p)) return false;
  return true;
}
static_assert(sorted_names(std::begin(kCppStandardHeaders), std::end(kCppStandardHeaders)), "sorted, each once");

// Plain ASCII ranges keep the result independent of the locale, and bytes above 127 are not
// identifier characters.
bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The text's logical lines: continued lines joined, comments left out
// (a block comment across lines ends each of its lines), literals kept
// whole with their quotes.
class Lines {
 public:
  // Keeps only a view, so the text must outlive this object.
  explicit Lines(std::string_view text) : text_(text) {}

  // Returns false only when no text is left. A blank line returns true with an empty out, and a
  // last line without a newline is still delivered. in_comment_ carries an open block comment over
  // to the next call.
  bool next(std::string& out) {
    out.clear();
    if (at_ >= text_.size()) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      const char n = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
      if (in_comment_) {
        if (c == '*' && n == '/') {
          in_comment_ = false;
          at_ += 2;
          out += ' ';
        } else {
          ++at_;
          if (c == '\n') return true;
        }
        continue;
      }
      if (c == '\n') {
        ++at_;
        return true;
      }
      // Nothing is put in place of the break, so "name", a backslash, a newline and "space" join
      // into "namespace". A CRLF break takes three characters instead of two.
      if (c == '\\' && (n == '\n' || (n == '\r' && at_ + 2 < text_.size() && text_[at_ + 2] == '\n'))) {
        at_ += n == '\n' ? 2 : 3;
        continue;
      }
      if (c == '/' && n == '*') {
        in_comment_ = true;
        at_ += 2;
        continue;
      }
      // Stops in front of the newline, so that the branch above ends the line.
      if (c == '/' && n == '/') {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
        continue;
      }
      if (c == '"' || c == '\'') {
        const size_t start = at_++;
        while (at_ < text_.size() && text_[at_] != c && text_[at_] != '\n') at_ += text_[at_] == '\\' ? 2 : 1;
        if (at_ < text_.size() && text_[at_] == c) ++at_;
        // A backslash as the last character moves at_ one past the end, and substr and the loop
        // need it back in range.
        at_ = std::min(at_, text_.size());
        out.append(text_.substr(start, at_ - start));
        continue;
      }
      out += c;
      ++at_;
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
  bool in_comment_ = false;
};

// A line's tokens: identifiers, literals, `::`, and single characters.
void tokens_of(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (space(c)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (ident_start(c)) {
      while (j < line.size() && ident_char(line[j])) ++j;
    } else if (c == '"' || c == '\'') {
      while (j < line.size() && line[j] != c) j += line[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, line.size());
    } else if (c == ':' && j < line.size() && line[j] == ':') {
      ++j;
    }
    out.push_back(line.substr(i, j - i));
    i = j;
  }
}

bool is_ident(std::string_view t) { return !t.empty() && ident_start(t[0]); }

// Whether a line of code (not a directive) holds C++ C has no reading of.
bool code_is_cpp(const std::vector<std::string_view>& t) {
  int attribute = 0;  // inside a `[[...]]` attribute, whose names may be scoped in C too
  for (size_t i = 0; i < t.size(); ++i) {
    const std::string_view a = t[i];
    // Past the end of the line the lookahead is an empty view, which matches none of the tests
    // below.
    const std::string_view b = i + 1 < t.size() ? t[i + 1] : std::string_view{};
    const std::string_view c = i + 2 < t.size() ? t[i + 2] : std::string_view{};
    if (a == "[" && b == "[") {
      ++attribute;
      ++i;
      continue;
    }
    // Counts only inside an attribute, so the "]]" that ends "a[b[0]]" is left alone.
    if (a == "]" && b == "]" && attribute > 0) {
      --attribute;
      ++i;
      continue;
    }
    // "[[gnu::packed]]" is no sign of C++, but "std::size_t" outside an attribute is.
    if (a == "::") {
      if (attribute == 0) return true;
      continue;
    }
    if (a == "namespace" && (is_ident(b) || b == "{")) return true;
    if (a == "template" && b == "<") return true;
    // The next token must be an identifier, because C may use the word as a plain name, as in "int
    // class;".
    if (a == "class" && is_ident(b)) return true;
    if (a == "using" && (b == "namespace" || (is_ident(b) && c == "="))) return true;
    // Matches a linkage string as in extern "C". The size test rules out a stray single quote
    // mark.
    if (a == "extern" && b.size() > 1 && b[0] == '"') return true;
    // Only at the start of a line, where an access label stands.
    if (i == 0 && (a == "public" || a == "private" || a == "protected") && b == ":") return true;
  }
  return false;
}

// A plain substring search covers "#ifdef __cplusplus", "defined(__cplusplus)" and comparisons
// with its value alike.
bool mentions_cplusplus(std::string_view line) { return line.find("__cplusplus") != std::string_view::npos; }

}  // namespace

bool header_holds_cpp(std::string_view text) {
  if (text.size() > kHeaderSniffBytes) {
    // Cuts after the last newline within the limit, so that no half line is judged. If there is no
    // newline, the text is cut at the limit itself.
    const size_t cut = text.rfind('\n', kHeaderSniffBytes - 1);
    text = text.substr(0, cut == std::string_view::npos ? kHeaderSniffBytes : cut + 1);
  }
  Lines lines(text);
  std::string line;
  std::vector<std::string_view> tokens;
  // One entry per open conditional: whether its lines are passed over (a
  // `__cplusplus` test in it or around it).
  std::vector<bool> passed_over;
  while (lines.next(line)) {
    tokens_of(line, tokens);
    if (tokens.empty()) continue;
    const bool skipping = !passed_over.empty() && passed_over.back();
    if (tokens[0] == "#") {
      const std::string_view d = tokens.size() > 1 ? tokens[1] : std::string_view{};
      if (d == "if" || d == "ifdef" || d == "ifndef") {
        // A nested conditional inherits the state around it. This passes over the usual extern "C"
        // block under "#ifdef __cplusplus", which C headers carry too.
        passed_over.push_back(skipping || mentions_cplusplus(line));
      } else if (d == "elif" || d == "elifdef" || d == "elifndef" || d == "else") {
        // The flag is set but not cleared, so after a __cplusplus test the remaining branches are
        // passed over as well, up to the matching #endif.
        if (!passed_over.empty() && mentions_cplusplus(line)) passed_over.back() = true;
      } else if (d == "endif") {
        // An #endif without an open conditional is ignored, since pop_back on an empty vector is
        // undefined.
        if (!passed_over.empty()) passed_over.pop_back();
      } else if (d == "include" && !skipping && tokens.size() > 3 && tokens[2] == "<") {
        // `#include <vector>`: the name's tokens up to `>`.
        const size_t open = line.find('<');
        const size_t close = line.find('>', open);
        if (close != std::string::npos) {
          std::string_view name = std::string_view(line).substr(open + 1, close - open - 1);
          while (!name.empty() && space(name.front())) name.remove_prefix(1);
          while (!name.empty() && space(name.back())) name.remove_suffix(1);
          // The whole name has to match: <string> is a sign of C++, <string.h> is not.
          if (std::binary_search(std::begin(kCppStandardHeaders), std::end(kCppStandardHeaders), name))
            return true;
        }
      }
      continue;
    }
    // Code under a __cplusplus test proves nothing about the header, so it is not examined.
    if (!skipping && code_is_cpp(tokens)) return true;
  }
  return false;
}

}  // namespace pelnar::language
