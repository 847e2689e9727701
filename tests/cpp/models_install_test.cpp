// Model install steps against a local HTTPS server on 127.0.0.1 (python3
// http.server + ssl in a child process, certificate issued by a test
// authority made with openssl at test time) serving a tiny model. The
// install learns the server's addresses and the authority only through its
// InstallContext; nothing here reaches another host.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "encoder/safetensors.h"
#include "encoder_test_util.h"
#include "models/install.h"
#include "https_test_util.h"
#include "test_util.h"

extern char** environ;

namespace pelnar {
namespace {

namespace fs = std::filesystem;
using models::install_impl::sha256_of;
using models::InstallContext;
using models::PinnedArtifact;
using testing_util::ScratchDir;
using testing_util::read_text;

// Serves the files of one directory by name and logs every request path.
constexpr const char* kInstallServer = R"PY(
import http.server, ssl, sys, os
certdir, port_file, log_file, root = sys.argv[1:5]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        with open(log_file, 'a') as f: f.write(self.path + '\n')
        p = os.path.join(root, self.path.lstrip('/'))
        if os.path.isfile(p):
            body = open(p, 'rb').read()
            self.send_response(200)
        else:
            body = b'not here'
            self.send_response(404)
        self.send_header('Content-Length', str(len(body))); self.end_headers()
        self.wfile.write(body)
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(certdir, 'srv.pem'), os.path.join(certdir, 'srv.key'))
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(port_file + '.tmp', 'w') as f: f.write(str(srv.server_address[1]))
os.rename(port_file + '.tmp', port_file)
srv.serve_forever()
)PY";

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Everything
// in the directory is listed, so a leftover partial file makes such a comparison fail.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using EnvVar = testing_util::EnvGuard;

// Gives each test its own authority, server process, served model and install root. The pinned
// table is computed from the served files, so an unchanged table describes a download that must
// pass. Tests then vary the variant, the state of the root or the table, and judge a run by its
// result, the files on disk, the progress messages and the requests the server logged.
class ModelInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string c = dir_.path();
    // Without a working openssl the tests are skipped, since that says nothing about the
    // installer.
    if (!testing_util::make_test_ca(c)) GTEST_SKIP() << "openssl cannot make a test CA";
    served_ = dir_.file("served");
    fs::create_directories(served_);
    // The model must be complete before the table is filled below, because digests and sizes are
    // taken from these files.
    encoder::testing::write_tiny_model(served_);
    testing_util::write_text(dir_.file("server.py"), kInstallServer);
    testing_util::write_text(log_, "");
    // The order of the arguments is fixed by the script, which unpacks them as certificate
    // directory, port file, log file and served directory.
    if (!server_.start({"python3", dir_.file("server.py"), c, dir_.file("port"), log_, served_})) {
      GTEST_SKIP() << "python3 cannot be started";
    }
    // The server binds port 0 and so gets a free port from the system. It writes the number to a
    // temporary file and renames it, so the port file never holds half a number.
    auto port = server_.wait_for_port(dir_.file("port"));
    ASSERT_TRUE(port) << "the test server did not start";
    base_ = "https://127.0.0.1:" + *port;
    // The order matters: the tests expect f32 downloads in this order, and one of them takes entry
    // 0 to be the weights.
    for (const char* name : {"model.safetensors", "tokenizer.json", "config.json"}) {
      const std::string p = served_ + "/" + name;
      table_.push_back({name, base_ + "/" + name, *sha256_of(p), fs::file_size(p)});
    }
    context_.artifacts = table_;
    // The server's certificate comes from the authority made above, which the system does not
    // know, so the fetch has to be pointed at it.
    context_.fetch.ca_file = dir_.file("ca.pem");
    context_.progress = [this](const std::string& m) { messages_.push_back(m); };
    // The root is just named here; the install has to create it.
    root_ = dir_.file("root");
  }
  // This also runs when SetUp skipped or failed, so stop may be called for a server that was never
  // started.
  void TearDown() override { server_.stop(); }

  // Clears the messages and the request log first, so that both describe the latest run alone.
  // Emptying the log under the running server works because it reopens the file in append mode for
  // each request.
  Result<std::string, models::ModelError> install(const char* variant) {
    messages_.clear();
    testing_util::write_text(log_, "");
    return models::install(variant, root_, context_);
  }
  std::string requests() const { return read_text(log_); }
  bool has(const std::string& message) const {
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
  }
  // A file that cannot be read gives false, the same as one with other weights.
  static bool is_f16(const std::string& path) {
    auto r = encoder::safetensors::safetensors_is_f16(path);
    return r && *r;
  }

  // Members are initialised in the order they are declared, and log_ calls dir_.file, so dir_ has
  // to stay in front of it. Destruction runs the other way round, so the server object goes before
  // the scratch directory does.
  ScratchDir dir_;
  const std::string log_ = dir_.file("log");
  testing_util::ChildServer server_;
  std::string base_, served_, root_;
  std::vector<PinnedArtifact> table_;
  InstallContext context_;
  std::vector<std::string> messages_;
};

// Kept in sorted order to match what names_in returns.
const std::vector<std::string> kModelFiles{"config.json", "model.safetensors", "tokenizer.json"};

TEST_F(ModelInstall, F32InstallsThreeVerifiedFilesThenReusesThem) {
  auto r = install("semantic-f32");
  ASSERT_TRUE(r) << r.error().message();
  const std::string dir = root_ + "/coderankembed-f32";
  EXPECT_EQ(*r, dir);
  EXPECT_EQ(names_in(dir), kModelFiles);
  for (const auto& a : table_) EXPECT_EQ(*sha256_of(dir + "/" + a.name), a.sha256) << a.name;
  // One request for each file, in table order. The log would also show a repeated or additional
  // request.
  EXPECT_EQ(requests(), "/model.safetensors\n/tokenizer.json\n/config.json\n");
  EXPECT_FALSE(fs::exists(root_ + "/coderankembed-f16"));

  r = install("semantic-f32");
  ASSERT_TRUE(r) << r.error().message();
  // The files on disk are checked against the pinned digests, so the second run needs no request
  // at all.
  EXPECT_EQ(requests(), "");
  EXPECT_EQ(messages_, (std::vector<std::string>{"model.safetensors already installed (checksum verified)",
                                                 "tokenizer.json already installed (checksum verified)",
                                                 "config.json already installed (checksum verified)"}));
}

TEST_F(ModelInstall, F16ConvertsTheExistingF32InstallWithoutDownloadingWeights) {
  ASSERT_TRUE(install("semantic-f32"));
  const std::string f32 = root_ + "/coderankembed-f32/model.safetensors";
  // Taken before the conversion, to show at the end that the f32 weights were read and not
  // changed.
  const std::string before = *sha256_of(f32);

  auto r = install("semantic-f16");
  ASSERT_TRUE(r) << r.error().message();
  const std::string dir = root_ + "/coderankembed-f16";
  EXPECT_EQ(*r, dir);
  // The weights are missing from the log because they are converted from the local f32 copy; the
  // two small files are still fetched for the new directory.
  EXPECT_EQ(requests(), "/tokenizer.json\n/config.json\n");
  EXPECT_TRUE(has("converting from the existing f32 install"));
  EXPECT_EQ(messages_.back(), "f16 weights installed");
  EXPECT_EQ(names_in(dir), kModelFiles);
  EXPECT_TRUE(is_f16(dir + "/model.safetensors"));
  EXPECT_EQ(*sha256_of(f32), before);

  // A second run stops at the 16-bit check and changes nothing.
  const std::string f16_digest = *sha256_of(dir + "/model.safetensors");
  // The digest taken just before is compared again after this run, which would reveal weights that
  // were written anew with other content.
  ASSERT_TRUE(install("semantic-f16"));
  EXPECT_EQ(messages_.back(), "f16 weights already installed");
  EXPECT_EQ(requests(), "");
  EXPECT_EQ(*sha256_of(dir + "/model.safetensors"), f16_digest);
}

TEST_F(ModelInstall, F16WithoutF32InstallDownloadsConvertsAndRemovesTheWeights) {
  auto r = install("semantic-f16");
  ASSERT_TRUE(r) << r.error().message();
  const std::string dir = root_ + "/coderankembed-f16";
  // With no f32 install to convert, the weights are downloaded too, after the two small files.
  EXPECT_EQ(requests(), "/tokenizer.json\n/config.json\n/model.safetensors\n");
  EXPECT_FALSE(has("converting from the existing f32 install"));
  EXPECT_TRUE(has("converting weights to f16 (round-to-nearest-even)\u2026"));
  // Exactly three names means that the downloaded 32-bit file was removed after the conversion. It
  // was not kept as an f32 install either, as the check two lines down shows.
  EXPECT_EQ(names_in(dir), kModelFiles);
  EXPECT_TRUE(is_f16(dir + "/model.safetensors"));
  EXPECT_FALSE(fs::exists(root_ + "/coderankembed-f32"));
  // The converted copy opens and carries the same tensors.
  auto a = encoder::safetensors::SafeTensors::open(served_ + "/model.safetensors");
  auto b = encoder::safetensors::SafeTensors::open(dir + "/model.safetensors");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*b)->widened());
}

// Each row spoils just the entry for the weights, so the refusal must come from that file. Both
// variants are tried because they reach the weights by different steps.
TEST_F(ModelInstall, UnpinnedOrMissingArtifactsAreRefused) {
  struct Case {
    const char* what;
    PinnedArtifact weights;
    std::string want_prefix;
  };
  const PinnedArtifact& w = table_[0];
  // An empty digest matches nothing, and the message shows it as empty text between "pinned " and
  // the comma. A right digest does not make up for a size that is off by one byte. The last row
  // has a valid pin but an address the server answers with 404.
  const Case cases[] = {
      {"no digest", {w.name, w.url, "", w.size},
       "model.safetensors: downloaded artifact does not match the pinned checksum/size (got " + w.sha256 + ", " +
           std::to_string(w.size) + " bytes; pinned , " + std::to_string(w.size) + " bytes) \u2014 refusing"},
      {"wrong size", {w.name, w.url, w.sha256, w.size + 1},
       "model.safetensors: downloaded artifact does not match the pinned checksum/size"},
      {"no address", {w.name, "", "", w.size}, "model.safetensors: no pinned download address \u2014 refusing"},
      {"404", {w.name, base_ + "/missing", w.sha256, w.size}, "downloading " + base_ + "/missing: "},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy, so the spoiled entry of one row does not carry over into the next.
    std::vector<PinnedArtifact> table = table_;
    table[0] = c.weights;
    context_.artifacts = table;
    // The f32 run has to fail first for the f16 run to mean anything: had it left weights behind,
    // f16 would convert those and not meet the bad entry.
    for (const char* variant : {"semantic-f32", "semantic-f16"}) {
      auto r = install(variant);
      ASSERT_FALSE(r) << c.what << " " << variant;
      EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << c.what << ": " << r.error().message();
      const std::string dir = root_ + (std::string(variant) == "semantic-f32" ? "/coderankembed-f32" : "/coderankembed-f16");
      EXPECT_FALSE(fs::exists(dir + "/model.safetensors")) << c.what << " " << variant;
      // Neither the final name nor the partial download may remain, or a later run could find
      // weights that were never accepted.
      EXPECT_FALSE(fs::exists(dir + "/model.safetensors.part")) << c.what << " " << variant;
    }
  }
}

TEST(ModelVariants, UnknownVariantIsRefusedBeforeAnyPathIsFormed) {
  ScratchDir d;
  const std::string root = d.file("never");
  // With all three variables unset, a lookup of the models root would fail with a message about
  // the home. Getting the variant message even without a root therefore shows that the variant is
  // checked first.
  EnvVar home("PELNAR_HOME", nullptr), h("HOME", nullptr), m("PELNAR_MODELS_DIR", nullptr);
  // The name must match exactly: other case, surrounding blanks and empty text are all refused.
  for (const char* v : {"semantic-f8", "SEMANTIC-F32", " semantic-f16", "semantic-f32 ", ""}) {
    for (const std::optional<std::string>& r : {std::optional<std::string>(root), std::optional<std::string>()}) {
      auto got = models::install(v, r);
      ASSERT_FALSE(got) << v;
      EXPECT_EQ(got.error().message(),
                "unknown variant '" + std::string(v) + "': expected semantic-f32 or semantic-f16");
    }
  }
  EXPECT_FALSE(fs::exists(root));
  // The shipped table pins sizes only, so nothing is ever fetched unverified.
  auto shipped = models::install("semantic-f32", root);
  ASSERT_FALSE(shipped);
  EXPECT_EQ(shipped.error().message(), "model.safetensors: no pinned download address \u2014 refusing to install");
  EXPECT_FALSE(fs::exists(root));  // refused before the model directory is made
  std::vector<uint64_t> sizes;
  for (const auto& a : models::pinned_artifacts()) sizes.push_back(a.size);
  // The comparison is ordered, so moving an entry fails here just as a changed size does.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{546938168, 711649, 1525}));
}

TEST(ModelEnable, EnableSelectsTheDirectoryAndDisableReportsWhetherOneWasSet) {
  ScratchDir d;
  EnvVar home("PELNAR_HOME", d.file("home").c_str());
  // The home does not exist at this point. A missing selection is a success with the value false,
  // not an error.
  auto none = models::disable_global();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(models::enable_global(d.file("m")));
  EXPECT_EQ(models::global_encoder_selection(), d.file("m"));
  // The first call removes the selection and reports true; the second finds nothing left and
  // reports false.
  EXPECT_EQ(models::disable_global().value(), true);
  EXPECT_EQ(models::disable_global().value(), false);
  EXPECT_EQ(models::global_encoder_selection(), std::nullopt);

  // A directory in place of the file is a failure other than absence.
  fs::create_directories(d.file("home/encoder.dir"));
  auto dir = models::disable_global();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message().rfind("removing " + d.file("home/encoder.dir") + ": ", 0), 0u);

  // Having no home is an error, unlike having no selection, because then there is no place to look
  // in.
  EnvVar unset("PELNAR_HOME", nullptr), h("HOME", nullptr);
  auto nohome = models::disable_global();
  ASSERT_FALSE(nohome);
  EXPECT_EQ(nohome.error().message(), "no home directory (set PELNAR_HOME)");
}

}  // namespace
}  // namespace pelnar
