/*
 * Builds one message from a failed check's reason, condition and place, and throws it as
 * InvariantError.
 */
#include "util/assert.h"

namespace pelnar {

void invariant_failed(const char* cond, const char* why, const char* file, int line) {
  throw InvariantError(std::string("internal invariant violated: ") + why + " (" + cond +
                       " at " + file + ":" + std::to_string(line) + ")");
}

}  // namespace pelnar
