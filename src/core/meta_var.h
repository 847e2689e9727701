// Meta-variables ($A, $$$ARGS, ...), the process-wide interner of their
// names, and the environment that records what one match has bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/node.h"

namespace pelnar::core {

class Matcher;

// An interned meta-variable name: stored once per process, never freed,
// compared by text. Only intern_var makes one.
class VarName {
 public:
  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  friend bool operator==(VarName a, VarName b) { return a.text_ == b.text_; }
  friend bool operator==(VarName a, std::string_view b) { return a.text_ == b; }

 private:
  friend VarName intern_var(std::string_view name);
  explicit VarName(std::string_view text) : text_(text) {}
  std::string_view text_;
};

VarName intern_var(std::string_view name);

struct MetaVariable {
  enum class Kind : uint8_t {
    Capture,       // $VAR (named), $$VAR (not named)
    Dropped,       // $_, $_VAR, $$_, $$_VAR
    Ellipsis,      // $$$, $$$_, $$$_VAR
    MultiCapture,  // $$$VAR
  };
  Kind kind;
  std::optional<VarName> name;  // Capture and MultiCapture only
  bool named = false;           // Capture and Dropped only

  static MetaVariable capture(VarName n, bool named) { return {Kind::Capture, n, named}; }
  static MetaVariable dropped(bool named) { return {Kind::Dropped, std::nullopt, named}; }
  static MetaVariable ellipsis() { return {Kind::Ellipsis, std::nullopt, false}; }
  static MetaVariable multi(VarName n) { return {Kind::MultiCapture, n, false}; }

  // The anonymous ellipsis and the multi capture.
  bool is_ellipsis() const { return kind == Kind::Ellipsis || kind == Kind::MultiCapture; }
  friend bool operator==(const MetaVariable& a, const MetaVariable& b) {
    return a.kind == b.kind && a.name == b.name && a.named == b.named;
  }
};

// Reads a whole leaf text as a meta-variable written with character `c`
// (one to four bytes of UTF-8); none when it is not one.
std::optional<MetaVariable> extract_meta_var(std::string_view text, char32_t c);

struct Checkpoint {
  size_t singles = 0;
  size_t multis = 0;
  size_t transformed = 0;
  size_t undo = 0;
};

class MetaVarEnv {
 public:
  MetaVarEnv() = default;
  MetaVarEnv(MetaVarEnv&&) noexcept = default;
  MetaVarEnv& operator=(MetaVarEnv&&) noexcept = default;
  // Copies are explicit (clone) so that none happens by accident.
  MetaVarEnv(const MetaVarEnv&) = delete;
  MetaVarEnv& operator=(const MetaVarEnv&) = delete;

  // Binds or re-binds a single capture. A name already bound to a node that
  // does not match `node` exactly refuses (false) and nothing changes.
  bool insert(VarName name, Node node);
  // Binds or re-binds a multi capture; a re-bind must agree on named nodes.
  bool insert_multi(VarName name, std::vector<Node> nodes);
  // Stores a transformed text, de-indented by its source's indentation.
  void insert_transformation(const MetaVariable& source, VarName name, std::string text);

  Checkpoint checkpoint();
  void rollback_to(const Checkpoint& cp);
  void commit_to(const Checkpoint& cp);
  uint32_t depth() const { return depth_; }

  // Whether `rule` matches `node` given the current bindings; leaves the
  // environment as it was.
  bool probe(const Matcher& rule, Node node);

  // Empties every list, keeping their storage.
  void reset_for_reuse();
  MetaVarEnv clone() const;

  std::optional<Node> get_match(std::string_view name) const;
  const std::vector<Node>* get_multiple_matches(std::string_view name) const;
  std::optional<std::string_view> get_transformed(std::string_view name) const;
  // The text of a variable's value: a single capture's node text (or its
  // transformed text), or the text spanned by a non-empty multi capture.
  std::optional<std::string_view> get_var_bytes_impl(const MetaVariable& var) const;

  const std::vector<std::pair<VarName, Node>>& singles() const { return singles_; }
  const std::vector<std::pair<VarName, std::vector<Node>>>& multis() const { return multis_; }
  const std::vector<std::pair<VarName, std::string>>& transformed() const { return transformed_; }
  bool empty() const { return singles_.empty() && multis_.empty() && transformed_.empty(); }

 private:
  struct UndoSingle {
    size_t index;
    Node previous;
  };
  struct UndoMulti {
    size_t index;
    std::vector<Node> previous;
  };
  struct UndoTransformed {
    size_t index;
    std::string previous;
  };
  using Undo = std::variant<UndoSingle, UndoMulti, UndoTransformed>;

  std::vector<std::pair<VarName, Node>> singles_;
  std::vector<std::pair<VarName, std::vector<Node>>> multis_;
  std::vector<std::pair<VarName, std::string>> transformed_;
  std::vector<Undo> undo_;
  uint32_t depth_ = 0;
};

// A matched node with the environment it owns.
struct NodeMatch {
  Node node;
  MetaVarEnv env;
};

// The environment of one evaluation, held copy-on-write. An owned holder
// writes straight into an environment its caller lets it change; a borrowed
// holder reads the caller's environment and makes a private copy at the
// first write, so a failed attempt never copies and never changes it.
class EnvHolder {
 public:
  static EnvHolder owned(MetaVarEnv& env) { return EnvHolder(&env, &env); }
  static EnvHolder borrowed(const MetaVarEnv& env) { return EnvHolder(nullptr, &env); }

  EnvHolder(EnvHolder&&) noexcept = default;
  EnvHolder(const EnvHolder&) = delete;
  EnvHolder& operator=(const EnvHolder&) = delete;

  bool is_owned() const { return mut_ != nullptr; }
  const MetaVarEnv& get() const { return *read_; }
  // The environment for writing; a borrowed holder copies it first.
  MetaVarEnv& to_mut();

  // A checkpoint of the holder: a checkpoint of the environment when owned,
  // the borrowed reference otherwise.
  struct Mark {
    bool was_owned;
    Checkpoint cp;
  };
  Mark checkpoint();
  void rollback(const Mark& mark);
  void commit(const Mark& mark);

  // The environment as an owned value: moves a private copy out, or clones.
  // Only for borrowed holders (an owned holder's environment is the caller's).
  MetaVarEnv take_copy() &&;

 private:
  EnvHolder(MetaVarEnv* mut, const MetaVarEnv* read) : mut_(mut), read_(read), base_(read) {}
  MetaVarEnv* mut_;          // writable environment, or null while borrowed
  const MetaVarEnv* read_;   // what reads see
  const MetaVarEnv* base_;   // the caller's environment
  std::unique_ptr<MetaVarEnv> copy_;
};

// Compares two nodes exactly: the same node; else equal text when either has
// no named children; else equal kind, equal child counts and every child
// pair matching exactly. Iterative: deep trees cannot exhaust the stack.
bool does_node_match_exactly(const Node& a, const Node& b);

}  // namespace pelnar::core
