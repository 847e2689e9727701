#include "core/regex.h"

#include <rure.h>

#include "util/utf8.h"

namespace pelnar::core {
namespace {

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Owns one rure_captures for the duration of a search.
struct Captures {
  explicit Captures(rure* re) : c(rure_captures_new(re)) {}
  ~Captures() { rure_captures_free(c); }
  Captures(const Captures&) = delete;
  Captures& operator=(const Captures&) = delete;
  rure_captures* c;
};

}  // namespace

Result<std::shared_ptr<const Regex>, std::string> Regex::compile(std::string_view pattern) {
  rure_error* err = rure_error_new();
  if (err == nullptr) throw std::bad_alloc();
  rure* re = rure_compile(bytes(pattern), pattern.size(), RURE_DEFAULT_FLAGS, nullptr, err);
  if (re == nullptr) {
    std::string message = rure_error_message(err);
    rure_error_free(err);
    return Err(std::move(message));
  }
  rure_error_free(err);
  return std::shared_ptr<const Regex>(new Regex(re, std::string(pattern)));
}

Regex::Regex(rure* re, std::string pattern) : re_(re), pattern_(std::move(pattern)) {
  Captures caps(re_);
  group_count_ = rure_captures_len(caps.c);
  literals_ = literals_of(pattern_);
  if (auto head = rest_head_of(pattern_)) {
    head_ = rure_compile(bytes(*head), head->size(), RURE_DEFAULT_FLAGS, nullptr, nullptr);
    if (head_ != nullptr) {
      Captures head_caps(head_);
      if (rure_captures_len(head_caps.c) != group_count_) {
        rure_free(head_);
        head_ = nullptr;
      }
    }
  }
}

std::optional<std::string_view> Regex::rest_head_of(std::string_view p) {
  constexpr std::string_view kTails[] = {"[\\s\\S]*$", "[\\S\\s]*$"};
  size_t tail = std::string_view::npos;
  for (std::string_view t : kTails)
    if (p.ends_with(t)) tail = p.size() - t.size();
  if (tail == std::string_view::npos) return std::nullopt;
  // The tail must be a class of its own at the top level: read the head
  // token by token.
  int depth = 0;
  size_t i = 0;
  while (i < tail) {
    const char c = p[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      // A class, classes nested in it included; a `]` first (after a `^`)
      // is literal.
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      int classes = 1;
      while (j < p.size() && classes > 0) {
        if (p[j] == '\\') {
          j += 2;
          continue;
        }
        if (p[j] == '[') ++classes;
        if (p[j] == ']') --classes;
        ++j;
      }
      if (classes > 0) return std::nullopt;
      i = j;
    } else if (c == '(') {
      // Plain, non-capturing and named groups; a flag group (which could
      // change what the tail means) is not read.
      const std::string_view rest = p.substr(i + 1);
      if (rest.starts_with('?') && !rest.starts_with("?:") && !rest.starts_with("?P<") && !rest.starts_with("?<"))
        return std::nullopt;
      ++depth;
      ++i;
    } else if (c == ')') {
      if (--depth < 0) return std::nullopt;
      ++i;
    } else if (c == '|' && depth == 0) {
      return std::nullopt;
    } else {
      ++i;
    }
  }
  if (i != tail || depth != 0) return std::nullopt;
  return p.substr(0, tail);
}

std::optional<Regex::Literals> Regex::literals_of(std::string_view p) {
  // Characters that stand for themselves wherever they appear outside a
  // class, in any mode the expression can set without a group.
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/' ||
           c == ':' || c == '@' || c == '=' || c == ',' || c == '<' || c == '>' || c == '!' || c == '%' ||
           c == ';' || c == '\'' || c == '"';
  };
  Literals out;
  if (!p.empty() && p.front() == '^') {
    out.at_start = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '$') {
    out.at_end = true;
    p.remove_suffix(1);
  }
  bool grouped = false;
  if (p.size() >= 2 && p.front() == '(' && p.back() == ')') {
    grouped = true;
    p = p.substr(1, p.size() - 2);
    if (p.starts_with("?:")) p.remove_prefix(2);
  }
  std::string current;
  for (char c : p) {
    if (c == '|' && grouped) {
      out.alternatives.push_back(std::move(current));
      current.clear();
    } else if (plain(c)) {
      current.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  out.alternatives.push_back(std::move(current));
  return out;
}

Regex::~Regex() {
  rure_free(re_);
  if (head_ != nullptr) rure_free(head_);
}

bool Regex::is_match(std::string_view text) const {
  if (literals_) {
    for (const std::string& a : literals_->alternatives) {
      if (literals_->at_start && literals_->at_end) {
        if (text == a) return true;
      } else if (literals_->at_start) {
        if (text.starts_with(a)) return true;
      } else if (literals_->at_end) {
        if (text.ends_with(a)) return true;
      } else if (text.find(a) != std::string_view::npos) {
        return true;
      }
    }
    return false;
  }
  return rure_is_match(re_, bytes(text), text.size(), 0);
}

bool Regex::find_at(std::string_view text, size_t from, std::vector<std::optional<RegexSpan>>& groups) const {
  auto search = [&](rure* re) {
    Captures caps(re);
    groups.assign(group_count_, std::nullopt);
    if (!rure_find_captures(re, bytes(text), text.size(), from, caps.c)) return false;
    for (size_t i = 0; i < group_count_; ++i) {
      rure_match m;
      if (rure_captures_at(caps.c, i, &m)) groups[i] = RegexSpan{m.start, m.end};
    }
    return true;
  };
  if (head_ == nullptr) return search(re_);
  // The tail matches any rest of well-formed text (a byte that is not
  // UTF-8 is no character for it): the whole expression matches where the
  // head first does, its groups the head's.
  if (!search(head_)) return false;
  if (utf8::valid(text.substr(groups[0]->end))) {
    groups[0]->end = text.size();
    return true;
  }
  return search(re_);
}

std::optional<size_t> Regex::group_index(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const int32_t i = rure_capture_name_index(re_, std::string(name).c_str());
  if (i < 0) return std::nullopt;
  return static_cast<size_t>(i);
}

}  // namespace pelnar::core
