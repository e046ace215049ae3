// Finding the layer from the agent's own path, and the git command the agent runs from it.
#include "agent/layer.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velk::agent {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// Checks how the layer's parts are found on disk and how they shape the git command. The fixture
// makes a temporary root with an empty bin directory and clears the certificate variables, which
// would otherwise leak from the machine into the expected results. One test adds files step by
// step and calls FindLayer again after each change; the other hands GitCommand a Layer written by
// hand and compares arguments and environment without running git. The environment belongs to the
// whole process, so a test that sets variables affects what runs after it.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/velk-layer-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    fs::create_directories(root_ / "bin");
    for (const char* v : {"GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      ::unsetenv(v);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The default mode has no execute bit, which the git check below depends on. fs::permissions
  // replaces the whole mode, whatever the umask gave the new file.
  void file(const std::string& rel, fs::perms perms = fs::perms::owner_read) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
    fs::permissions(root_ / rel, perms);
  }
  // The agent's file is never created, so the root has to come from the path alone: the directory
  // above bin.
  Layer find() { return FindLayer((root_ / "bin/velk-agent").string()); }

  fs::path root_;
};

TEST_F(LayerTest, FindsWhatTheLayerHolds) {
  // Only bin exists so far, so the root is known and each other part stays empty.
  Layer none = find();
  EXPECT_EQ(none.Root, root_.string());
  EXPECT_EQ(none.CABundle, "");
  EXPECT_EQ(none.GitExecPath, "");
  EXPECT_EQ(none.GitTemplates, "");

  // A git that cannot be run is no git.
  file("libexec/git-core/git");
  EXPECT_EQ(find().GitExecPath, "");

  file("etc/ssl/certs/ca-certificates.crt");
  // The same file is accepted once it has the execute bit, which shows that the mode decided and
  // not the path.
  fs::permissions(root_ / "libexec/git-core/git", fs::perms::owner_all);
  fs::create_directories(root_ / "share/git-core/templates");
  Layer all = find();
  EXPECT_EQ(all.CABundle, (root_ / "etc/ssl/certs/ca-certificates.crt").string());
  EXPECT_EQ(all.GitExecPath, (root_ / "libexec/git-core").string());
  EXPECT_EQ(all.GitTemplates, (root_ / "share/git-core/templates").string());

  // A bare name has no directory to derive a root from.
  EXPECT_EQ(FindLayer("velk-agent").Root, "");
  EXPECT_EQ(FindLayer("").Root, "");
}

TEST_F(LayerTest, GitRunsFromTheLayerWithItsCertificates) {
  // Nothing is created under /opt/velk: the command is put together from these strings.
  const Layer layer{.Root = "/opt/velk",
                    .CABundle = "/opt/velk/etc/ssl/certs/ca-certificates.crt",
                    .GitExecPath = "/opt/velk/libexec/git-core",
                    .GitTemplates = "/opt/velk/share/git-core/templates"};
  // Expected in every case, ahead of the certificate variables. The order counts because the
  // environments are compared as vectors.
  const std::pair<std::string, std::string> core[] = {
      {"LC_ALL", "C"},
      {"GIT_EXEC_PATH", "/opt/velk/libexec/git-core"},
      {"GIT_TEMPLATE_DIR", "/opt/velk/share/git-core/templates"}};
  struct Case {
    const char* name;
    Env set;     // the agent's environment
    Env expect;  // what the command sets beyond core
  };
  // With nothing set, the layer's bundle is used. The SSL_CERT variables take its place under
  // git's names. If git's own variables are set already, the command adds neither of them, even
  // with SSL_CERT variables present.
  const Case cases[] = {
      {"the layer's bundle", {}, {{"GIT_SSL_CAINFO", layer.CABundle}}},
      {"SSL_CERT_FILE and SSL_CERT_DIR passed on",
       {{"SSL_CERT_FILE", "/certs/mine.pem"}, {"SSL_CERT_DIR", "/certs"}},
       {{"GIT_SSL_CAINFO", "/certs/mine.pem"}, {"GIT_SSL_CAPATH", "/certs"}}},
      {"git's own variables win",
       {{"GIT_SSL_CAINFO", "/git.pem"},
        {"SSL_CERT_FILE", "/ssl.pem"},
        {"GIT_SSL_CAPATH", "/git"},
        {"SSL_CERT_DIR", "/ssl"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.set)
      ::setenv(k.c_str(), v.c_str(), 1);
    Command cmd = GitCommand(layer, {"clone", "-q", "URL"}, "/workspace");
    EXPECT_THAT(cmd.Args,
                ::testing::ElementsAre("/opt/velk/libexec/git-core/git", "clone", "-q", "URL"));
    EXPECT_EQ(cmd.Dir, "/workspace");
    Env want(std::begin(core), std::end(core));
    want.insert(want.end(), c.expect.begin(), c.expect.end());
    EXPECT_EQ(cmd.Env, want);
    // Cleared so that the next case starts without them. The checks above are EXPECT and not
    // ASSERT, so a mismatch cannot return early and leave the variables set.
    for (const auto& [k, v] : c.set)
      ::unsetenv(k.c_str());
  }

  // Outside a layer: the git on PATH, the certificates as it reads them itself.
  ::setenv("SSL_CERT_FILE", "/ssl.pem", 1);
  // Without a GitExecPath the command falls back to plain git, and SSL_CERT_FILE, though set, is
  // not turned into GIT_SSL_CAINFO.
  Command plain = GitCommand(Layer{.Root = "/usr"}, {"status"});
  EXPECT_THAT(plain.Args, ::testing::ElementsAre("git", "status"));
  EXPECT_EQ(plain.Env, (Env{{"LC_ALL", "C"}}));
}

}  // namespace
}  // namespace velk::agent
