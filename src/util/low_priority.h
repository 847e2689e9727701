// Work that nothing waits on until a later step, run so that it takes the
// shared pool's threads only when the build's own steps leave some free.
#pragma once

#include <tbb/task_arena.h>

#include <utility>

namespace pelnar::util {

// Runs `body` in a task arena of low priority and returns what it returns;
// the calling thread always works the arena's own tasks.
template <class F>
decltype(auto) at_low_priority(F&& body) {
  tbb::task_arena arena(tbb::task_arena::automatic, 1, tbb::task_arena::priority::low);
  return arena.execute(std::forward<F>(body));
}

}  // namespace pelnar::util
