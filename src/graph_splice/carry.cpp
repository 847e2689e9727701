/*
 * Lists each family's source directory in turn and hands the entries its row accepts to carry_file
 * under the same name in the target. The first failure ends the walk, and files carried before it
 * stay in place.
 */
#include "graph_splice/carry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <sys/types.h>

#include "families/file_io.h"
#include "util/utf8.h"

namespace pelnar::graph_splice {

namespace {

Result<Unit, IoError> carry_one(const std::string& from, const std::string& to,
                                const FamilyRow& row) {
  const std::string dir(row.dir);
  const std::string source = from + "/" + dir;
  const std::string target = to + "/" + dir;
  // Tested before create_dirs, so an absent optional family gets no target directory either.
  if (row.optional && !families::is_directory(source)) return Unit{};
  PELNAR_TRY(families::create_dirs(target));
  DIR* d = ::opendir(source.c_str());
  if (d == nullptr) return Err(IoError::last_os_error_at(source));
  Result<Unit, IoError> out = Unit{};
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // A listing cut short would leave the successor without slabs that
      // readers then take for empty buckets: report it.
      if (errno != 0) out = Err(IoError::last_os_error_at(source));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!utf8::valid(name)) continue;
    std::string rel = dir + "/" + std::string(name);
    if (!row.is_member(rel)) continue;
    const std::string src = source + "/" + std::string(name);
    const std::string dst = target + "/" + std::string(name);
    if (auto carried = families::carry_file(src, dst); !carried) {
      // Failures inside the loop are kept in `out` and leave by break, so that closedir still
      // runs.
      out = Err(std::move(carried).error());
      break;
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

Result<Unit, IoError> carry_families(const std::string& from, const std::string& to,
                                     std::span<const FamilyRow> families) {
  for (const FamilyRow& row : families) PELNAR_TRY(carry_one(from, to, row));
  return Unit{};
}

}  // namespace pelnar::graph_splice
