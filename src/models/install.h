// Installing and enabling the code-encoder model (CodeRankEmbed): the two
// variants, the pinned artifact table and the install steps that put the
// three model files into "coderankembed-f32" or "coderankembed-f16" under a
// base directory, converting the 32-bit weights to 16 bits locally for the
// second variant. Downloads are pinned by digest and size and go through
// models::install_impl::fetch_pinned (certificates always verified).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/download.h"
#include "models/home.h"
#include "util/result.h"

namespace pelnar::models {

using models::ModelError;
using models::install_impl::FetchOptions;
using models::install_impl::PinnedArtifact;
using models::install_impl::ProgressSink;

enum class Variant : uint8_t { F32, F16 };

// "semantic-f32" or "semantic-f16", exactly; anything else fails with
// "unknown variant '{}': expected semantic-f32 or semantic-f16".
Result<Variant, ModelError> parse_variant(std::string_view text);

// "coderankembed-f32" or "coderankembed-f16".
const char* variant_dir_name(Variant v);

// The pinned files of the model: "model.safetensors" (the 32-bit weights),
// "tokenizer.json" and "config.json". Addresses and digests are filled in
// by the owner of the release; an artifact without them is never installed.
std::span<const PinnedArtifact> pinned_artifacts();

// What the install steps depend on besides the variant and the base
// directory. Only tests change the defaults (their own artifact table and
// certificate authority).
struct InstallContext {
  std::span<const PinnedArtifact> artifacts = pinned_artifacts();
  FetchOptions fetch;
  ProgressSink progress;  // empty: one line per message on standard error
};

// Writes `message` and a line feed to standard error.
void stderr_progress(const std::string& message);

// The install's base directory: `root`, else the models root (whose error,
// an empty PELNAR_MODELS_DIR, PELNAR_HOME or HOME among them, is returned).
Result<std::string, ModelError> install_base(const std::optional<std::string>& root);

// The install steps: parses the variant before anything else, picks the
// base directory (install_base), checks that every file the variant always
// fetches has a pinned address, and only then creates the model directory
// and fills it. Answers the model directory.
Result<std::string, ModelError> install(std::string_view variant, const std::optional<std::string>& root,
                                        const InstallContext& context = {});

// install, then the model directory becomes the global encoder selection.
// The home is found first, so a missing or empty one creates nothing.
Result<std::string, ModelError> enable(std::string_view variant, const std::optional<std::string>& root,
                                       const InstallContext& context = {});

// Removes the global selection (<home>/encoder.dir): true when it existed,
// false when there was none; "removing {}: {}" for any other failure.
Result<bool, ModelError> disable_global();

}  // namespace pelnar::models
