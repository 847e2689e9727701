/*
 * Translates a pattern once into a row of steps, then runs a text over them while keeping the set
 * of reached states as bits. State i stands before step i, and the state past the last step is the
 * accepting one. Bracket expressions are settled at compile time into 256-bit sets, so matching
 * only tests one bit per live state. A malformed pattern sets a flag that matching checks before
 * it reads any step.
 */
#include "ingest/glob.h"

#include <cctype>
#include <optional>
#include <string>

namespace pelnar::ingest {
namespace {

bool class_matches(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  *known = false;
  return false;
}

// git's reading of the bracket expression whose "[" is at `open`, asked for
// one text byte `t_ch`: whether the set (before any "!") holds it. `end`
// gets the position of the closing "]"; none when the expression is
// malformed (which depends on the pattern only).
std::optional<bool> bracket_holds(std::string_view pat, size_t open, unsigned char t_ch, size_t* end,
                                  bool* negated) {
  // Past the end this reads 0, so lookahead needs no bounds checks and an unclosed bracket ends as
  // malformed.
  auto P = [&](size_t k) -> unsigned char { return k < pat.size() ? static_cast<unsigned char>(pat[k]) : 0; };
  size_t p = open;
  unsigned char p_ch = P(++p);
  if (p_ch == '^') p_ch = '!';
  *negated = p_ch == '!';
  if (*negated) p_ch = P(++p);
  unsigned char prev_ch = 0;
  bool matched = false;
  // The body runs before the test for "]", so a "]" in first place is a member: "[]a]" holds "]"
  // and "a".
  do {
    if (p_ch == 0) return std::nullopt;
    if (p_ch == '\\') {
      p_ch = P(++p);
      if (p_ch == 0) return std::nullopt;
      if (t_ch == p_ch) matched = true;
    } else if (p_ch == '-' && prev_ch && P(p + 1) && P(p + 1) != ']') {
      p_ch = P(++p);
      if (p_ch == '\\') {
        p_ch = P(++p);
        if (p_ch == 0) return std::nullopt;
      }
      if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
      // Zero becomes prev_ch, so the end of a range cannot start another: in "[a-c-e]" the second
      // "-" is an ordinary member.
      p_ch = 0;
    } else if (p_ch == '[' && P(p + 1) == ':') {
      size_t s = p += 2;
      while ((p_ch = P(p)) != 0 && p_ch != ']') ++p;
      if (p_ch == 0) return std::nullopt;
      // In "[[:]" p equals s, and the colon before p is the opening one, which must not also count
      // as the closing one.
      if (p < s + 1 || P(p - 1) != ':') {
        // No ":]": an ordinary "[" in the set.
        p = s - 2;
        p_ch = '[';
        if (t_ch == p_ch) matched = true;
        continue;
      }
      bool known;
      if (class_matches(pat.substr(s, p - 1 - s), t_ch, &known)) matched = true;
      if (!known) return std::nullopt;
      p_ch = 0;
    } else if (t_ch == p_ch) {
      matched = true;
    }
  } while (prev_ch = p_ch, (p_ch = P(++p)) != ']');
  *end = p;
  return matched;
}

}  // namespace

Glob Glob::compile(std::string_view pat, bool pathname) {
  Glob g;
  std::bitset<256> any;
  any.set();
  std::bitset<256> no_slash = any;
  if (pathname) no_slash.reset('/');
  auto literal = [&](unsigned char c) {
    Step s;
    s.bytes.set(c);
    g.steps_.push_back(s);
  };
  auto run_of = [&](const std::bitset<256>& bytes) { g.steps_.push_back(Step{bytes, true, false}); };
  g.skip_.assign(pat.size() + 2, 0);

  size_t p = 0;
  while (p < pat.size()) {
    const auto c = static_cast<unsigned char>(pat[p]);
    if (c == '\\') {
      if (p + 1 >= pat.size()) {
        g.never_ = true;
        return g;
      }
      literal(static_cast<unsigned char>(pat[p + 1]));
      p += 2;
    } else if (c == '?') {
      g.steps_.push_back(Step{no_slash, false, false});
      ++p;
    } else if (c == '*') {
      size_t q = p + 1;
      while (q < pat.size() && pat[q] == '*') ++q;
      const bool doubled = q - p >= 2;
      const bool after_boundary = p == 0 || pat[p - 1] == '/';
      const bool before_boundary = q == pat.size() || pat[q] == '/' ||
                                   (pat[q] == '\\' && q + 1 < pat.size() && pat[q + 1] == '/');
      if (doubled && after_boundary && before_boundary) {
        if (q < pat.size() && pat[q] == '/') {
          // "**/": any directories, or none (from its entry only).
          const uint32_t entry = static_cast<uint32_t>(g.steps_.size());
          Step pass;
          pass.pass = true;
          g.steps_.push_back(pass);
          run_of(any);
          literal('/');
          g.skip_[entry] = entry + 3;
          ++q;
        } else {
          run_of(any);
        }
      } else {
        run_of(pathname ? no_slash : any);
      }
      p = q;
    } else if (c == '[') {
      Step s;
      size_t end = 0;
      bool negated = false;
      // Byte 0 is left out, so no class matches it, negated or not. A malformed bracket already
      // fails at the first byte tried, and `end` comes out the same for each.
      for (unsigned t = 1; t < 256; ++t) {
        auto held = bracket_holds(pat, p, static_cast<unsigned char>(t), &end, &negated);
        if (!held) {
          g.never_ = true;
          return g;
        }
        if (*held != negated) s.bytes.set(t);
      }
      // Cleared after negation, or "[!a]" would take a slash.
      if (pathname) s.bytes.reset('/');
      g.steps_.push_back(s);
      p = end + 1;
    } else {
      literal(c);
      ++p;
    }
  }
  g.skip_.resize(g.steps_.size() + 1);
  return g;
}

bool Glob::matches(std::string_view text) const {
  if (never_) return false;
  const size_t n = steps_.size();
  // n steps have n + 1 states: 63 steps fit one word, 64 need two.
  const size_t words = (n + 1 + 63) / 64;
  thread_local std::vector<uint64_t> cur, next;
  cur.assign(words, 0);
  next.assign(words, 0);
  auto has = [](const std::vector<uint64_t>& v, size_t i) { return (v[i >> 6] >> (i & 63)) & 1; };
  auto put = [](std::vector<uint64_t>& v, size_t i) { v[i >> 6] |= uint64_t{1} << (i & 63); };
  // States reachable without input; every edge leads forward, so one
  // ascending pass settles them.
  auto close = [&](std::vector<uint64_t>& v) {
    for (size_t i = 0; i < n; ++i) {
      if (!has(v, i)) continue;
      if (steps_[i].repeat || steps_[i].pass) put(v, i + 1);
      if (skip_[i] != 0) put(v, skip_[i]);
    }
  };
  put(cur, 0);
  close(cur);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::fill(next.begin(), next.end(), 0);
    bool alive = false;
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t bits = cur[w]; bits != 0; bits &= bits - 1) {
        const size_t i = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
        // The accepting state n takes no byte, so it drops out when more text follows.
        if (i >= n || steps_[i].pass || !steps_[i].bytes.test(c)) continue;
        put(next, steps_[i].repeat ? i : i + 1);
        alive = true;
      }
    }
    if (!alive) return false;
    close(next);
    cur.swap(next);
  }
  return has(cur, n);
}

}  // namespace pelnar::ingest
