// Limits on the work and memory of the parses a thread runs, and how a parse
// that ran out of either ended.
//
// Work is counted deterministically in the runtime's work units
// (ts_parser_work_units): parse actions, the characters the lexer advanced
// over (grammar lexers and external scanners alike, rescans included), the
// steps of error recovery and balancing, and each external scanner call with
// its state, weighed so that a unit takes about the same time whatever the
// text (bench/parse_scaling shows it). The same text with the same grammar
// always counts the same and stops at the same point. Memory is what the parser runtime allocated and did not free during
// the parse. The parse is stopped through the runtime's progress callback;
// the thread goes on.
//
// Every parse also stops, instead of aborting the process, when an
// allocation inside the runtime fails: a reserve set aside at start-up is
// given back so the parse can reach its next check, where it ends. Under an
// address-space limit (RLIMIT_AS) a parse stops as well once the process
// would have less than address_space_headroom() of it left, so that the
// tree that does not fit is dropped while the rest of the build (other
// files, the threads of the phases after the parse) still has room.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelnar::core {

struct ParseLimits {
  uint64_t work = 0;    // work units (see above); 0: no limit
  uint64_t memory = 0;  // bytes held by the runtime; 0: no limit
  // CPU time of the parse's thread, in milliseconds; 0: no limit. A
  // backstop for work the units miss, set far above the time the work limit
  // takes: unlike the others it depends on the machine, so a parse it stops
  // is not stopped at the same point every time.
  uint64_t cpu_ms = 0;
  // Entries the parse stack may hold (ts_parser_stack_depth), at least one
  // per level of nesting open; 0: no limit.
  uint32_t depth = 0;
};

enum class ParseStop : uint8_t {
  None,
  Work,    // the parse used up its work limit
  Memory,  // the parse used up its memory limit
  Time,    // the parse used up its CPU time
  OutOfMemory,  // an allocation failed, or the address space is nearly used up
  Depth,   // the text nests deeper than the depth limit
};

// What the last parse of the calling thread used and how it ended.
struct ParseUse {
  uint64_t work = 0;
  uint64_t peak_memory = 0;  // highest runtime memory seen at a check
  ParseStop stop = ParseStop::None;
};

// While alive, every parse on the calling thread runs under `limits`.
// Scopes nest; the innermost one applies.
class ParseWatch;

class ParseLimitScope {
 public:
  explicit ParseLimitScope(ParseLimits limits);
  ~ParseLimitScope();
  ParseLimitScope(const ParseLimitScope&) = delete;
  ParseLimitScope& operator=(const ParseLimitScope&) = delete;

  // Set when any parse under this scope was stopped (the first reason).
  ParseStop stopped() const { return stopped_; }

 private:
  friend class ParseWatch;
  friend std::optional<ParseLimits> current_parse_limits();
  friend void record_parse_stop(ParseStop stop);
  ParseLimits limits_;
  ParseStop stopped_ = ParseStop::None;
  ParseLimitScope* outer_;
};

// The limits the calling thread's parses run under now (the innermost
// scope's), none outside every scope.
std::optional<ParseLimits> current_parse_limits();

// The calling thread's last parse.
ParseUse last_parse_use();

// The work units of every parse the calling thread ran so far, stopped ones
// included: what a run of several parses spent is the difference of two
// readings.
uint64_t thread_parse_work();

// The calling thread's CPU time in milliseconds.
double thread_cpu_ms();

// Records `stop` on the calling thread's innermost scope as a parse stopped
// under it would (the first reason is kept; None records nothing): for a
// caller that ran a parse in a scope of its own and hands its stop on.
void record_parse_stop(ParseStop stop);

// The error text of a parse stopped for `stop`.
std::string_view parse_stop_text(ParseStop stop);

// Whether `error` (a parse error text) says the parse was stopped, and why.
std::optional<ParseStop> parse_stop_of(std::string_view error);

// The visible nodes below (and including) `root`, the deepest nesting of
// subtrees under it (hidden ones included, so at least the visible depth)
// and the sum over error nodes of their child count squared. The
// extraction's walks keep the ancestors of the node at hand on their path,
// so depth costs them nothing per node; finding a node's parent through the
// runtime descends from the root through the children before it, which
// costs about the square of an error node's width for its children.
struct TreeShape {
  uint64_t nodes = 0;
  uint32_t depth = 0;
  uint64_t error_width_squares = 0;

  uint64_t climb_cost() const { return nodes + error_width_squares; }
};
TreeShape tree_shape(TSNode root);

// Bytes the runtime allocated and did not free on the calling thread, from
// its allocation hooks (may be negative when trees made elsewhere were freed
// here).
int64_t runtime_thread_bytes();

// Allocations inside the runtime that failed and were answered from the
// reserve, over the process.
uint64_t runtime_allocation_failures();

// For tests: each of the next `count` allocations the runtime makes on the
// calling thread fails at its first try, as if the allocator had run out,
// and takes the path a real failure takes (the reserve given back, the
// thread's caches drained, the running parse flagged, the allocation tried
// again). With `retries_too` the tries again fail as well, and the blocks
// come from the last resort.
void fail_runtime_allocations_for_testing(uint64_t count, bool retries_too = false);

// The runtime never checks what its allocator returns: an allocation that
// fails even after the reserve went back takes a block of a small region
// mapped at start-up (the last resort), which goes back there when freed.
// The bytes of it held now, and the blocks ever taken from it.
uint64_t runtime_last_resort_bytes();
uint64_t runtime_last_resort_blocks();

// Frees memory the runtime allocated and handed to the caller (changed
// ranges, node strings): it may be a block of the last resort, which the
// C library's free must never see.
void runtime_free(void* p);

// The process's address-space limit (RLIMIT_AS) in bytes, 0 when there is
// none.
uint64_t address_space_limit();
// The bytes of address space the process has mapped now.
uint64_t address_space_used();
// What a parse leaves free of an address-space limit of `limit` bytes for
// the rest of the build (other files, later phases' threads and buffers): a
// quarter of it, at least 512 MiB.
uint64_t address_space_headroom(uint64_t limit);
// Whether the process has less than the headroom left of its address-space
// limit (never without a limit).
bool address_space_short();

// Under an address-space limit, caps the C library's allocator arenas at
// one per 512 MiB of the limit (at least two). Each arena reserves 64 MiB of
// address space for its heap as the first thread using it allocates, so a
// build on eight threads and more spent most of a 1 GiB limit on them and
// ran out with its files' memory a fraction of it. Threads beyond the cap
// share the arenas there are. Without a limit, does nothing. A build calls
// it before it starts its threads; the cap stays for the process.
void fit_allocator_to_address_space();

}  // namespace pelnar::core
