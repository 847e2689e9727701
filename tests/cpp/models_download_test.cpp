// Pinned downloads against a local HTTPS server on 127.0.0.1 (python3
// http.server + ssl in a child process) whose certificate is issued by a
// test certificate authority made with openssl at test time. The client
// learns the authority through FetchOptions only.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "models/download.h"
#include "https_test_util.h"
#include "test_util.h"

extern char** environ;

namespace pelnar {
namespace {

using models::install_impl::FetchOptions;
using models::install_impl::PinnedArtifact;
using testing_util::ScratchDir;
using testing_util::read_text;

// The server binds port 0 so the system picks a free one, then publishes it by renaming a finished
// temporary file, so a reader never sees half a number. Each GET is logged before it is answered,
// which lets tests prove that a request was or was not made. Paths it does not know get a 404 with
// a short body.
constexpr const char* kServer = R"PY(
import http.server, ssl, sys, os
certdir, port_file, log_file, body_file = sys.argv[1:5]
body = open(body_file, 'rb').read()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        with open(log_file, 'a') as f: f.write(self.path + '\n')
        port = self.server.server_address[1]
        if self.path == '/ok':
            self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
            self.wfile.write(body)
        elif self.path == '/to-https':
            self.send_response(302); self.send_header('Location', 'https://127.0.0.1:%d/ok' % port)
            self.send_header('Content-Length', '0'); self.end_headers()
        elif self.path == '/to-http':
            self.send_response(302); self.send_header('Location', 'http://127.0.0.1:%d/ok' % port)
            self.send_header('Content-Length', '0'); self.end_headers()
        else:
            msg = b'not here'
            self.send_response(404); self.send_header('Content-Length', str(len(msg))); self.end_headers()
            self.wfile.write(msg)
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(certdir, 'srv.pem'), os.path.join(certdir, 'srv.key'))
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(port_file + '.tmp', 'w') as f: f.write(str(srv.server_address[1]))
os.rename(port_file + '.tmp', port_file)
srv.serve_forever()
)PY";

// Body "hello pinned world\n": its SHA-256.
constexpr const char* kBody = "hello pinned world\n";

// Gives each test its own authority, server, log and models directory. Tests build an artifact for
// a server path, call fetch, and then look at the destination, the .part file, the messages and
// the request log.
class PinnedDownload : public ::testing::Test {
 protected:
  // The order matters: the server loads its certificate and the body once at startup, so both must
  // exist before it is started. Missing tools skip the test, but a server that starts and never
  // publishes a port is a failure.
  void SetUp() override {
    const std::string c = dir_.path();
    if (!testing_util::make_test_ca(c)) GTEST_SKIP() << "openssl cannot make a test CA";
    testing_util::write_text(dir_.file("server.py"), kServer);
    testing_util::write_text(dir_.file("body"), kBody);
    testing_util::write_text(dir_.file("log"), "");
    std::vector<std::string> args{"python3", dir_.file("server.py"), c, dir_.file("port"), dir_.file("log"),
                                  dir_.file("body")};
    if (!server_.start(std::move(args))) GTEST_SKIP() << "python3 cannot be started";
    auto port = server_.wait_for_port(dir_.file("port"));
    ASSERT_TRUE(port) << "the test server did not start";
    base_ = "https://127.0.0.1:" + *port;
    options_.ca_file = dir_.file("ca.pem");
    models_ = dir_.file("models/m");
    std::filesystem::create_directories(models_);
    // The pinned digest is computed from the body file with the code's own hash function, which
    // PinnedMessages checks separately against a known value.
    sha_ = *models::install_impl::sha256_of(dir_.file("body"));
  }
  // googletest calls this even after SetUp skipped or failed, so stop() can be reached with no
  // server running.
  void TearDown() override { server_.stop(); }

  // The default size of 19 is the length of kBody, and the digest always fits the body. Passing
  // another size is how a test makes a mismatch.
  PinnedArtifact artifact(const std::string& path, uint64_t size = 19) const {
    return {"config.json", base_ + path, sha_, size};
  }
  // Messages are cleared first, so the list holds those of the latest fetch alone.
  Result<Unit, models::ModelError> fetch(const PinnedArtifact& a) {
    messages_.clear();
    return models::install_impl::fetch_pinned(a, models_, [&](const std::string& m) { messages_.push_back(m); },
                                             options_);
  }
  std::string dest() const { return models_ + "/config.json"; }
  // Downloads go to a .part file beside the destination; one that remains after a fetch means the
  // cleanup did not happen.
  bool part_exists() const { return std::filesystem::exists(dest() + ".part"); }

  ScratchDir dir_;
  testing_util::ChildServer server_;
  std::string base_, models_, sha_;
  FetchOptions options_;
  std::vector<std::string> messages_;
};

// The first fetch follows an https redirect and installs the file. The second finds a matching
// digest on disk and must finish without touching the network.
TEST_F(PinnedDownload, InstallsThenFindsItInstalledWithoutARequest) {
  ASSERT_EQ(std::string(kBody).size(), 19u);
  auto r = fetch(artifact("/to-https"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_text(dest()), kBody);
  EXPECT_FALSE(part_exists());
  EXPECT_EQ(messages_, (std::vector<std::string>{"downloading config.json (0.0 MB)\u2026",
                                                 "config.json verified and installed"}));
  // Emptying the log removes the entries of the first fetch, so any text found afterwards would
  // come from the second.
  testing_util::write_text(dir_.file("log"), "");
  r = fetch(artifact("/ok"));
  ASSERT_TRUE(r);
  EXPECT_EQ(messages_, (std::vector<std::string>{"config.json already installed (checksum verified)"}));
  EXPECT_EQ(read_text(dir_.file("log")), "");
}

// An installed file with the wrong digest is downloaded again. If the new download does not match
// its pin, the old file stays as it was.
TEST_F(PinnedDownload, WrongDigestIsReplacedAndMismatchesRefused) {
  testing_util::write_text(dest(), "stale");
  ASSERT_TRUE(fetch(artifact("/ok")));
  EXPECT_EQ(read_text(dest()), kBody);
  EXPECT_EQ(messages_.back(), "config.json verified and installed");

  testing_util::write_text(dest(), "stale");
  // The server still sends 19 bytes with the right digest, so the size of 20 alone causes the
  // refusal, and the message shows equal digests with different sizes.
  auto r = fetch(artifact("/ok", 20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config.json: downloaded artifact does not match the pinned checksum/size (got " +
                                     sha_ + ", 19 bytes; pinned " + sha_ + ", 20 bytes) \u2014 refusing to install");
  EXPECT_FALSE(part_exists());
  EXPECT_EQ(read_text(dest()), "stale");
}

TEST_F(PinnedDownload, RefusalsLeaveNoPartFile) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/missing", "404"},
      {"/to-http", "http"},
  };
  for (const auto& c : cases) {
    auto r = fetch(artifact(c.path));
    ASSERT_FALSE(r) << c.path;
    // Calling rfind with position 0 and comparing the result with 0 is a "starts with" test. The
    // prefix names the address that was asked for, not the redirect target.
    EXPECT_EQ(r.error().message().rfind("downloading " + base_ + c.path + ": ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_FALSE(part_exists()) << c.path;
    EXPECT_FALSE(std::filesystem::exists(dest()));
  }
  // Without the test authority the server is not trusted.
  options_.ca_file.reset();
  // The handshake fails before a request is sent, so this attempt adds no "/ok" line to the log
  // that is read below.
  auto untrusted = fetch(artifact("/ok"));
  ASSERT_FALSE(untrusted);
  EXPECT_FALSE(part_exists());
  // The log shows the http address was never fetched.
  EXPECT_EQ(read_text(dir_.file("log")).find("/ok"), std::string::npos);
}

// A destination that exists but cannot be read is an error, not a missing file: the fetch must
// stop rather than download over it.
TEST_F(PinnedDownload, UnreadableDestinationStopsBeforeDownloading) {
  // Root reads any file whatever its mode; a write-only kernel attribute is
  // unreadable even then.
  if (::geteuid() == 0) {
    // Where this attribute is absent, root has no file it is unable to read, so the case cannot be
    // set up. The symlink makes the destination path open the attribute.
    if (!std::filesystem::exists("/sys/bus/pci/rescan")) GTEST_SKIP() << "no unreadable file for root";
    std::filesystem::create_symlink("/sys/bus/pci/rescan", dest());
  } else {
    // For an ordinary user, mode 0 is enough to make opening the file fail.
    testing_util::write_text(dest(), "x");
    ::chmod(dest().c_str(), 0);
  }
  auto r = fetch(artifact("/ok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("opening " + dest() + ": ", 0), 0u) << r.error().message();
  // With no "downloading" message and an empty log, the fetch must have failed while checking the
  // installed file.
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(read_text(dir_.file("log")), "");
}

TEST(PinnedMessages, SizeInMegabytes) {
  using models::install_impl::downloading_message;
  // A megabyte here is 1,000,000 bytes, shown with one decimal: 1500000 gives 1.5, 999 gives 0.0
  // and 546938168 gives 546.9.
  EXPECT_EQ(downloading_message("m", 1500000), "downloading m (1.5 MB)\u2026");
  EXPECT_EQ(downloading_message("m", 999), "downloading m (0.0 MB)\u2026");
  EXPECT_EQ(downloading_message("model.safetensors", 546938168), "downloading model.safetensors (546.9 MB)\u2026");
  ScratchDir d;
  // A file that cannot be opened gives an error that starts with its path and the system's reason,
  // not the digest of empty input.
  auto missing = models::install_impl::sha256_of(d.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("opening " + d.file("none") + ": No such file", 0), 0u);
  testing_util::write_text(d.file("abc"), "abc");
  // The SHA-256 of "abc" is a published test value, so this checks the hash independently of the
  // downloads.
  EXPECT_EQ(*models::install_impl::sha256_of(d.file("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pelnar
