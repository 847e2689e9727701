/*
 * Streams a pinned HTTPS body into a temporary file beside its destination and gives it the final
 * name only once the content has been checked. fetch_pinned drives the work: libcurl hands each
 * block to on_body, which passes it to a Download, where the same bytes are hashed, counted and
 * buffered for writing. After the transfer the order matters: flush, fsync, close, compare,
 * rename, then fsync of the directory. A failure inside the callback cannot be returned through
 * libcurl, so it travels in Download::local_error.
 */
#include "models/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "util/index_file.h"
#include "util/model_file.h"
#include "util/io_error.h"

namespace pelnar::models::install_impl {

namespace {

constexpr size_t kReadBlock = size_t{1} << 20;
constexpr size_t kWriteBuffer = 8192;

std::string os_text(int e) { return IoError::os(e).text(); }

struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  // Finalises the context, so it is called once, after the last update. Each byte gives two
  // digits, high half first: 0xa7 becomes "a7", and the 32 bytes of a SHA-256 digest become 64
  // characters.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }
};

ModelError error(std::string text) { return ModelError{std::move(text)}; }

// The state of one download: the temporary file is created at the first
// block of the body, when the final status is known to be below 400.
struct Download {
  std::string part_path;
  int fd = -1;
  bool created = false;
  std::optional<ModelError> local_error;  // a failure of ours (creating, writing)
  Sha256 sha;
  uint64_t count = 0;
  std::vector<char> buffer;

  ~Download() {
    if (fd >= 0) ::close(fd);
  }

  bool create() {
    // A failed transfer leaves its .part file behind; O_TRUNC makes the next attempt start from an
    // empty one.
    fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      local_error = error("creating " + part_path + ": " + os_text(errno));
      return false;
    }
    created = true;
    buffer.reserve(kWriteBuffer);
    return true;
  }

  // write may accept fewer bytes than asked, so the loop advances by what was taken and retries
  // after an interrupting signal. On false, errno still holds the cause for the caller's message.
  bool write_out(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  bool flush_buffer() {
    const bool ok = write_out(buffer.data(), buffer.size());
    buffer.clear();
    return ok;
  }

  // Hashes and counts the bytes as received, then writes them out in full buffers. With an empty
  // buffer, 20000 bytes cause two writes of 8192 and leave 3616 buffered; fetch_pinned must flush
  // that rest before it syncs.
  bool add(const char* p, size_t n) {
    sha.update(p, n);
    count += n;
    while (n > 0) {
      const size_t take = std::min(n, kWriteBuffer - buffer.size());
      buffer.insert(buffer.end(), p, p + take);
      p += take;
      n -= take;
      if (buffer.size() == kWriteBuffer && !flush_buffer()) {
        local_error = error("writing " + part_path + ": " + os_text(errno));
        return false;
      }
    }
    return true;
  }
};

// Returning a count other than n makes libcurl stop with a write error. The real cause is already
// in local_error by then.
size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t n = size * nmemb;
  if (!d->created && !d->create()) return 0;
  if (!d->add(data, n)) return 0;
  return n;
}

// Runs the process-wide libcurl setup once, even when several threads start downloads together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Counts in decimal megabytes: 546938168 bytes are shown as 546.9 MB.
std::string downloading_message(const std::string& name, uint64_t size) {
  char mb[64];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1000000.0);
  return "downloading " + name + " (" + mb + " MB)\u2026";
}

Result<std::string, ModelError> sha256_of(const std::string& path) {
  auto opened = util::open_model_file(path, util::kNoSizeBound);
  if (!opened) return Err(error("opening " + path + ": " + util::error_reason(path, opened.error())));
  const int fd = opened->fd.get();
  Sha256 sha;
  std::vector<char> block(kReadBlock);
  for (;;) {
    const ssize_t r = ::read(fd, block.data(), block.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int e = errno;  // before the message is built
      return Err(error("reading " + path + ": " + os_text(e)));
    }
    if (r == 0) break;
    sha.update(block.data(), static_cast<size_t>(r));
  }
  return sha.hex();
}

Result<Unit, ModelError> fetch_pinned(const PinnedArtifact& artifact, const std::string& model_dir,
                                      const ProgressSink& sink, const FetchOptions& options) {
  const std::string dest = (std::filesystem::path(model_dir) / artifact.name).string();
  struct stat st;
  if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A file that is present but cannot be hashed ends the call with that error; only a readable
    // file with another digest goes on to be downloaded again.
    PELNAR_TRY_ASSIGN(std::string have, sha256_of(dest));
    if (have == artifact.sha256) {
      sink(artifact.name + " already installed (checksum verified)");
      return Unit{};
    }
  }
  sink(downloading_message(artifact.name, artifact.size));

  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Err(error("downloading " + artifact.url + ": " + curl_easy_strerror(CURLE_FAILED_INIT)));
  Download d;
  // The sibling lies in the destination's directory, so the final rename stays within one file
  // system and replaces the old file in one step.
  d.part_path = dest + ".part";
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, artifact.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A status of 400 or above fails the transfer without delivering its body, so an error page
  // never reaches on_body and no .part file is made for it.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer is abandoned; a slow but moving one is not.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBlock));
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because a failure in on_body also surfaces as a libcurl write error, which
  // would hide the path and the system's reason.
  if (d.local_error) return Err(*d.local_error);
  if (rc != CURLE_OK) {
    const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (d.created) return Err(error("stream from " + artifact.url + ": " + why));
    return Err(error("downloading " + artifact.url + ": " + why));
  }
  // An empty body never reaches on_body, so the file is created here and the digest and size check
  // below still decides the outcome.
  if (!d.created && !d.create()) return Err(*d.local_error);
  if (!d.flush_buffer() || ::fsync(d.fd) != 0) {
    return Err(error("flushing " + d.part_path + ": " + os_text(errno)));
  }
  const int fd = d.fd;
  // Ownership is given up before the close, so the destructor cannot close the same number again
  // after it may have been reused.
  d.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return Err(error("flushing " + d.part_path + ": " + os_text(errno)));

  const std::string got = d.sha.hex();
  if (got != artifact.sha256 || d.count != artifact.size) {
    ::unlink(d.part_path.c_str());
    return Err(error(artifact.name + ": downloaded artifact does not match the pinned checksum/size (got " + got +
                     ", " + std::to_string(d.count) + " bytes; pinned " + artifact.sha256 + ", " +
                     std::to_string(artifact.size) + " bytes) \u2014 refusing to install"));
  }
  if (std::rename(d.part_path.c_str(), dest.c_str()) != 0) {
    return Err(error("installing " + dest + ": " + os_text(errno)));
  }
  // The rename itself is made durable through the directory.
  const std::string dir = model_dir.empty() ? "." : model_dir;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Err(error("installing " + dest + ": " + os_text(errno)));
  const int sync_rc = ::fsync(dfd);
  // Saved before the close below, which may overwrite errno.
  const int sync_errno = errno;
  ::close(dfd);
  if (sync_rc != 0) return Err(error("installing " + dest + ": " + os_text(sync_errno)));
  sink(artifact.name + " verified and installed");
  return Unit{};
}

}  // namespace pelnar::models::install_impl
