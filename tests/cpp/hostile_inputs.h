// The crash sweep's adversarial texts, per language: code points placed
// after punctuation, NUL bytes, random bytes, deep nesting, deep
// indentation and long runs of one character. Shared by the crash sweep
// (core_hostile_input_test), the scanner nesting sweep and the
// patched-scanner comparison (grammar_patches_test), with how a child that
// ran an input ended.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>

#include "language/support_lang.h"

namespace pelnar::hostile {

using language::SupportLang;

// How a child process ended, from its wait status (-1: it never ran).
inline std::string describe(int status) {
  if (status == -1) return "fork failed";
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// Whether the child ran and exited with 0.
inline bool clean(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

struct Hostile {
  std::string what;
  std::string text;
};

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

inline std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// One line holding most punctuation: every code point below is placed after
// each of its punctuation characters.
constexpr std::string_view kPunctuation =
    "a=f(b,\"c\",'d'){[e]}<g/>#h\n//i/*j*/$k@l%m^n&o*p-q+r~s!t?u:v;w|x`y`\\z.0\n";

// A longer text with strings, a heredoc, a block scalar and an indented
// block: places where external scanners keep state. Fewer code points per
// position here, rotating so each position sees different ones.
constexpr std::string_view kTemplate =
    "a = f(b, \"c\\n${d}\", 'e') { [g] } <h i=\"j\">k</h> # l\n"
    "<<EOF\nx\nEOF\n"
    "def f():\n  if x:\n    - y: |\n      z\n  r\"\"\"s\"\"\" `t` @u\n";

// Nesting units: each pair opens and closes one level.
struct Nest {
  const char* name;
  const char* open;
  const char* close;
};
constexpr Nest kNests[] = {
    {"parens", "(", ")"},
    {"brackets", "[", "]"},
    {"braces", "{", "}"},
    {"tags", "<a>", "</a>"},
    {"call", "f(", ")"},
    {"blocks", "if x {\n", "}\n"},
    {"begin-end", "begin\n", "end\n"},
    {"do-end", "do\n", "end\n"},
    {"quotes", "> ", ""},
    {"interpolation", "\"${", "}\""},
    {"subshell", "$(", ")"},
    {"list-items", "- ", ""},
    {"map-in-list", "- a: ", ""},
    {"flow-maps", "{a: ", "}"},
};

// Indentation units: line i is indented i times by the unit. Tried on the
// languages where indentation is syntax.
struct Indent {
  const char* name;
  const char* unit;
  const char* line;
};
constexpr Indent kIndents[] = {
    {"mapping", " ", "a:\n"},
    {"sequence", " ", "- \n"},
    {"sequence-map", " ", "- a:\n"},
    {"python-block", " ", "if x:\n"},
    {"tab-block", "\t", "do\n"},
    {"list", " ", "* a\n"},
};
constexpr SupportLang kIndentLangs[] = {SupportLang::Python, SupportLang::Yaml,  SupportLang::Haskell,
                                        SupportLang::Markdown, SupportLang::Scala, SupportLang::Make};

constexpr size_t kDepth = 2000;
constexpr size_t kIndentDepth = 2000;
constexpr size_t kRun = 4000;

inline std::vector<char32_t> code_points() {
  // One from every plane, and several from the ranges just past Latin-1.
  std::vector<char32_t> points = {0x00A0, 0x00FF, 0x0100, 0x0130, 0x0391, 0x05D0, 0x0660, 0x0E01, 0x1680,
                                  0x2028, 0x3000, 0x4E00, 0xFEFF, 0xFFFD, 0xFFFF};
  for (char32_t plane = 1; plane <= 16; ++plane) points.push_back(plane << 16 | 0x0100);
  points.push_back(0x10FFFF);
  return points;
}

inline std::string with_point(std::string_view text, size_t after, char32_t p) {
  std::string t(text.substr(0, after + 1));
  append_utf8(t, p);
  t += text.substr(after + 1);
  return t;
}

inline std::string point_name(char32_t p, size_t after) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "U+%04X after byte %zu", static_cast<unsigned>(p), after);
  return buf;
}

inline void add_short_inputs(std::vector<Hostile>& out) {
  // NUL bytes.
  out.push_back({"NUL", std::string(1, '\0')});
  out.push_back({"NUL run", std::string(4096, '\0')});
  for (size_t i = 0; i < kTemplate.size(); i += 5) {
    std::string t(kTemplate);
    t.insert(i, 1, '\0');
    out.push_back({"NUL at byte " + std::to_string(i), t});
  }
  // Random bytes (not UTF-8) and random code points, with a fixed seed.
  std::mt19937 rng(0x5eed);
  for (int k = 0; k < 16; ++k) {
    std::string t;
    for (int i = 0; i < 256; ++i) t += static_cast<char>(rng() & 0xFF);
    out.push_back({"random bytes #" + std::to_string(k), t});
    std::string u;
    for (int i = 0; i < 128; ++i) {
      char32_t c = rng() % 0x110000;
      if (c >= 0xD800 && c < 0xE000) c = 'x';
      append_utf8(u, c);
    }
    out.push_back({"random code points #" + std::to_string(k), u});
  }
}

// Under the sanitizers (several times slower) the sweep keeps the short
// inputs: code points, NUL bytes and random text.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kShortSweep = true;
#else
constexpr bool kShortSweep = false;
#endif

inline std::vector<Hostile> hostile_inputs(SupportLang lang) {
  std::vector<Hostile> out;
  const std::vector<char32_t> points = code_points();
  for (size_t i = 0; i < kPunctuation.size(); ++i) {
    if (!std::ispunct(static_cast<unsigned char>(kPunctuation[i]))) continue;
    for (char32_t p : points) out.push_back({"line: " + point_name(p, i), with_point(kPunctuation, i, p)});
  }
  for (size_t i = 0, k = 0; i < kTemplate.size(); ++i) {
    const char c = kTemplate[i];
    if (!(std::ispunct(static_cast<unsigned char>(c)) || c == ' ' || c == '\n')) continue;
    for (int j = 0; j < 3; ++j, ++k) {
      const char32_t p = points[k % points.size()];
      out.push_back({"template: " + point_name(p, i), with_point(kTemplate, i, p)});
    }
  }
  add_short_inputs(out);
  if (kShortSweep) return out;
  // Deep nesting.
  for (const Nest& n : kNests) {
    out.push_back({std::string("open ") + n.name, repeat(n.open, kDepth)});
    out.push_back({std::string("nested ") + n.name, repeat(n.open, kDepth) + "x" + repeat(n.close, kDepth)});
  }
  if (std::find(std::begin(kIndentLangs), std::end(kIndentLangs), lang) != std::end(kIndentLangs)) {
    for (const Indent& in : kIndents) {
      std::string t;
      for (size_t i = 0; i < kIndentDepth; ++i) t += repeat(in.unit, i) + in.line;
      out.push_back({std::string("indented ") + in.name, t});
    }
  }
  // Long runs of one character.
  for (std::string_view unit : {"a", " ", "\n", "\t", "(", ")", "\"", "'", "`", "#", "\\", "/", "*", "-", "<", "{",
                                "$", "\xC3\xA9", "\xF0\x9F\x98\x80", "\r"}) {
    out.push_back({"run of '" + std::string(unit) + "'", repeat(unit, kRun)});
  }
  return out;
}

}  // namespace pelnar::hostile
