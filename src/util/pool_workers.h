// The shared pool's worker threads, started ahead of the work that needs
// them.
#pragma once

namespace pelnar::util {

// Has every worker thread of the shared pool running before it returns (or
// after a short wait when some are busy elsewhere). The pool starts its
// workers only when parallel work first asks for them, and a worker it
// cannot start (no address space left for its stack) ends the process; a
// build calls this first, while memory is still to be had, so that its
// later phases find the workers there.
void start_pool_workers();

}  // namespace pelnar::util
