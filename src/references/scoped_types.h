// The type bindings of one file, each held in the scope that binds it: what
// a name read somewhere in the file is bound to there, and what that makes
// of a call whose receiver is the name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "references/walk.h"

namespace pelnar::references {

class ScopedTypes {
 public:
  // What the innermost scope binding a name makes of it.
  struct Bound {
    // The type, where every binding of the name in that scope gives the
    // same one; none where one gives none (a local of a call's value, an
    // untyped parameter) or two disagree.
    std::optional<std::string_view> type;
    uint8_t origin = 0;        // BindOrigin of the type: the lowest of its bindings
    bool in_function = false;  // bound by a function: a parameter, a receiver, a local
  };

  // `bindings` (and the texts they view) must outlive this. Return types
  // are no binding of a name that is read.
  explicit ScopedTypes(std::span<const RawBinding> bindings);

  // How `name` is bound at byte `at`: by the innermost scope holding `at`
  // that binds it, whatever its namesakes in other scopes are; none where
  // no scope does.
  std::optional<Bound> at(std::string_view name, uint32_t at) const;

  // The texts of the types bindings make together, which a Bound's type may
  // view: kept alive by whoever keeps those views.
  std::vector<std::unique_ptr<std::string>> take_texts() { return std::move(merged_); }

 private:
  struct Scope {
    uint32_t start = 0;
    uint32_t end = 0;
    size_t parent = SIZE_MAX;  // the innermost scope of the name holding this one
    Bound bound;
  };
  struct Named {
    uint64_t hash = 0;
    std::string_view name;
    size_t begin = 0, end = 0;  // its scopes in `scopes_`
  };
  // Each name's scopes, one run a name, ordered by start, outer first at
  // one start; the runs ordered by the name's hash, then by name.
  std::vector<Scope> scopes_;
  std::vector<Named> names_;
  // The types two bindings of a name make together (agreeing_type), each
  // held apart so that its text stays where it is when the list moves.
  std::vector<std::unique_ptr<std::string>> merged_;

  std::optional<std::string_view> agreeing_type(std::string_view a, std::string_view b);
};

// A call whose receiver is a plain name, read by the type bindings in its
// scope: the receiver's type where that scope gives one. A name a function
// binds (a parameter, a receiver, a local) is that binding there, never a
// type or a module of the name: such a call's qualifier is dropped, and the
// receiver's type decides, or else the call is only a guess by name.
// Returns how the receiver's name is bound, none for a call of another
// receiver or an unbound one.
std::optional<ScopedTypes::Bound> read_receiver(const ScopedTypes& types, RawRef& ref);

}  // namespace pelnar::references
