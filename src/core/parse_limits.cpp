#include "core/parse_limits.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "core/kind_walk.h"
#include "core/parse_limits_internal.h"

extern "C" {
// The regular-expression engine's allocator answers a failed allocation
// from these when they are set (deps/rure/lib.rs).
extern void* (*pelnar_rure_last_resort_take)(size_t);
extern bool (*pelnar_rure_last_resort_owns)(const void*);
extern void (*pelnar_rure_last_resort_give)(void*);
}

namespace pelnar::core {
namespace {

// Set aside at start-up and given back when an allocation inside the runtime
// fails, so that the failing parse can go on to its next progress check.
constexpr size_t kReserveBytes = size_t{64} << 20;

std::atomic<void*> g_reserve{nullptr};
std::atomic<uint64_t> g_failures{0};

thread_local int64_t tl_bytes = 0;
thread_local bool tl_alloc_failed = false;
thread_local uint64_t tl_fail_next = 0;  // allocations made to fail first, for tests
thread_local bool tl_fail_retries = false;  // and whether their retries fail too
thread_local ParseLimitScope* tl_scope = nullptr;
thread_local ParseUse tl_last;
thread_local uint64_t tl_total_work = 0;

// What the allocator holds for a block the hooks handed out.
int64_t usable(void* p);

// What one block of each of the runtime caches' size classes (a grown
// array may come back larger) and one leaf record take from the allocator,
// measured as the hooks measure it.
struct CachedBlockBytes {
  int64_t classes[PELNAR_CACHE_CLASSES];
  int64_t leaf;
};

const CachedBlockBytes& cached_block_bytes() {
  static const CachedBlockBytes sizes = [] {
    auto probe = [](size_t n) {
      void* p = std::malloc(n);
      const int64_t u = usable(p);
      std::free(p);
      return u;
    };
    CachedBlockBytes s{};
    for (unsigned i = 0; i < PELNAR_CACHE_CLASSES; ++i) s.classes[i] = probe(pelnar_cache_block_bytes(i));
    s.leaf = probe(pelnar_leaf_record_bytes());
    return s;
  }();
  return sizes;
}

// Bytes waiting in the thread's runtime caches. They stay in tl_bytes from
// the allocation that made them, so a parse that takes them back grows by
// what it takes only when they are left out of what is held.
int64_t cached_bytes() {
  uint32_t counts[PELNAR_CACHE_CLASSES] = {};
  uint32_t leaves = 0;
  ts_cc_thread_stats(counts, &leaves);
  const CachedBlockBytes& s = cached_block_bytes();
  int64_t total = static_cast<int64_t>(leaves) * s.leaf;
  for (unsigned i = 0; i < PELNAR_CACHE_CLASSES; ++i) total += static_cast<int64_t>(counts[i]) * s.classes[i];
  return total;
}

// What the thread's parses hold: the allocator's blocks outside the
// runtime's caches plus what the thread's arena has handed out since its
// last reset.
int64_t held_bytes() { return tl_bytes - cached_bytes() + static_cast<int64_t>(ts_arena_bytes()); }

// The last resort of an allocation that failed even after the reserve went
// back: blocks carved from a region mapped at start-up, of power-of-two
// sizes, freed onto a list of their size and taken again from there. The
// runtime never checks what its allocator returns, so an allocation it
// makes must not fail: the parse that took such a block stops at its next
// check and gives its blocks back, and a tree cursor or a query that took
// one goes on as usual. The region is small next to what the parses hold:
// it only has to carry the allocations between a failure and the check
// that ends the parse, over every thread at once.
constexpr size_t kLastResortBytes = size_t{32} << 20;
constexpr size_t kLastResortHeader = 16;  // the block's class; keeps the payload 16-byte aligned
constexpr size_t kLastResortMinBlock = 32;
constexpr unsigned kLastResortClasses = 21;  // blocks of 32 B up to the whole region

struct LastResort {
  char* base = nullptr;  // set once at start-up, never changed
  std::mutex mu;
  size_t top = 0;
  void* lists[kLastResortClasses] = {};
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> taken{0};
};

LastResort& last_resort() {
  static LastResort* r = [] {
    auto* lr = new LastResort;
    void* region = mmap(nullptr, kLastResortBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (region != MAP_FAILED) lr->base = static_cast<char*>(region);
    return lr;
  }();
  return *r;
}

bool in_last_resort(const void* p) {
  const LastResort& r = last_resort();
  return r.base && static_cast<const char*>(p) >= r.base && static_cast<const char*>(p) < r.base + kLastResortBytes;
}

size_t last_resort_block(unsigned cls) { return kLastResortMinBlock << cls; }

unsigned last_resort_class(const void* p) {
  uint64_t cls = 0;
  std::memcpy(&cls, reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) - kLastResortHeader), sizeof cls);
  return static_cast<unsigned>(cls);
}

size_t last_resort_size(const void* p) { return last_resort_block(last_resort_class(p)) - kLastResortHeader; }

// A block of at least `n` bytes, or null when the region has none left.
void* last_resort_take(size_t n) {
  LastResort& r = last_resort();
  if (!r.base) return nullptr;
  unsigned cls = 0;
  while (cls < kLastResortClasses && last_resort_block(cls) - kLastResortHeader < n) ++cls;
  if (cls == kLastResortClasses) return nullptr;
  const size_t block = last_resort_block(cls);
  char* at = nullptr;
  {
    std::lock_guard lock(r.mu);
    if (void* head = r.lists[cls]) {
      r.lists[cls] = *static_cast<void**>(head);
      at = static_cast<char*>(head) - kLastResortHeader;
    } else if (r.top + block <= kLastResortBytes) {
      at = r.base + r.top;
      r.top += block;
    }
  }
  if (!at) return nullptr;
  *reinterpret_cast<uint64_t*>(at) = cls;
  r.held.fetch_add(block, std::memory_order_relaxed);
  r.taken.fetch_add(1, std::memory_order_relaxed);
  return at + kLastResortHeader;
}

void last_resort_give(void* p) {
  LastResort& r = last_resort();
  const unsigned cls = last_resort_class(p);
  r.held.fetch_sub(last_resort_block(cls), std::memory_order_relaxed);
  std::lock_guard lock(r.mu);
  *static_cast<void**>(p) = r.lists[cls];
  r.lists[cls] = p;
}

int64_t usable(void* p) {
  if (!p) return 0;
  if (in_last_resort(p)) return static_cast<int64_t>(last_resort_size(p));
  return static_cast<int64_t>(malloc_usable_size(p));
}

// Whether the allocation at hand is one a test made to fail first.
bool failing_for_test() {
  if (tl_fail_next == 0) return false;
  --tl_fail_next;
  return true;
}

// An allocation failed: give the reserve back and drop the thread's cached
// blocks, flag the running parse, and try again; when even that fails, the
// block comes from the last resort. Only when that has no room left either
// does the process stop.
template <class Retry>
void* after_failure(size_t bytes, Retry retry) {
  if (void* r = g_reserve.exchange(nullptr)) std::free(r);
  ts_cc_thread_drain(nullptr);
  tl_alloc_failed = true;
  g_failures.fetch_add(1, std::memory_order_relaxed);
  void* p = tl_fail_retries ? nullptr : retry();
  if (!p) p = last_resort_take(bytes);
  if (!p) {
    std::fprintf(stderr, "out of memory: the parser runtime could not allocate %zu bytes, and its last resort is used up\n",
                 bytes);
    std::abort();
  }
  return p;
}

void* hook_malloc(size_t n) {
  void* p = n && failing_for_test() ? nullptr : std::malloc(n);
  if (!p && n) p = after_failure(n, [n] { return std::malloc(n); });
  tl_bytes += usable(p);
  return p;
}

void* hook_calloc(size_t count, size_t n) {
  void* p = count && n && failing_for_test() ? nullptr : std::calloc(count, n);
  if (!p && count && n) {
    if (n > SIZE_MAX / count) return nullptr;  // as calloc answers an overflowing request
    p = after_failure(count * n, [count, n] { return std::calloc(count, n); });
    if (in_last_resort(p)) std::memset(p, 0, count * n);
  }
  tl_bytes += usable(p);
  return p;
}

void hook_free(void* p) {
  tl_bytes -= usable(p);
  if (in_last_resort(p)) {
    last_resort_give(p);
  } else {
    std::free(p);
  }
}

void* hook_realloc(void* old, size_t n) {
  if (old && in_last_resort(old)) {
    // A block of the last resort moves back to the allocator when it can.
    if (n == 0) {
      hook_free(old);
      return nullptr;
    }
    const size_t size = last_resort_size(old);
    if (n <= size) return old;
    void* p = hook_malloc(n);
    std::memcpy(p, old, size);
    hook_free(old);
    return p;
  }
  const int64_t before = usable(old);
  void* p = n && failing_for_test() ? nullptr : std::realloc(old, n);
  if (!p && n) {
    p = after_failure(n, [old, n] { return std::realloc(old, n); });
    if (in_last_resort(p)) {
      // The old block is still whole: its bytes move to the new one.
      if (old) {
        std::memcpy(p, old, std::min(static_cast<size_t>(before), n));
        std::free(old);
      }
      tl_bytes += usable(p) - before;
      return p;
    }
  }
  if (p || n == 0) tl_bytes += usable(p) - before;
  return p;
}

void* regex_last_resort_take(size_t n) {
  g_failures.fetch_add(1, std::memory_order_relaxed);
  return last_resort_take(n);
}
bool regex_last_resort_owns(const void* p) { return in_last_resort(p); }
void regex_last_resort_give(void* p) { last_resort_give(p); }

// The hooks go in before any parse; a grammar's scanner that shares the
// runtime's allocator goes through them as well.
const bool g_installed = [] {
  (void)last_resort();
  pelnar_rure_last_resort_take = regex_last_resort_take;
  pelnar_rure_last_resort_owns = regex_last_resort_owns;
  pelnar_rure_last_resort_give = regex_last_resort_give;
  fit_allocator_to_address_space();
  ts_set_allocator(hook_malloc, hook_calloc, hook_realloc, hook_free);
  g_reserve.store(std::malloc(kReserveBytes));
  return true;
}();

}  // namespace

ParseLimitScope::ParseLimitScope(ParseLimits limits) : limits_(limits), outer_(tl_scope) { tl_scope = this; }

ParseLimitScope::~ParseLimitScope() { tl_scope = outer_; }

void record_parse_stop(ParseStop stop) {
  if (stop != ParseStop::None && tl_scope && tl_scope->stopped_ == ParseStop::None) tl_scope->stopped_ = stop;
}

std::optional<ParseLimits> current_parse_limits() {
  if (tl_scope == nullptr) return std::nullopt;
  return tl_scope->limits_;
}

ParseUse last_parse_use() { return tl_last; }

uint64_t thread_parse_work() { return tl_total_work; }

std::string_view parse_stop_text(ParseStop stop) {
  switch (stop) {
    case ParseStop::Memory: return kParseStoppedMemory;
    case ParseStop::Time: return kParseStoppedTime;
    case ParseStop::OutOfMemory: return kParseStoppedOutOfMemory;
    case ParseStop::Depth: return kParseStoppedDepth;
    case ParseStop::Work:
    case ParseStop::None: break;
  }
  return kParseStoppedWork;
}

std::optional<ParseStop> parse_stop_of(std::string_view error) {
  if (error == kParseStoppedWork) return ParseStop::Work;
  if (error == kParseStoppedMemory) return ParseStop::Memory;
  if (error == kParseStoppedTime) return ParseStop::Time;
  if (error == kParseStoppedOutOfMemory) return ParseStop::OutOfMemory;
  if (error == kParseStoppedDepth) return ParseStop::Depth;
  return std::nullopt;
}

TreeShape tree_shape(TSNode root) {
  TreeShape shape;
  if (ts_node_is_null(root)) return shape;
  PelnarTreeShape s;
  // A walk cut short by memory counts what it saw, as a walk of the nodes
  // would have.
  (void)pelnar_tree_shape(root, &s);
  shape.nodes = s.nodes;
  shape.depth = s.depth;
  shape.error_width_squares = s.error_width_squares;
  return shape;
}

int64_t runtime_thread_bytes() { return tl_bytes; }

uint64_t runtime_allocation_failures() { return g_failures.load(std::memory_order_relaxed); }

void fail_runtime_allocations_for_testing(uint64_t count, bool retries_too) {
  tl_fail_next = count;
  tl_fail_retries = count != 0 && retries_too;
}

uint64_t runtime_last_resort_bytes() { return last_resort().held.load(std::memory_order_relaxed); }

uint64_t runtime_last_resort_blocks() { return last_resort().taken.load(std::memory_order_relaxed); }

void runtime_free(void* p) {
  (void)g_installed;
  hook_free(p);
}

uint64_t address_space_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(rl.rlim_cur);
}

uint64_t address_space_used() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t address_space_headroom(uint64_t limit) { return std::max(limit / 4, uint64_t{512} << 20); }

bool address_space_short() {
  const uint64_t limit = address_space_limit();
  if (limit == 0) return false;
  const uint64_t used = address_space_used();
  return used >= limit || limit - used < address_space_headroom(limit);
}

void fit_allocator_to_address_space() {
  const uint64_t limit = address_space_limit();
  if (limit == 0) return;
  static std::atomic<int> g_cap{0};
  const int cap = static_cast<int>(std::clamp<uint64_t>(limit / (uint64_t{512} << 20), 2, 64));
  // Only ever lowered: a later build under a higher limit keeps the arenas
  // there are.
  int now = g_cap.load();
  while ((now == 0 || cap < now) && !g_cap.compare_exchange_weak(now, cap)) {
  }
  if (now == 0 || cap < now) mallopt(M_ARENA_MAX, cap);
}

// ---- the parse's progress ----------------------------------------------------

namespace {
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CPU clock is read at one progress check in this many: the checks come
// every few microseconds, the clock costs a system call.
constexpr uint64_t kChecksPerClockRead = 64;
// Under an address-space limit the process's mapped size is read each time
// the parse's held bytes grew by this much. A parse holding less is never
// stopped for the address space: it is the large trees that make way.
constexpr uint64_t kAddressLookBytes = uint64_t{16} << 20;
}  // namespace

double thread_cpu_ms() { return thread_cpu_seconds() * 1000.0; }

ParseWatch::ParseWatch(TSParser* parser)
    : parser_(parser), work0_(ts_parser_work_units(parser)), bytes0_(held_bytes()) {
  (void)g_installed;
  tl_alloc_failed = false;
  if (tl_scope) limits_ = tl_scope->limits_;
  if (limits_.cpu_ms) cpu0_ = thread_cpu_seconds();
  as_limit_ = address_space_limit();
  next_look_ = kAddressLookBytes;
}

uint64_t ParseWatch::work() const { return ts_parser_work_units(parser_) - work0_; }

bool ParseWatch::progress(TSParseState* state) {
  auto* self = static_cast<ParseWatch*>(state->payload);
  const int64_t held = held_bytes() - self->bytes0_;
  if (held > 0 && static_cast<uint64_t>(held) > self->peak_) self->peak_ = static_cast<uint64_t>(held);
  if (tl_alloc_failed) {
    self->stop_ = ParseStop::OutOfMemory;
  } else if (self->limits_.work && self->work() > self->limits_.work) {
    self->stop_ = ParseStop::Work;
  } else if (self->limits_.memory && self->peak_ > self->limits_.memory) {
    self->stop_ = ParseStop::Memory;
  } else if (self->limits_.depth && ts_parser_stack_depth(self->parser_) > self->limits_.depth) {
    self->stop_ = ParseStop::Depth;
  } else if (self->as_limit_ && self->peak_ >= self->next_look_) {
    self->next_look_ = self->peak_ + kAddressLookBytes;
    if (address_space_short()) self->stop_ = ParseStop::OutOfMemory;
  } else if (self->limits_.cpu_ms && ++self->checks_ % kChecksPerClockRead == 0 &&
             (thread_cpu_seconds() - self->cpu0_) * 1000.0 > static_cast<double>(self->limits_.cpu_ms)) {
    self->stop_ = ParseStop::Time;
  }
  return self->stop_ != ParseStop::None;
}

TSParseOptions ParseWatch::options() { return TSParseOptions{this, &ParseWatch::progress}; }

ParseWatch::~ParseWatch() {
  tl_last = ParseUse{work(), peak_, stop_};
  tl_total_work += tl_last.work;
  if (stop_ != ParseStop::None && tl_scope && tl_scope->stopped_ == ParseStop::None) tl_scope->stopped_ = stop_;
  tl_alloc_failed = false;
  // Set the reserve aside again once there is room for it.
  if (g_reserve.load(std::memory_order_relaxed) == nullptr) {
    if (void* r = std::malloc(kReserveBytes)) {
      void* expected = nullptr;
      if (!g_reserve.compare_exchange_strong(expected, r)) std::free(r);
    }
  }
}

}  // namespace pelnar::core
