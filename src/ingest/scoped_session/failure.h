// What a scoped session reports when something thrown reaches it: an
// invariant stop inside the resolver, the interner running out of ids, an
// allocation failure.
#pragma once

#include <exception>
#include <string>

#include "resolve/scoped_universe/universe.h"

namespace pelnar::ingest::scoped {

// "scoped: " followed by the thrown failure's text.
inline resolve::ScopedError failure_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return resolve::ScopedError{std::string("scoped: ") + e.what()};
  } catch (...) {
    return resolve::ScopedError{"scoped: unknown failure"};
  }
}

}  // namespace pelnar::ingest::scoped
