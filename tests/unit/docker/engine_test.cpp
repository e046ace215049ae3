/*
 * Checks the Engine client from both ends: what each call puts on the wire, and what it makes of
 * the answer. The first tests call the parsing, comparing and escaping helpers directly or only
 * construct a client; the rest let a client talk to a fake server over a Unix socket or TLS. There
 * a JSON script fixes the answers, the client makes its calls, and the requests the fake recorded
 * are compared with the expected ones. A client built with a version sends no ping, so its record
 * holds the operations alone; one built without expects GET /_ping first. A script has to be in
 * place before the call it answers.
 */
#include "docker/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <tuple>

#include <boost/json.hpp>

#include "common/json.h"
#include "engine_support.h"

namespace velk {
namespace {

using ::testing::ElementsAre;
using testing::FakeEngine;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Doubled braces are fmt's escape for literal ones, so versioned("1.45") yields {"apiVersion":
// "1.45"}.
std::string versioned(const std::string& apiVersion) {
  return fmt::format(R"({{"apiVersion": "{}"}})", apiVersion);
}

// Pins how the parts are split: a Unix path is kept as written, relative or not, and a missing
// port stays empty instead of getting a default. IPv6 brackets stay on the host, and the base path
// loses its trailing slash, so "/engine/" becomes "/engine" and can be put straight before a
// request path.
TEST(EngineHost, ParsesUnixAndTcp) {
  struct Case {
    std::string host;
    bool isUnix;
    std::string socketPath, hostName, port, basePath;
  } cases[] = {
      {"unix:///var/run/docker.sock", true, "/var/run/docker.sock", "", "", ""},
      {"unix://relative.sock", true, "relative.sock", "", "", ""},
      {"tcp://127.0.0.1:2375", false, "", "127.0.0.1", "2375", ""},
      {"tcp://localhost", false, "", "localhost", "", ""},
      {"tcp://[::1]:2376/engine/", false, "", "[::1]", "2376", "/engine"},
  };
  for (const auto& c : cases) {
    auto h = detail::ParseEngineHost(c.host);
    // Stops here on a failed parse, because the checks below dereference the result.
    ASSERT_TRUE(h) << c.host << ": " << h.error().message();
    EXPECT_EQ(h->isUnix, c.isUnix) << c.host;
    EXPECT_EQ(h->socketPath, c.socketPath) << c.host;
    EXPECT_EQ(h->host, c.hostName) << c.host;
    EXPECT_EQ(h->port, c.port) << c.host;
    EXPECT_EQ(h->basePath, c.basePath) << c.host;
  }
}

// A bad host has to be reported by New itself, before any request, and the message has to quote
// the host as configured. The list covers a missing scheme, an empty address, an unsupported
// scheme, a space in the name and a port that is not a number.
TEST(EngineHost, MalformedHostFailsConstruction) {
  for (std::string host : {"/var/run/docker.sock", "unix://", "://x", "ssh://me@box", "tcp://",
                           "tcp://bad host:1", "tcp://h:port"}) {
    EngineConfig cfg;
    cfg.host = host;
    auto e = Engine::New(cfg);
    EXPECT_FALSE(e) << host;
    // error() is read only on failure, so a host accepted by mistake is reported above and the
    // loop goes on to the next one.
    if (!e) {
      EXPECT_THAT(e.error().message(), HasSubstr(host));
    }
  }
}

TEST(EngineConfig, UnreadableTlsFilesFailConstruction) {
  testing::TempDir certs;
  EngineConfig cfg;
  cfg.host = "tcp://127.0.0.1:2376";
  cfg.certPath = certs.path();
  cfg.tlsVerify = true;
  auto e = Engine::New(cfg);
  ASSERT_FALSE(e);
  // The directory is empty, so all three files are missing; with verification on, the CA is the
  // one the message names.
  EXPECT_THAT(e.error().message(), HasSubstr(certs / "ca.pem"));

  // Without verification the CA is not needed, but the client's own pair is.
  cfg.tlsVerify = false;
  e = Engine::New(cfg);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(), HasSubstr(certs / "cert.pem"));
  testing::WriteFile(certs / "cert.pem", "cert");
  testing::WriteFile(certs / "key.pem", "key");
  // The two files hold plain words, not PEM, and construction still succeeds: with verification
  // off, New needs the pair to be there but does not reject its contents.
  EXPECT_TRUE(Engine::New(cfg));
}

// Components compare as numbers, not text: "1.9" is below "1.10" because 9 < 10, although '9'
// sorts after '1'. The first component outranks the second, and an extra component makes a version
// higher, as with "1.51.1" over "1.51".
TEST(EngineVersion, ComparesNumerically) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.51", "1.51", 0},  {"1.41", "1.51", -1}, {"1.9", "1.10", -1},
      {"1.100", "1.51", 1}, {"2.0", "1.99", 1},   {"1.51.1", "1.51", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, which also checks each row in the other
    // direction.
    EXPECT_EQ(detail::CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// The text is chosen in steps: the "message" member of a JSON body, else a plain body with the
// surrounding whitespace trimmed, else the status number. JSON without a "message" also falls back
// to the status, so {"other":1} with 409 is not echoed.
TEST(EngineErrors, MessageForm) {
  struct Case {
    long status;
    std::string body, want;
  } cases[] = {
      {404, R"({"message":"No such container: x"})",
       "Error response from daemon: No such container: x"},
      {500, "  plain text\n", "Error response from daemon: plain text"},
      {500, "", "Error response from daemon: request returned status 500"},
      {409, R"({"other":1})", "Error response from daemon: request returned status 409"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::EngineErrorMessage(c.status, c.body), c.want) << c.body;
  }
}

// Letters, digits and "-", "_", ".", "~" pass unchanged and the rest become %XX. A slash turns
// into %2F, so a name cannot add path segments, and "?", "#", "&" and "=" cannot start or split a
// query.
TEST(EngineErrors, EscapesPathAndQueryParts) {
  EXPECT_EQ(detail::EscapeComponent("velk-repo-a_b.c~"), "velk-repo-a_b.c~");
  EXPECT_EQ(detail::EscapeComponent("../x y/?#&="), "..%2Fx%20y%2F%3F%23%26%3D");
}

// The ASSERT leaves only this helper: a failed command marks the test as failed, but the caller
// carries on with its next step.
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  testing::Child c(args, /*quiet=*/true);
  // The program path was inserted at index 0, so args[1] is the subcommand, such as "req".
  ASSERT_EQ(c.Wait(), 0) << "openssl " << args[1];
}

// A CA, a certificate for 127.0.0.1 and a client certificate, in Docker's file names.
void makeCerts(const std::string& d) {
  // Every key is a new P-256 one, and -nodes leaves it unencrypted so that openssl does not ask
  // for a passphrase.
  std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                 "-nodes"};
  auto req = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"req"};
    a.insert(a.end(), ec.begin(), ec.end());
    a.insert(a.end(), extra.begin(), extra.end());
    openssl(a);
  };
  // With -x509 the request becomes a self-signed certificate at once; this is the CA that signs
  // both others, so it has to come first.
  req({"-x509", "-keyout", d + "/ca-key.pem", "-out", d + "/ca.pem", "-days", "2", "-subj",
       "/CN=velk-test-ca"});
  // The client connects by IP address, and that is matched against the subjectAltName, so the
  // address has to be listed there.
  testing::WriteFile(d + "/server.ext", "subjectAltName=IP:127.0.0.1\n");
  // Each tuple holds the common name, the key file and the certificate file. Both rounds reuse
  // req.csr, so a request has to be signed before the next one overwrites it.
  for (auto [name, key, cert] : {std::tuple{"127.0.0.1", "server-key.pem", "server.pem"},
                                 std::tuple{"velk-client", "key.pem", "cert.pem"}}) {
    req({"-keyout", d + "/" + key, "-out", d + "/req.csr", "-subj", std::string("/CN=") + name});
    openssl({"x509", "-req", "-in", d + "/req.csr", "-CA", d + "/ca.pem", "-CAkey",
             d + "/ca-key.pem", "-CAcreateserial", "-out", d + "/" + cert, "-days", "2", "-extfile",
             d + "/server.ext"});
  }
}

// DOCKER_CERT_PATH: the client presents cert.pem and key.pem, and checks the Engine against
// ca.pem only when DOCKER_TLS_VERIFY is set.
TEST(EngineTls, PresentsItsCertificateAndVerifiesOnlyWhenAsked) {
  // Checked before makeCerts, whose commands would otherwise fail the test on a machine without
  // openssl.
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  testing::TempDir good, wrong, other;
  makeCerts(good.path());
  makeCerts(other.path());
  for (const char* f : {"cert.pem", "key.pem"}) {
    testing::WriteFile(wrong / f, testing::ReadFile(good / f));
  }
  // "wrong" has the client pair signed by the good CA but the CA file of an unrelated one. The
  // client's own certificate therefore stays acceptable, and only its check of the server can
  // fail.
  testing::WriteFile(wrong / "ca.pem", testing::ReadFile(other / "ca.pem"));

  std::string portFile = good / "port";
  testing::Child fake({"/usr/bin/python3", testing::SourcePath("/tests/fakes/fake_engine.py"),
                       "--tcp", portFile, "--tls-dir", good.path()});
  // The fake writes its port to the file once it has one. Watching for its exit as well ends the
  // wait early when it dies at startup, and the next check tells the two outcomes apart.
  ASSERT_TRUE(
      testing::WaitFor([&] { return fake.Exited() || ::access(portFile.c_str(), R_OK) == 0; }));
  ASSERT_FALSE(fake.Exited());
  std::string host = "tcp://127.0.0.1:" + testing::ReadFile(portFile);

  // The two "wrong" rows differ only in verify, so they show that the setting alone decides
  // whether the CA mismatch matters.
  struct Case {
    std::string certPath;
    bool verify;
    bool works;
  } cases[] = {
      {good.path(), true, true},
      {wrong.path(), true, false},
      {wrong.path(), false, true},
      {"", false, false},  // plain HTTP to a TLS peer
  };
  for (const auto& c : cases) {
    EngineConfig cfg{.host = host, .certPath = c.certPath, .tlsVerify = c.verify};
    auto cli = Engine::New(cfg);
    // Construction succeeds in every row, even the plain HTTP one; a mismatch with the server
    // shows only at the first request.
    ASSERT_TRUE(cli) << cli.error().message();
    Context ctx;
    auto n = (*cli)->ImageCount(ctx, "velk-worker:latest");
    EXPECT_EQ(bool(n), c.works) << c.certPath << " verify=" << c.verify << ": "
                                << (n ? "" : n.error().message());
    // Only the failed verification has its text checked; the plain HTTP row just has to fail.
    if (!c.works && !n && c.verify) {
      EXPECT_THAT(n.error().message(), HasSubstr("certificate"));
    }
  }
  fake.Kill(SIGTERM);
  fake.Wait();
}

// The version every request carries: negotiated once from the ping, the lower of the client's
// highest and the Engine's; fixed without a ping when configured.
TEST(EngineVersion, NegotiatesOnFirstRequestOnly) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {versioned("1.45"), "1.45"},         {versioned("1.60"), "1.51"},
      {versioned("1.100"), "1.51"},         // numerically higher, though lower as text
      {versioned("1.9"), "1.9"},            // numerically lower, though higher as text
      {R"({"apiVersion": null})", "1.24"},  // an Engine from before the header
  };
  FakeEngine fake;
  Context ctx;
  // The fake's record carries on across SetScript, so each round looks only at the lines added
  // since the last. A round adds three, making the starting points 0, 3, 6 and so on.
  size_t seen = 0;
  for (const auto& c : cases) {
    fake.SetScript(c.script);
    // A client keeps the version it negotiated, so each case needs a new one, made after its
    // script is set.
    auto cli = fake.Client();
    // The version is empty until the first request has pinged.
    EXPECT_EQ(cli->APIVersion(), "");
    ASSERT_TRUE(cli->VolumeCreate(ctx, "a"));
    ASSERT_TRUE(cli->VolumeInspect(ctx, "a"));
    EXPECT_EQ(cli->APIVersion(), c.want);
    auto lines = fake.Lines();
    std::vector<std::string> mine(lines.begin() + static_cast<long>(seen), lines.end());
    seen = lines.size();
    EXPECT_THAT(mine, ElementsAre("GET /_ping", "POST /v" + c.want + "/volumes/create",
                                  "GET /v" + c.want + "/volumes/a"))
        << c.script;
  }
}

// A leading "v" in the configured version is dropped: "v1.41" gives /v1.41/, not /vv1.41/.
TEST(EngineVersion, FixedVersionSendsNoPing) {
  FakeEngine fake(versioned("1.45"));
  Context ctx;
  ASSERT_TRUE(fake.Client("1.40")->VolumeCreate(ctx, "a"));
  ASSERT_TRUE(fake.Client("v1.41")->VolumeCreate(ctx, "b"));
  EXPECT_THAT(fake.Lines(),
              ElementsAre("POST /v1.40/volumes/create", "POST /v1.41/volumes/create"));
}

// A failed ping must not be remembered. The first call returns the ping's error as its own without
// sending /volumes/v and leaves the version empty, so the second call pings again before its
// request: three lines in all.
TEST(EngineVersion, FailedPingFailsTheRequestAndIsTriedAgain) {
  FakeEngine fake(R"({"apiVersion": "1.45", "routes": [
      {"path": "/_ping", "status": 500, "body": {"message": "starting up"}, "times": 1}]})");
  auto cli = fake.Client();
  Context ctx;
  auto first = cli->VolumeInspect(ctx, "v");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Error response from daemon: starting up");
  EXPECT_EQ(cli->APIVersion(), "");
  fake.SetScript(R"({"apiVersion": "1.45", "routes": [{"path": "/volumes/v"}]})");
  EXPECT_TRUE(cli->VolumeInspect(ctx, "v"));
  EXPECT_THAT(fake.Lines(), ElementsAre("GET /_ping", "GET /_ping", "GET /v1.45/volumes/v"));
}

TEST(EngineStatus, TwoHundredToThreeNinetyNineIsSuccess) {
  FakeEngine fake;
  auto cli = fake.Client("1.45");
  Context ctx;
  // The values sit on both sides of each boundary: 399 is still a success and 400 the first
  // failure. Redirect codes count as success too, which matters for stop, where Docker answers 304
  // for a container that is already stopped.
  for (int status : {200, 201, 204, 301, 304, 399, 400, 404, 409, 500, 503}) {
    fake.SetScript(fmt::format(R"({{"routes": [{{"path": "/containers/c/stop", "status": {},
                                    "body": {{"message": "status {}"}}}}]}})",
                               status, status));
    auto s = cli->ContainerStop(ctx, "c");
    bool ok = status >= 200 && status < 400;
    EXPECT_EQ(bool(s), ok) << status;
    if (!s) {
      EXPECT_EQ(s.error().message(), fmt::format("Error response from daemon: status {}", status));
      // Only 404 carries the engineNotFound mark, so callers can recognise a missing object
      // without comparing message text.
      EXPECT_EQ(s.error().Has(engineNotFound), status == 404) << status;
    }
  }
}

// A socket path that does not exist and a TCP port with no listener must give the same message,
// naming the configured host.
TEST(EngineStatus, UnreachableEngineIsAnOrdinaryError) {
  testing::TempDir dir;
  for (std::string host : {"unix://" + (dir / "no.sock"), std::string("tcp://127.0.0.1:1")}) {
    auto cli = testing::ClientFor(host);
    ASSERT_TRUE(cli);
    Context ctx;
    auto n = cli->ImageCount(ctx, "velk-worker:latest");
    ASSERT_FALSE(n) << host;
    EXPECT_EQ(n.error().message(),
              "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
  }
}

TEST(EngineStatus, BuildingTheClientSendsNothing) {
  FakeEngine fake;
  auto cli = fake.Client();
  EXPECT_TRUE(fake.Requests().empty());
}

// What each operation sends, and what it reads from the answer.
TEST(EngineRequests, OperationsSendTheirRequests) {
  // Routes are written without the /v1.45 prefix that the requests carry. The c0ffee pattern names
  // no method and has an optional suffix, so it answers the start, the stop and the DELETE. Build,
  // volume create and volume remove have no route here and get the fake's default answers.
  FakeEngine fake(R"({"routes": [
      {"method": "GET", "path": "/images/json", "body": [{"Id": "a"}, {"Id": "b"}]},
      {"method": "GET", "path": "/volumes/velk-repo-a", "body": {"Name": "velk-repo-a"}},
      {"path": "/containers/c0ffee(/start|/stop)?", "status": 204},
      {"method": "POST", "path": "/containers/create", "status": 201,
       "body": {"Id": "c0ffee", "Warnings": []}},
      {"method": "POST", "path": "/containers/c0ffee/wait",
       "body": {"StatusCode": 3, "Error": {"Message": "oops"}}}]})");
  auto cli = fake.Client("1.45");
  Context ctx;

  auto n = cli->ImageCount(ctx, "velk-worker:latest");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  auto out =
      cli->ImageBuild(ctx, "TARBYTES", "velk-worker:latest", "docker/worker.Dockerfile", 1 << 20);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_THAT(*out, HasSubstr("Successfully built"));
  ASSERT_TRUE(cli->VolumeInspect(ctx, "velk-repo-a"));
  ASSERT_TRUE(cli->VolumeCreate(ctx, "velk-repo-a"));
  ASSERT_TRUE(cli->VolumeRemove(ctx, "velk-repo-a"));
  ContainerSpec spec{.Image = "img",
                     .Env = {"A=1", "B="},
                     .Labels = {{"velk.session", "s"}},
                     .Cmd = {"sh", "-c", "true"},
                     .Binds = {"v:/w", "/h:/r:ro"},
                     .NetworkMode = "host"};
  auto id = cli->ContainerCreate(ctx, "velk-agent-1", spec);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "c0ffee");
  ASSERT_TRUE(cli->ContainerStart(ctx, "c0ffee"));
  auto w = cli->ContainerWait(ctx, "c0ffee");
  ASSERT_TRUE(w) << w.error().message();
  // A container that exits with 3 is still a successful call: the exit code and the Engine's error
  // text arrive as data in the result, not as an error.
  EXPECT_EQ(w->StatusCode, 3);
  EXPECT_EQ(w->Error, "oops");
  ASSERT_TRUE(cli->ContainerStop(ctx, "c0ffee"));
  ASSERT_TRUE(cli->ContainerRemove(ctx, "c0ffee"));

  auto r = fake.Requests();
  std::vector<std::string> lines;
  for (const auto& x : r)
    lines.push_back(x.method + " " + x.path);
  // The order is that of the calls above. The filters value is percent-encoded JSON: %7B is "{",
  // %22 is a quote and %3A a colon, so it reads {"reference":{"velk-worker:latest":true}}. The
  // image name and the Dockerfile path are escaped in the build query as well.
  EXPECT_THAT(
      lines,
      ElementsAre("GET /v1.45/images/json?filters=%7B%22reference%22%3A%7B%22velk-worker%"
                  "3Alatest%22%3Atrue%7D%7D",
                  "POST /v1.45/build?t=velk-worker%3Alatest&dockerfile=docker%2Fworker."
                  "Dockerfile",
                  "GET /v1.45/volumes/velk-repo-a", "POST /v1.45/volumes/create",
                  "DELETE /v1.45/volumes/velk-repo-a",
                  "POST /v1.45/containers/create?name=velk-agent-1",
                  "POST /v1.45/containers/c0ffee/start",
                  "POST /v1.45/containers/c0ffee/wait?condition=not-running",
                  "POST /v1.45/containers/c0ffee/stop", "DELETE /v1.45/containers/c0ffee?force=1"));
  // The checks below index into the record, so the count has to hold first; index 1 is the build,
  // 3 the volume create, 5 the container create and 6 the start.
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[1].contentType, "application/x-tar");
  EXPECT_EQ(r[1].body, "TARBYTES");
  EXPECT_EQ(r[3].contentType, "application/json");
  EXPECT_EQ(r[3].body, R"({"Name":"velk-repo-a"})");
  // Compared as text, so the member order is part of the expectation. Binds and NetworkMode go
  // inside HostConfig while the other members stay at the top level, and "B=" keeps its empty
  // value.
  EXPECT_EQ(r[5].body, R"({"Image":"img","Env":["A=1","B="],"Labels":{"velk.session":"s"},)"
                       R"("Cmd":["sh","-c","true"],"HostConfig":{"Binds":["v:/w","/h:/r:ro"],)"
                       R"("NetworkMode":"host"}})");
  EXPECT_EQ(r[6].body, "");
}

TEST(EngineRequests, EmptySpecMembersAreLeftOut) {
  FakeEngine fake;
  auto cli = fake.Client("1.45");
  Context ctx;
  ASSERT_TRUE(cli->ContainerCreate(ctx, "plain", ContainerSpec{.Image = "img"}));
  // Limits alone make a HostConfig; each one set is sent, each one left at 0 is not.
  ASSERT_TRUE(cli->ContainerCreate(
      ctx, "limited",
      ContainerSpec{.Image = "img", .Memory = 1 << 30, .NanoCpus = 1500000000, .PidsLimit = 64}));
  ASSERT_TRUE(cli->ContainerCreate(ctx, "pids", ContainerSpec{.Image = "img", .PidsLimit = 100}));
  auto r = fake.Requests();
  ASSERT_EQ(r.size(), 3u);
  // With nothing to put in it, HostConfig itself disappears, not just its members.
  EXPECT_EQ(r[0].body, R"({"Image":"img"})");
  // 1 << 30 is 1073741824 bytes, and 1500000000 billionths of a CPU are one and a half CPUs.
  EXPECT_EQ(r[1].body, R"({"Image":"img","HostConfig":{"Memory":1073741824,"NanoCpus":1500000000,)"
                       R"("PidsLimit":64}})");
  EXPECT_EQ(r[2].body, R"({"Image":"img","HostConfig":{"PidsLimit":100}})");
}

// The three routes share a path and are used in turn: "times": 1 retires each of the first two
// after one answer, so the calls below have to keep this order.
TEST(EngineBuild, OutputIsCutAtTheLimitAndBrokenStreamsEndQuietly) {
  std::string big(5000, 'x');
  FakeEngine fake(fmt::format(R"({{"routes": [
      {{"path": "/build", "raw": "{}", "times": 1}},
      {{"path": "/build", "raw": "{{\"stream\":\"partial\"}}\n", "cut": true, "times": 1}},
      {{"path": "/build", "status": 500, "body": {{"message": "no space left"}}}}]}})",
                              big));
  auto cli = fake.Client("1.45");
  Context ctx;
  auto cut = cli->ImageBuild(ctx, "T", "t", "Dockerfile", 1000);
  ASSERT_TRUE(cut) << cut.error().message();
  // Output over the limit is not an error: of 5000 bytes, the first 1000 come back as a success.
  EXPECT_EQ(*cut, std::string(1000, 'x'));
  auto broken = cli->ImageBuild(ctx, "T", "t", "Dockerfile", 1 << 20);
  ASSERT_TRUE(broken) << broken.error().message();
  // A connection dropped in mid-answer also counts as success here, and the caller gets whatever
  // had arrived.
  EXPECT_EQ(*broken, "{\"stream\":\"partial\"}\n");
  auto refused = cli->ImageBuild(ctx, "T", "t", "Dockerfile", 1 << 20);
  // An error status still fails the call, unlike a stream that breaks after a good one.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Error response from daemon: no space left");
}

TEST(EngineCancel, CancelledContextEndsAWait) {
  FakeEngine fake(R"({"routes": [{"path": "/containers/c/wait", "hang": true}]})");
  auto cli = fake.Client("1.45");
  Context ctx;
  std::thread canceller([&] {
    // Waits until the fake has the request, so that the cancel hits a call in flight instead of
    // stopping it from being sent. The version is fixed, so the single request is the wait and not
    // a ping.
    EXPECT_TRUE(testing::WaitFor([&] { return fake.Requests().size() == 1; }));
    ctx.Cancel();
  });
  auto w = cli->ContainerWait(ctx, "c");
  // Joined before the ASSERT, since returning with a joinable thread would terminate the program.
  canceller.join();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "context canceled");
  // A context that has ended sends nothing more.
  EXPECT_EQ(cli->ContainerStart(ctx, "c").error().message(), "context canceled");
  // Still one, so the start above never reached the fake.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(EngineCancel, StopEndsAtItsDeadline) {
  FakeEngine fake(R"({"apiVersion": "1.45",
                      "routes": [{"path": "/containers/c/stop", "hang": true}]})");
  auto cli = fake.Client();
  Context ctx;
  // The deadline is passed with this call and ends with the context's message, not the one that
  // names a configured setting.
  auto s = cli->ContainerStop(ctx, "c", std::chrono::milliseconds(300));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  // The ping was answered and the stop was sent, so the deadline ran out on the hanging stop
  // itself.
  EXPECT_THAT(fake.Lines(), ElementsAre("GET /_ping", "POST /v1.45/containers/c/stop"));
  fake.Release();
}

// Calls without a deadline of their own end at the configured limits: the long one for builds
// and waits, the short one for the rest, each message naming its setting.
TEST(EngineCancel, CallsWithoutADeadlineEndAtTheConfiguredLimits) {
  FakeEngine fake(R"({"apiVersion": "1.45", "routes": [
      {"path": "/volumes/v", "hang": true},
      {"path": "/build", "hang": true},
      {"path": "/containers/c/wait", "hang": true}]})");
  EngineConfig cfg;
  // The config is filled in by hand because ClientFor takes only a host and a version, not the
  // timeouts.
  cfg.host = fake.Host();
  cfg.apiVersion = "1.45";
  cfg.callTimeout = std::chrono::milliseconds(300);
  cfg.buildTimeout = std::chrono::milliseconds(1000);
  auto cli = Engine::New(cfg);
  ASSERT_TRUE(cli) << cli.error().message();
  Context ctx;
  // curl counts its timeouts in whole milliseconds and may end a call a fraction of one early
  // (299.9 ms of 300 seen on two CPUs): a limit cut short would be off by far more.
  constexpr auto slack = std::chrono::milliseconds(5);
  // Returns the error text with the elapsed time. A call that wrongly succeeds yields "no error",
  // which then fails the message comparison instead of reading an error that is not there.
  auto timed = [](auto call) {
    auto started = std::chrono::steady_clock::now();
    auto r = call();
    return std::pair{r ? std::string("no error") : r.error().message(),
                     std::chrono::steady_clock::now() - started};
  };
  auto [inspect, inspectTook] = timed([&] { return (*cli)->VolumeInspect(ctx, "v"); });
  EXPECT_EQ(inspect, "no answer from the Docker daemon within 300ms (VELK_ENGINE_TIMEOUT)");
  // Only the lower bound is checked, 300 - 5 = 295 ms, so a slow machine cannot fail the test by
  // taking longer.
  EXPECT_GE(inspectTook, cfg.callTimeout - slack);
  auto [build, buildTook] =
      timed([&] { return (*cli)->ImageBuild(ctx, "T", "t", "Dockerfile", 1 << 20); });
  // The limit is printed in its largest whole unit: 1000 ms appears as 1s, while 300 ms stays in
  // milliseconds.
  EXPECT_EQ(build, "no answer from the Docker daemon within 1s (VELK_BUILD_TIMEOUT)");
  EXPECT_GE(buildTook, cfg.buildTimeout - slack);
  auto [wait, waitTook] = timed([&] { return (*cli)->ContainerWait(ctx, "c"); });
  EXPECT_EQ(wait, "no answer from the Docker daemon within 1s (VELK_BUILD_TIMEOUT)");
  EXPECT_GE(waitTook, cfg.buildTimeout - slack);
  fake.Release();
}

TEST(EngineConcurrency, OneClientServesManyThreads) {
  FakeEngine fake(versioned("1.45"));
  auto cli = fake.Client();
  Context ctx;
  // Makes the first client negotiate before the threads start, which accounts for one ping in the
  // count below.
  ASSERT_TRUE(cli->VolumeCreate(Context(), "shared"));
  fake.SetScript(versioned("1.45"));
  auto fresh = fake.Client();  // negotiates under the race below
  constexpr int threads = 8, calls = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        // gtest checks are left to the main thread; the workers only count failures in an atomic.
        if (!fresh->VolumeInspect(ctx, "shared")) failures++;
      }
    });
  }
  for (auto& t : pool)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fresh->APIVersion(), "1.45");
  int pings = 0, inspects = 0;
  for (const auto& l : fake.Lines()) {
    if (l == "GET /_ping") pings++;
    if (l == "GET /v1.45/volumes/shared") inspects++;
  }
  EXPECT_GE(pings, 2);  // the first client's and at least one of the racers'
  // Threads that arrive before a version is stored may each ping, but none more than once: at most
  // 1 + 8 = 9.
  EXPECT_LE(pings, 1 + threads);
  // All 8 * 10 = 80 calls must carry the negotiated version, including those made during the race.
  EXPECT_EQ(inspects, threads * calls);
}

}  // namespace
}  // namespace velk
