/*
 * Looks for the first damaged side file and returns a message about it, or none. A search check
 * goes through the index's switches, then the encoder selection in the home when the index leaves
 * it unset, then the generation's files. The verdict on each file comes from
 * util::index_file_damage; the code here picks the paths, the bounds and the repair advice added
 * to the message.
 */
#include "models/side_files.h"

#include <sys/stat.h>

#include <filesystem>

#include "models/home.h"

namespace pelnar::models {

namespace {

std::string join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

constexpr std::string_view kRebuild = ": a side file of the index is damaged \u2014 build the index again to repair it";

bool is_folder(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a directory is not reported as a folder.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> generation_side_file_damage(const std::string& gen) {
  // The order of the table decides which of several damaged files is named.
  for (const SideFile& f : kGenerationSideFiles)
    if (auto d = util::index_file_damage(join(gen, f.name), f.max_bytes)) return d;
  return std::nullopt;
}

std::optional<std::string> search_side_file_damage(const std::string& index_dir, const std::string& gen) {
  for (const SideFile& f : kIndexSwitches) {
    const std::string path = join(index_dir, f.name);
    auto d = util::index_file_damage(path, f.max_bytes);
    if (!d) continue;
    // A build moves a folder aside, all it holds kept, and removes the
    // rest; the index then has none of the switch until tuning writes it.
    if (is_folder(path))
      return *d + ": a side file of the index is a folder \u2014 build the index again to repair it (the build "
                  "moves the folder aside, keeping what it holds)";
    return *d + std::string(kRebuild);
  }
  // An index that makes its own choice skips the home's file, so damage there cannot fail its
  // search.
  if (encoder_selection(index_dir).kind == EncoderSelection::Kind::Unset) {
    if (auto home = pelnar_home()) {
      const std::string path = join(*home, "encoder.dir");
      if (auto d = util::index_file_damage(path, kSelectionMaxBytes)) {
        // Neither enabling nor disabling removes a folder of the user's.
        if (is_folder(path))
          return *d + ": the encoder selection is a folder \u2014 move it away, then enable or disable the encoder "
                      "again";
        return *d + ": the encoder selection is damaged \u2014 enable or disable the encoder again to repair it";
      }
    }
  }
  if (auto d = generation_side_file_damage(gen)) return *d + std::string(kRebuild);
  return std::nullopt;
}

}  // namespace pelnar::models
