// Pinned downloads: installs one file whose content is pinned by SHA-256
// digest and length into a model directory. A file already present with
// the pinned digest is kept; otherwise the body is streamed to "<name>.part"
// while hashed, synced, and renamed into place only when digest and length
// match.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/home.h"
#include "util/result.h"

namespace pelnar::models::install_impl {

struct PinnedArtifact {
  std::string name;    // file name inside the model directory
  std::string url;     // HTTPS address
  std::string sha256;  // 64 lowercase hexadecimal digits
  uint64_t size = 0;   // bytes
};

// Receives one progress message per call.
using ProgressSink = std::function<void(const std::string&)>;

// Client settings that only C++ callers set (tests point the client at a
// certificate authority of their own).
struct FetchOptions {
  std::optional<std::string> ca_file;
};

Result<Unit, ModelError> fetch_pinned(const PinnedArtifact& artifact, const std::string& model_dir,
                                      const ProgressSink& sink, const FetchOptions& options = {});

// The SHA-256 of a file as 64 lowercase hexadecimal digits.
Result<std::string, ModelError> sha256_of(const std::string& path);

// "downloading {} ({} MB)…" with the size in MB to one decimal.
std::string downloading_message(const std::string& name, uint64_t size);

}  // namespace pelnar::models::install_impl
