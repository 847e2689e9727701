// Files of the wrong kind among an index's own files: a FIFO, a link to
// Files of the wrong kind among an index's own files: a FIFO, a link to
// /dev/zero, a device, a folder (empty, or holding a file of the user's), a
// sparse file past any bound or grown sparse past the length its format
// records, put in the place of a file of the old flat layout, of a
// generation (of either layout), or of a side file (the index's switches,
// the home's encoder selection, a model file, which may also be a link: to
// a regular file it is read, to anything else refused); a folder of the
// generation replaced by a link to the same folder of another index (every
// query fails naming the link, none answers from the other index, which the
// repair leaves untouched); a generation file without read permission
// (tried without the superuser's rights, which read it whatever its mode).
// Each case runs whole in a child process under an alarm (a hang
// detector): it builds the index, damages the file, queries (each query
// answers or fails naming the file and what it is), then repairs (a build,
// which never says "unchanged" over a generation it could not read nor
// keeps a grown file, and moves a folder holding anything aside with what
// it holds; for the home's selection, disabling the encoder) and queries
// again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder_test_util.h"
#include "hostile_inputs.h"
#include "index/driver/build.h"
#include "kg/index_dir.h"
#include "kgstore/kgstore.h"
#include "models/install.h"
#include "search/report.h"
#include "search/searcher.h"
#include "search_test_util.h"
#include "test_util.h"
#include "util/index_file.h"
#include "util/index_tree.h"

namespace pelnar::index {
namespace {

namespace fs = std::filesystem;
using testing_util::ScratchDir;
using testing_util::write_file;

enum class Kind {
  Fifo, ZeroLink, Device, Folder, Oversized, FolderLink, Unreadable, Grown, Cut, Emptied, OtherBytes, FilledFolder,
  LinkToFile, DanglingLink
};
// Where the file lies: the top of an index of the flat layout, the live
// generation, the live generation of an index built in the flat layout
// (PELNAR_FORMAT=flat), the top of an index, the tool's home, the selected
// model.
enum class Where { Flat, Generation, FlatGeneration, Top, Home, Model };

// What a grown file gains: a sparse gigabyte, costing no disk.
constexpr uint64_t kGrowth = uint64_t{1} << 30;

struct KindCase {
  Where where;
  const char* file;  // "graph/*": the largest slab of the family
  Kind kind;
};

constexpr Kind kEveryKind[] = {Kind::Fifo, Kind::ZeroLink, Kind::Device, Kind::Folder, Kind::Oversized};

std::vector<KindCase> kind_cases() {
  std::vector<KindCase> out;
  auto every = [&](Where w, const char* f) {
    for (Kind k : kEveryKind) out.push_back({w, f, k});
  };
  // One file of each family takes every kind; the others the kinds that
  // hung or read without end.
  every(Where::Flat, "nodes.pseg");
  every(Where::Generation, "graph/*");
  every(Where::Top, "encoder.dir");
  for (const char* f : {"strings.heap", "graph.bin", "names.idx"}) out.push_back({Where::Flat, f, Kind::Fifo});
  for (const char* f : {"manifest.bin", "nodes/toc.bin", "names/*", "products/*", "evidence/*", "reach.bin"})
    out.push_back({Where::Generation, f, Kind::Fifo});
  out.push_back({Where::Generation, "nodes/*", Kind::ZeroLink});
  out.push_back({Where::Generation, "ann.model.json", Kind::Oversized});
  out.push_back({Where::Generation, "ann.model.json", Kind::Folder});
  out.push_back({Where::Top, "dense.channel", Kind::Fifo});
  out.push_back({Where::Home, "encoder.dir", Kind::Fifo});
  out.push_back({Where::Home, "encoder.dir", Kind::ZeroLink});
  out.push_back({Where::Model, "config.json", Kind::Fifo});
  for (const char* f : {"nodes", "names", "graph", "evidence", "products"})
    out.push_back({Where::Generation, f, Kind::FolderLink});
  out.push_back({Where::Generation, "nodes/*", Kind::Unreadable});
  // A file grown past the length its format records, in each layout: read
  // no further than that length, refused by the queries that read it, and
  // never kept by the next build.
  for (const char* f : {"nodes.pseg", "strings.heap", "graph.bin"}) out.push_back({Where::Flat, f, Kind::Grown});
  for (const char* f : {"products/*", "products/toc.bin", "nodes/toc.bin", "nodes/*", "manifest.bin", "reach.bin",
                        "graph/toc.bin"})
    out.push_back({Where::Generation, f, Kind::Grown});
  for (const char* f : {"graph.bin", "nodes.pseg", "strings.heap", "products.pack", "products.idx", "manifest.bin",
                        "reach.bin", "dataflow.bin"})
    out.push_back({Where::FlatGeneration, f, Kind::Grown});
  // The search channels' side files, grown past the lengths their formats
  // record: a search fails naming them, the next build leaves them behind.
  for (const char* f : {"ann.bin", "postings.bin", "ann.stamp", "ann.files"})
    out.push_back({Where::Generation, f, Kind::Grown});
  // A file cut short of the length its format records (in half: inside its
  // header or its records), emptied, or of other bytes of another length,
  // in each layout: refused by the queries that read it, naming both
  // lengths, and never kept nor carried by the next build. A cut side file
  // only turns its channel off, and is left behind too.
  for (const char* f : {"reach.bin", "manifest.bin", "products/toc.bin", "products/*", "nodes/toc.bin", "nodes/*",
                        "graph/toc.bin", "names/*", "ann.bin", "postings.bin", "ann.stamp", "ann.files"})
    out.push_back({Where::Generation, f, Kind::Cut});
  for (const char* f : {"reach.bin", "manifest.bin", "products.idx", "products.pack", "dataflow.bin", "graph.bin",
                        "nodes.pseg", "strings.heap", "names.idx", "evidence.bin"})
    out.push_back({Where::FlatGeneration, f, Kind::Cut});
  out.push_back({Where::Generation, "reach.bin", Kind::Emptied});
  out.push_back({Where::FlatGeneration, "dataflow.bin", Kind::Emptied});
  out.push_back({Where::Generation, "reach.bin", Kind::OtherBytes});
  out.push_back({Where::FlatGeneration, "products.idx", Kind::OtherBytes});
  // A switch that is a folder holding a file of the user's.
  out.push_back({Where::Top, "encoder.dir", Kind::FilledFolder});
  out.push_back({Where::Top, "dense.channel", Kind::FilledFolder});
  // Model files as model caches keep them, behind links: read when the
  // link leads to a regular file, refused otherwise.
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
    out.push_back({Where::Model, f, Kind::LinkToFile});
  out.push_back({Where::Model, "config.json", Kind::ZeroLink});
  out.push_back({Where::Model, "model.safetensors", Kind::ZeroLink});
  out.push_back({Where::Model, "tokenizer.json", Kind::DanglingLink});
  out.push_back({Where::Model, "model.safetensors", Kind::Folder});
  return out;
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Fifo: return "Fifo";
    case Kind::ZeroLink: return "LinkToDevZero";
    case Kind::Device: return "Device";
    case Kind::Folder: return "Folder";
    case Kind::Oversized: return "Oversized";
    case Kind::FolderLink: return "LinkToAnotherIndex";
    case Kind::Unreadable: return "Unreadable";
    case Kind::Grown: return "Grown";
    case Kind::Cut: return "CutInHalf";
    case Kind::Emptied: return "Emptied";
    case Kind::OtherBytes: return "OtherBytes";
    case Kind::FilledFolder: return "FolderHoldingAFile";
    case Kind::LinkToFile: return "LinkToAFile";
    case Kind::DanglingLink: return "DanglingLink";
  }
  return "";
}

// What the errors say the entry is.
const char* kind_text(Kind k) {
  switch (k) {
    case Kind::Fifo: return "is a FIFO";
    case Kind::ZeroLink: return "is a symbolic link";
    case Kind::Device: return "is a device";
    case Kind::Folder: return "is a directory";
    case Kind::Oversized: return "is larger than";
    case Kind::FolderLink: return "is a symbolic link";
    case Kind::Unreadable: return "Permission denied";
    case Kind::Grown:
    case Kind::Cut:
    case Kind::Emptied: return "bytes, its";  // "<size> bytes, its <record> <length>"
    case Kind::OtherBytes: return "bytes, ";  // "<size> bytes, its ..." or ", not of its format"
    case Kind::FilledFolder: return "is a directory";
    case Kind::LinkToFile: return "";  // never an error
    case Kind::DanglingLink: return "is a symbolic link to nothing";
  }
  return "";
}

std::string case_name(const KindCase& c) {
  static const char* const kWhere[] = {"Flat", "Generation", "FlatGeneration", "Top", "Home", "Model"};
  std::string n = std::string(kWhere[static_cast<int>(c.where)]) + "_";
  for (const char* p = c.file; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n + "_" + kind_name(c.kind);
}

// The largest file of `dir` but its table of contents: a slab with rows.
std::string busiest_slab(const std::string& dir) {
  std::string best;
  uintmax_t size = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() == "toc.bin" || e.file_size() < size) continue;
    size = e.file_size();
    best = e.path().string();
  }
  return best;
}

bool make_device(const std::string& path) { return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }

// Puts an entry of `kind` in place of `path` (for a link to another
// index, one to `other`); false with why in `why`.
bool damage(const std::string& path, Kind kind, const std::string& other, std::string& why) {
  std::error_code ec;
  if (kind == Kind::Unreadable) {
    if (::chmod(path.c_str(), 0) == 0) return true;
    why += "cannot take the rights to " + path + ": " + std::strerror(errno) + "\n";
    return false;
  }
  if (kind == Kind::Grown || kind == Kind::Cut || kind == Kind::Emptied) {
    const uint64_t size = fs::file_size(path);
    const uint64_t to = kind == Kind::Grown ? size + kGrowth : kind == Kind::Cut ? size / 2 : 0;
    const bool ok = ::truncate(path.c_str(), static_cast<off_t>(to)) == 0;
    if (!ok) why += "cannot change the length of " + path + ": " + std::strerror(errno) + "\n";
    return ok;
  }
  if (kind == Kind::OtherBytes) {
    const std::string other(fs::file_size(path) / 3 + 5, 'x');
    fs::remove(path, ec);
    write_file(path, other);
    return true;
  }
  if (kind == Kind::LinkToFile) {
    // The same bytes, kept elsewhere, as a model cache keeps its blobs.
    const std::string blob = path + ".blob";
    fs::rename(path, blob, ec);
    const bool ok = !ec && ::symlink(blob.c_str(), path.c_str()) == 0;
    if (!ok) why += "cannot link " + path + "\n";
    return ok;
  }
  fs::remove_all(path, ec);
  bool ok = false;
  switch (kind) {
    case Kind::FolderLink: ok = ::symlink(other.c_str(), path.c_str()) == 0; break;
    case Kind::Unreadable: break;
    case Kind::Fifo: ok = ::mkfifo(path.c_str(), 0644) == 0; break;
    case Kind::ZeroLink: ok = ::symlink("/dev/zero", path.c_str()) == 0; break;
    case Kind::Device: ok = make_device(path); break;
    case Kind::Folder: ok = ::mkdir(path.c_str(), 0755) == 0; break;
    case Kind::FilledFolder:
      ok = ::mkdir(path.c_str(), 0755) == 0;
      if (ok) write_file(path + "/keep.txt", "the user's\n");
      break;
    case Kind::DanglingLink: ok = ::symlink((path + ".gone").c_str(), path.c_str()) == 0; break;
    case Kind::Grown:
    case Kind::Cut:
    case Kind::Emptied:
    case Kind::OtherBytes:
    case Kind::LinkToFile: break;
    case Kind::Oversized: {
      // Sparse: past every bound, costing no disk.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(util::kIndexFileMaxBytes + 1)) == 0;
      if (fd >= 0) ::close(fd);
      break;
    }
  }
  if (!ok) why += "cannot make " + path + ": " + std::strerror(errno) + "\n";
  return ok;
}

struct Queries {
  std::vector<std::pair<std::string, std::string>> failed;  // query, error
  std::string encoder_status;
};

// Index.open and a node by name, a search, and the searcher's encoder
// status: each answer found the function, or the error.
Queries query(const std::string& idx) {
  Queries q;
  auto loaded = kgstore::load(idx);
  if (!loaded) q.failed.emplace_back("load", loaded.error().text());
  else if (loaded.value().nodes_named("owned_helper").empty()) q.failed.emplace_back("load", "no owned_helper");
  auto text = search::search_index_impl(idx, "owned_helper", 10, false);
  if (!text) q.failed.emplace_back("search", text.error().text);
  else if (text.value().find("owned_helper") == std::string::npos) q.failed.emplace_back("search", "no owned_helper");
  if (auto s = search::cached_searcher(idx)) q.encoder_status = s.value()->encoder_status.value_or("");
  return q;
}

// Each file below `dir` with its size and modification time, and each
// link with its target.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out.push_back(it->path().string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                  "." + std::to_string(st.st_mtim.tv_nsec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The search channels' side files of the generation `gen` of `idx`, as a
// tool that fills them writes them: the stamp, an exact-tier ann.bin, the
// postings and the file list.
void write_side_files(const std::string& idx, const std::string& gen) {
  namespace st = search::testing;
  auto searcher = search::Searcher::open(idx);
  if (!searcher) return;
  const uint64_t stamp = search::open_steps::generation_stamp(searcher.value()->graph);
  testing_util::write_bytes(gen + "/ann.stamp", st::stamp_image(stamp));
  testing_util::write_bytes(gen + "/ann.bin", st::ann_exact_image(stamp, 4, {0, 1}, {{1, 0, 0, 0}, {0, 1, 0, 0}}));
  testing_util::write_bytes(gen + "/postings.bin",
                            st::postings_image(stamp, {1, 1}, 2, 1.0, {{"owned", {{0, 1}}}, {"helper", {{0, 1}}}}));
  std::vector<uint8_t> files(20, 0);  // no entries
  std::memcpy(files.data(), "1FAP", 4);
  util::store_le<uint64_t>(files.data() + 4, stamp);
  testing_util::write_bytes(gen + "/ann.files", files);
}

// The whole case, in the child: what went wrong, or "" when nothing did.
std::string run_case(const KindCase& c, const std::string& root) {
  std::string why;
  // Read permission is looked at only for a user without the superuser's
  // rights (the test gave the scratch directory to that user).
  if (c.kind == Kind::Unreadable && !testing_util::drop_to_nobody()) return "cannot give up the superuser's rights";
  const std::string src = root + "/src", idx = root + "/idx", home = root + "/home", model = home + "/models/m";
  write_file(src + "/pkg/a.py", "def owned_helper(x):\n    return x + 1\n\ndef caller():\n    return owned_helper(2)\n");
  write_file(src + "/pkg/b.py", "from pkg.a import owned_helper\n\ndef other():\n    return owned_helper(3)\n");
  // A model the encoder opens: each of its files is read.
  fs::create_directories(model);
  encoder::testing::write_tiny_model(model);
  ::setenv("PELNAR_HOME", home.c_str(), 1);
  ::setenv("PELNAR_COCHANGE_COMMITS", "0", 1);
  // Every build of the case in the flat layout.
  if (c.where == Where::FlatGeneration) ::setenv("PELNAR_FORMAT", "flat", 1);
  if (c.where == Where::Flat) {
    // An index of the older flat layout: a flat generation's files at the
    // top of the directory, no CURRENT.
    ::setenv("PELNAR_FORMAT", "flat", 1);
    auto built = build_index(src, root + "/built");
    ::unsetenv("PELNAR_FORMAT");
    if (!built) return "flat build: " + built.error().text();
    const std::string live = util::read_index_text(root + "/built/CURRENT", 4096).value();
    fs::rename(root + "/built/" + live.substr(0, live.find('\n')), idx);
  } else if (auto built = build_index(src, idx); !built) {
    return "build: " + built.error().text();
  }
  if (c.where == Where::Model) write_file(idx + "/encoder.dir", model + "\n");

  const bool in_gen = c.where == Where::Generation || c.where == Where::FlatGeneration;
  const std::string gen = in_gen ? kg::resolve_index_dir(idx) : "";
  // Another index, of other names, whose folder a link leads to.
  std::string other, other_folder;
  std::vector<std::string> other_before;
  if (c.kind == Kind::FolderLink) {
    write_file(root + "/other-src/pkg/a.py", "def foreign_helper(x):\n    return x - 1\n");
    if (auto built = build_index(root + "/other-src", root + "/other"); !built) return "other: " + built.error().text();
    other = root + "/other";
    other_folder = kg::resolve_index_dir(other) + "/" + c.file;
    other_before = listing(other);
  }
  // The encoder's status over the undamaged model, for a link that must
  // read as the file itself.
  const std::string status_undamaged = c.kind == Kind::LinkToFile ? query(idx).encoder_status : "";
  std::string target;
  switch (c.where) {
    case Where::Flat:
    case Where::Top: target = idx + "/" + c.file; break;
    case Where::Generation:
    case Where::FlatGeneration: {
      const std::string f = c.file;
      target = f.ends_with("/*") ? busiest_slab(gen + "/" + f.substr(0, f.size() - 2)) : gen + "/" + f;
      break;
    }
    case Where::Home: target = home + "/" + c.file; break;
    case Where::Model: target = model + "/" + c.file; break;
  }
  const std::string relative = in_gen ? target.substr(gen.size()) : "";
  const bool side_file =
      in_gen && (std::string_view(c.file).starts_with("ann.") || std::string_view(c.file) == "postings.bin");
  if (side_file) write_side_files(idx, gen);
  const bool resized = c.kind == Kind::Grown || c.kind == Kind::Cut || c.kind == Kind::Emptied ||
                       c.kind == Kind::OtherBytes;
  if (!damage(target, c.kind, other_folder, why)) return why;
  const uint64_t damaged_size = resized ? fs::file_size(target) : 0;

  // Each query answers, or fails naming the file and what it is (a file
  // past its bound may fail on its format instead, as a truncated one
  // does); a file of another length is named with its size and the length
  // it records.
  const std::string named_as =
      target + ": " + (resized ? std::to_string(damaged_size) + " " : "") + kind_text(c.kind);
  const Queries before = query(idx);
  for (const auto& [name, error] : before.failed) {
    const bool named = c.kind != Kind::LinkToFile && error.find(named_as) != std::string::npos;
    if (!named && (c.kind != Kind::Oversized || error.starts_with("no owned_helper")))
      why += name + " neither answered nor named the file: " + error + "\n";
  }
  // A search never answers over a grown side file; a cut one only turns
  // its channel off.
  const bool search_failed =
      std::any_of(before.failed.begin(), before.failed.end(), [](const auto& f) { return f.first == "search"; });
  if (side_file && c.kind == Kind::Grown && !search_failed) why += "a search answered over the grown side file\n";
  if (side_file && c.kind == Kind::Cut && search_failed) why += "a search failed over a cut side file\n";
  // Nothing is read through a link: no query answers at all.
  if (c.kind == Kind::FolderLink && before.failed.size() != 2) why += "a query answered through the link\n";
  if (c.where == Where::Model && c.kind == Kind::LinkToFile) {
    if (before.encoder_status != status_undamaged)
      why += "a model file behind a link did not read as the file itself: " + before.encoder_status + " (not " +
             status_undamaged + ")\n";
  } else if (c.where == Where::Model &&
             before.encoder_status.find(std::string(c.file) + ": " + kind_text(c.kind)) == std::string::npos) {
    why += "the encoder status does not name the model file: " + before.encoder_status + "\n";
  }

  // The repair.
  auto rebuilt = build_index(src, idx);
  if (!rebuilt) return why + "rebuild: " + rebuilt.error().text();
  if ((c.where == Where::Flat || in_gen) && rebuilt.value().unchanged)
    why += "the rebuild said unchanged over a generation it could not read\n";
  if (resized && in_gen) {
    const std::string now = kg::resolve_index_dir(idx) + relative;
    std::error_code ec;
    if (const auto size = fs::file_size(now, ec); !ec && (c.kind == Kind::Grown ? size >= kGrowth : size == damaged_size))
      why += "the rebuild kept the damaged file " + now + "\n";
    // Nor does a build after an edit carry it.
    write_file(src + "/pkg/b.py", "from pkg.a import owned_helper\n\ndef other():\n    return owned_helper(4)\n");
    if (side_file) write_side_files(idx, kg::resolve_index_dir(idx));
    std::string again = kg::resolve_index_dir(idx) + relative;
    if (!damage(again, c.kind, other_folder, why)) return why;
    const uint64_t again_size = fs::file_size(again, ec);
    if (auto edited = build_index(src, idx); !edited) return why + "edit build: " + edited.error().text();
    again = kg::resolve_index_dir(idx) + relative;
    if (const auto size = fs::file_size(again, ec); !ec && (c.kind == Kind::Grown ? size >= kGrowth : size == again_size))
      why += "the build after an edit carried the damaged file " + again + "\n";
  }
  if (c.kind == Kind::FilledFolder && testing_util::read_text(target + ".aside-1/keep.txt") != "the user's\n")
    why += "the folder was not moved aside with what it held\n";
  if (c.where == Where::Home && !models::disable_global()) why += "disabling the encoder failed\n";
  for (const auto& [name, error] : query(idx).failed) why += name + " after the repair: " + error + "\n";
  if (c.where == Where::Generation) {
    if (auto left = util::tree_damage(kg::resolve_index_dir(idx), util::TreeCheck::LinksAndReads))
      why += "the repaired generation holds " + left->text() + "\n";
  }
  if (c.kind == Kind::FolderLink && listing(other) != other_before) why += "the other index changed\n";
  return why;
}

class IndexFileKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(IndexFileKinds, QueriesAnswerOrNameTheFileAndABuildRepairs) {
  const KindCase& c = GetParam();
  ScratchDir dir;
  if (c.kind == Kind::Device && !make_device(dir.file("probe"))) GTEST_SKIP() << "no device nodes can be made here";
  // The child gives up the superuser's rights and works in the directory
  // as the user it becomes.
  if (c.kind == Kind::Unreadable && ::geteuid() == 0) ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  const std::string report = dir.file("report");
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(120);  // a hang detector: the case takes a second
    const std::string why = run_case(c, dir.file("case"));
    write_file(report, why);
    std::_Exit(why.empty() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(hostile::clean(status)) << hostile::describe(status)
                                      << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? " (a hang)" : "")
                                      << "\n" << testing_util::read_text(report);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, IndexFileKinds, ::testing::ValuesIn(kind_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace pelnar::index
