/*
 * Puts a replaceable hook in front of the system calls that publish or remove data. A wrapper that
 * consults the hook turns a positive answer into errno and -1 before it touches the disk;
 * start_writeback does not ask. The hook is shared by the whole process under a mutex, and an
 * atomic flag lets calls skip that mutex while none is installed.
 */
#include "util/fs_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace pelnar::util::fs_ops {

namespace {

std::mutex g_hook_mu;
std::shared_ptr<FaultHook> g_hook;
std::atomic<bool> g_hooked{false};

// The hook's errno for this call, 0 to go ahead.
int injected(Op op, const char* path) {
  if (!g_hooked.load(std::memory_order_acquire)) return 0;
  std::shared_ptr<FaultHook> hook;
  {
    // Only the pointer is copied under the mutex. The hook runs after its release, so it may
    // itself call set_fault_hook, and the copy keeps it alive if it is replaced meanwhile.
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  return hook && *hook ? (*hook)(op, path) : 0;
}

int fail(int e) {
  errno = e;
  return -1;
}

}  // namespace

void set_fault_hook(FaultHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = hook ? std::make_shared<FaultHook>(std::move(hook)) : nullptr;
  g_hooked.store(g_hook != nullptr, std::memory_order_release);
}

int rename(const char* from, const char* to) {
  if (int e = injected(Op::Rename, from); e > 0) return fail(e);
  return ::rename(from, to);
}

int rename_exchange(const char* a, const char* b) {
  if (int e = injected(Op::Rename, a); e > 0) return fail(e);
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

int link(const char* from, const char* to) {
  if (int e = injected(Op::Link, from); e > 0) return fail(e);
  return ::link(from, to);
}

int fsync(int fd, const char* path) {
  const int e = injected(Op::Fsync, path);
  if (e < 0) return 0;  // skipped
  if (e > 0) return fail(e);
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void start_writeback(int fd) {
#if defined(__linux__)
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

int unlink(const char* path) {
  if (int e = injected(Op::Remove, path); e > 0) return fail(e);
  return ::unlink(path);
}

int remove_tree(const char* path) {
  if (int e = injected(Op::Remove, path); e > 0) return fail(e);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // remove_all reports through ec and not errno, so the code is carried over for callers that read
  // errno.
  if (ec) return fail(ec.value());
  return 0;
}

}  // namespace pelnar::util::fs_ops
