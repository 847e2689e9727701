// Steps 1 to 3 of the defs-changed surgery: the successor identity, the
// component sizes and the node store, against a full save of the edited
// tree.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph_splice/node_slab.h"
#include "graph_splice_defs_changed_test_util.h"
#include "segment/segment.h"

namespace pelnar::graph_splice::defs_changed {
namespace {

using namespace dc_test;

// Directory iteration has no fixed order, so the names are sorted; two stores can then be compared
// as plain vectors, and a missing or extra file shows up as a mismatch.
std::vector<std::string> nodes_files(const std::string& gen) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(gen + "/nodes")) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DefsChangedSurgery, GrowingFileMovesLaterRowsAndBucketStarts) {
  DcShape fresh;
  fresh.tail[kA] = 2;
  // A starts with four rows (File node, C, m, f) and the two tail functions make it six, so every
  // later row moves by 2 while A's own rows keep their ordinals.
  DcFixture f({}, fresh, {kA}, {});
  auto s = surgery_identity(f.staging, f.g1, *f.loaded, f.seals, f.plan);
  ASSERT_TRUE(s) << s.error().message();
  const auto& prior = s.value().prior_map;
  const auto& next = s.value().successor_map;
  const uint64_t edited_first = f.prior.first[kA];
  ASSERT_EQ(prior.files().size(), next.files().size());
  // Both maps are walked by index, which also pins that the surgery keeps the order of the file
  // table. Starts before A stay, starts after it move by 2, and only A's count changes, from 4 to
  // 6.
  for (size_t i = 0; i < prior.files().size(); ++i) {
    const auto& p = prior.files()[i];
    const auto& n = next.files()[i];
    EXPECT_EQ(n.key, p.key);
    if (p.first < edited_first) EXPECT_EQ(n.first, p.first);
    if (p.first > edited_first) EXPECT_EQ(n.first, p.first + 2);
    EXPECT_EQ(n.count, p.first == edited_first ? p.count + 2 : p.count);
  }
  ASSERT_EQ(prior.bases().size(), next.bases().size());
  for (size_t b = 0; b < prior.bases().size(); ++b) {
    // The comparison is strict because growth happens behind A's first row: a bucket that starts
    // exactly there keeps its start. With A at row 100, a base of 100 stays 100 and a base of 104
    // becomes 106.
    EXPECT_EQ(next.bases()[b], prior.bases()[b] + (prior.bases()[b] > edited_first ? 2 : 0));
  }
  EXPECT_EQ(next.total_rows(), prior.total_rows() + 2);
  const uint32_t bucket = s.value().shift.blocks.at(0).bucket;
  EXPECT_EQ(s.value().edited_buckets, std::vector<uint32_t>{bucket});
  // A bucket owns the half-open range from its base up to the next base, so these two checks
  // together say that the reported bucket is the one holding A's first row.
  EXPECT_LE(prior.bases()[bucket], edited_first);
  EXPECT_GT(prior.bases()[bucket + 1], edited_first);
  // The range is half-open and in successor rows. It covers A's whole block, 4 old rows plus 2 new
  // ones, and not just the appended part.
  EXPECT_EQ(s.value().changed_ranges,
            (std::vector<std::pair<uint64_t, uint64_t>>{{edited_first, edited_first + 6}}));
  // The staging directory holds links to every prior family file.
  for (const char* dir : {"nodes", "evidence", "edges", "usage", "sigs"}) {
    // Equal inodes mean the staged name is a hard link to the prior's file and not a copy with the
    // same bytes.
    for (const auto& e : fs::directory_iterator(f.g1 + "/" + dir)) {
      const std::string rel = std::string(dir) + "/" + e.path().filename().string();
      EXPECT_EQ(inode(f.staging + "/" + rel), inode(e.path().string())) << rel;
    }
  }
}

TEST(DefsChangedSurgery, NodeStoreEqualsAFullSaveOfTheEditedTree) {
  for (const DcEdit& e : dc_edits()) {
    SCOPED_TRACE(e.what);
    DcFixture f(e.prior, e.fresh, e.edited, e.dirty);
    // Staging is filled with links into g1, so a step that wrote a staged file in place would
    // alter the prior generation too. The snapshot taken here lets the check after the last step
    // notice that.
    const auto before = snapshot(f.g1);
    auto s = surgery_identity(f.staging, f.g1, *f.loaded, f.seals, f.plan);
    ASSERT_TRUE(s) << s.error().message();
    // The successor identity is the edited tree's.
    auto want_map = kg::NodeIdMap::from_dir(f.want);
    ASSERT_TRUE(want_map);
    EXPECT_EQ(s.value().successor_map.bases(), want_map->bases());
    EXPECT_EQ(s.value().successor_map.files(), want_map->files());

    ASSERT_TRUE(surgery_scc(s.value()));
    // An empty scc means that the prior sizes are carried over; a value means they were
    // recomputed. surgery_nodes reads this result, so surgery_scc has to run before it.
    EXPECT_EQ(!s.value().scc.has_value(), e.sizes_carried);
    auto r = surgery_nodes(s.value());
    ASSERT_TRUE(r) << r.error().message();

    EXPECT_EQ(snapshot(f.g1), before) << "the prior generation changed";
    // This must hold before the loop, which opens every name of the full save in staging as well.
    ASSERT_EQ(nodes_files(f.staging), nodes_files(f.want));
    const auto& edited = s.value().edited_buckets;
    for (const std::string& name : nodes_files(f.want)) {
      SCOPED_TRACE(name);
      const std::string got = f.staging + "/nodes/" + name;
      const auto bytes = testing_util::read_bytes(got);
      EXPECT_EQ(bytes, testing_util::read_bytes(f.want + "/nodes/" + name));
      // The table of contents has no bucket number in its name, and std::stoul would throw on it.
      // Its bytes have been compared by now; only the link check is skipped.
      if (name == "toc.bin") continue;
      const uint32_t bucket = static_cast<uint32_t>(std::stoul(name.substr(0, 4)));
      // binary_search relies on edited_buckets being in ascending order.
      const bool is_edited = std::binary_search(edited.begin(), edited.end(), bucket);
      // Bytes can change in a bucket without an edited file. In the "new cycle" edit the next
      // file's m goes from component size 1 to 3, so its slab has to be a new file although its
      // rows stay the same.
      const bool unchanged = bytes == before.at("nodes/" + name);
      // A file is still the prior's link exactly when the surgery had no
      // reason to write it.
      EXPECT_EQ(inode(got) == inode(f.g1 + "/nodes/" + name), !is_edited && unchanged);
    }
  }
}

// Each case edits the plan, damages a copy of the prior generation before
// the surgery, or damages it between the steps.
struct Refusal {
  const char* what;
  // Runs first and changes the fixture's plan or seals, leaving the files on disk alone.
  std::function<void(DcFixture&)> edit;
  // Damages the copied generation before surgery_identity sees it. The loaded graph came from the
  // original g1 and stays intact.
  std::function<void(DcFixture&, const std::string& gen)> before_identity;
  // Runs once identity and components have passed, so the damage can only be met by surgery_nodes.
  std::function<void(DcFixture&, const std::string& gen)> before_nodes;
  const char* message;
  // When set, the error must start with `message` and go on with some further detail; otherwise
  // the two must be equal.
  bool prefix = false;
  bool carried = false;  // the append-only edit, whose sizes are carried
};

// Rewrites bucket `b`'s node slab in `gen` keeping its first `keep` rows,
// with the component sizes as u32, as u64 or left out.
enum class Scc { U32, U64, None };
// Returns void because gtest's ASSERT macros leave the function without a value; a failed one ends
// this helper and not the calling test.
void rewrite_slab(const std::string& gen, uint32_t b, uint64_t keep, Scc scc) {
  const std::string path = gen + "/nodes/" + kg::bucket_file_name(b, ".pseg");
  auto seg = segment::Segment::open_file(path);
  ASSERT_TRUE(seg);
  auto c = read_node_columns(seg.value());
  ASSERT_TRUE(c);
  auto& r = c.value();
  // A `keep` beyond the slab's row count is clamped, so this helper can shorten a slab but never
  // lengthen it.
  const uint64_t n = std::min<uint64_t>(keep, r.kind.size());
  auto cut = [n](auto& v) { v.resize(n); };
  cut(r.kind), cut(r.name_off), cut(r.name_len), cut(r.path_off), cut(r.path_len);
  cut(r.sig_off), cut(r.sig_len), cut(r.content_hash), cut(r.eid_lo), cut(r.eid_hi);
  cut(r.flags), cut(r.span_start), cut(r.span_end);
  segment::SegmentBuilder sb(n);
  using segment::ColumnType;
  ASSERT_TRUE(sb.push("kind", ColumnType::Raw, 1, r.kind));
  for (auto [name, col] : std::vector<std::pair<const char*, std::vector<uint32_t>*>>{
           {"name_off", &r.name_off}, {"name_len", &r.name_len}, {"path_off", &r.path_off},
           {"path_len", &r.path_len}, {"sig_off", &r.sig_off}, {"sig_len", &r.sig_len}}) {
    ASSERT_TRUE(sb.add_u32(name, *col));
  }
  ASSERT_TRUE(sb.add_u64("content_hash", r.content_hash));
  ASSERT_TRUE(sb.add_u64("eid_lo", r.eid_lo));
  ASSERT_TRUE(sb.add_u64("eid_hi", r.eid_hi));
  ASSERT_TRUE(sb.push("flags", ColumnType::Raw, 1, r.flags));
  ASSERT_TRUE(sb.add_u32("span_start", r.span_start));
  ASSERT_TRUE(sb.add_u32("span_end", r.span_end));
  // The builder borrows its columns until build().
  const std::vector<uint32_t> ones32(n, 1);
  // Both vectors live at function scope, since one declared inside its `if` would be gone before
  // build() reads it. With Scc::None neither is added and the column is absent.
  const std::vector<uint64_t> ones64(n, 1);
  if (scc == Scc::U32) ASSERT_TRUE(sb.add_u32("scc_size", ones32));
  if (scc == Scc::U64) ASSERT_TRUE(sb.add_u64("scc_size", ones64));
  auto bytes = sb.build();
  ASSERT_TRUE(bytes);
  fs::remove(path);
  testing_util::write_bytes(path, bytes.value());
}

uint32_t bucket_of(const std::string& gen, uint64_t row) {
  auto map = kg::NodeIdMap::from_dir(gen);
  EXPECT_TRUE(map);
  const auto& b = map->bases();
  // Finds the first base above `row` and steps back one. The last base only marks the end and is
  // left out of the search. With bases 0, 8, 8, 20, 24 and row 8, the search stops at index 3 and
  // the result is bucket 2, passing over the empty bucket 1.
  return static_cast<uint32_t>(std::upper_bound(b.begin(), b.end() - 1, row) - b.begin() - 1);
}

void replace_file(const std::string& path, std::vector<uint8_t> bytes) {
  // Removing the name first gives the new content its own inode. After surgery_identity, staging
  // may hold a link to the old file, and writing in place would change that link's content as
  // well.
  fs::remove(path);
  testing_util::write_bytes(path, bytes);
}

TEST(DefsChangedSurgery, RefusalsOfStepsOneToThree) {
  // Two functions appended to A and f removed from B; or, for the cases
  // marked carried, only the functions appended to A.
  DcShape fresh;
  fresh.tail[kA] = 2;
  fresh.no_f.insert(kB);
  DcShape appended;
  // An append alone changes no call, so the component sizes are carried and surgery_nodes has to
  // take them from the prior slab. The cases that damage the scc_size column or the slab's length
  // depend on this.
  appended.tail[kA] = 2;
  auto noop = [](DcFixture&, const std::string&) {};
  auto edited_slab = [](Scc scc, int64_t keep_past) {
    return [scc, keep_past](DcFixture& f, const std::string& gen) {
      const uint32_t b = bucket_of(gen, f.prior.first[kA]);
      auto map = kg::NodeIdMap::from_dir(gen);
      // A's prior block has 4 rows, so this is its end counted from the bucket's start. With the
      // bucket at row 100 and A at row 108 it is 12; a keep_past of 0 keeps the block whole, and
      // -1 keeps 11 rows and cuts off f.
      const uint64_t local_end = f.prior.first[kA] + 4 - map->bases()[b];
      // The signed keep_past is converted to unsigned and wraps, so adding -1 subtracts one.
      // local_end is at least 4, which keeps the result from wrapping below zero.
      rewrite_slab(gen, b, local_end + keep_past, scc);
    };
  };
  const std::string toc = "/nodes/toc.bin";
  // The fixture fills seals, plan.unmoved and plan.files in the order of its edited list, so in
  // the cases that are not carried index 0 is A and index 1 is B.
  const std::vector<Refusal> cases = {
      {"no node store", [](DcFixture&) {},
       [&](DcFixture&, const std::string& gen) { fs::remove(gen + toc); }, noop,
       "defs-changed: prior has no bucketed node store"},
      {"no unmoved", [](DcFixture& f) { f.plan.unmoved.clear(); }, noop, noop,
       "defs-changed: empty plan"},
      {"no files", [](DcFixture& f) { f.plan.files.clear(); }, noop, noop,
       "defs-changed: empty plan"},
      {"extra seal", [](DcFixture& f) { f.seals.push_back(f.seals[0]); }, noop, noop,
       "defs-changed: seal set disagrees with the edited set"},
      {"unknown edited file", [](DcFixture& f) { f.plan.unmoved[0].file_key = 99; }, noop, noop,
       "defs-changed: edited file outside the prior universe"},
      {"flag count", [](DcFixture& f) { f.plan.unmoved[1].unmoved.pop_back(); }, noop, noop,
       "defs-changed: unmoved set disagrees with the prior block"},
      {"seal of another file", [](DcFixture& f) { f.seals[1].file_key = f.fresh.key(3); }, noop,
       noop, "defs-changed: edited file has no seal"},
      {"seal without graph", [](DcFixture& f) { f.seals[1].graph = nullptr; }, noop, noop,
       "defs-changed: edited file has no seal"},
      {"file inside a block",
       [](DcFixture&) {},
       [](DcFixture& f, const std::string& gen) {
         // The file after B in the table claims to start at B's removed f.
         auto t = kg::NodesToc::load(gen + "/nodes/toc.bin");
         ASSERT_TRUE(t);
         auto& files = t->files;
         auto it = std::find_if(files.begin(), files.end(),
                                [&](const kg::FileRow& r) { return r.key == f.fresh.key(kB); });
         // B needs a row after it in the table to be altered. B's prior rows are File, C, m and f
         // at offsets 0 to 3, so a neighbour starting at offset 3 claims f's row.
         ASSERT_TRUE(it != files.end() && it + 1 != files.end());
         (it + 1)->first = it->first + 3;
         replace_file(gen + "/nodes/toc.bin", t->encode());
       },
       noop, "defs-changed: file table overlaps an edited block"},
      {"session file unknown",
       [](DcFixture& f) {
         f.plan.files.emplace_back();
         f.plan.files.back().file_key = 77;
       },
       noop, noop, "defs-changed: session file outside the universe"},
      {"node TOC gone", [](DcFixture&) {}, noop,
       [&](DcFixture&, const std::string& gen) { fs::remove(gen + toc); },
       "defs-changed: prior node TOC unreadable"},
      {"node TOC cut inside the bucket rows", [](DcFixture&) {}, noop,
       [&](DcFixture&, const std::string& gen) {
         auto b = testing_util::read_bytes(gen + toc);
         // The file still exists and can be read, which separates this refusal from the one for a
         // removed table of contents.
         b.resize(24);
         replace_file(gen + toc, b);
       },
       "defs-changed: node TOC too short"},
      {"node TOC with trailing bytes", [](DcFixture&) {},
       [&](DcFixture&, const std::string& gen) {
         auto b = testing_util::read_bytes(gen + toc);
         b.resize(b.size() + 8);
         replace_file(gen + toc, b);
       },
       // A table of contents longer than it records is no node store.
       noop, "defs-changed: prior has no bucketed node store"},
      {"damaged slab", [](DcFixture&) {}, noop,
       [](DcFixture& f, const std::string& gen) {
         const std::string p =
             gen + "/nodes/" + kg::bucket_file_name(bucket_of(gen, f.prior.first[kA]), ".pseg");
         // The slab's name stays in place but its content is no segment. The refusal carries the
         // segment reader's own detail after the fixed text, hence the prefix match.
         replace_file(p, std::vector<uint8_t>(8, 0));
       },
       "defs-changed: prior node slab: ", true},
      {"slab without sizes", [](DcFixture&) {}, noop, edited_slab(Scc::None, 0),
       "defs-changed: slab missing column scc_size", false, true},
      {"sizes of the wrong width", [](DcFixture&) {}, noop, edited_slab(Scc::U64, 0),
       "defs-changed: scc column not sliceable", false, true},
      {"slab shorter than the block", [](DcFixture&) {}, noop, edited_slab(Scc::U32, -1),
       "defs-changed: carried scc slice disagrees", false, true},
      {"slab longer than the bucket", [](DcFixture&) {}, noop,
       [](DcFixture& f, const std::string& gen) {
         // A prior slab whose rows outnumber the TOC's: the carried sizes
         // cannot fill the successor bucket exactly.
         const uint32_t b = bucket_of(gen, f.prior.first[kA]);
         const std::string p = gen + "/nodes/" + kg::bucket_file_name(b, ".pseg");
         auto seg = segment::Segment::open_file(p);
         ASSERT_TRUE(seg);
         auto c = read_node_columns(seg.value());
         ASSERT_TRUE(c);
         auto& r = c.value();
         // Repeats the last row in every column, so the columns still agree in length and only the
         // row total is wrong: a bucket of 12 rows gets a slab of 13.
         auto dup = [](auto& v) { v.push_back(v.back()); };
         dup(r.kind), dup(r.name_off), dup(r.name_len), dup(r.path_off), dup(r.path_len);
         dup(r.sig_off), dup(r.sig_len), dup(r.content_hash), dup(r.eid_lo), dup(r.eid_hi);
         dup(r.flags), dup(r.span_start), dup(r.span_end);
         auto img = build_node_segment(r, std::vector<uint32_t>(r.kind.size(), 1));
         ASSERT_TRUE(img);
         replace_file(p, img.value().bytes);
       },
       "defs-changed: carried scc slice disagrees", false, true},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // The seals point into the fixture's own seal_graphs. Both branches are temporaries of the
    // same type, so `f` is built in place and those pointers stay valid. The full save is skipped
    // because no case gets as far as comparing with it.
    DcFixture f = c.carried ? DcFixture({}, appended, {kA}, {}, false)
                            : DcFixture({}, fresh, {kA, kB}, {}, false);
    c.edit(f);
    const std::string gen = f.dir.file("prior-copy");
    // A real copy with files of its own, so the damage never reaches f.g1.
    fs::copy(f.g1, gen, fs::copy_options::recursive);
    c.before_identity(f, gen);
    // Taken after before_identity, so that the deliberate damage is not mistaken for a change made
    // by the surgery.
    const auto before = snapshot(gen);
    auto s = surgery_identity(f.staging, gen, *f.loaded, f.seals, f.plan);
    std::string got;
    if (!s) {
      got = s.error().message();
    } else {
      // A case that gets past identity must also pass the component step; its refusal has to come
      // from surgery_nodes.
      auto sc = surgery_scc(s.value());
      ASSERT_TRUE(sc) << sc.error().message();
      c.before_nodes(f, gen);
      auto r = surgery_nodes(s.value());
      ASSERT_FALSE(r);
      got = r.error().message();
    }
    if (c.prefix) {
      // rfind with position 0 can only match at the very start, which makes this a starts-with
      // test.
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
      EXPECT_GT(got.size(), std::string(c.message).size());
    } else {
      EXPECT_EQ(got, c.message);
    }
    // Checked only for refusals by surgery_identity: past that point before_nodes may itself have
    // changed `gen` since the snapshot.
    if (!s) EXPECT_EQ(snapshot(gen), before) << "a refusal changed the prior generation";
  }
}

TEST(DefsChangedSurgery, CallFromAnUnchangedFileIntoAMovedRowFails) {
  // A file calls A's f, A gains a function before f, and the caller is left
  // out of the plan: its carried call would land on a stale row.
  DcShape prior;
  prior.calls.push_back({kReferrer, "m", kA, "f"});
  DcShape fresh = prior;
  // h0 takes ordinal 3 and pushes f to ordinal 4, so the referrer's old target row now holds h0.
  fresh.mid[kA] = 1;
  // The dirty list is empty on purpose. The same edit with kReferrer listed as dirty is the
  // "insert with referrer" case, which succeeds.
  DcFixture f(prior, fresh, {kA}, {});
  auto s = surgery_identity(f.staging, f.g1, *f.loaded, f.seals, f.plan);
  // Identity looks only at rows and files and accepts this plan; the stale call is found when
  // surgery_scc goes through the carried calls.
  ASSERT_TRUE(s) << s.error().message();
  auto r = surgery_scc(s.value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "defs-changed: a non-dirty call targets the edited block");
}

}  // namespace
}  // namespace pelnar::graph_splice::defs_changed
