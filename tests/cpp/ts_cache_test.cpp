// Tests for the per-thread allocation caches that
// deps/patches/tree-sitter-caches.patch adds to the tree-sitter runtime.
//
// Cache settings are read from the environment once per process, so every
// comparison between settings runs this binary again as a child process
// (TsCacheChild.DISABLED_Run) with an explicit environment, and compares what
// the children print.

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"

// Checks that caching freed tree-sitter blocks changes neither parse results nor the number of
// blocks given back to the allocator. One group of tests spawns children through run_child, which
// reads their prefixed output lines from a pipe and compares digests, settings or block counts
// with the expected ones. The other group runs in this process and calls runtime internals on
// short-lived threads, so that the counters read afterwards show just the blocks that one step
// cached. In that second group the memory handed to the runtime comes from its current allocator,
// because the runtime later frees or caches it.
extern "C" const TSLanguage* tree_sitter_python(void);

// Runtime internals used to check where blocks go. The layouts mirror
// SubtreeArray, SubtreePool and Subtree in the runtime's src/subtree.h.
extern "C" {
// Passed by value across the C boundary, so field order and sizes must match the runtime exactly.
// The size and capacity fields count entries, which are 8 bytes each for subtree arrays.
struct TsArrayView {
  void* contents;
  uint32_t size;
  uint32_t capacity;
};
struct TsPoolView {
  TsArrayView free_trees;
  TsArrayView tree_stack;
};
// A subtree is one 8-byte word, holding either a pointer to a heap block or, for small leaves, the
// leaf's data itself. The tests build the second kind through plain integers.
union TsSubtreeView {
  const void* ptr;
  uint64_t bits;
};
void ts_subtree_array_copy(TsArrayView self, TsArrayView* dest);
void ts_subtree_array_delete(TsPoolView* pool, TsArrayView* self);
// Takes over the buffer in `children`: the node may live in that same buffer or move to another
// block, so the caller must not delete the array afterwards.
TsSubtreeView ts_subtree_new_node(TSSymbol symbol, TsArrayView* children,
                                  unsigned production_id, const TSLanguage* language);
void ts_subtree_release(TsPoolView* pool, TsSubtreeView self);
void ts_subtree_pool_delete(TsPoolView* pool);
// These are variables holding the functions in use, so calls through them follow ts_set_allocator.
// Memory returned by the runtime must go back this way, or the counts in the drain child would be
// off.
extern void* (*ts_current_malloc)(size_t);
extern void (*ts_current_free)(void*);
}

namespace {

namespace testing_util = pelnar::testing_util;

using Counts = std::array<uint32_t, 8>;
using EnvList = std::vector<std::pair<std::string, std::string>>;

// This name and the next share the prefix that is_controlled_var strips, so a child sees just the
// values its parent sets for it.
constexpr const char* kModeVar = "PELNAR_TS_CACHE_CHILD";
constexpr const char* kThreadsVar = "PELNAR_TS_CACHE_THREADS";
// Marks the lines meant for the parent, since the test framework writes its own progress to the
// same stdout. run_child drops every line without it.
constexpr const char* kLinePrefix = "@@ ";

// ---------------------------------------------------------------------------
// Inputs

std::string wide_list(int elements) {
  // The separator also follows the last element, which Python allows: wide_list(2) gives "values =
  // [0, 1, ]".
  std::string s = "values = [";
  for (int i = 0; i < elements; i++) s += std::to_string(i) + ", ";
  return s + "]\n";
}

// The string literal has lines indented less than the block around it, which must not count as
// dedents. The blocks then nest one level per step, and the single line "after = 1" closes all of
// them at once. For depth 40 the "pass" line has 4 * 41 = 164 leading spaces.
std::string deep_blocks(int depth) {
  std::string s = "def nested():\n    text = \"\"\"\n  keep\n\"\"\"\n";
  for (int i = 1; i <= depth; i++) s += std::string(4 * i, ' ') + "if x" + std::to_string(i) + ":\n";
  return s + std::string(4 * (depth + 1), ' ') + "pass\nafter = 1\n";
}

struct Input {
  std::string label;
  std::string text;
};

std::vector<Input> fixtures() {
  return {
      {"empty", ""},
      {"functions",
       "import os\n\n@decorator(1)\nasync def greet(name: str, *args, **kw) -> str:\n"
       "    '''Doc.'''\n    return f\"Hello, {name!r:>{width}}\" + \"\\n\"\n\n"
       "class Point(Base, metaclass=Meta):\n    x: int = 0\n"
       "    def __init__(self, x, y):\n        self.x, self.y = x, y\n"
       "    def norm(self):\n        return (self.x ** 2 + self.y ** 2) ** 0.5\n"},
      {"control_flow",
       "for i in range(10):\n    if i % 2:\n        continue\n    elif i > 7:\n        break\n"
       "    else:\n        pass\nwhile True:\n    try:\n        x = [y for y in z if y]\n"
       "    except (A, B) as e:\n        raise C from e\n    finally:\n        del x\n"
       "match cmd:\n    case [\"go\", dest]:\n        go(dest)\n    case _:\n        pass\n"
       "with open(p) as f, lock:\n    data = {k: v for k, v in f}\n"
       "lam = lambda a, b=2: a if b else -a\n"},
      {"broken",
       "def broken(:\n    x = (1, 2\n  return [\nclass\n  if:\n\tprint('tab'\n"
       "x = {1: 2,, 3}\ndef ok():\n    return 1\n"},
      {"deep_blocks", deep_blocks(40)},
      {"wide_list", wide_list(3000)},
  };
}

// Picks real source files as extra input, or none if no Python library is installed. Parent and
// children compare results line by line, so the choice has to come out the same in each process.
// Directory iteration has no fixed order, hence the sorting before anything is selected.
std::vector<std::string> stdlib_files() {
  namespace fs = std::filesystem;
  std::vector<fs::path> dirs;
  // The error_code overloads keep a missing or unreadable root from throwing. The loop then ends,
  // and the next iterator's constructor sets the code afresh.
  std::error_code ec;
  for (const char* root : {"/usr/lib", "/usr/local/lib"}) {
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Requiring os.py skips directories that carry the version name but hold no standard
      // library, such as those with just site packages.
      if (name.rfind("python3.", 0) == 0 && fs::exists(it->path() / "os.py")) {
        dirs.push_back(it->path());
      }
    }
  }
  if (dirs.empty()) return {};
  std::sort(dirs.begin(), dirs.end());
  std::vector<std::string> files;
  // Uses one directory, the last in path order, so /usr/local/lib wins over /usr/lib when both
  // have a library.
  for (fs::directory_iterator it(dirs.back(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".py") continue;
    std::error_code size_ec;
    auto size = fs::file_size(it->path(), size_ec);
    // Files up to and including 153600 bytes are taken. A file whose size can't be read is left
    // out.
    if (!size_ec && size <= 150 * 1024) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  // The cut comes after sorting, so the same 60 files remain in each process.
  if (files.size() > 60) files.resize(60);
  return files;
}

std::vector<Input> all_inputs() {
  std::vector<Input> inputs = fixtures();
  for (const auto& path : stdlib_files()) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A file that could not be opened leaves the stream in a failed state and is left out, while
    // an empty file still counts as input.
    if (in) inputs.push_back({path, ss.str()});
  }
  return inputs;
}

// ---------------------------------------------------------------------------
// Parsing and summarising

struct Fnv {
  uint64_t h = 1469598103934665603ULL;
  void add(const void* data, size_t n) {
    auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ULL;
  }
  // Includes the terminating zero, so that neighbouring strings stay apart: "ab" then "c" hashes
  // differently from "a" then "bc".
  void add(const std::string& s) { add(s.data(), s.size() + 1); }
  // Hashes the bytes in host order, which is enough because digests are compared just between
  // processes on one machine.
  void add(uint32_t v) { add(&v, sizeof v); }
  std::string hex() const {
    // Sixteen hex digits and the terminating zero.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
  }
};

std::string sexp_hash(const TSTree* tree) {
  char* s = ts_node_string(ts_tree_root_node(tree));
  Fnv f;
  f.add(std::string(s));
  ts_current_free(s);
  return f.hex();
}

// Every node in cursor order with its field, byte range and points.
std::string walk_hash(const TSTree* tree) {
  TSNode root = ts_tree_root_node(tree);
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  Fnv f;
  uint32_t depth = 0;
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    const char* field = ts_tree_cursor_current_field_name(&cursor);
    // Preorder alone doesn't fix the shape of a tree, so the depth is hashed to tell a child from
    // a sibling.
    f.add(depth);
    f.add(std::string(ts_node_type(node)));
    f.add(std::string(field ? field : "-"));
    f.add(ts_node_start_byte(node));
    f.add(ts_node_end_byte(node));
    f.add(ts_node_start_point(node).row);
    f.add(ts_node_start_point(node).column);
    f.add(ts_node_end_point(node).row);
    f.add(ts_node_end_point(node).column);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      depth++;
      continue;
    }
    bool done = false;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      // Failing to go up means the cursor is back at the root, with no siblings left on the whole
      // path, so the walk is complete.
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        done = true;
        break;
      }
      depth--;
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&cursor);
  return f.hex();
}

// Counts columns in bytes, as tree-sitter points do. The byte offset must not exceed the text
// size.
TSPoint point_at(const std::string& text, size_t byte) {
  TSPoint p{0, 0};
  for (size_t i = 0; i < byte; i++) {
    if (text[i] == '\n') {
      p.row++;
      p.column = 0;
    } else {
      p.column++;
    }
  }
  return p;
}

// Parses one input, walks it, edits its middle and reparses incrementally.
// Returns the summary line and hands back the first tree.
std::string summarize(const Input& input, TSTree** first_tree) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_python());
  const std::string& text = input.text;
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), uint32_t(text.size()));

  std::ostringstream line;
  line << input.label << ' ' << sexp_hash(tree) << ' ' << walk_hash(tree);

  // The open parenthesis and bracket are never closed, so the reparse has to go through error
  // recovery as well as reuse of old nodes.
  const std::string inserted = "\nif (x:\n    y = [1, 2\n";
  // Replaces up to 17 bytes from the middle with the 22 inserted ones. For 100 bytes of text,
  // start is 50, the old end 67 and the new end 72. For empty text all offsets but the new end are
  // 0, which makes it a pure insertion.
  size_t start = text.size() / 2;
  size_t old_end = std::min(text.size(), start + 17);
  std::string edited = text.substr(0, start) + inserted + text.substr(old_end);
  TSInputEdit edit{uint32_t(start), uint32_t(old_end), uint32_t(start + inserted.size()),
                   point_at(text, start), point_at(text, old_end),
                   point_at(edited, start + inserted.size())};
  // Edits a copy, so the first tree goes back to the caller unchanged. Both trees share subtrees,
  // which also puts blocks with several owners through the caches.
  TSTree* old_tree = ts_tree_copy(tree);
  // The edit must come before the reparse, since the parser decides which old nodes to reuse from
  // their shifted positions. The range comparison below needs the same edited tree.
  ts_tree_edit(old_tree, &edit);
  TSTree* new_tree =
      ts_parser_parse_string(parser, old_tree, edited.data(), uint32_t(edited.size()));
  uint32_t range_count = 0;
  TSRange* ranges = ts_tree_get_changed_ranges(old_tree, new_tree, &range_count);
  Fnv changed;
  for (uint32_t i = 0; i < range_count; i++) {
    changed.add(ranges[i].start_byte);
    changed.add(ranges[i].end_byte);
  }
  ts_current_free(ranges);
  line << ' ' << sexp_hash(new_tree) << ' ' << walk_hash(new_tree) << ' ' << range_count << ':'
       << changed.hex();

  ts_tree_delete(new_tree);
  ts_tree_delete(old_tree);
  ts_parser_delete(parser);
  *first_tree = tree;
  return line.str();
}

// ---------------------------------------------------------------------------
// Child processes

bool is_controlled_var(const std::string& entry) {
  // The first three prefixes end in "=" and match one variable each; the last two match whole
  // families. GTEST_ variables must go because an inherited filter, shard or output setting would
  // change what the child runs or writes.
  for (const char* prefix : {"TS_STACK_NODE_POOL=", "TS_CHILDREN_CACHE_CAP=", "TS_LEAF_CACHE_CAP=",
                             "PELNAR_TS_CACHE_", "GTEST_"}) {
    if (entry.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Runs the child helper with `mode` and the given extra environment, and
// returns the lines it printed for us (without their prefix).
std::vector<std::string> run_child(const std::string& mode, const EnvList& extra) {
  // Rebuilds the environment from the inherited one minus the controlled variables, so a setting
  // missing from `extra` is truly unset in the child even if the parent has it.
  std::vector<std::string> env_strings;
  for (std::string& e : testing_util::environment()) {
    if (!is_controlled_var(e)) env_strings.push_back(std::move(e));
  }
  env_strings.push_back(std::string(kModeVar) + "=" + mode);
  for (const auto& [name, value] : extra) env_strings.push_back(name + "=" + value);

  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs these in order: the pipe first becomes its stdout, and then both original
  // descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const pid_t pid = testing_util::spawn_child_test("TsCacheChild.DISABLED_Run", std::move(env_strings), &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end before reading; while it stays open, read never reports
  // end of file and the loop below would hang.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {};
  }

  std::string output;
  char buf[65536];
  // Reads to the end before waiting for the child. A child that fills the pipe blocks until
  // someone reads, so calling waitpid first could deadlock. An interrupted read is retried; any
  // other error ends the loop.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, size_t(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Non-fatal checks, because the fatal ASSERT macros work only in functions returning void.
  // Callers check the number of lines themselves.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child '" << mode << "' failed, output:\n" << output;

  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  bool ended = false;
  while (std::getline(in, line)) {
    if (line.rfind(kLinePrefix, 0) != 0) continue;
    line.erase(0, std::strlen(kLinePrefix));
    // The closing marker is not handed to the caller. It tells complete output from output cut
    // short, which might otherwise look like a valid shorter list.
    if (line == "end") {
      ended = true;
    } else {
      lines.push_back(line);
    }
  }
  EXPECT_TRUE(ended) << "child '" << mode << "' did not finish, output:\n" << output;
  return lines;
}

void emit(const std::string& line) { std::printf("%s%s\n", kLinePrefix, line.c_str()); }

// Summaries of every input, parsed on `threads` threads. With several threads
// the trees are deleted on the main thread, so their blocks are cached by a
// thread that did not allocate them.
void child_digest(int threads) {
  std::vector<Input> inputs = all_inputs();
  // Both vectors get their full size up front, so the workers write to separate elements with no
  // lock and no reallocation.
  std::vector<std::string> lines(inputs.size());
  std::vector<TSTree*> trees(inputs.size(), nullptr);
  if (threads <= 1) {
    for (size_t i = 0; i < inputs.size(); i++) {
      lines[i] = summarize(inputs[i], &trees[i]);
      // Deleting each tree right away fills this thread's caches, so later inputs are parsed with
      // reused blocks.
      ts_tree_delete(trees[i]);
    }
  } else {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        // Deals the inputs out in strides: with 8 threads, worker 3 takes inputs 3, 11, 19 and so
        // on.
        for (size_t i = size_t(t); i < inputs.size(); i += size_t(threads)) {
          lines[i] = summarize(inputs[i], &trees[i]);
        }
      });
    }
    for (auto& w : workers) w.join();
    for (TSTree* tree : trees) ts_tree_delete(tree);
  }
  // Printed in input order after all workers are done, so the output doesn't depend on scheduling
  // and can be compared by index.
  for (const auto& line : lines) emit(line);
}

void child_settings() {
  uint32_t children_cap = 0, leaf_cap = 0;
  // The call returns the stack node pool setting and writes the two cache caps through its
  // pointers. The printed order must match the expected string in ReadOnceFromEnvironment.
  uint32_t pool = ts_cc_settings(&children_cap, &leaf_cap);
  emit(std::to_string(pool) + " " + std::to_string(children_cap) + " " + std::to_string(leaf_cap));
}

// Counts the blocks that tree-sitter holds from its allocator.
std::atomic<long> g_live_blocks{0};

void* counting_malloc(size_t n) {
  void* p = std::malloc(n);
  if (p) g_live_blocks++;
  return p;
}
void* counting_calloc(size_t count, size_t n) {
  void* p = std::calloc(count, n);
  if (p) g_live_blocks++;
  return p;
}
void* counting_realloc(void* old, size_t n) {
  void* p = std::realloc(old, n);
  // Only a call without an old block adds one. Resizing or moving an existing block leaves the
  // count as it was.
  if (!old && p) g_live_blocks++;
  return p;
}
void counting_free(void* p) {
  if (p) g_live_blocks--;
  std::free(p);
}

uint64_t cached_total() {
  // Reads the caches of the calling thread, so it has to run inside the thread being measured,
  // before that thread ends.
  Counts counts{};
  uint32_t leaves = 0;
  ts_cc_thread_stats(counts.data(), &leaves);
  uint64_t total = leaves;
  for (uint32_t c : counts) total += c;
  return total;
}

void parse_and_free(const std::vector<Input>& inputs) {
  for (const auto& input : inputs) {
    TSTree* tree = nullptr;
    summarize(input, &tree);
    ts_tree_delete(tree);
  }
}

// Reports how many blocks threads cached, and how many tree-sitter blocks are
// still allocated after one thread drained explicitly and another just exited.
void child_drain() {
  // Must come before any tree-sitter allocation. A block allocated earlier would be freed through
  // counting_free without having been counted, which would push the total too low.
  ts_set_allocator(counting_malloc, counting_calloc, counting_realloc, counting_free);
  std::vector<Input> inputs = fixtures();
  // Later values are differences from this baseline. The two threads below run one after the
  // other, so each difference belongs to one of them.
  long before = g_live_blocks.load();

  uint64_t cached_before_drain = 0, cached_after_drain = 0;
  long held_before_drain = 0, held_after_drain = 0;
  std::thread drained([&] {
    parse_and_free(inputs);
    cached_before_drain = cached_total();
    // Every tree and parser is gone at this point, so blocks still held here are held for reuse.
    held_before_drain = g_live_blocks.load() - before;
    ts_cc_thread_drain(nullptr);
    cached_after_drain = cached_total();
    held_after_drain = g_live_blocks.load() - before;
  });
  drained.join();

  uint64_t cached_at_exit = 0;
  std::thread exiting([&] {
    parse_and_free(inputs);
    cached_at_exit = cached_total();
  });
  exiting.join();
  // Taken after the join, which returns only once the thread's exit cleanup has run. Reading it
  // inside the thread would miss that cleanup.
  long held_after_exit = g_live_blocks.load() - before;

  emit("cached_before_drain " + std::to_string(cached_before_drain));
  emit("held_before_drain " + std::to_string(held_before_drain));
  emit("cached_after_drain " + std::to_string(cached_after_drain));
  emit("held_after_drain " + std::to_string(held_after_drain));
  emit("cached_at_exit " + std::to_string(cached_at_exit));
  emit("held_after_exit " + std::to_string(held_after_exit));
}

std::map<std::string, std::string> as_map(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> result;
  for (const auto& line : lines) {
    // Splits at the first space: "held_after_exit 0" becomes the key "held_after_exit" with value
    // "0". A line without a space becomes a key with an empty value.
    auto space = line.find(' ');
    result[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return result;
}

// The helper run in child processes; does nothing when run directly.
TEST(TsCacheChild, DISABLED_Run) {
  // The DISABLED_ prefix keeps this test out of normal runs, and the mode variable guards against
  // a run that includes disabled tests.
  const char* mode = std::getenv(kModeVar);
  if (!mode) GTEST_SKIP() << "only meaningful in a child process";
  const char* threads = std::getenv(kThreadsVar);
  std::string m = mode;
  if (m == "digest") {
    child_digest(threads ? std::atoi(threads) : 1);
  } else if (m == "settings") {
    child_settings();
  } else if (m == "drain") {
    child_drain();
  } else {
    FAIL() << "unknown mode " << m;
  }
  // An unknown mode returns at FAIL and never gets here, so the parent sees both a failing exit
  // status and a missing end marker.
  emit("end");
  // With a pipe as stdout, stdio buffers whole blocks instead of lines, so the output is pushed
  // out explicitly.
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Parse results do not depend on the caches

struct EquivalenceCase {
  const char* name;
  EnvList env;
};

// Found by the test framework through the parameter's type, so failures show the case name instead
// of raw bytes.
void PrintTo(const EquivalenceCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string>& reference_digest() {
  // The static makes the reference child run once, on first use, and every case in this process
  // compares against the same lines.
  static const std::vector<std::string> lines = run_child("digest", {});
  return lines;
}

class TsCacheEquivalence : public testing::TestWithParam<EquivalenceCase> {};

TEST_P(TsCacheEquivalence, SameTreesAsDefaultSettingsOnOneThread) {
  const auto& reference = reference_digest();
  // Keeps a failed reference run from passing as a match of two empty lists. Library files may be
  // absent, so the built-in inputs are the lower bound.
  ASSERT_GE(reference.size(), fixtures().size());
  std::vector<std::string> lines = run_child("digest", GetParam().env);
  ASSERT_EQ(lines.size(), reference.size());
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i], reference[i]);
}

// Mixes two ways to turn a cache off: text without digits, such as "abc", reads as 0 just like "0"
// does.
const EnvList kAllOff = {
    {"TS_CHILDREN_CACHE_CAP", "0"}, {"TS_LEAF_CACHE_CAP", "abc"}, {"TS_STACK_NODE_POOL", "0"}};

// Takes the list by value, so adding the thread count leaves kAllOff unchanged for the other
// cases.
EnvList with_threads(EnvList env, int threads) {
  env.emplace_back(kThreadsVar, std::to_string(threads));
  return env;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TsCacheEquivalence,
    testing::Values(
        EquivalenceCase{"ChildrenCacheOff", {{"TS_CHILDREN_CACHE_CAP", "0"}}},
        EquivalenceCase{"LeafCacheOff", {{"TS_LEAF_CACHE_CAP", "abc"}}},
        EquivalenceCase{"StackNodePoolOff", {{"TS_STACK_NODE_POOL", "0"}}},
        EquivalenceCase{"AllOff", kAllOff},
        // A pool capacity far beyond any real need must not be allocated up
        // front by every parse stack.
        EquivalenceCase{"HugeStackNodePool", {{"TS_STACK_NODE_POOL", "4294967295"}}},
        EquivalenceCase{"EightThreads", with_threads({}, 8)},
        EquivalenceCase{"AllOffEightThreads", with_threads(kAllOff, 8)},
        EquivalenceCase{"TinyCapsEightThreads",
                        with_threads({{"TS_CHILDREN_CACHE_CAP", "1"},
                                      {"TS_LEAF_CACHE_CAP", "2"},
                                      {"TS_STACK_NODE_POOL", "1"}},
                                     8)}),
    [](const testing::TestParamInfo<EquivalenceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Settings

struct SettingsCase {
  const char* name;
  EnvList env;
  uint32_t pool, children, leaf;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class TsCacheSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(TsCacheSettings, ReadOnceFromEnvironment) {
  const auto& c = GetParam();
  std::vector<std::string> lines = run_child("settings", c.env);
  // The settings child prints one line. Checking this first keeps lines[0] valid if the child
  // failed.
  ASSERT_EQ(lines.size(), 1u);
  std::string expected =
      std::to_string(c.pool) + " " + std::to_string(c.children) + " " + std::to_string(c.leaf);
  EXPECT_EQ(lines[0], expected);
}

EnvList all_three(const std::string& value) {
  return {{"TS_STACK_NODE_POOL", value},
          {"TS_CHILDREN_CACHE_CAP", value},
          {"TS_LEAF_CACHE_CAP", value}};
}

// Together the cases fix the parsing rule: skip leading blanks, accept a sign, read digits and
// ignore the rest, so " 12x" gives 12. A negative value keeps the default, no digits gives 0, and
// 99999999999 is cut to the largest 32-bit value, 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Values, TsCacheSettings,
    testing::Values(
        SettingsCase{"Unset", {}, 50, 65536, 65536},
        SettingsCase{"NegativeKeepsDefault", all_three("-5"), 50, 65536, 65536},
        SettingsCase{"NoDigitsIsZero", all_three("abc"), 0, 0, 0},
        SettingsCase{"EmptyIsZero", all_three(""), 0, 0, 0},
        SettingsCase{"LeadingBlanksAndTrailingText", all_three(" 12x"), 12, 12, 12},
        SettingsCase{"PlusSign", all_three("+7"), 7, 7, 7},
        SettingsCase{"TooLargeSaturates", all_three("99999999999"), UINT32_MAX, UINT32_MAX,
                     UINT32_MAX},
        SettingsCase{"EachSettingOnItsOwn",
                     {{"TS_STACK_NODE_POOL", "3"}, {"TS_LEAF_CACHE_CAP", "-1"}},
                     3, 65536, 65536}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Thread lifetime

TEST(TsCacheThreads, DrainAndThreadExitReturnEveryBlock) {
  // An empty extra list means the defaults apply, so the caches are on here even if the parent's
  // environment turns them off.
  auto result = as_map(run_child("drain", {}));
  // Must be fatal: looking up a missing key below gives an empty string, on which stoull throws.
  ASSERT_EQ(result.size(), 6u);
  EXPECT_GT(std::stoull(result["cached_before_drain"]), 0u);
  EXPECT_GT(std::stol(result["held_before_drain"]), 0);
  EXPECT_EQ(result["cached_after_drain"], "0");
  EXPECT_EQ(result["held_after_drain"], "0");
  // The exiting thread still held blocks when it finished; its exit drained them.
  EXPECT_GT(std::stoull(result["cached_at_exit"]), 0u);
  EXPECT_EQ(result["held_after_exit"], "0");
}

// Runs `body` on a new thread, whose caches start empty.
template <typename F>
void on_fresh_thread(F body) {
  // Joins before returning, so `body` may capture the caller's locals by reference. A fatal
  // assertion inside `body` leaves just `body`, not the surrounding test.
  std::thread t(body);
  t.join();
}

Counts thread_counts() {
  Counts counts{};
  ts_cc_thread_stats(counts.data(), nullptr);
  return counts;
}

uint32_t thread_leaves() {
  uint32_t leaves = 0;
  ts_cc_thread_stats(nullptr, &leaves);
  return leaves;
}

void require_caches_on() {
  uint32_t children_cap = 0, leaf_cap = 0;
  ts_cc_settings(&children_cap, &leaf_cap);
  // The skip returns from this helper only, so each caller must test IsSkipped() right after the
  // call. Unlike the child-based tests, the callers use whatever settings this process started
  // with.
  if (children_cap < 4 || leaf_cap < 4) GTEST_SKIP() << "caches turned off in this environment";
}

// The tree is built on one thread, which then ends, and is released on a second one. That thread
// allocated nothing for it, so any blocks in its caches must come from the release.
TEST(TsCacheThreads, LastReleasingThreadKeepsTheBlocks) {
  require_caches_on();
  if (IsSkipped()) return;
  TSTree* tree = nullptr;
  on_fresh_thread([&] {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, tree_sitter_python());
    // Index 1 is the "functions" input, so reordering the fixtures changes what is parsed here.
    const Input input = fixtures()[1];
    tree = ts_parser_parse_string(parser, nullptr, input.text.data(), uint32_t(input.text.size()));
    ts_parser_delete(parser);
  });
  on_fresh_thread([&] {
    ts_tree_delete(tree);
    Counts counts = thread_counts();
    uint64_t blocks = 0;
    for (uint32_t c : counts) blocks += c;
    EXPECT_GT(blocks, 0u);
    EXPECT_GT(thread_leaves(), 0u);
  });
}

// ---------------------------------------------------------------------------
// Size classes

constexpr uint64_t kInlineLeaf = 1 | (1u << 8);  // an inline leaf subtree, symbol 1

// Allocates 8 bytes per entry of capacity and fills the first `size` of them, so `size` must not
// exceed `capacity`.
TsArrayView make_array(uint32_t capacity, uint32_t size) {
  TsArrayView a{ts_current_malloc(size_t(capacity) * 8), size, capacity};
  for (uint32_t i = 0; i < size; i++) static_cast<uint64_t*>(a.contents)[i] = kInlineLeaf;
  return a;
}

// Builds the expected counters with a single class filled. A class of -1 gives all zeros, meaning
// nothing was cached.
Counts only(int cls, uint32_t count = 1) {
  Counts c{};
  if (cls >= 0) c[size_t(cls)] = count;
  return c;
}

// Class c stands for blocks of 16 << c entries, from 128 bytes in class 0 to 16384 in class 7. A
// returned buffer is rounded down, so that each block in a class is at least as large as the class
// promises: capacity 100 lies between 64 and 128 and goes to class 2. Below 16 or above 2048
// entries it is freed.
TEST(TsCacheClasses, DeletedArrayGoesToTheLargestClassItFills) {
  require_caches_on();
  if (IsSkipped()) return;
  const struct {
    uint32_t capacity;  // entries of 8 bytes
    int cls;            // -1: freed
  } cases[] = {{1, -1}, {15, -1}, {16, 0}, {17, 0}, {31, 0}, {32, 1},
               {100, 2}, {2047, 6}, {2048, 7}, {2049, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    on_fresh_thread([&] {
      TsPoolView pool{};
      // The min keeps the size within the capacity for the one-entry case.
      TsArrayView array = make_array(c.capacity, std::min<uint32_t>(c.capacity, 3));
      ts_subtree_array_delete(&pool, &array);
      EXPECT_EQ(array.contents, nullptr);
      EXPECT_EQ(thread_counts(), only(c.cls));
      ts_subtree_pool_delete(&pool);
    });
  }
}

// Requests round up where returns round down: capacity 17 is served with 32 entries from class 1,
// and 1025 with 2048 from class 7. Above 2048 the copy keeps the exact capacity of its source.
TEST(TsCacheClasses, CopiedArrayTakesABlockOfTheNextClassUp) {
  require_caches_on();
  if (IsSkipped()) return;
  const struct {
    uint32_t capacity;
    uint32_t copy_capacity;
    int cls;  // -1: allocated outside the classes
  } cases[] = {{1, 16, 0}, {16, 16, 0}, {17, 32, 1}, {33, 64, 2},
               {1025, 2048, 7}, {2048, 2048, 7}, {2049, 2049, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    on_fresh_thread([&] {
      TsPoolView pool{};
      void* cached = nullptr;
      if (c.cls >= 0) {
        // Puts one block of the expected class into the empty cache first. If the copy then has
        // that address and the counters drop to zero, it took the cached block instead of
        // allocating a new one.
        TsArrayView spare = make_array(16u << c.cls, 0);
        cached = spare.contents;
        ts_subtree_array_delete(&pool, &spare);
        ASSERT_EQ(thread_counts(), only(c.cls));
      }
      // Allocated directly through ts_current_malloc, so it can't use up the spare block just
      // cached.
      TsArrayView source = make_array(c.capacity, std::min<uint32_t>(c.capacity, 3));
      TsArrayView copy{};
      ts_subtree_array_copy(source, &copy);
      EXPECT_EQ(copy.capacity, c.copy_capacity);
      EXPECT_EQ(copy.size, source.size);
      EXPECT_EQ(std::memcmp(copy.contents, source.contents, source.size * 8), 0);
      if (cached) {
        EXPECT_EQ(copy.contents, cached);
      }
      EXPECT_EQ(thread_counts(), Counts{});
      ts_subtree_array_delete(&pool, &copy);
      ts_subtree_array_delete(&pool, &source);
      ts_subtree_pool_delete(&pool);
    });
  }
}

// A node is built inside its children's buffer if that is large enough and cacheable, and
// otherwise in a block of its own. Checking the counters once after creation and once after
// release shows where both blocks went.
TEST(TsCacheClasses, NodeBlocksReturnToTheirAllocationClass) {
  require_caches_on();
  if (IsSkipped()) return;
  const TSLanguage* python = tree_sitter_python();
  TSSymbol module = ts_language_symbol_for_name(python, "module", 6, true);
  // Symbol 0 is the lookup's answer for an unknown name.
  ASSERT_NE(module, 0);
  // A node of n children needs n * 8 + 80 bytes.
  const struct {
    uint32_t children;
    uint32_t capacity;     // of the array the node is made from
    // With 2038 children in an array of just that capacity, the buffer has 16304 bytes. The node
    // needs 16384, so it gets a class 7 block, and the buffer, too small for class 7, goes to
    // class 6.
    Counts after_new;      // where the array's buffer went if the node took another block
    // Adds to the counts before it, since nothing takes blocks out in between: in the same
    // example, releasing the node leaves one block each in classes 6 and 7.
    Counts after_release;  // and then where the node's block went
  } cases[] = {
      {1, 11, {}, only(0)},                              // 88 bytes; 88-byte buffer freed
      {2, 16, {}, only(0)},                              // 96 bytes; buffer kept
      {6, 16, {}, only(0)},                              // 128 bytes; buffer kept
      {7, 16, only(0), Counts{1, 1}},                    // 136 bytes need a 256-byte block
      {2038, 2048, {}, only(7)},                         // 16384 bytes; buffer kept
      {2038, 2038, only(6), Counts{0, 0, 0, 0, 0, 0, 1, 1}},
      {2039, 2049, {}, {}},                              // 16392 bytes: beyond the classes
      {2039, 2039, only(6), only(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.children) + " children, capacity " + std::to_string(c.capacity));
    on_fresh_thread([&] {
      TsPoolView pool{};
      // Not deleted in this test, because ts_subtree_new_node takes over the buffer.
      TsArrayView children = make_array(c.capacity, c.children);
      TsSubtreeView node = ts_subtree_new_node(module, &children, 0, python);
      EXPECT_EQ(thread_counts(), c.after_new);
      ts_subtree_release(&pool, node);
      EXPECT_EQ(thread_counts(), c.after_release);
      ts_subtree_pool_delete(&pool);
    });
  }
}

// Class 2 blocks hold 64 entries of 8 bytes, or 512 bytes. The test follows one such block from a
// first cursor into a second one, and then checks where the stack goes once it has outgrown it.
TEST(TsCacheClasses, CursorStacksUseClassTwoBlocks) {
  require_caches_on();
  if (IsSkipped()) return;
  // A long left-associative chain makes the first-child path deep.
  std::string text = "x0";
  // Sixty terms joined by 59 plus signs parse as ((x0 + x1) + x2) and so on, so each operator adds
  // a level on the way to x0.
  for (int i = 1; i < 60; i++) text += " + x" + std::to_string(i);
  text += "\n";
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_python());
  // Parsed on the test's own thread and deleted after the fresh thread ends, so neither the
  // parser's nor the tree's blocks show up in the counters read there.
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), uint32_t(text.size()));
  ts_parser_delete(parser);

  on_fresh_thread([&] {
    TSTreeCursor first = ts_tree_cursor_new(ts_tree_root_node(tree));
    ts_tree_cursor_delete(&first);
    EXPECT_EQ(thread_counts(), only(2));

    // The next cursor reuses that block; grown past 16 entries, it is given
    // back to a larger class.
    TSTreeCursor second = ts_tree_cursor_new(ts_tree_root_node(tree));
    // All zeros show that the second cursor took the block which the first one had left.
    EXPECT_EQ(thread_counts(), Counts{});
    uint32_t depth = 0;
    while (ts_tree_cursor_goto_first_child(&second)) depth++;
    // Makes sure the stack really grew; on a shallower tree the checks below would say nothing
    // about growth.
    ASSERT_GT(depth, 16u);
    ts_tree_cursor_delete(&second);
    Counts grown = thread_counts();
    EXPECT_EQ(grown[0] + grown[1] + grown[2], 0u);
    // Leaves the exact class open, as it depends on how the stack grows, but demands that exactly
    // one block came back.
    EXPECT_EQ(grown[3] + grown[4] + grown[5] + grown[6] + grown[7], 1u);
  });
  ts_tree_delete(tree);
}

}  // namespace
