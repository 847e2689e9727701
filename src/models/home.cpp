/*
 * Resolves the tool's directories from the environment and reads and writes the encoder.dir
 * selection files. models_root and both global selection functions build on pelnar_home, so a
 * refused or missing home reaches them all: two return its error, while global_encoder_selection
 * turns it into no selection. Readers trim the text, which lets the writers end it with a line
 * feed. Nothing is cached; each call looks at the environment and the files afresh.
 */
#include "models/home.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "models/side_files.h"
#include "models/tier_record.h"
#include "util/atomic_file.h"
#include "util/env.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace pelnar::models {

namespace {

std::string join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

// Writes the whole text to `path` (created or truncated, mode 0666 before
// the umask).
Result<Unit, IoError> write_whole(const std::string& path, const std::string& text) {
  // The descriptor is closed by hand on each path out, and in the failure branch errno is saved
  // first because close may change it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(IoError::last_os_error_at(path));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int e = errno;
      ::close(fd);
      return Err(IoError::os(e));
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0 && errno != EINTR) return Err(IoError::last_os_error_at(path));
  return Unit{};
}

Result<Unit, IoError> rename_file(const std::string& from, const std::string& to) {
  // The error names the destination, not the temporary file.
  if (std::rename(from.c_str(), to.c_str()) != 0) return Err(IoError::last_os_error_at(to));
  return Unit{};
}

// A root variable set to the empty text, refused as an empty root argument is.
ModelError empty_variable(const char* name) { return ModelError{std::string(name) + " must not be empty", true}; }

}  // namespace

// A file that cannot be read, or holds only white space, gives Unset. The match with "off" is
// exact after trimming: " off\n" gives Off, while "Off" is taken as a directory path.
EncoderSelection encoder_selection(const std::string& index_dir) {
  auto text = read_utf8_file(join(index_dir, "encoder.dir"), kSelectionMaxBytes);
  if (!text) return {};
  const std::string_view t = util::trim_white_space(*text);
  if (t.empty()) return {};
  if (t == "off") return {EncoderSelection::Kind::Off, {}};
  return {EncoderSelection::Kind::Dir, std::string(t)};
}

Result<Unit, IoError> write_encoder_selection(const std::string& index_dir, const std::string& selection) {
  // Checked before any file is touched. An empty selection is valid; it is stored as a lone line
  // feed and reads back as Unset.
  if (!utf8::valid(selection)) return Err(IoError::os(EILSEQ));
  // A unique temporary sibling: two writers never publish a mix.
  const std::string text = selection + "\n";
  return util::write_file_atomic(
      join(index_dir, "encoder.dir"),
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<std::string, ModelError> pelnar_home() {
  // Being set and being empty are separate cases: an empty PELNAR_HOME is an error and does not
  // fall back to HOME. With only HOME=/home/u the answer is /home/u/.pelnar.
  if (auto h = env::get("PELNAR_HOME")) {
    if (h->empty()) return Err(empty_variable("PELNAR_HOME"));
    return std::string(*h);
  }
  if (auto home = env::get("HOME")) {
    if (home->empty()) return Err(empty_variable("HOME"));
    return join(std::string(*home), ".pelnar");
  }
  // Unlike an empty variable, a missing one leaves bad_value false.
  return Err(ModelError{"no home directory (set PELNAR_HOME)"});
}

Result<std::string, ModelError> models_root() {
  if (auto m = env::get("PELNAR_MODELS_DIR")) {
    if (m->empty()) return Err(empty_variable("PELNAR_MODELS_DIR"));
    return std::string(*m);
  }
  PELNAR_TRY_ASSIGN(std::string home, pelnar_home());
  return join(home, "models");
}

// Has no special case for "off", unlike encoder_selection: that word comes back as ordinary text.
std::optional<std::string> global_encoder_selection() {
  auto home = pelnar_home();
  if (!home) return std::nullopt;
  auto text = read_utf8_file(join(*home, "encoder.dir"), kSelectionMaxBytes);
  if (!text) return std::nullopt;
  const std::string_view t = util::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<std::string, ModelError> enable_global(const std::string& model_dir) {
  PELNAR_TRY_ASSIGN(std::string home, pelnar_home());
  if (!home.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) return Err(ModelError{"creating " + home + ": " + IoError::os(ec.value()).text()});
  }
  const std::string tmp = join(home, "encoder.dir.tmp");
  const std::string dest = join(home, "encoder.dir");
  // Refused before the temporary file is opened, so an earlier selection stays as it was. The
  // message has the same form as a failed write.
  if (!utf8::valid(model_dir)) {
    return Err(ModelError{"writing " + tmp + ": " + IoError::os(EILSEQ).text()});
  }
  if (auto w = write_whole(tmp, model_dir + "\n"); !w) {
    return Err(ModelError{"writing " + tmp + ": " + w.error().text()});
  }
  if (auto r = rename_file(tmp, dest); !r) return Err(ModelError{"writing " + dest + ": " + r.error().text()});
  return dest;
}


}  // namespace pelnar::models
