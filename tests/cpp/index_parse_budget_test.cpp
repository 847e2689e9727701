// A build is bounded whatever the input: each file's parse runs under a work
// and memory budget in proportion to its size, and a file over it (or past
// the size cap) is indexed without its tree, named and counted, while the
// rest of the build stays whole. Plain parses keep no limit.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <tree_sitter/api.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <optional>
#include <string>

#include "core/node.h"
#include "core/parse_limits.h"
#include "core/tree_sitter.h"
#include "core_test_util.h"
#include "index/driver/build.h"
#include "ingest/parse_budget.h"
#include "language/sg_lang.h"
#include "language/support_lang.h"
#include "outline/conditional_view.h"
#include "outline/extractor.h"
#include "ingest/extracted.h"
#include "pathological_inputs.h"
#include "test_util.h"

namespace pelnar {
namespace {

namespace fs = std::filesystem;
using language::SupportLang;
using testing_util::EnvGuard;
using testing_util::ScratchDir;
using core::testing::sexp;

using core::testing::python_functions;

TEST(ParseLimits, AParseOverItsWorkLimitStopsAtTheSamePointEveryTime) {
  const std::string text = python_functions(400);
  auto whole = core::Root::try_new(text, SupportLang::Python);
  ASSERT_TRUE(whole.ok());
  const uint64_t full_work = core::last_parse_use().work;
  EXPECT_GT(full_work, text.size());
  EXPECT_EQ(core::last_parse_use().stop, core::ParseStop::None);

  uint64_t stopped_at[2] = {0, 0};
  for (uint64_t& at : stopped_at) {
    core::ParseLimitScope scope({full_work / 4, 0});
    auto cut = core::Root::try_new(text, SupportLang::Python);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(core::parse_stop_of(cut.error()), core::ParseStop::Work);
    EXPECT_EQ(scope.stopped(), core::ParseStop::Work);
    at = core::last_parse_use().work;
  }
  EXPECT_EQ(stopped_at[0], stopped_at[1]);
  EXPECT_LT(stopped_at[0], full_work);

  // The thread's parser starts afresh after a stopped parse, and without a
  // scope nothing is limited.
  auto again = core::Root::try_new(text, SupportLang::Python);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(sexp(again.value()), sexp(whole.value()));
}

// The work count follows the time where it grows faster than the text:
// on each shape whose parse is super-linear (error recovery over a growing
// stack or error node, scanners restoring a growing tag stack, lexers
// re-reading a growing run), twice the text counts well over twice the
// units, and the same text always counts the same.
TEST(ParseLimits, WorkUnitsGrowSuperLinearlyWhereTheParseDoes) {
  struct Shape {
    std::string_view language;
    std::string_view family;
    size_t bytes;
  };
  const Shape shapes[] = {
      {"Html", "textarea with a stray <", 2000},    {"Html", "text with a stray <", 2000},
      {"Html", "unclosed nested divs", 2000},       {"Svelte", "stray end tags", 2000},
      {"Kotlin", "annotations before a block's end", 1000},
      {"Xml", "mismatched nesting", 2000},          {"Xml", "unclosed nesting", 1000},
      {"Julia", "garbage lines", 2000},             {"Css", "pseudo-class chain", 2000},
      {"Nix", "select chain", 1000},                {"Haskell", "deep let", 2000},
  };
  for (const Shape& s : shapes) {
    const pathological::Family* family = pathological::find(s.language, s.family);
    ASSERT_NE(family, nullptr) << s.language << " " << s.family;
    SCOPED_TRACE(std::string(s.language) + " " + std::string(s.family));
    auto lang = language::SgLang::from_path("x." + std::string(family->extension));
    ASSERT_TRUE(lang);
    uint64_t work[3] = {};
    const size_t sizes[3] = {s.bytes, s.bytes, s.bytes * 2};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(core::Root::try_new(family->text(sizes[i]), *lang).ok());
      work[i] = core::last_parse_use().work;
    }
    EXPECT_EQ(work[0], work[1]);
    EXPECT_GT(static_cast<double>(work[2]), 2.5 * static_cast<double>(work[0]))
        << work[0] << " units, then " << work[2];
  }
}

// Valid text with an ambiguous spot per definition (Kotlin's stacked
// annotations, as the standard library's generated collections write them)
// parses in work in proportion to its length: choosing between the two
// versions at each spot does not walk all they share. Such a file of
// 45 KB took 20 million units, over its budget, and twice the text four
// times the units.
TEST(ParseLimits, ValidTextWithManyAmbiguousSpotsParsesInLinearWork) {
  auto functions = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      text += "/** Sums. */\n@SinceKotlin(\"1.4\")\n@OptIn(kotlin.experimental.ExperimentalTypeInference::class)\n"
              "@OverloadResolutionByLambdaReturnType\n@Suppress(\"INAPPLICABLE_JVM_NAME\")\n"
              "@kotlin.jvm.JvmName(\"sumOfDouble\")\n@ExperimentalUnsignedTypes\n@kotlin.internal.InlineOnly\n"
              "public inline fun UIntArray.sumOf" +
              std::to_string(i) +
              "(selector: (UInt) -> Double): Double {\n    var sum: Double = 0.toDouble()\n"
              "    for (element in this) {\n        sum += selector(element)\n    }\n    return sum\n}\n\n";
    }
    return text;
  };
  uint64_t work[2] = {};
  const int counts[2] = {100, 200};
  for (int i = 0; i < 2; ++i) {
    const std::string text = functions(counts[i]);
    auto root = core::Root::try_new(text, SupportLang::Kotlin);
    ASSERT_TRUE(root.ok());
    EXPECT_FALSE(ts_node_has_error(root.value().root().raw()));
    work[i] = core::last_parse_use().work;
    EXPECT_LT(work[i], ingest::FileParseBudget().limits_for(text.size()).work / 2) << text.size() << " bytes";
  }
  EXPECT_LT(static_cast<double>(work[1]), 2.3 * static_cast<double>(work[0])) << work[0] << " units, then " << work[1];
}

// A parse whose stack passes the depth limit stops there, as nested too
// deep, whatever follows: the same text nested further stops at the same
// point, before the levels past the limit take any memory.
TEST(ParseLimits, AParseNestedPastTheDepthLimitStopsAtTheLimit) {
  constexpr uint32_t kLimit = 20'000;
  uint64_t work[2] = {};
  for (int i = 0; i < 2; ++i) {
    const size_t levels = kLimit * (2 + i);
    const std::string text = "a: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
    core::ParseLimitScope scope({0, 0, 0, kLimit});
    auto cut = core::Root::try_new(text, SupportLang::Yaml);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(core::parse_stop_of(cut.error()), core::ParseStop::Depth);
    EXPECT_EQ(scope.stopped(), core::ParseStop::Depth);
    work[i] = core::last_parse_use().work;
  }
  EXPECT_EQ(work[0], work[1]);
  // Below the limit the same shape parses whole.
  core::ParseLimitScope scope({0, 0, 0, kLimit});
  const std::string shallow = "a: " + std::string(kLimit / 4, '[') + std::string(kLimit / 4, ']') + "\n";
  EXPECT_TRUE(core::Root::try_new(shallow, SupportLang::Yaml).ok());
  EXPECT_EQ(ingest::FileParseBudget{}.limits_for(1000).depth, ingest::FileParseBudget::kMaxDepth);
}

// The CPU-time backstop ends a parse that runs past it (here a parse of
// millions of units under a limit of a millisecond), with its own reason.
TEST(ParseLimits, AParsePastItsCpuTimeStopsAsTimedOut) {
  const pathological::Family* kotlin = pathological::find("Kotlin", "annotations before a block's end");
  ASSERT_NE(kotlin, nullptr);
  core::ParseLimitScope scope({0, 0, 1});
  auto cut = core::Root::try_new(kotlin->text(4000), SupportLang::Kotlin);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(core::parse_stop_of(cut.error()), core::ParseStop::Time);
  EXPECT_EQ(scope.stopped(), core::ParseStop::Time);
  EXPECT_NE(ingest::treeless_left_out_text(ingest::TreelessReason::TimedOut).find("parse timed out"),
            std::string::npos);
}

TEST(ParseLimits, AParseOverItsMemoryLimitStops) {
  const std::string text = python_functions(2000);
  core::ParseLimitScope scope({0, 64 * 1024});
  auto cut = core::Root::try_new(text, SupportLang::Python);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(core::parse_stop_of(cut.error()), core::ParseStop::Memory);
  EXPECT_GT(core::last_parse_use().peak_memory, 64u * 1024);
}

// Blocks an earlier parse left in the thread's runtime caches count against
// the parse that takes them back, as blocks fresh from the allocator do.
TEST(ParseLimits, BlocksFromWarmCachesCountAgainstTheLimit) {
  const std::string text = python_functions(2000);
  ASSERT_TRUE(core::Root::try_new(text, SupportLang::Python).ok());
  const uint64_t cold = core::last_parse_use().peak_memory;
  ASSERT_TRUE(core::Root::try_new(text, SupportLang::Python).ok());
  const uint64_t warm = core::last_parse_use().peak_memory;
  EXPECT_GT(warm, cold / 2);
  core::ParseLimitScope scope({0, 64 * 1024});
  auto cut = core::Root::try_new(text, SupportLang::Python);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(core::parse_stop_of(cut.error()), core::ParseStop::Memory);
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizers' shadow memory rules out an address-space limit
// With the address space nearly used up, the parse of a text whose tree does
// not fit ends as out of memory instead of aborting the process.
TEST(ParseLimits, AFailedAllocationEndsTheParseInsteadOfAborting) {
  const std::string text = python_functions(200000);  // about 10 MB; its tree takes far more
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string copy = text;  // the copy the parse makes, allocated before the limit
    (void)copy;
    const rlim_t limit = core::address_space_used() + (rlim_t{96} << 20);
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    auto r = core::Root::try_new(text, SupportLang::Python);
    if (r.ok()) _exit(2);
    _exit(core::parse_stop_of(r.error()) == core::ParseStop::OutOfMemory ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// A failed allocation drains the thread's runtime caches, and releasing a
// tree grows their lists. With every allocation failing at its first try, a
// large tree is released into caches drained again and again, and a parse
// ends as out of memory; once allocations succeed, the next parse is whole.
[[noreturn]] void release_and_parse_with_every_allocation_failing_first(const std::string& text,
                                                                         const std::string& want) {
  std::optional<core::Root> root = core::Root::try_new(text, SupportLang::Python).value();
  core::fail_runtime_allocations_for_testing(UINT64_MAX);
  root.reset();
  auto failed = core::Root::try_new(text, SupportLang::Python);
  const bool stopped = !failed.ok() && core::parse_stop_of(failed.error()) == core::ParseStop::OutOfMemory;
  core::fail_runtime_allocations_for_testing(0);
  auto again = core::Root::try_new(text, SupportLang::Python);
  const bool whole = again.ok() && sexp(again.value()) == want;
  std::fprintf(stderr, "stopped %d whole %d\n", stopped, whole);
  std::_Exit(stopped && whole ? 0 : 1);
}

TEST(ParseLimits, AllocationsFailingWhileTheCachesGrowLeaveThemWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string text = python_functions(3000);
  auto root = core::Root::try_new(text, SupportLang::Python);
  ASSERT_TRUE(root.ok());
  EXPECT_EXIT(release_and_parse_with_every_allocation_failing_first(text, sexp(root.value())),
              ::testing::ExitedWithCode(0), "stopped 1 whole 1");
}

// When an allocation fails even after the reserve went back, the runtime's
// block comes from the last resort: the parse (its scanner's stack among
// its allocations) ends as out of memory instead of aborting or writing
// through a null pointer, the blocks go back to the last resort as they are
// freed, and once allocations succeed the next parse is whole.
[[noreturn]] void parse_with_every_allocation_and_retry_failing(const std::string& text, const std::string& want) {
  const uint64_t taken = core::runtime_last_resort_blocks();
  core::fail_runtime_allocations_for_testing(UINT64_MAX, true);
  auto failed = core::Root::try_new(text, SupportLang::Python);
  core::fail_runtime_allocations_for_testing(0);
  const bool stopped = !failed.ok() && core::parse_stop_of(failed.error()) == core::ParseStop::OutOfMemory;
  const bool from_last_resort = core::runtime_last_resort_blocks() > taken;
  auto again = core::Root::try_new(text, SupportLang::Python);
  const bool whole = again.ok() && sexp(again.value()) == want;
  std::fprintf(stderr, "stopped %d last resort %d whole %d\n", stopped, from_last_resort, whole);
  std::_Exit(stopped && from_last_resort && whole ? 0 : 1);
}

TEST(ParseLimits, AnAllocationThatCannotBeHadEndsTheParseFromTheLastResort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Indented blocks, so that the scanner's indent stack grows during the
  // parse.
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "class C" + std::to_string(i) + ":\n    def f(self):\n        if x:\n            return 1\n";
  auto root = core::Root::try_new(text, SupportLang::Python);
  ASSERT_TRUE(root.ok());
  EXPECT_EXIT(parse_with_every_allocation_and_retry_failing(text, sexp(root.value())), ::testing::ExitedWithCode(0),
              "stopped 1 last resort 1 whole 1");
}

TEST(FileParseBudget, SettingsAndLimits) {
  struct Case {
    const char* work;
    const char* cap;
    uint64_t per_byte;
    uint64_t cap_bytes;
  };
  const uint64_t dw = ingest::FileParseBudget::kDefaultWorkPerByte;
  const uint64_t dc = ingest::FileParseBudget::kDefaultMaxFileMiB << 20;
  for (const Case& c : {Case{nullptr, nullptr, dw, dc}, Case{"7", "3", 7, 3u << 20}, Case{"0", "0", 0, 0},
                        Case{"junk", "-1", dw, dc}, Case{"+12", "99999999999999999999", 12, dc}}) {
    auto b = ingest::FileParseBudget::from_values(c.work ? std::optional<std::string_view>(c.work) : std::nullopt,
                                                  c.cap ? std::optional<std::string_view>(c.cap) : std::nullopt);
    EXPECT_EQ(b.work_per_byte, c.per_byte) << (c.work ? c.work : "unset");
    EXPECT_EQ(b.max_file_bytes, c.cap_bytes) << (c.cap ? c.cap : "unset");
  }
  ingest::FileParseBudget b;
  EXPECT_EQ(b.limits_for(1000).work, dw * (1000 + ingest::FileParseBudget::kFloorBytes));
  // A large file counts as at most the ceiling, or 2/5 of itself.
  EXPECT_EQ(b.limits_for(1'000'000).work, dw * ingest::FileParseBudget::kCeilingBytes);
  EXPECT_EQ(b.limits_for(20'000'000).work, dw * 8'000'000);
  EXPECT_GT(b.limits_for(1000).memory, 0u);
  // The climbs keep their own scale, without the ceiling.
  EXPECT_EQ(b.climb_limit_for(1'000'000), 200 * (1'000'000 + ingest::FileParseBudget::kFloorBytes));
  // The CPU-time backstop: a microsecond per unit, at least 10 s.
  EXPECT_EQ(b.limits_for(1000).cpu_ms, ingest::FileParseBudget::kBackstopFloorMs);
  EXPECT_EQ(b.limits_for(20'000'000).cpu_ms, dw * 8'000'000 / 1000);
  b.work_per_byte = 0;
  EXPECT_EQ(b.limits_for(1000).work, 0u);
  EXPECT_EQ(b.limits_for(1000).cpu_ms, 0u);
  EXPECT_EQ(b.climb_limit_for(1000), 0u);
  EXPECT_FALSE(b.too_large(b.max_file_bytes));
  EXPECT_TRUE(b.too_large(b.max_file_bytes + 1));
}

using testing_util::write_file;

// A tree of small ordinary files and one large one that a tight budget (1
// unit per byte) or a small size cap (1 MiB) leaves without its tree.
struct BudgetTree {
  ScratchDir dir;
  std::string src = dir.file("src");
  std::string out = dir.file("out");
  BudgetTree() {
    write_file(src + "/a.py", "def alpha():\n    return beta()\n");
    write_file(src + "/b.py", "def beta():\n    return 1\n");
    write_file(src + "/big.py", python_functions(30000));  // over 1 MiB
  }
};

TEST(BuildParseBudget, AFileOverItsBudgetIsNamedCountedAndTheRestIsWhole) {
  struct Case {
    const char* var;
    const char* value;
    const char* why;
  };
  for (const Case& c : {Case{"PELNAR_PARSE_BUDGET", "1", "parse over budget"},
                        Case{"PELNAR_MAX_FILE_MB", "1", "larger than 1 MiB"}}) {
    SCOPED_TRACE(c.var);
    BudgetTree t;
    auto whole = index::build_index(t.src, t.dir.file("whole"));
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(whole.value().files_left_out, 0u);

    EnvGuard guard(c.var, c.value);
    testing::internal::CaptureStderr();
    auto r = index::build_index(t.src, t.out);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().files_left_out, 1u);
    ASSERT_EQ(r.value().left_out.size(), 1u);
    EXPECT_EQ(fs::path(r.value().left_out[0]).filename(), "big.py");
    ASSERT_EQ(r.value().left_out_reasons.size(), 1u);
    EXPECT_EQ(r.value().left_out_reasons[0].first, r.value().left_out[0]);
    EXPECT_NE(r.value().left_out_reasons[0].second.find(c.why), std::string::npos);
    EXPECT_NE(index::build_line(r.value()).find("; 1 files left out"), std::string::npos);
    EXPECT_NE(err.find("warning: 1 files left out of the index: "), std::string::npos) << err;
    EXPECT_NE(err.find("big.py (" + std::string(c.why)), std::string::npos) << err;
    // Every file is in the graph; the large one with its File node only.
    EXPECT_EQ(r.value().files_parsed, 3u);
    EXPECT_EQ(r.value().nodes, whole.value().nodes - 30000);
    EXPECT_EQ(r.value().refs_resolved, whole.value().refs_resolved);

    // The next build of the unchanged tree takes the unchanged exit.
    testing::internal::CaptureStderr();
    auto again = index::build_index(t.src, t.out);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.value().unchanged);
  }
}

// A file whose own parse runs over its budget for what its conditional
// lines make the grammar do (each class header broken, its error
// recovered) is indexed through the view of its text without them, when
// that view parses within the budget: the budget counts the parse the
// index reads, and every class is a node. A file no view mends is still
// left out.
TEST(BuildParseBudget, AFileAViewParsesIsIndexedWhateverItsOwnParseCosts) {
  std::string text = "namespace N {\n";
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    text += "public class C" + n + " : B\n#if NET\n    , I" + n + "\n#endif\n{\n    public void M" + n + "() { }\n}\n";
  }
  text += "}\n";
  ASSERT_TRUE(core::Root::try_new(text, SupportLang::CSharp).ok());
  const uint64_t own_work = core::last_parse_use().work;
  ASSERT_TRUE(outline::conditional_view_of_text(SupportLang::CSharp, text));
  const uint64_t view_work = core::last_parse_use().work;
  ASSERT_LT(view_work * 4, own_work);
  // A budget between the two parses' work.
  const uint64_t per_byte = (own_work + view_work) / 2 / (text.size() + ingest::FileParseBudget::kFloorBytes);
  EnvGuard budget("PELNAR_PARSE_BUDGET", std::to_string(per_byte).c_str());
  auto env = outline::OutlineExtractor::create();
  ASSERT_TRUE(env.ok()) << env.error();
  ingest::TreelessReason why = ingest::TreelessReason::None;
  auto product = ingest::extract_product(env.value(), "a.cs", text, &why);
  ASSERT_TRUE(product);
  EXPECT_EQ(why, ingest::TreelessReason::None);
  size_t classes = 0;
  for (const outline::OutlineItem& item : product->items) classes += item.entry.kind == "class_declaration";
  EXPECT_EQ(classes, 60u);
  const std::string unmended = text + "#if false\nclass Open {\n#endif\n";
  product = ingest::extract_product(env.value(), "b.cs", unmended, &why);
  ASSERT_TRUE(product);
  EXPECT_EQ(why, ingest::TreelessReason::OverBudget);
  EXPECT_TRUE(product->items.empty());
}

// A file past the size cap is never read whole: what the index keeps of it
// is the digest of its bytes, read in chunks, the same as from its text. A
// verified build reuses it while the bytes are those digested, and makes
// it again (naming it again) once they change under the same size and
// modification time.
TEST(BuildParseBudget, AFileOverTheSizeCapIsKeptByTheDigestOfItsBytes) {
  BudgetTree t;
  EnvGuard cap("PELNAR_MAX_FILE_MB", "1");
  const std::string big = t.src + "/big.py";
  std::string text = testing_util::read_text(big);
  // Not UTF-8 either: the digest is of the file's own bytes.
  text[100] = '\xff';
  write_file(big, text);
  testing::internal::CaptureStderr();
  auto r = index::build_index(t.src, t.out);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().files_parsed, 3u);
  EXPECT_NE(err.find("big.py (larger than 1 MiB, indexed without its tree)"), std::string::npos) << err;

  EnvGuard verify("PELNAR_VERIFY_CACHE", "1");
  testing::internal::CaptureStderr();
  auto checked = index::build_index(t.src, t.out);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  EXPECT_EQ(checked.value().files_parsed, 0u);
  EXPECT_EQ(checked.value().files_replayed, 3u);

  const auto when = fs::last_write_time(big);
  text[200] = text[200] == 'a' ? 'b' : 'a';
  write_file(big, text);
  fs::last_write_time(big, when);
  testing::internal::CaptureStderr();
  auto changed = index::build_index(t.src, t.out);
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(changed.value().files_parsed, 1u);
  EXPECT_NE(err.find("big.py (larger than 1 MiB, indexed without its tree)"), std::string::npos) << err;
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizers' shadow memory rules out an address-space limit
// Ends a child process that built `t`, taking its copy of the tree along.
[[noreturn]] void end_child(const BudgetTree& t, int code) {
  std::error_code ec;
  fs::remove_all(t.dir.path(), ec);
  std::_Exit(code);
}

// Builds `t` under an address-space limit that leaves a little less than the
// headroom parses keep free: every parse stops at its first look at the
// address space, once it holds 16 MiB, which the small files never reach
// and big.py's tree passes. Ends the process: 0 when the build succeeds
// with big.py left out as out of memory and the rest indexed.
//
// What the build's later phases map grows with its threads (each one keeps
// a stack and an allocator arena of its own), so the build runs on two, as
// it would on a 2-core machine, whatever the machine: the margin left holds
// on every one.
[[noreturn]] void build_with_the_address_space_short(const BudgetTree& t) {
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 2);
  EnvGuard stream_threads("PELNAR_INDEX_THREADS", "2");
  tbb::task_arena two(2);
  const uint64_t used = core::address_space_used();
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  uint64_t limit = used;
  while (limit - used + 32 * kMiB < core::address_space_headroom(limit)) limit += 16 * kMiB;
  rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) end_child(t, 3);
  auto r = two.execute([&] { return index::build_index(t.src, t.out); });
  if (!r.ok()) {
    std::fprintf(stderr, "build failed: %s\n", r.error().message().c_str());
    end_child(t, 2);
  }
  const auto& reasons = r.value().left_out_reasons;
  const bool left_out = r.value().files_left_out == 1 && reasons.size() == 1 &&
                        fs::path(reasons[0].first).filename() == "big.py" &&
                        reasons[0].second == "out of memory, indexed without its tree";
  std::fprintf(stderr, "%s\n", index::build_line(r.value()).c_str());
  end_child(t, left_out && r.value().files_parsed == 3 && r.value().refs_resolved == 1 ? 0 : 1);
}

// A tree of ordinary files in languages whose scanners keep stacks and
// buffers of their own (Python's indents, JavaScript's templates, Ruby's
// heredocs, Markdown's blocks, YAML's indents) beside ones that have none.
struct OrdinaryTree {
  ScratchDir dir;
  std::string src = dir.file("src");
  std::string out = dir.file("out");
  OrdinaryTree() {
    for (int i = 0; i < 12; ++i) {
      const std::string n = std::to_string(i);
      write_file(src + "/pkg/m" + n + ".py",
                 "import os\nfrom pkg import m0\n\nclass C" + n + ":\n    \"\"\"Doc.\"\"\"\n    def run(self, x):\n"
                 "        if x:\n            return m0.helper(x)\n        return os.path.join('a', f'{x}')\n\n" +
                     python_functions(40));
      write_file(src + "/web/w" + n + ".js",
                 "import { h } from './w0.js';\nexport function w" + n + "(a) {\n  return `v ${h(a)} ${a}`;\n}\n");
    }
    write_file(src + "/lib/tool.rb", "def tool(x)\n  <<~TEXT\n    #{x}\n  TEXT\nend\n");
    write_file(src + "/lib/core.c", "#include <stdio.h>\nint core(int a) { return a + 1; }\n");
    write_file(src + "/README.md", "# Tool\n\n- item\n  - nested\n\n```py\nprint(1)\n```\n");
    write_file(src + "/conf.yaml", "a:\n  b:\n    - c\n    - d: [1, 2]\n");
  }
};

// Builds `t` on two threads (whatever the machine) under an address-space
// limit of what the process maps now plus `extra_mib`, and ends the process:
// 0 when the build succeeded with every left-out file left out as out of
// memory, or failed with an error that says memory ran out and names its
// phase; 1 otherwise. `whole` asks for a build with nothing left out.
[[noreturn]] void build_ordinary_files_under_a_limit(const OrdinaryTree& t, uint64_t extra_mib, bool whole) {
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 2);
  EnvGuard stream_threads("PELNAR_INDEX_THREADS", "2");
  tbb::task_arena two(2);
  const rlim_t limit = core::address_space_used() + (rlim_t{extra_mib} << 20);
  rlimit rl{limit, limit};
  int code = 3;
  if (setrlimit(RLIMIT_AS, &rl) == 0) {
    auto r = two.execute([&] { return index::build_index(t.src, t.out); });
    if (!r.ok()) {
      const std::string& m = r.error().message();
      std::fprintf(stderr, "outcome: error: %s\n", m.c_str());
      code = !whole && m.find("out of memory in the ") != std::string::npos && m.find(" phase") != std::string::npos
                 ? 0
                 : 1;
    } else {
      bool all_memory = true;
      for (const auto& [path, why] : r.value().left_out_reasons)
        all_memory = all_memory && why == "out of memory, indexed without its tree";
      std::fprintf(stderr, "outcome: %s\n", index::build_line(r.value()).c_str());
      code = all_memory && r.value().files_parsed == 28 && (!whole || r.value().files_left_out == 0) ? 0 : 1;
    }
  }
  std::error_code ec;
  fs::remove_all(t.dir.path(), ec);
  std::_Exit(code);
}

// Whatever the address-space limit, a build of ordinary files ends with
// the process alive: it succeeds (files whose trees do not fit left out as
// out of memory), or it fails saying memory ran out and where. Nothing
// aborts and nothing faults: not the parser runtime, whose failed
// allocations are answered from the last resort, not a scanner's stack,
// not a thread the system refuses. Each limit in a fresh process (the
// death test's own), with room to spare at the last.
TEST(BuildParseBudget, NoAddressSpaceLimitKillsTheBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OrdinaryTree t;
  struct Case {
    uint64_t extra_mib;
    bool whole;
  };
  for (const Case c : {Case{8, false}, Case{48, false}, Case{96, false}, Case{160, false}, Case{256, false},
                       Case{1024, true}}) {
    SCOPED_TRACE(c.extra_mib);
    EXPECT_EXIT(build_ordinary_files_under_a_limit(t, c.extra_mib, c.whole), ::testing::ExitedWithCode(0),
                "outcome: ");
  }
}

// Under an address-space limit that leaves no room for the large file's
// tree, the build leaves that file out as out of memory and indexes the
// rest: no thread it needs later fails to start, nothing aborts. In a
// fresh process (the death test's own), where no earlier test left memory
// the tree could reuse.
TEST(BuildParseBudget, AFileWhoseTreeDoesNotFitTheAddressSpaceIsLeftOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BudgetTree t;
  EXPECT_EXIT(build_with_the_address_space_short(t), ::testing::ExitedWithCode(0), "1 files left out");
}
#endif

}  // namespace
}  // namespace pelnar
