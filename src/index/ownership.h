// What a build may write into. An index directory holds only what the
// index made: a build refuses a directory of someone else's files, and a
// directory that would hold the source tree it indexes, before it writes
// anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/io_error.h"
#include "util/result.h"

namespace pelnar::index {

// The complaint about the text of a path argument `name`, or none: an
// empty path ("" would mean the filesystem root or the working directory)
// and a path holding NUL (cut short by every system call) are refused.
std::optional<std::string> path_argument_error(std::string_view name, std::string_view value);

// Whether `dir` holds what every generation holds: a manifest.bin whose
// header and length check (see ingest::is_manifest_file). Files of other
// content under a generation's name are not one, whatever their names.
bool holds_generation(const std::string& dir);

// Why the folder `name` of `index_dir` (e.g. "gen") is not one the index
// may write into: it is a symbolic link (to another index's folder, say)
// or an entry of another kind; none when it is a folder or is missing.
std::optional<std::string> own_folder_error(const std::string& index_dir, std::string_view name);

// Whether `dir` holds the older flat index layout at its top: a
// manifest.bin and a graph.bin beside it whose headers and lengths check
// (or one of them that checks beside the other that is no regular file or
// is past any real size: the layout's, damaged). Files that only bear
// those names are not one.
bool holds_flat_index(const std::string& dir);

// Whether the file `name` at the top of `dir` is, by its full format
// check, the file of that name the flat layout writes (a regular file, not
// a link): the manifest, the graph, the node store (nodes.pseg with
// strings.heap), the names index and the search side files (ann.bin, ann.stamp, ann.calib, ann.files,
// ann.model.bin, ann.model.json). Any other name, for which no such check
// exists (spills, spools, temporary files), is never one.
bool is_flat_layout_file(const std::string& dir, std::string_view name);

// Whether `dir` is an index: its CURRENT names a generation ("gen/<id>"),
// or it holds the flat layout, or its "gen" folder holds a generation
// (whatever lies beside it: a damaged CURRENT, someone else's files), or it
// holds only what the index makes (under "gen" leftovers of builds, cached
// products, the co-change cache, the per-index switches).
bool holds_index(const std::string& dir);

// Refuses a build of `source_dir` into `index_dir` when either path text
// is unusable, when `index_dir` exists and is not a directory, when its
// "gen" is a link or no folder (own_folder_error), when it is not empty and
// not an index (the error says what it holds), or when it is the source
// tree itself or holds it (unless it is the default
// `<source_dir>/.pelnar/index`). The error names the directory.
Result<Unit, IoError> check_build_target(const std::string& source_dir, const std::string& index_dir);

// Repairs each of the switches tuning writes at the top of `index_dir`
// (encoder.dir, dense.channel) that is damaged: not a regular file or
// larger than any the index writes. A FIFO, a device or a link goes (a link
// itself, never what it names), an empty folder goes, and a folder that
// holds anything is moved aside to "<name>.aside-<n>" (the first n free)
// with all it holds, named in a warning line on standard error. A search
// fails on such a file; the build that repairs it leaves the index with
// none (the default), and tuning writes it again. The error, when a folder
// cannot be moved aside, names it and what to do.
Result<Unit, IoError> remove_damaged_switches(const std::string& index_dir);

// The name a switch folder at `path` is moved aside to, and whether an
// entry name is one of those: the index's own, beside its switches.
inline constexpr uint32_t kMaxAsideNames = 1000;
std::string switch_aside_name(const std::string& path, uint32_t n);
bool is_switch_aside_name(std::string_view name);

}  // namespace pelnar::index
