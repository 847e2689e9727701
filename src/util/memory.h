// Handing freed memory back to the system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelnar::util {

// Whether the process's malloc is glibc's own. Where another allocator
// stands in (one preloaded, or a sanitizer's), glibc's arenas hold nothing
// of ours, and the first call that reaches them sets them up without the
// locking that set-up assumes: two threads doing so at once crash. So
// nothing here calls into them then.
bool glibc_allocates();

// Returns the allocator's free pages to the system after large frees. With
// glibc every thread that allocated keeps its own arena, whose freed pages
// no other thread reuses; elsewhere, and where glibc's malloc is not the
// process's (glibc_allocates), this does nothing. A process holding less
// than 256 MiB resident keeps its pages: giving them back costs its
// working threads more than it saves. While a TrimBeside lives, this only
// asks its thread to do it and returns at once.
void return_free_memory();

// While one lives, `return_free_memory` hands the work (walking every
// arena and giving back its free pages, which costs milliseconds after a
// large phase) to a thread of its own: requests made while one runs are
// met by a single further pass. The destructor carries out a pending
// request and joins the thread. When the thread cannot start, requests are
// carried out by their callers as before.
class TrimBeside {
 public:
  TrimBeside();
  ~TrimBeside();
  TrimBeside(const TrimBeside&) = delete;
  TrimBeside& operator=(const TrimBeside&) = delete;

  // Waits until every request made so far has been carried out.
  void flush();
  // Passes carried out so far.
  uint64_t passes() const;

 private:
  friend void return_free_memory();
  void request();
  void run();

  struct State;
  std::unique_ptr<State> state_;
};

// Frees values on threads of their own, so the many small frees of a large
// structure (a symbol table, an interner) happen beside the caller's next
// steps. The destructor joins them; when a thread cannot start, the value
// is freed by the caller.
class FreeBeside {
 public:
  FreeBeside() = default;
  ~FreeBeside();
  FreeBeside(const FreeBeside&) = delete;
  FreeBeside& operator=(const FreeBeside&) = delete;

  template <class T>
  void drop(T&& value) {
    // The thread holds the only reference; without a thread, it goes here.
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    start([held = std::move(held)]() mutable { held.reset(); });
  }

 private:
  void start(std::function<void()> body);
  std::vector<std::thread> threads_;
};

// While one lives, blocks of a mebibyte and more are mapped on their own
// (so freeing one returns it to the system at once) and a thread arena
// gives back the free memory at its top once a few mebibytes gather there.
// glibc otherwise raises both thresholds as large blocks are freed (up to
// 32 MiB and 64 MiB), after which the big lists of a build's later phases
// land in the arenas and their freed pages stay resident; malloc_trim
// cannot reach the top of a thread arena. The thresholds are process-wide:
// on the way out they are set to the ceilings glibc's own adjustment
// reaches, which keeps the allocator's usual behaviour for small blocks.
// A process holding less than 256 MiB resident when one is made keeps the
// allocator as it is (as return_free_memory does): there every large block
// mapped afresh, faulted in and unmapped again costs the threads still
// working more than the pages are worth. Elsewhere, and where glibc's
// malloc is not the process's, this does nothing.
class ReturnLargeBlocks {
 public:
  ReturnLargeBlocks();
  ~ReturnLargeBlocks();
  ReturnLargeBlocks(const ReturnLargeBlocks&) = delete;
  ReturnLargeBlocks& operator=(const ReturnLargeBlocks&) = delete;

 private:
  bool holding_ = false;  // this one set the thresholds, or counts among those that did
};

// The process's resident set in bytes (Linux's /proc/self/statm), or none
// where it cannot be read.
std::optional<uint64_t> resident_bytes();

}  // namespace pelnar::util
