// Walk reuse inside the extraction: a re-extraction of an edited large C file
// gives the same product bytes as a full extraction of the same text, and
// the trace tells which road it took.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ingest/extracted.h"
#include "ingest/product.h"
#include "outline/extractor.h"
#include "outline/reuse_hook.h"

namespace pelnar::ingest {
namespace {

// A C file kept as top-level chunks so edits can find function bodies.
struct CFile {
  // Chunk 0 holds the include line and struct node; the chunks after it are functions, one each.
  // The text is the chunks joined in order, so an edit to one chunk shifts every byte after it.
  std::vector<std::string> chunks;
  std::string text() const {
    std::string out;
    for (const std::string& c : chunks) out += c;
    return out;
  }
};

// The edits find their places by searching this text for "{\n", "  return total;\n" and "fn_", so
// a change of wording here must be matched in insert_in_body and apply_edit.
std::string function_chunk(uint64_t n, uint64_t callee) {
  std::string id = std::to_string(n);
  return "/* helper " + id + " */\nstatic int fn_" + id + "(struct node_" + id + " *p, int k) {\n" +
         "  int total = k;\n  total += fn_" + std::to_string(callee) + "(p, k - 1);\n" +
         "  if (p && p->next) total += p->next->value * 3;\n  log_msg(\"step " + id + "\", total);\n" +
         "  return total;\n}\n\n";
}

CFile generate(size_t min_bytes) {
  CFile f;
  f.chunks.push_back("#include <stdio.h>\nstruct node { int value; struct node *next; };\n\n");
  size_t size = f.chunks[0].size();
  // Function n calls fn_(n / 2), so fn_7 calls fn_3 and fn_0 calls itself. The loop ends once
  // min_bytes is reached, which makes the text at most one chunk longer than asked.
  for (uint64_t n = 0; size < min_bytes; ++n) {
    f.chunks.push_back(function_chunk(n, n / 2));
    size += f.chunks.back().size();
  }
  return f;
}

// Calls on one env with the same path build on each other, so the order of calls matters to the
// tests. A failure returns an empty string; two failures would compare equal, but the EXPECT has
// already failed the test.
std::string product_bytes(const outline::OutlineExtractor& env, std::string_view path, const std::string& text) {
  auto product = extract_product(env, path, text);
  EXPECT_TRUE(product.has_value());
  if (!product) return {};
  Bytes buf;
  EXPECT_TRUE(encode_product_into(*product, buf));
  return std::string(buf.begin(), buf.end());
}

// Inserts `what` after the first line of a chunk's body.
void insert_in_body(std::string& chunk, const std::string& what) {
  size_t at = chunk.find("{\n");
  if (at == std::string::npos) {
    chunk += what;
    return;
  }
  chunk.insert(at + 2, what);
}

void apply_edit(CFile& f, std::mt19937_64& rng, uint64_t& next_id) {
  // Gives an index from 1 to size - 1, so the include chunk is never picked. It needs at least two
  // chunks, or the modulus would be zero; the size check in case 4 keeps three or more.
  auto pick = [&] { return 1 + rng() % (f.chunks.size() - 1); };
  switch (rng() % 10) {
    case 0: insert_in_body(f.chunks[pick()], "  total += fn_3(p, 2);\n"); break;
    case 1: {
      std::string& c = f.chunks[pick()];
      size_t at = c.find("  return total;\n");
      // 16 is the length of the searched line with its newline. A chunk that lost its return in an
      // earlier step stays as it is.
      if (at != std::string::npos) c.erase(at, 16);
      break;
    }
    case 2: f.chunks[pick()].insert(0, "\n  \n"); break;
    case 3: f.chunks.insert(f.chunks.begin() + pick(), function_chunk(next_id++, 7)); break;
    case 4:
      if (f.chunks.size() > 3) f.chunks.erase(f.chunks.begin() + pick());
      break;
    case 5: {
      std::string& c = f.chunks[pick()];
      size_t at = c.find("fn_");
      // The first "fn_" in a chunk is in the definition, so fn_12 becomes fn_renamed_12 while its
      // callers keep the old name.
      if (at != std::string::npos) c.insert(at + 3, "renamed_");
      break;
    }
    // Edits pile up from step to step, so the open brace stays in the text of the later steps too.
    case 6: insert_in_body(f.chunks[pick()], "  if (k) {\n"); break;  // unbalanced
    case 7: insert_in_body(f.chunks[pick()], "  log_msg(\"h\xC3\xA9llo \xE2\x9C\x93\", 1); /* \xC3\xBC */\n"); break;
    case 8: f.chunks[0].insert(0, "/* top \xE2\x9C\x93 */\n"); break;
    default: f.chunks.push_back(function_chunk(next_id++, 1)); break;
  }
}

TEST(WalkReuseExtraction, EditSequencesMatchFullExtraction) {
  setenv("PELNAR_WALK_REUSE_TRACE", "", 1);
  auto env = outline::OutlineExtractor::create();
  ASSERT_TRUE(env.ok());
  // A chunk takes about 210 bytes, so even sixteen steps that each deleted one would remove some
  // 3.4 KB, less than the 4096 spare bytes, and the text would stay above 1 MiB.
  CFile f = generate((1u << 20) + 4096);
  // Far above the few thousand ids that generate uses, so an inserted function never shares a name
  // with a generated one.
  uint64_t next_id = 1u << 20;
  std::mt19937_64 rng(20261213);
  // First sighting, then the one that stores the tree and the snapshot.
  product_bytes(*env, "big.c", f.text());
  product_bytes(*env, "big.c", f.text());
  const int steps = 16;
  int regions = 0;
  for (int step = 0; step < steps; ++step) {
    apply_edit(f, rng, next_id);
    const std::string text = f.text();
    testing::internal::CaptureStderr();
    const std::string reused = product_bytes(*env, "big.c", text);
    const std::string trace = testing::internal::GetCapturedStderr();
    // A path seen for the first time is never reused: the full extraction.
    const std::string full = product_bytes(*env, "full" + std::to_string(step) + ".c", text);
    ASSERT_EQ(reused, full) << "step " << step << "\n" << trace;
    if (trace.find("big.c: dirty old ") != std::string::npos) ++regions;
  }
  std::printf("walk reuse: region line on %d of %d steps\n", regions, steps);
  // At least 8 of the 16 steps must show the region line. Without this bound the test would still
  // pass if every step fell back to a full extraction.
  EXPECT_GE(regions * 2, steps);
  unsetenv("PELNAR_WALK_REUSE_TRACE");
}

TEST(WalkReuseExtraction, BodyEditWritesTheLinesInOrder) {
  setenv("PELNAR_WALK_REUSE_TRACE", "1", 1);
  auto env = outline::OutlineExtractor::create();
  ASSERT_TRUE(env.ok());
  CFile f = generate((1u << 20) + 4096);
  product_bytes(*env, "one.c", f.text());
  product_bytes(*env, "one.c", f.text());
  insert_in_body(f.chunks[f.chunks.size() / 2], "  total += 1;\n");
  testing::internal::CaptureStderr();
  product_bytes(*env, "one.c", f.text());
  const std::string trace = testing::internal::GetCapturedStderr();
  const std::vector<std::string> order = {"one.c: dirty old ", "one.c: row split ", "one.c: regional walk+merge ",
                                          "one.c: capture+store ", "one.c: finalize "};
  size_t at = 0;
  for (const std::string& want : order) {
    // Each search starts where the previous line was found, so a line that is present but out of
    // order fails as well.
    size_t found = trace.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\n" << trace;
    at = found;
  }
  EXPECT_NE(trace.find(" retained + 1 fresh\n"), std::string::npos) << trace;
  unsetenv("PELNAR_WALK_REUSE_TRACE");
}

TEST(WalkReuseExtraction, OtherLanguagesWriteNoTrace) {
  setenv("PELNAR_WALK_REUSE_TRACE", "", 1);
  auto env = outline::OutlineExtractor::create();
  ASSERT_TRUE(env.ok());
  std::string py;
  for (int i = 0; py.size() < (1u << 20) + 10; ++i) py += "def f" + std::to_string(i) + "(x):\n    return g(x)\n\n";
  std::string cpp = generate((1u << 20) + 10).text();
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{{"big.py", py}, {"big.cpp", cpp}}) {
    std::string edited = text;
    // The third call sees an edited text under a path already extracted twice, the same sequence
    // that gives a C file its trace lines. The .cpp text is generated C, so there only the path
    // differs.
    edited.insert(text.size() / 2, "\n");
    testing::internal::CaptureStderr();
    product_bytes(*env, path, text);
    product_bytes(*env, path, text);
    product_bytes(*env, path, edited);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << path;
  }
  unsetenv("PELNAR_WALK_REUSE_TRACE");
}

// The switch is read once per process: each row runs in a process of its
// own, started afresh (a fork would inherit a switch read before it).
TEST(WalkReuseExtraction, SwitchIsOffOnlyForZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::pair<const char*, bool>> rows = {
      {"0", false}, {"00", true}, {"false", true}, {"", true}, {nullptr, true}};
  for (const auto& [value, want] : rows) {
    // The init capture copies the pointer, since a structured binding cannot be captured portably
    // by name alone.
    auto row = [value = value] {
      if (value) ::setenv("PELNAR_WALK_REUSE", value, 1); else ::unsetenv("PELNAR_WALK_REUSE");
      const bool first = outline::walk_reuse_enabled();
      // Changing the variable later changes nothing.
      ::setenv("PELNAR_WALK_REUSE", first ? "0" : "1", 1);
      const bool second = outline::walk_reuse_enabled();
      // Exit code 1 means on, 0 off, and 100 that the second answer differed from the first. For
      // "0" the first call gives false, the variable then becomes "1", and the second call must
      // still give false.
      _exit(first != second ? 100 : first ? 1 : 0);
    };
    EXPECT_EXIT(row(), ::testing::ExitedWithCode(want ? 1 : 0), "") << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace pelnar::ingest
