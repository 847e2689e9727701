#include "util/memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <malloc.h>
#endif

namespace pelnar::util {

namespace {

// Below this resident set free pages are kept: a trim is skipped, and
// large blocks are not mapped on their own. Each page given back is given
// by a call of its own that flushes the TLB of every core running one of
// the process's threads, and each taken again is faulted in afresh; in a
// small process that costs the threads still working more than the pages
// are worth.
constexpr uint64_t kKeepFloor = uint64_t{256} << 20;

bool below_keep_floor() {
  const std::optional<uint64_t> resident = resident_bytes();
  return resident && *resident < kKeepFloor;
}

void trim_now() {
#if defined(__GLIBC__)
  if (!glibc_allocates() || below_keep_floor()) return;
  ::malloc_trim(0);
#endif
}

// The trimmers alive, the latest last; requests go to the latest.
std::mutex trimmers_mu;
std::vector<TrimBeside*>& trimmers() {
  static std::vector<TrimBeside*> v;
  return v;
}

}  // namespace

bool glibc_allocates() {
#if defined(__GLIBC__)
  static const bool yes = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr) return false;
    void* own = ::dlsym(libc, "malloc");
    ::dlclose(libc);
    return own != nullptr && ::dlsym(RTLD_DEFAULT, "malloc") == own;
  }();
  return yes;
#else
  return false;
#endif
}

void return_free_memory() {
  {
    std::lock_guard lock(trimmers_mu);
    if (!trimmers().empty()) {
      trimmers().back()->request();
      return;
    }
  }
  trim_now();
}

struct TrimBeside::State {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t asked = 0;  // requests made
  uint64_t met = 0;    // requests met by a finished pass
  uint64_t passes = 0;
  bool stop = false;
  std::thread thread;
};

TrimBeside::TrimBeside() : state_(std::make_unique<State>()) {
  try {
    state_->thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return;  // requests are carried out by their callers
  }
  std::lock_guard lock(trimmers_mu);
  trimmers().push_back(this);
}

TrimBeside::~TrimBeside() {
  {
    std::lock_guard lock(trimmers_mu);
    auto& v = trimmers();
    for (size_t i = v.size(); i-- > 0;) {
      if (v[i] == this) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

void TrimBeside::request() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->asked;
  }
  state_->cv.notify_all();
}

void TrimBeside::flush() {
  std::unique_lock lock(state_->mu);
  if (!state_->thread.joinable()) return;
  state_->cv.wait(lock, [&] { return state_->met == state_->asked; });
}

uint64_t TrimBeside::passes() const {
  std::lock_guard lock(state_->mu);
  return state_->passes;
}

void TrimBeside::run() {
  std::unique_lock lock(state_->mu);
  while (true) {
    state_->cv.wait(lock, [&] { return state_->asked != state_->met || state_->stop; });
    if (state_->asked == state_->met) return;  // stopping, nothing pending
    const uint64_t meeting = state_->asked;
    lock.unlock();
    trim_now();
    lock.lock();
    state_->met = meeting;
    ++state_->passes;
    state_->cv.notify_all();
  }
}

FreeBeside::~FreeBeside() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void FreeBeside::start(std::function<void()> body) {
  try {
    threads_.emplace_back(std::move(body));
  } catch (const std::exception&) {
    // The body goes unrun, and with it the value, here.
  }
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
  if (!glibc_allocates() || below_keep_floor()) return;
  holding_ = true;
  if (holders.fetch_add(1) != 0) return;
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kMapAtLeast);
  ::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
#endif
}

ReturnLargeBlocks::~ReturnLargeBlocks() {
  if (!holding_ || holders.fetch_sub(1) != 1) return;
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kMapCeiling);
  ::mallopt(M_TRIM_THRESHOLD, kTrimCeiling);
#endif
}

std::optional<uint64_t> resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // Total pages, then resident pages.
  unsigned long long total = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &total, &resident) != 2) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

}  // namespace pelnar::util
