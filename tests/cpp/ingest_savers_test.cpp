// The saver phase: the files of a flat save and the panic texts of savers
// that throw.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "ingest/savers.h"
#include "kg/writer.h"
#include "test_util.h"

namespace pelnar::ingest {
namespace {

using testing_util::ScratchDir;

// Builds the smallest graph the savers need: one file holding one function. The local structs give
// the writer the field names it reads, and their defaults fill in what the initializer leaves out,
// so `run` is an exported function at bytes 0 to 5.
kg::Kg small_graph() {
  auto w = kg::KgWriter::new_in_memory();
  struct Entry {
    std::string_view name, signature;
    outline::SymbolType symbol_type = outline::SymbolType::Function;
    uint64_t start_byte = 0, end_byte = 5;
  };
  struct Member {
    Entry entry;
    bool is_public = true;
  };
  struct Item {
    Entry entry;
    bool is_import = false, is_exported = true;
    std::vector<Member> members;
  };
  w.ingest_file_with_spans("/src/a.py", std::vector<Item>{Item{{"run", "def run"}}});
  return kg::KgWriter::seal(std::move(w)).value();
}

// The inputs keep the address of `g`, so the graph has to outlive the run_savers call. That is why
// both tests hold it in a named local.
SaverInputs flat_inputs(const kg::Kg& g, const std::string& dir) {
  SaverInputs in;
  in.out_dir = dir;
  in.graph = &g;
  in.layout = kg::SegmentLayout::flat();
  // Eight bytes in all; the flat save test expects reach.bin to have exactly this size, so change
  // both together.
  in.reach = {'P', 'R', 'C', 'H', 1, 0, 0, 0};
  in.sigs.push_back({1, 3, {}});
  return in;
}

TEST(IngestSavers, FlatSaveWritesFlatFilesOnly) {
  ScratchDir dir;
  const kg::Kg g = small_graph();
  auto res = run_savers(flat_inputs(g, dir.path()));
  for (const auto* r : {&res.evidence, &res.dataflow, &res.sigs, &res.reach, &res.graph}) {
    EXPECT_TRUE(r->ok()) << r->error().message();
  }
  namespace fs = std::filesystem;
  EXPECT_TRUE(fs::exists(dir.file("evidence.bin")));
  EXPECT_TRUE(fs::exists(dir.file("dataflow.bin")));
  EXPECT_EQ(testing_util::read_bytes(dir.file("reach.bin")).size(), 8u);
  // A flat layout must not leave entries under these bare names next to the .bin files.
  EXPECT_FALSE(fs::exists(dir.file("evidence")));
  EXPECT_FALSE(fs::exists(dir.file("sigs")));
  EXPECT_FALSE(fs::exists(dir.file("usage")));
}

// Arms one fault per round in a fresh directory, so the failing result can be told from the
// others, which must still succeed.
TEST(IngestSavers, ThrowingSaverYieldsItsPanicText) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {0, kEvidenceSaverPanicked}, {1, kDataflowSaverPanicked}, {2, kSigsSaverPanicked}};
  for (const auto& [which, text] : cases) {
    ScratchDir dir;
    const kg::Kg g = small_graph();
    SaverFaults faults;
    auto boom = [] { throw std::runtime_error("boom"); };
    if (which == 0) faults.evidence = boom;
    if (which == 1) faults.dataflow = boom;
    if (which == 2) faults.sigs = boom;
    auto res = run_savers(flat_inputs(g, dir.path()), faults);
    const Result<Unit, IoError>* all[] = {&res.evidence, &res.dataflow, &res.sigs};
    // The index `i` is compared with `which`, so the order of `all` must stay the order of the
    // numbers in `cases`.
    for (int i = 0; i < 3; ++i) {
      if (i == which) {
        ASSERT_FALSE(all[i]->ok());
        EXPECT_EQ(all[i]->error().message(), text);
      } else {
        EXPECT_TRUE(all[i]->ok());
      }
    }
    EXPECT_TRUE(res.graph.ok());
    ASSERT_FALSE(res.first_error().ok());
    // With a single fault armed, first_error has just one text it can report.
    EXPECT_EQ(res.first_error().error().message(), text);
  }
}

}  // namespace
}  // namespace pelnar::ingest
