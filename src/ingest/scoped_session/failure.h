// What a scoped session reports when something thrown reaches it: an
// invariant stop inside the resolver, the interner running out of ids, an
// allocation failure.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "resolve/scoped_universe/universe.h"
#include "util/out_of_memory.h"

namespace pelnar::ingest::scoped {

// "scoped: " followed by the thrown failure's text, or by the text that
// says memory ran out in the scoped resolution.
inline resolve::ScopedError failure_of(std::exception_ptr p) {
  constexpr std::string_view kPhase = "compose (scoped resolution)";
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return resolve::ScopedError{"scoped: " + util::failure_text(kPhase, e.what())};
  } catch (...) {
    return resolve::ScopedError{"scoped: " + util::failure_text(kPhase, "unknown failure")};
  }
}

}  // namespace pelnar::ingest::scoped
