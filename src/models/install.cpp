/*
 * Turns a variant name into a filled model directory and, on request, makes that directory the
 * global selection. install settles the variant, base directory and pinned addresses before it
 * creates anything, then hands over to Installer, which fetches files through fetch_pinned and,
 * for the 16-bit variant, converts the weights. enable wraps install and writes the selection
 * last, so a failed install leaves the previous choice in force. Steps can be repeated, since
 * files already in place and verified are kept.
 */
#include "models/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "encoder/safetensors.h"
#include "util/io_error.h"

namespace pelnar::models {
namespace {

namespace fs = std::filesystem;
namespace st = encoder::safetensors;

constexpr const char* kWeights = "model.safetensors";
constexpr const char* kTokenizer = "tokenizer.json";
constexpr const char* kConfig = "config.json";

// Sizes of the released CodeRankEmbed files. The addresses and digests are
// left empty until the release owner fills them in (README: "Model
// artifacts"); an artifact without them is refused, never installed.
const PinnedArtifact kPinned[] = {
    {kWeights, "", "", 546938168},
    {kTokenizer, "", "", 711649},
    {kConfig, "", "", 1525},
};

std::string join(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

std::string os_text(int e) { return IoError::os(e).text(); }

// stat follows links, so a link to a regular file counts as one.
bool is_regular(const std::string& path) {
  struct stat s;
  return ::stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

// The answer points into the caller's table, which must outlive it.
Result<const PinnedArtifact*, ModelError> artifact_named(std::span<const PinnedArtifact> table, const char* name) {
  for (const PinnedArtifact& a : table) {
    if (a.name == name) return &a;
  }
  return Err(ModelError{std::string(name) + ": not in the pinned artifact table"});
}

// Holds the context by reference, so it must not outlive the install call that made it.
class Installer {
 public:
  Installer(const InstallContext& c) : c_(c) {}

  void say(const std::string& message) const {
    // Calling an empty std::function throws, so the default is chosen here.
    if (c_.progress) {
      c_.progress(message);
    } else {
      stderr_progress(message);
    }
  }

  // The artifact `name` when it can be fetched. Without an address there is
  // nothing to verify against: refused before any request (and before the
  // model directory is made) rather than install something unpinned.
  Result<const PinnedArtifact*, ModelError> pinned(const char* name) const {
    PELNAR_TRY_ASSIGN(const PinnedArtifact* a, artifact_named(c_.artifacts, name));
    if (a->url.empty()) {
      return Err(ModelError{a->name + ": no pinned download address \u2014 refusing to install"});
    }
    return a;
  }

  // The files `v` fetches whatever is already installed: all three for the
  // 32-bit copy; the tokenizer and config for the 16-bit one, whose weights
  // may be converted from an existing install instead.
  Result<Unit, ModelError> check_pinned(Variant v) const {
    if (v == Variant::F32) PELNAR_TRY(pinned(kWeights));
    for (const char* name : {kTokenizer, kConfig}) PELNAR_TRY(pinned(name));
    return Unit{};
  }

  // Goes through pinned again because check_pinned does not cover the weights of the 16-bit
  // variant; a missing address for them is found here, once a download proves necessary.
  Result<Unit, ModelError> fetch(const char* name, const std::string& dir) const {
    PELNAR_TRY_ASSIGN(const PinnedArtifact* a, pinned(name));
    ProgressSink sink = [this](const std::string& m) { say(m); };
    return models::install_impl::fetch_pinned(*a, dir, sink, c_.fetch);
  }

  // Stops at the first failure. Files finished before it stay, and a repeated run keeps them after
  // checking their digests.
  Result<Unit, ModelError> install_f32(const std::string& dir) const {
    for (const char* name : {kWeights, kTokenizer, kConfig}) PELNAR_TRY(fetch(name, dir));
    return Unit{};
  }

  // Tries the cheapest source of weights first: a 16-bit file already in place, then a verified
  // 32-bit install under the same base, and last a download.
  Result<Unit, ModelError> install_f16(const std::string& base, const std::string& dir) const {
    for (const char* name : {kTokenizer, kConfig}) PELNAR_TRY(fetch(name, dir));
    const std::string target = join(dir, kWeights);
    if (is_regular(target)) {
      // A file that cannot be inspected or is not 16-bit falls through. If it is the pinned 32-bit
      // file, left by a run whose conversion failed, fetch recognises its digest below and does
      // not download it again.
      auto f16 = st::safetensors_is_f16(target);
      if (f16 && *f16) {
        say("f16 weights already installed");
        return Unit{};
      }
    }
    PELNAR_TRY_ASSIGN(const PinnedArtifact* weights, artifact_named(c_.artifacts, kWeights));
    std::string source;
    bool remove_source = false;
    const std::string f32 = join(join(base, variant_dir_name(Variant::F32)), kWeights);
    if (is_regular(f32)) {
      PELNAR_TRY_ASSIGN(std::string digest, models::install_impl::sha256_of(f32));
      // Only weights with the pinned digest are converted; others are passed over in favour of a
      // download, and the file itself is left alone.
      if (digest.size() == 64 && digest == weights->sha256) {
        say("converting from the existing f32 install");
        source = f32;
      }
    }
    if (source.empty()) {
      PELNAR_TRY(fetch(kWeights, dir));
      // The download lands under the final name, so until the conversion is done the target holds
      // 32-bit weights. That is why the check above looks at the element type and not just at
      // whether the file exists.
      source = target;
      remove_source = true;
    }
    say("converting weights to f16 (round-to-nearest-even)\u2026");
    const std::string part = target + ".f16part";
    if (auto r = st::convert_safetensors_f32_to_f16(source, part); !r) return Err(ModelError{r.error()});
    // Reached only after a successful conversion. An existing 32-bit install used as the source is
    // kept, since it belongs to the other variant.
    if (remove_source) ::unlink(source.c_str());
    if (std::rename(part.c_str(), target.c_str()) != 0) {
      return Err(ModelError{"installing " + target + ": " + os_text(errno)});
    }
    say("f16 weights installed");
    return Unit{};
  }

 private:
  const InstallContext& c_;
};

}  // namespace

Result<Variant, ModelError> parse_variant(std::string_view text) {
  if (text == "semantic-f32") return Variant::F32;
  if (text == "semantic-f16") return Variant::F16;
  return Err(ModelError{"unknown variant '" + std::string(text) + "': expected semantic-f32 or semantic-f16"});
}

const char* variant_dir_name(Variant v) { return v == Variant::F32 ? "coderankembed-f32" : "coderankembed-f16"; }

// The table has static storage, so the span stays valid for the whole run.
std::span<const PinnedArtifact> pinned_artifacts() { return kPinned; }

void stderr_progress(const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  // Flushed per message so that progress shows at once, even if the stream has been given a
  // buffer.
  std::fflush(stderr);
}

Result<std::string, ModelError> install_base(const std::optional<std::string>& root) {
  if (root) return *root;
  return models::models_root();
}

Result<std::string, ModelError> install(std::string_view variant, const std::optional<std::string>& root,
                                        const InstallContext& context) {
  PELNAR_TRY_ASSIGN(Variant v, parse_variant(variant));
  PELNAR_TRY_ASSIGN(const std::string base, install_base(root));
  Installer installer(context);
  // Must come before create_directories, so that a refused artifact leaves no empty model
  // directory behind.
  PELNAR_TRY(installer.check_pinned(v));
  const std::string dir = join(base, variant_dir_name(v));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(ModelError{"creating " + dir + ": " + os_text(ec.value())});
  if (v == Variant::F32) {
    PELNAR_TRY(installer.install_f32(dir));
  } else {
    PELNAR_TRY(installer.install_f16(base, dir));
  }
  return dir;
}

Result<std::string, ModelError> enable(std::string_view variant, const std::optional<std::string>& root,
                                       const InstallContext& context) {
  // These three calls serve only for their errors; install repeats the first two. Running them
  // here reports a bad variant before a bad base directory, and both before a missing home, ahead
  // of any download.
  PELNAR_TRY(parse_variant(variant));
  PELNAR_TRY(install_base(root));
  PELNAR_TRY(models::pelnar_home());
  PELNAR_TRY_ASSIGN(std::string dir, install(variant, root, context));
  PELNAR_TRY(models::enable_global(dir));
  return dir;
}

Result<bool, ModelError> disable_global() {
  PELNAR_TRY_ASSIGN(std::string home, models::pelnar_home());
  const std::string path = join(home, "encoder.dir");
  // Removing directly and then reading errno avoids a gap between a test for the file and its
  // removal. The installed model files are not touched.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Err(ModelError{"removing " + path + ": " + os_text(errno)});
}

}  // namespace pelnar::models
