#include "index/ownership.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <vector>

#include "ann/index.h"
#include "ann/learned/embedder.h"
#include "graph/graph.h"
#include "index/commit.h"
#include "index/driver/cochange.h"
#include "ingest/manifest.h"
#include "ingest/producer.h"
#include "index/overlay.h"
#include "kg/index_dir.h"
#include "kg/names_index.h"
#include "models/side_files.h"
#include "models/tier_record.h"
#include "kgstore/node_store.h"
#include "util/bytes.h"
#include "util/fs_ops.h"
#include "util/hash.h"
#include "util/index_file.h"
#include "util/unicode.h"
#include "util/utf8_lossy.h"

namespace pelnar::index {

namespace fs = std::filesystem;

namespace {

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `p` names a folder, through links.
bool is_dir_followed(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of `dir`; none when it cannot be listed.
std::optional<std::vector<std::string>> entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Whether CURRENT names a generation that is there: one holding a
// generation's manifest, or a directory named by a content id (the live
// generation, however damaged). A CURRENT naming nothing there is no
// index's, whatever its text. A live generation that is a link (not "gen":
// see own_folder_error) is the index's, damaged: the build names a
// generation of its own again.
bool current_names_generation(const std::string& dir) {
  const kg::CurrentFile current = kg::read_current(dir);
  if (current.state == kg::CurrentFile::State::Linked && current.link == current.generation)
    return classify_gen_entry(fs::path(current.generation).filename().string()) == GenEntry::Generation;
  if (current.state != kg::CurrentFile::State::Names) return false;
  const std::string name = fs::path(current.generation).filename().string();
  return classify_gen_entry(name) == GenEntry::Generation || holds_generation(current.generation);
}

// Whether `dir` is an empty directory (not through a link).
bool empty_dir(const std::string& dir) {
  if (!is_dir(dir)) return false;
  auto names = entries(dir);
  return names && names->empty();
}

// Whether the entry `name` of "gen" is the index's: a leftover of a build
// by its name and its mark (or empty, as one cut short before its mark
// was written), or a directory named by a generation id that holds a
// generation.
bool own_gen_entry(const std::string& gen, const std::string& name) {
  switch (classify_gen_entry(name)) {
    case GenEntry::Leftover: {
      const std::string p = gen + "/" + name;
      return is_dir(p) && (has_build_mark(p) || empty_dir(p));
    }
    case GenEntry::Generation: return is_dir(gen + "/" + name) && holds_generation(gen + "/" + name);
    case GenEntry::Foreign: return false;
  }
  return false;
}

// Whether the file `name` at the top of `dir` is, by its contents, one the
// index writes there: the co-change cache (or its temporary, as a save cut
// short leaves it), the per-index switches as tuning writes them
// (encoder.dir "off" or the path of a folder that is there, dense.channel
// "on" or "off"). A folder a build moved aside beside a switch is the
// user's, and no build touches it again. A file that only bears one of
// these names is not the index's.
bool own_top_file(const std::string& dir, const std::string& name) {
  const std::string p = dir + "/" + name;
  if (name == cochange::kCacheFileName) return cochange::is_cache_file(p);
  if (name == std::string(cochange::kCacheFileName) + ".tmp") return cochange::is_cache_file(p, true);
  if (name == "encoder.dir") {
    auto text = models::read_utf8_file(p, models::kSelectionMaxBytes);
    if (!text) return false;
    const std::string_view t = util::trim_white_space(*text);
    return t == "off" || (!t.empty() && t.find('\n') == std::string_view::npos && is_dir_followed(std::string(t)));
  }
  if (name == "dense.channel") {
    auto text = models::read_utf8_file(p, models::kSwitchMaxBytes);
    return text && (util::trim_white_space(*text) == "on" || util::trim_white_space(*text) == "off");
  }
  return is_switch_aside_name(name);
}

// Whether the top of `dir` (its entries `names`) holds only what the index
// makes, as a first build does before its first commit, each entry shown
// to be the index's by its contents. Asked only of a directory whose "gen"
// holds no generation: a CURRENT there names none and has none beside it
// that it could have named, so it is someone else's file of that name.
bool holds_only_index_entries(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (own_top_file(dir, n)) continue;
    const std::string sub_dir = dir + "/" + n;
    auto sub = (n == "gen" || n == "products") && is_dir(sub_dir) ? entries(sub_dir) : std::nullopt;
    if (!sub) return false;
    if (n == "products") {
      // Blobs the build reads and then removes: each must be one.
      if (!std::all_of(sub->begin(), sub->end(), [&](const std::string& e) {
            return ingest::is_blob_name(e) && ingest::is_blob_file(sub_dir + "/" + e);
          }))
        return false;
      continue;
    }
    if (!std::all_of(sub->begin(), sub->end(), [&](const std::string& e) { return own_gen_entry(sub_dir, e); }))
      return false;
  }
  return true;
}

// Whether `gen` (a folder, not a link) holds a generation of an index: an
// entry named by a generation id that is a folder holding a whole
// manifest.
bool holds_own_generation(const std::string& gen) {
  if (!is_dir(gen)) return false;
  auto names = entries(gen);
  if (!names) return false;
  return std::any_of(names->begin(), names->end(), [&](const std::string& e) {
    return classify_gen_entry(e) == GenEntry::Generation && own_gen_entry(gen, e);
  });
}

// What the refusal of a directory that holds no index says it found: its
// first entries by name, each with what it is when that is not a plain
// file, CURRENT with what is wrong with it.
std::string found_text(const std::string& dir, std::vector<std::string> names) {
  constexpr size_t kShown = 6;
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    const std::string& n = names[i];
    const std::string p = dir + "/" + n;
    std::string item = utf8::escaped(n);
    if (n == "CURRENT") {
      const kg::CurrentFile c = kg::read_current(dir);
      if (c.state == kg::CurrentFile::State::Damaged) item += " (" + c.reason + ")";
      else if (c.state == kg::CurrentFile::State::Names)
        item += " (names " + utf8::escaped(fs::path(c.generation).filename().string()) + ", which holds no generation)";
    } else if (is_dir(p)) {
      item += n == "gen" ? "/ (no generation in it)" : "/";
    } else if (auto opened = util::open_index_file(p, util::kIndexFileMaxBytes);
               !opened && opened.error().kind != IoKind::Os) {
      item += " (" + util::error_reason(p, opened.error()) + ")";
    }
    out += (i == 0 ? "" : ", ") + item;
  }
  if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

fs::path absolute_form(const std::string& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = fs::absolute(p, ec).lexically_normal();
  return out;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  if (o == outer.end()) return true;
  // "/a/b/" and "/a/b" differ only by a trailing empty component.
  return std::next(o) == outer.end() && o->empty();
}

}  // namespace

std::optional<std::string> path_argument_error(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + " must not be empty";
  if (value.find('\0') != std::string_view::npos)
    return std::string(name) + " must not hold a NUL character: '" + utf8::escaped(value) + "'";
  return std::nullopt;
}

bool holds_generation(const std::string& dir) { return ingest::is_manifest_file(dir + "/manifest.bin"); }

std::optional<std::string> own_folder_error(const std::string& index_dir, std::string_view name) {
  const std::string p = index_dir + "/" + std::string(name);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  std::string what =
      utf8::escaped(p) + " " + (S_ISREG(st.st_mode) ? "is a file" : std::string(util::file_kind_text(st.st_mode)));
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path to = fs::read_symlink(p, ec);
    if (!ec) what += " (to " + utf8::escaped(to.string()) + ")";
    return what + "; the index writes only inside its own directory and never through a link \u2014 put the "
                  "folder itself in its place, or build into another directory";
  }
  return what + ", not the index's folder \u2014 move it away and build again";
}

namespace {

// Whether there is an entry `name` in `dir` that the index would not read
// as a file of its own: no regular file (a FIFO, a link, a folder), or one
// past the bound of what is read whole.
bool other_kind_entry(const std::string& dir, std::string_view name) {
  return util::index_file_damage(dir + "/" + std::string(name), util::kIndexFileMaxBytes).has_value();
}

}  // namespace

bool holds_flat_index(const std::string& dir) {
  // Both check; or, beside the one that checks, the other is no regular
  // file (a FIFO, a link, a folder in its place) or past any real size: the
  // layout's file, damaged. The graph, read whole to check it, is read only
  // when its answer matters.
  if (is_flat_layout_file(dir, "manifest.bin"))
    return other_kind_entry(dir, "graph.bin") || is_flat_layout_file(dir, "graph.bin");
  return other_kind_entry(dir, "manifest.bin") && is_flat_layout_file(dir, "graph.bin");
}

namespace {

// The bytes of the regular file `path` (not through a link, never
// blocking) when it holds at most `limit` bytes.
std::optional<std::vector<uint8_t>> read_small(const std::string& path, size_t limit) {
  auto file = util::open_index_file(path, limit);
  if (!file) return std::nullopt;
  auto bytes = util::read_opened(*file, path);
  if (!bytes || bytes->size() != file->size()) return std::nullopt;  // changed while read
  return std::move(bytes).value();
}

// The (dim, stamp) of a whole, loadable ann.bin in `dir`.
std::optional<std::pair<uint64_t, uint64_t>> checked_ann(const std::string& dir) {
  const std::string p = dir + "/ann.bin";
  if (!util::is_plain_file(p) || !ann::AnnIndex::load(p).ok()) return std::nullopt;
  return ann::AnnIndex::peek_header(p);
}

}  // namespace

bool is_flat_layout_file(const std::string& dir, std::string_view name) {
  const std::string p = dir + "/" + std::string(name);
  if (!util::is_plain_file(p)) return false;
  if (name == "manifest.bin") return ingest::is_manifest_file(p);
  if (name == "graph.bin") return graph::Graph::read_file(p).ok();
  if (name == "nodes.pseg" || name == "strings.heap" || name == "names.idx") {
    // The flat node store, its segment and heap read together as a load
    // reads them; the names index against its row count.
    if (!util::is_plain_file(dir + "/nodes.pseg") || !util::is_plain_file(dir + "/strings.heap") ||
        kgstore::is_bucketed(dir))
      return false;
    auto nodes = kgstore::load_nodes(dir);
    if (!nodes.ok() || nodes.value().bucketed) return false;
    return name != "names.idx" || kg::open_names_index(dir, nodes.value().total_rows).has_value();
  }
  if (name == "ann.bin") return checked_ann(dir).has_value();
  if (name == "ann.stamp") {
    auto bytes = read_small(p, 8);
    auto ann = checked_ann(dir);
    return bytes && bytes->size() == 8 && ann && util::load_le<uint64_t>(bytes->data()) == ann->second;
  }
  if (name == "ann.calib") {
    auto b = read_small(p, 32);
    return b && b->size() == 32 && std::memcmp(b->data(), "PCAL", 4) == 0 &&
           util::load_le<uint32_t>(b->data() + 4) == 1 &&
           util::load_le<uint64_t>(b->data() + 24) == util::xxh3_64(b->data(), 24, 0);
  }
  if (name == "ann.files") {
    auto b = read_small(p, models::kAnnFilesMaxBytes);
    return b && annfiles::parse(*b).has_value();
  }
  if (name == "ann.model.bin") return ann::LearnedStaticEmbedder::open_mapped(p).ok();
  if (name == "ann.model.json") {
    auto b = read_small(p, models::kRecordMaxBytes);
    return b && models::parse_tier_record(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()))
                    .has_value();
  }
  return false;
}

bool holds_index(const std::string& dir) {
  if (current_names_generation(dir) || holds_flat_index(dir)) return true;
  // The index's generations make it an index whatever lies beside them (a
  // damaged or lost CURRENT, a note, a folder of someone else's): the build
  // names its generation again and leaves the rest alone.
  if (holds_own_generation(dir + "/gen")) return true;
  auto names = entries(dir);
  return names && holds_only_index_entries(dir, *names);
}

Result<Unit, IoError> check_build_target(const std::string& source_dir, const std::string& index_dir) {
  if (auto e = path_argument_error("src", source_dir)) return Err(IoError::other(*e));
  if (auto e = path_argument_error("out", index_dir)) return Err(IoError::other(*e));
  const std::string shown = utf8::escaped(index_dir);

  const fs::path src = absolute_form(source_dir);
  const fs::path out = absolute_form(index_dir);
  const fs::path default_out = (src / ".pelnar" / "index").lexically_normal();
  if (out != default_out && within(src, out)) {
    const bool same = within(out, src);
    return Err(IoError::other("refusing to build the index into " + shown + ": it " +
                              (same ? "is the source tree itself" : "holds the source tree " +
                                                                        utf8::escaped(source_dir)) +
                              " \u2014 choose a directory of its own for the index"));
  }

  struct stat st {};
  if (::stat(index_dir.c_str(), &st) != 0) {
    const int err = errno;
    // A link whose target is missing (or a loop of links) names no
    // directory the build could make: it is never made through the link.
    struct stat lst {};
    if (::lstat(index_dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      return Err(IoError::other("refusing to build the index into " + shown +
                                ": it is a symbolic link to nothing that can hold it (" + os_error_text(err) +
                                ") \u2014 create the directory it names, or choose another"));
    if (err != ENOENT)
      return Err(IoError::other("refusing to build the index into " + shown + ": " + os_error_text(err)));
    return Unit{};  // a new directory
  }
  if (!S_ISDIR(st.st_mode))
    return Err(IoError::other("refusing to build the index into " + shown + ": it is not a directory"));
  auto names = entries(index_dir);
  if (!names) return Err(IoError::last_os_error_at(index_dir));
  if (names->empty()) return Unit{};
  // The index writes and collects only inside its own directory: a
  // generations folder that is a link (to another index's, or another
  // disk's) is never written through.
  if (auto e = own_folder_error(index_dir, "gen"))
    return Err(IoError::other("refusing to build the index into " + shown + ": " + *e));
  if (holds_index(index_dir)) return Unit{};
  return Err(IoError::other("refusing to build the index into " + shown +
                            ": the directory is not empty and holds no index (it holds " +
                            found_text(index_dir, std::move(*names)) +
                            ") \u2014 choose an empty or new directory"));
}

Result<Unit, IoError> remove_damaged_switches(const std::string& index_dir) {
  for (const models::SideFile& f : models::kIndexSwitches) {
    const std::string p = index_dir + "/" + std::string(f.name);
    if (!util::index_file_damage(p, f.max_bytes)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      util::fs_ops::unlink(p.c_str());
      continue;
    }
    if (::rmdir(p.c_str()) == 0 || errno == ENOENT) continue;
    // A folder that holds anything is not the index's to remove: it goes
    // aside under a name of its own, beside it, with all it holds.
    int err = 0;
    bool moved = false;
    for (uint32_t n = 1; n <= kMaxAsideNames && !moved; ++n) {
      const std::string aside = switch_aside_name(p, n);
      struct stat taken {};
      if (::lstat(aside.c_str(), &taken) == 0) continue;
      if (util::fs_ops::rename(p.c_str(), aside.c_str()) == 0) {
        moved = true;
        const std::string line = "warning: " + p + " was a folder, not the index's switch file: moved aside to " +
                                 aside + ", all it holds kept\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      } else {
        err = errno;
        if (err != EEXIST && err != ENOTEMPTY) break;
      }
    }
    if (!moved) {
      return Err(IoError::other(p + ": is a directory that the build could not move aside (" +
                                (err ? os_error_text(err) : std::string("no free name")) +
                                ") — move it away and build again"));
    }
  }
  return Unit{};
}

std::string switch_aside_name(const std::string& path, uint32_t n) { return path + ".aside-" + std::to_string(n); }

bool is_switch_aside_name(std::string_view name) {
  for (const models::SideFile& f : models::kIndexSwitches) {
    const std::string lead = std::string(f.name) + ".aside-";
    if (name.size() > lead.size() && name.starts_with(lead) &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(lead.size()), name.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

}  // namespace pelnar::index
