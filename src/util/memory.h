// Handing freed memory back to the system.
#pragma once

namespace pelnar::util {

// Returns the allocator's free pages to the system after large frees. With
// glibc every thread that allocated keeps its own arena, whose freed pages
// no other thread reuses; elsewhere this does nothing.
void return_free_memory();

// While one lives, blocks of a mebibyte and more are mapped on their own
// (so freeing one returns it to the system at once) and a thread arena
// gives back the free memory at its top once a few mebibytes gather there.
// glibc otherwise raises both thresholds as large blocks are freed (up to
// 32 MiB and 64 MiB), after which the big lists of a build's later phases
// land in the arenas and their freed pages stay resident; malloc_trim
// cannot reach the top of a thread arena. The thresholds are process-wide:
// on the way out they are set to the ceilings glibc's own adjustment
// reaches, which keeps the allocator's usual behaviour for small blocks.
// Elsewhere this does nothing.
class ReturnLargeBlocks {
 public:
  ReturnLargeBlocks();
  ~ReturnLargeBlocks();
  ReturnLargeBlocks(const ReturnLargeBlocks&) = delete;
  ReturnLargeBlocks& operator=(const ReturnLargeBlocks&) = delete;
};

}  // namespace pelnar::util
