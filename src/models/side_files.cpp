#include "models/side_files.h"

#include <filesystem>

#include "models/home.h"

namespace pelnar::models {

namespace {

std::string join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

constexpr std::string_view kRebuild = ": a side file of the index is damaged \u2014 build the index again to repair it";

}  // namespace

std::optional<std::string> generation_side_file_damage(const std::string& gen) {
  for (const SideFile& f : kGenerationSideFiles)
    if (auto d = util::index_file_damage(join(gen, f.name), f.max_bytes)) return d;
  return std::nullopt;
}

std::optional<std::string> search_side_file_damage(const std::string& index_dir, const std::string& gen) {
  for (const SideFile& f : kIndexSwitches)
    if (auto d = util::index_file_damage(join(index_dir, f.name), f.max_bytes)) return *d + std::string(kRebuild);
  if (encoder_selection(index_dir).kind == EncoderSelection::Kind::Unset) {
    if (auto home = pelnar_home()) {
      if (auto d = util::index_file_damage(join(*home, "encoder.dir"), kSelectionMaxBytes))
        return *d + ": the encoder selection is damaged \u2014 enable or disable the encoder again to repair it";
    }
  }
  if (auto d = generation_side_file_damage(gen)) return *d + std::string(kRebuild);
  return std::nullopt;
}

}  // namespace pelnar::models
