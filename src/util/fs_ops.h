// The few file-system calls that publish or remove data (rename, link,
// fsync, unlink and tree removal), behind one seam so that tests can make
// any one of them fail. Each answers like the system call it wraps: 0, or
// -1 with errno set. Without a fault hook they are the plain calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace pelnar::util::fs_ops {

enum class Op : uint8_t { Rename, Link, Fsync, Remove };

// Asked before each operation with the operation and its (first) path; a
// positive answer is the errno the operation then fails with, untouched.
// A negative answer to Fsync skips the sync and reports success (tests that
// cannot lose power need not wait for the disk).
using FaultHook = std::function<int(Op, std::string_view path)>;

// Installs `hook` (an empty one removes it). For tests: install it only
// while no other thread uses these calls.
void set_fault_hook(FaultHook hook);

int rename(const char* from, const char* to);
// Swaps two existing names atomically (renameat2 RENAME_EXCHANGE).
int rename_exchange(const char* a, const char* b);
int link(const char* from, const char* to);
// `path` names the file behind `fd`, for the hook only.
int fsync(int fd, const char* path);
// Asks the kernel to start writing the file's dirty pages to disk without
// waiting for the writes, so the fsync that must come before publication
// finds less to wait for (submitting them can still wait, when the block
// layer throttles a writer with many writes in flight). It guarantees
// nothing: failures are ignored, and the later fsync reports any write
// error.
void start_writeback(int fd);
int unlink(const char* path);
// Removes `path` and, for a directory, everything below it; a missing path
// is no error. A failure may leave part of the tree behind.
int remove_tree(const char* path);

}  // namespace pelnar::util::fs_ops
