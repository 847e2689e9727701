// Keeps the Vulkan drivers and implicit layers loaded for the life of the
// test process.
//
// The Vulkan loader opens every driver and implicit layer its manifests list
// when an instance is made and closes them again when the instance is
// destroyed. Mesa's drivers keep memory in their globals that they never
// free (lavapipe, on AMD processors, the L3 cache affinity masks it reads
// once per load); once the library is unmapped, LeakSanitizer sees that block
// with nothing pointing at it and reports it as a leak at exit. Opening each
// library once more with RTLD_NODELETE before the first instance keeps it
// mapped after the loader's last dlclose, so its globals stay reachable.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelnar::testing_util {

// The manifests of `dirs_or_files` (a manifest file, or a directory whose
// *.json files are read in name order): the library each names under
// `section` ("ICD" or "layer"), resolved as the loader resolves it (a path
// with a slash is relative to its manifest; a bare name goes to dlopen's
// search).
inline std::vector<std::string> vulkan_manifest_libraries(const std::vector<std::string>& dirs_or_files,
                                                          std::string_view section) {
  namespace fs = std::filesystem;
  std::vector<fs::path> manifests;
  for (const std::string& entry : dirs_or_files) {
    std::error_code ec;
    if (fs::is_directory(entry, ec)) {
      std::vector<fs::path> in_dir;
      for (const auto& e : fs::directory_iterator(entry, ec))
        if (e.path().extension() == ".json") in_dir.push_back(e.path());
      std::sort(in_dir.begin(), in_dir.end());
      manifests.insert(manifests.end(), in_dir.begin(), in_dir.end());
    } else if (fs::is_regular_file(entry, ec)) {
      manifests.emplace_back(entry);
    }
  }
  std::vector<std::string> libs;
  for (const fs::path& m : manifests) {
    std::ifstream in(m);
    const auto doc = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    const auto s = doc.find(section);
    if (s == doc.end() || !s->is_object()) continue;
    const auto lib = s->find("library_path");
    if (lib == s->end() || !lib->is_string()) continue;
    const std::string path = lib->get<std::string>();
    if (path.find('/') == std::string::npos || fs::path(path).is_absolute())
      libs.push_back(path);
    else
      libs.push_back((m.parent_path() / path).string());
  }
  return libs;
}

// Opens each library with RTLD_NODELETE; returns those that opened.
inline std::vector<std::string> pin_libraries(const std::vector<std::string>& libs) {
  std::vector<std::string> pinned;
  for (const std::string& lib : libs)
    if (::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) pinned.push_back(lib);
  return pinned;
}

// Where the loader looks for manifests of `kind` ("icd.d" or
// "implicit_layer.d"), in its order: for drivers, VK_DRIVER_FILES or
// VK_ICD_FILENAMES alone when set; else the XDG configuration and data
// directories with their defaults, and /etc/vulkan.
inline std::vector<std::string> vulkan_manifest_dirs(std::string_view kind) {
  auto split = [](const char* list) {
    std::vector<std::string> out;
    std::string_view rest = list ? list : "";
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      if (colon != 0) out.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return out;
  };
  auto env_or = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(v && *v ? v : fallback);
  };
  if (kind == "icd.d") {
    for (const char* name : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"})
      if (const char* v = std::getenv(name); v && *v) return split(v);
  }
  const std::string home = env_or("HOME", "");
  std::vector<std::string> roots;
  roots.push_back(env_or("XDG_CONFIG_HOME", (home + "/.config").c_str()));
  for (auto& d : split(env_or("XDG_CONFIG_DIRS", "/etc/xdg").c_str())) roots.push_back(d);
  roots.push_back("/etc");
  roots.push_back(env_or("XDG_DATA_HOME", (home + "/.local/share").c_str()));
  for (auto& d : split(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share").c_str())) roots.push_back(d);
  std::vector<std::string> dirs;
  for (const std::string& r : roots) dirs.push_back(r + "/vulkan/" + std::string(kind));
  return dirs;
}

// Pins every driver and implicit layer the loader would open, once per
// process. Call before the first Vulkan instance.
inline void pin_vulkan_drivers() {
  static const bool pinned = [] {
    pin_libraries(vulkan_manifest_libraries(vulkan_manifest_dirs("icd.d"), "ICD"));
    pin_libraries(vulkan_manifest_libraries(vulkan_manifest_dirs("implicit_layer.d"), "layer"));
    return true;
  }();
  (void)pinned;
}

}  // namespace pelnar::testing_util
