#include "util/memory.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelnar::util {

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {

#if defined(__GLIBC__)
constexpr int kMapAtLeast = 1 << 20;
constexpr int kTrimAbove = 4 << 20;
// The ceilings of glibc's dynamic thresholds on 64-bit systems.
constexpr int kMapCeiling = 32 << 20;
constexpr int kTrimCeiling = 64 << 20;
#endif

// Builds running side by side in one process share the setting: the last
// one out restores it.
std::atomic<int> holders{0};

}  // namespace

ReturnLargeBlocks::ReturnLargeBlocks() {
  if (holders.fetch_add(1) != 0) return;
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kMapAtLeast);
  ::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
#endif
}

ReturnLargeBlocks::~ReturnLargeBlocks() {
  if (holders.fetch_sub(1) != 1) return;
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kMapCeiling);
  ::mallopt(M_TRIM_THRESHOLD, kTrimCeiling);
#endif
}

}  // namespace pelnar::util
