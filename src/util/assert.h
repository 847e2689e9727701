// Invariant checks that stay on in release builds. A violated invariant is a
// bug in this system, never bad input: it throws `InvariantError`, which every
// thread body and Python entry point catches and reports (a RuntimeError
// carrying the text at the Python boundary), so it never kills the process.
#pragma once

#include <stdexcept>
#include <string>

namespace pelnar {

struct InvariantError : std::logic_error {
  using std::logic_error::logic_error;
};

[[noreturn]] void invariant_failed(const char* cond, const char* why, const char* file,
                                   int line);

}  // namespace pelnar

// PELNAR_ASSERT(cond, "why"): `why` says what the invariant protects.
#define PELNAR_ASSERT(cond, why)                                       \
  do {                                                                 \
    if (!(cond)) [[unlikely]]                                          \
      ::pelnar::invariant_failed(#cond, why, __FILE__, __LINE__);      \
  } while (0)
