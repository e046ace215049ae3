/*
 * Checks how a repository's volume is seeded and an agent container is made, started, stopped and
 * removed. The ContainerFake tests run against a scripted FakeEngine and compare the requests it
 * recorded, so they pin the order of calls and the clean-up after each failure. The ContainerReal
 * tests run the same functions against a real Engine and inspect what it made. In both,
 * createAndStart goes through the repository volume, a seed container if the volume is new, the
 * sessions volume and then the agent container.
 */
#include "docker/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <tuple>

#include <boost/json.hpp>

#include "common/env.h"
#include "common/json.h"
#include "common/token.h"
#include "docker/image.h"
#include "engine_support.h"

namespace velk {
namespace {

namespace bj = boost::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeEngine;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr const char* sessionID = "3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b";
constexpr const char* agentName = "velk-agent-3f2a9c1e77d4";

// The container creations of a run, by the name they asked for.
bj::object createBody(FakeEngine& fake, const std::string& name) {
  // The name has to end the path, so a longer name that merely starts the same way does not match.
  // The first match whose body is a JSON object wins.
  for (const auto& r : fake.Requests()) {
    if (r.path.ends_with("/containers/create?name=" + name)) {
      auto v = json::Parse(r.body);
      if (v && v->is_object()) return v->as_object();
    }
  }
  // Records a failure without ending the test; the caller goes on with an empty object.
  ADD_FAILURE() << "no create request for " << name;
  return {};
}

class ContainerFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blanks around the token are deliberate: session tokens must come out the same as for the
    // bare "daemon-token".
    SetDaemonToken(" daemon-token\n");
    // The models file has to exist as a regular file, or the agent's spec leaves its bind out.
    testing::WriteFile(models, "{}");
  }

  // Runs createAndStart for team/app against the fake.
  Result<std::string> spawn(FakeEngine& fake, const Context& ctx, const char* session = sessionID) {
    // The fixed API version gives every recorded path the prefix /v1.45, which the expected lines
    // spell out.
    auto cli = fake.Client("1.45");
    return createAndStart(*cli, ctx, cfg, "team/app", "team-app", "/data/repos/team-app", session);
  }

  // The order of these members matters: models is built from dir, and cfg from models, and members
  // are initialised in the order they are declared.
  TempDir dir;
  std::string models = dir / "models.json";
  ContainerConfig cfg{
      .containerURL = "ws://velk:8686/agent/ws", .network = "velk-net", .modelsPath = models};
};

TEST(ContainerNames, AgentNameTakesTwelveCharactersWithoutDashes) {
  // The dashes go first and then twelve characters are kept: 3f2a9c1e and 77d4 become
  // 3f2a9c1e77d4. An ID with fewer characters is used whole, as the next case shows.
  EXPECT_EQ(detail::AgentContainerName(sessionID), agentName);
  EXPECT_EQ(detail::AgentContainerName("ab-cd"), "velk-agent-abcd");
}

TEST_F(ContainerFake, AgentSpecCarriesEnvironmentLabelAndBinds) {
  auto spec = detail::AgentContainerSpec(cfg, "team/app", "velk-repo-team-app", sessionID);
  EXPECT_EQ(spec.Image, "velk-worker:latest");
  // The session's own token, never the daemon token.
  std::string token = SessionToken(" daemon-token\n", sessionID);
  EXPECT_EQ(SessionOfToken("daemon-token", token), sessionID);
  // ElementsAre also fixes the order of the variables. With no model key set, the key variable is
  // still there with an empty value.
  EXPECT_THAT(spec.Env, ElementsAre("ZAI_QUOLIX_API_KEY=", "VELK_TOKEN=" + token,
                                    "VELK_URL=ws://velk:8686/agent/ws",
                                    std::string("VELK_SESSION_ID=") + sessionID, "VELK_AGENT=1",
                                    "VELK_REPO=team/app"));
  EXPECT_EQ(spec.Labels,
            (std::vector<std::pair<std::string, std::string>>{{"velk.session", sessionID}}));
  EXPECT_THAT(spec.Binds, ElementsAre("velk-repo-team-app:/workspace", "velk-sessions:/pi-sessions",
                                      models + ":/root/.pi/agent/models.json:ro"));
  EXPECT_EQ(spec.NetworkMode, "velk-net");
  EXPECT_TRUE(spec.Cmd.empty());
  // cfg sets no limits here, and zero stands for none set.
  EXPECT_EQ((std::tuple{spec.Memory, spec.NanoCpus, spec.PidsLimit}), (std::tuple{0, 0, 0}));
  for (const auto& s : spec.Labels) {
    EXPECT_THAT(s.first + s.second, Not(HasSubstr("daemon-token")));
  }

  // The key handed on as start-up read it; the models file looked at when the container is made.
  cfg.modelKey = "k-123";
  std::filesystem::remove(models);
  spec = detail::AgentContainerSpec(cfg, "team/app", "velk-repo-team-app", sessionID);
  EXPECT_EQ(spec.Env.front(), "ZAI_QUOLIX_API_KEY=k-123");
  EXPECT_THAT(spec.Binds,
              ElementsAre("velk-repo-team-app:/workspace", "velk-sessions:/pi-sessions"));
}

TEST_F(ContainerFake, AgentSpecCarriesTheLimitsAndMountsNothingButItsOwn) {
  // The memory limit is 4 GiB, 4294967296 bytes; the ll suffix is needed because 4 << 30 does not
  // fit a 32-bit int. Two billion nano-CPUs are two whole CPUs.
  cfg.limits = {.memory = 4ll << 30, .nanoCPUs = 2'000'000'000, .pids = 256};
  // A models path that is a directory or a socket (the Engine's, say) is not mounted.
  for (std::string path : {std::string(dir / "models-dir"), std::string(dir / "engine.sock")}) {
    // The second round finds the file already gone, which remove() does not treat as an error.
    std::filesystem::remove(models);
    if (path.ends_with("dir")) {
      std::filesystem::create_directory(path);
    } else {
      // Binding a Unix socket creates the file at that path, and closing the descriptor leaves it
      // there, so the path still names a socket when the spec is made.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{.sun_family = AF_UNIX};
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
      ::close(fd);
    }
    cfg.modelsPath = path;
    auto spec = detail::AgentContainerSpec(cfg, "team/app", "velk-repo-team-app", sessionID);
    EXPECT_EQ((std::tuple{spec.Memory, spec.NanoCpus, spec.PidsLimit}),
              (std::tuple{4ll << 30, 2'000'000'000ll, 256ll}));
    EXPECT_THAT(spec.Binds,
                ElementsAre("velk-repo-team-app:/workspace", "velk-sessions:/pi-sessions"))
        << path;
  }
}

// The first spawn of a repository makes and seeds its volume; the second finds it and only
// makes the agent container.
TEST_F(ContainerFake, FirstAndSecondSpawnOfARepository) {
  FakeEngine fake;
  Context ctx;
  auto first = spawn(fake, ctx);
  ASSERT_TRUE(first) << first.error().message();
  // The count taken between the two spawns shows where the first one's requests end.
  auto afterFirst = fake.Requests().size();
  auto second = spawn(fake, ctx, "0badc0de-0000-4000-8000-000000000000");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);

  auto r = fake.Requests();
  std::string seed;  // the seed's id, from the path of its start
  for (const auto& x : r) {
    if (x.path.ends_with("/start")) {
      // "/containers/" is 12 characters long, so the cut starts at the ID:
      // "/v1.45/containers/abc/start" gives "abc/start", and the next line drops "/start". The
      // first start recorded is the seed's, because seeding comes before the agent container.
      seed = x.path.substr(x.path.find("/containers/") + 12);
      seed = seed.substr(0, seed.find('/'));
      break;
    }
  }
  ASSERT_FALSE(seed.empty());
  std::vector<std::string> got;
  for (const auto& x : r) {
    std::string l = x.method + " " + x.path;
    // Each ID is replaced by a role name, so that the list below can be written out as fixed text.
    // The first element is spelled as a pair to give the braced list its type.
    for (auto [id, role] :
         {std::pair{seed, std::string("SEED")}, {*first, "AGENT1"}, {*second, "AGENT2"}}) {
      if (auto p = l.find(id); p != std::string::npos) l.replace(p, id.size(), role);
    }
    got.push_back(l);
  }
  // The GET decides whether to seed: on the first spawn the volume is not found, so it is created,
  // filled and the seed deleted before the agent container exists. The second spawn finds it and
  // goes straight on. The sessions volume is asked for on both spawns, since creating a volume
  // that already exists is no error for the Engine.
  EXPECT_THAT(got, ElementsAreArray(std::vector<std::string>{
                       "GET /v1.45/volumes/velk-repo-team-app",
                       "POST /v1.45/volumes/create",
                       "POST /v1.45/containers/create?name=velk-seed-team-app",
                       "POST /v1.45/containers/SEED/start",
                       "POST /v1.45/containers/SEED/wait?condition=not-running",
                       "DELETE /v1.45/containers/SEED?force=1",
                       "POST /v1.45/volumes/create",
                       "POST /v1.45/containers/create?name=velk-agent-3f2a9c1e77d4",
                       "POST /v1.45/containers/AGENT1/start",
                       // the second spawn
                       "GET /v1.45/volumes/velk-repo-team-app",
                       "POST /v1.45/volumes/create",
                       "POST /v1.45/containers/create?name=velk-agent-0badc0de0000",
                       "POST /v1.45/containers/AGENT2/start",
                   }));
  // Nine requests belong to the first spawn, so the second starts at index 9 and its sessions
  // volume is at index 10. An ASSERT, because the indexes below rest on it.
  ASSERT_EQ(afterFirst, 9u);
  EXPECT_EQ(r[1].body, R"({"Name":"velk-repo-team-app"})");
  EXPECT_EQ(r[6].body, R"({"Name":"velk-sessions"})");
  EXPECT_EQ(r[10].body, R"({"Name":"velk-sessions"})");
  EXPECT_EQ(json::Encode(createBody(fake, "velk-seed-team-app")),
            R"({"Cmd":["sh","-c","[ -e /src/.git ] || exit 66; cp -a /src/. /workspace/"],)"
            R"("HostConfig":{"Binds":)"
            R"(["velk-repo-team-app:/workspace","/data/repos/team-app:/src:ro"]},)"
            R"("Image":"velk-worker:latest"})");
  auto agent = createBody(fake, agentName);
  EXPECT_EQ(json::Encode(agent["Labels"]), std::string(R"({"velk.session":")") + sessionID + "\"}");
  EXPECT_EQ(json::Encode(agent["HostConfig"]),
            R"({"Binds":["velk-repo-team-app:/workspace","velk-sessions:/pi-sessions",")" + models +
                R"(:/root/.pi/agent/models.json:ro"],"NetworkMode":"velk-net"})");
  EXPECT_EQ(agent["Env"].as_array().size(), 6u);
  // Without Cmd the Engine runs the image's own command. contains() is used because operator[] on
  // a JSON object would add the missing key.
  EXPECT_FALSE(agent.contains("Cmd"));
}

TEST_F(ContainerFake, FailingStartRemovesTheAgentContainerAndKeepsTheVolumes) {
  FakeEngine fake;
  Context ctx;
  auto cli = fake.Client("1.45");
  ASSERT_TRUE(cli->VolumeCreate(ctx, "velk-repo-team-app"));  // seeded before
  fake.SetScript(R"({"routes": [{"path": "/containers/[0-9a-f]+/start", "status": 500,
      "body": {"message": "cannot join network velk-net"}}]})");
  auto id = spawn(fake, ctx);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(),
            "docker start: Error response from daemon: cannot join network velk-net");
  auto l = fake.Lines();
  // The six lines are the volume made above, the inspection, the sessions volume, then create,
  // start and delete of the agent container. No volume is deleted.
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[3], "POST /v1.45/containers/create?name=velk-agent-3f2a9c1e77d4");
  // The ID comes from the failed start, which proves that the delete is for that same container.
  std::string agentId = l[4].substr(l[4].find("/containers/") + 12);
  agentId = agentId.substr(0, agentId.find('/'));
  EXPECT_EQ(l[5], "DELETE /v1.45/containers/" + agentId + "?force=1");
}

// A seed that cannot copy fails the step and takes away the volume it was to fill, so the next
// spawn seeds afresh; a volume that may have existed before is left alone.
TEST_F(ContainerFake, FailedSeedRemovesTheVolumeItMade) {
  const std::string exit1 =
      R"({"path": "/containers/[0-9a-f]+/wait", "body": {"StatusCode": 1, "Error": null}})";
  struct Case {
    const char* what;
    std::string routes;
    std::string want;
    // seedMade says whether a seed container exists to be deleted: when its name is taken the
    // create fails, so there is none, yet the new volume still has to go. volumeRemoved is false
    // only where the inspection answered 500 instead of 404: the volume may then hold earlier
    // work, and deleting it could lose that.
    bool seedMade, volumeRemoved;
  } cases[] = {
      {"copy exits non-zero", exit1, "seed velk-repo-team-app: copy exited with status 1", true,
       true},
      {"the Engine bound an empty directory",
       R"({"path": "/containers/[0-9a-f]+/wait", "body": {"StatusCode": 66, "Error": null}})",
       "seed velk-repo-team-app: the checkout /data/repos/team-app reached the seed container "
       "without its .git: the Engine binds paths of its own host, so the daemon's data directory "
       "must be bound at the same path inside and outside the daemon's container (e.g. -v "
       "/data:/data, with VELK_DB and VELK_REPO_DIR under it)",
       true, true},
      {"wait reports an error",
       R"({"path": "/containers/[0-9a-f]+/wait", "body": {"StatusCode": 0, "Error": {"Message": "oom"}}})",
       "seed velk-repo-team-app: copy failed: oom", true, true},
      {"seed name taken",
       R"({"path": "/containers/create", "status": 409, "body": {"message": "Conflict"}})",
       "seed velk-repo-team-app: Error response from daemon: Conflict", false, true},
      {"seed does not start",
       R"({"path": "/containers/[0-9a-f]+/start", "status": 500, "body": {"message": "no sh"}})",
       "seed velk-repo-team-app: Error response from daemon: no sh", true, true},
      {"inspection failed otherwise, so the volume may be old",
       R"({"path": "/volumes/velk-repo-team-app", "method": "GET", "status": 500,
           "body": {"message": "busy"}}, )" +
           exit1,
       "seed velk-repo-team-app: copy exited with status 1", true, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own fake, so neither volumes nor recorded lines carry over. The last case
    // supplies two routes, joined by the comma in its text.
    FakeEngine fake(R"({"routes": [)" + c.routes + "]}");
    Context ctx;
    auto id = spawn(fake, ctx);
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(id.error().message(), c.want) << c.what;
    auto l = fake.Lines();
    bool seedRemoved = false, volumeRemoved = false, sessionsOrAgent = false;
    for (const auto& x : l) {
      if (x.starts_with("DELETE /v1.45/containers/")) seedRemoved = true;
      if (x == "DELETE /v1.45/volumes/velk-repo-team-app") volumeRemoved = true;
      // An agent name in any request would mean that the spawn went on after the seed had failed.
      if (x.find("velk-agent") != std::string::npos) sessionsOrAgent = true;
    }
    EXPECT_EQ(seedRemoved, c.seedMade) << c.what;
    EXPECT_EQ(volumeRemoved, c.volumeRemoved) << c.what;
    EXPECT_FALSE(sessionsOrAgent) << c.what;
    if (c.volumeRemoved) {
      // The seed goes first: a volume in use cannot be removed.
      EXPECT_EQ(l.back(), "DELETE /v1.45/volumes/velk-repo-team-app") << c.what;
    }
  }
}

TEST_F(ContainerFake, SeedWaitEndsWithTheContext) {
  // The wait request gets no answer, so only the context can end the spawn.
  FakeEngine fake(R"({"routes": [{"path": "/containers/[0-9a-f]+/wait", "hang": true}]})");
  Context ctx;
  std::thread canceller([&] {
    // Cancelling waits until the wait request has been recorded. Done sooner, it could end the
    // spawn at an earlier step, and the message and clean-up checked below would differ.
    EXPECT_TRUE(testing::WaitFor([&] {
      for (const auto& l : fake.Lines()) {
        if (l.find("/wait") != std::string::npos) return true;
      }
      return false;
    }));
    ctx.Cancel();
  });
  auto id = spawn(fake, ctx);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "seed velk-repo-team-app: context canceled");
  auto l = fake.Lines();
  // Guards the index below, as size() - 2 would wrap round on a shorter list.
  ASSERT_GE(l.size(), 2u);
  // Both deletes reach the Engine although the spawn's context is already cancelled, so the
  // clean-up must not depend on that context.
  EXPECT_THAT(l[l.size() - 2], ::testing::StartsWith("DELETE /v1.45/containers/"));
  EXPECT_EQ(l.back(), "DELETE /v1.45/volumes/velk-repo-team-app");
  fake.Release();
}

TEST_F(ContainerFake, VolumeAndCreateFailuresNameTheirStep) {
  struct Case {
    const char* what;
    std::string script;
    std::string want;
  } cases[] = {
      {"repository volume", R"({"routes": [{"path": "/volumes/.*", "status": 500,
          "body": {"message": "disk"}}]})",
       "volume velk-repo-team-app: Error response from daemon: disk"},
      {"sessions volume", R"({"routes": [{"path": "/volumes/create", "status": 500,
          "body": {"message": "disk"}}]})",
       "volume velk-sessions: Error response from daemon: disk"},
      {"agent container", R"({"routes": [{"path": "/containers/create", "status": 404,
          "body": {"message": "network velk-net not found"}}]})",
       "docker create: Error response from daemon: network velk-net not found (agent containers "
       "join the network that VELK_CONTAINER_NETWORK names, \"velk-net\" by default: make it "
       "with `docker network create velk-net`, or set VELK_CONTAINER_NETWORK to a network that "
       "exists)"},
  };
  for (const auto& c : cases) {
    FakeEngine fake;
    Context ctx;
    // Made into a string because comparing two char pointers would compare addresses, not text.
    if (std::string(c.what) != "repository volume") {
      // An existing repository volume: no seed on the way to the step under test.
      ASSERT_TRUE(fake.Client("1.45")->VolumeCreate(ctx, "velk-repo-team-app"));
    }
    // The script comes after the volume is made; otherwise the sessions volume case, which fails
    // every volume creation, would fail this preparation too.
    fake.SetScript(c.script);
    auto id = spawn(fake, ctx);
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(id.error().message(), c.want) << c.what;
    // Nothing was made by the failing step, so there is nothing to take back, and a repository
    // volume from before must stay.
    for (const auto& l : fake.Lines())
      EXPECT_FALSE(l.starts_with("DELETE")) << c.what << ": " << l;
  }
}

TEST_F(ContainerFake, UnreachableEngineFailsAtTheVolume) {
  // No socket exists at this path, so the very first request fails and the checkout path "/x" is
  // never looked at.
  auto cli = testing::ClientFor("unix://" + (dir / "none.sock"));
  Context ctx;
  auto id = createAndStart(*cli, ctx, cfg, "team/app", "team-app", "/x", sessionID);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(),
            "volume velk-repo-team-app: Cannot connect to the Docker daemon at unix://" +
                (dir / "none.sock") + ". Is the docker daemon running?");
}

TEST_F(ContainerFake, StopAnswersTheEnginesErrorAndTakesStoppedAsStopped) {
  // The Engine answers 304 with no body when a container is already stopped. That counts as
  // success, while 404 is an error.
  FakeEngine fake(R"({"routes": [
      {"path": "/containers/gone/stop", "status": 404, "body": {"message": "No such container: gone"}},
      {"path": "/containers/done/stop", "status": 304, "raw": ""}]})");
  auto cli = fake.Client("1.45");
  auto s = stopContainer(*cli, "gone");
  ASSERT_FALSE(s);
  // The Engine's message comes through as it is, without a step in front such as the "docker
  // start: " that createAndStart adds.
  EXPECT_EQ(s.error().message(), "Error response from daemon: No such container: gone");
  EXPECT_TRUE(stopContainer(*cli, "done"));
  removeContainer(*cli, Context(), "gone");  // outcome ignored
  EXPECT_THAT(fake.Lines(),
              ElementsAre("POST /v1.45/containers/gone/stop", "POST /v1.45/containers/done/stop",
                          "DELETE /v1.45/containers/gone?force=1"));
}

// ---- with a real Engine ----

std::string randomName() {
  // Gives "t" and eight hex digits, padded with zeros: 255 becomes "t000000ff". The random part
  // keeps runs that share an Engine from meeting each other's volumes and containers.
  std::random_device rd;
  return fmt::format("t{:08x}", rd());
}

// A status other than 200 fails the test but does not stop it, and an answer that is not a JSON
// object gives an empty one. Calls whose result is dropped serve only to check that the object
// exists.
bj::object inspect(const testing::Dockerd& d, const std::string& what) {
  auto a = testing::HttpUnix(d.socket, "GET", what);
  EXPECT_EQ(a.status, 200) << what << ": " << a.body;
  auto v = json::Parse(a.body);
  return v && v->is_object() ? v->as_object() : bj::object();
}

// A value that is not an array, null for example, gives an empty list. An element that is not a
// string throws.
std::vector<std::string> strings(const bj::value& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& s : v.as_array())
      out.emplace_back(s.as_string());
  }
  return out;
}

// Cleans up after tests on a real Engine. A test sets socket before it makes anything and adds
// each container ID as soon as it has it, so that TearDown can remove them even when an ASSERT
// ends the test early. The velk-sessions volume is not named after the test and is left in place.
class ContainerReal : public ::testing::Test {
 protected:
  void TearDown() override {
    // An empty socket means that the test never got as far as an Engine, so there is nothing to
    // remove.
    if (socket.empty()) return;
    // Containers go before the volume, since the Engine refuses to remove a volume in use. Answers
    // are ignored: the test may have removed a container already.
    for (const auto& id : containers) {
      testing::HttpUnix(socket, "DELETE", "/containers/" + id + "?force=1");
    }
    testing::HttpUnix(socket, "DELETE", "/volumes/velk-repo-" + name);
  }
  std::string socket;
  std::string name = randomName();
  std::vector<std::string> containers;
};

TEST_F(ContainerReal, CreatesSeedsStartsStopsAndRemoves) {
  VELK_NEED_DOCKERD(d);
  socket = d.socket;
  auto cli = testing::ClientFor(d.host);
  ASSERT_TRUE(cli);
  Context ctx;
  TempDir t;
  // The image has to be there first, because both the seed and the agent container are made from
  // it.
  auto built = ensureImage(*cli, ctx, testing::MakeWorkerContext(t / "ctx"));
  ASSERT_TRUE(built) << built.error().message();

  std::string checkout = t / "checkout";
  testing::WriteFile(checkout + "/README.md", "hello\n");
  // Mode 0750 makes this file executable, so the check in the volume can tell whether the copy
  // kept the permissions.
  testing::WriteFile(checkout + "/src/main.c", "int main() { return 0; }\n", 0750);
  // The seed refuses a source without .git, so even this small checkout needs one.
  testing::WriteFile(checkout + "/.git/HEAD", "ref: refs/heads/main\n");
  testing::WriteFile(t / "models.json", "{\"models\":[]}");
  // The memory limit is 64 MiB, 67108864 bytes. nanoCPUs is left out on purpose, to see what the
  // Engine then reports.
  ContainerConfig cfg{.containerURL = "ws://127.0.0.1:8686/agent/ws",
                      .network = "host",
                      .modelsPath = t / "models.json",
                      .modelKey = "zk",
                      .limits = {.memory = 64 << 20, .pids = 128}};
  // The trailing blank must not matter: the token expected below is made from "tok".
  SetDaemonToken("tok ");
  std::string session = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

  auto id = createAndStart(*cli, ctx, cfg, "team/" + name, name, checkout, session);
  ASSERT_TRUE(id) << id.error().message();
  containers.push_back(*id);

  auto c = inspect(d, "/containers/" + *id + "/json");
  // The Engine reports container names with a leading slash.
  EXPECT_EQ(json::StringOr(c, "Name"), "/velk-agent-a1b2c3d4e5f6");
  const auto& config = c["Config"].as_object();
  const auto& host = c["HostConfig"].as_object();
  std::vector<std::string> env = strings(config.at("Env"));
  std::vector<std::string> want = {"ZAI_QUOLIX_API_KEY=zk",
                                   "VELK_TOKEN=" + SessionToken("tok", session),
                                   "VELK_URL=ws://127.0.0.1:8686/agent/ws",
                                   "VELK_SESSION_ID=" + session,
                                   "VELK_AGENT=1",
                                   "VELK_REPO=team/" + name};
  // The Engine may add the image's own variables; ours come in their order.
  std::vector<std::string> ours;
  // Keeps only the prefixes that the spec sets, so variables such as PATH from the image do not
  // disturb the comparison.
  for (const auto& e : env) {
    if (e.starts_with("VELK_") || e.starts_with("ZAI_")) ours.push_back(e);
  }
  EXPECT_EQ(ours, want);
  EXPECT_EQ(json::Encode(config.at("Labels")), R"({"velk.session":")" + session + "\"}");
  EXPECT_THAT(strings(host.at("Binds")),
              ElementsAre("velk-repo-" + name + ":/workspace", "velk-sessions:/pi-sessions",
                          t / "models.json" + ":/root/.pi/agent/models.json:ro"));
  EXPECT_EQ(json::StringOr(host, "NetworkMode"), "host");
  // The container must outlast its stop: it is inspected and stopped again further down.
  EXPECT_FALSE(host.at("AutoRemove").as_bool());
  // The limits set, and the Engine's default for the one left out.
  EXPECT_EQ(host.at("Memory").to_number<int64_t>(), 64 << 20);
  EXPECT_EQ(host.at("PidsLimit").to_number<int64_t>(), 128);
  EXPECT_EQ(host.at("NanoCpus").to_number<int64_t>(), 0);
  EXPECT_TRUE(c["State"].as_object().at("Running").as_bool());

  // The seed is gone, its copy is in the volume, and the sessions volume exists.
  EXPECT_EQ(testing::HttpUnix(d.socket, "GET", "/containers/velk-seed-" + name + "/json").status,
            404);
  inspect(d, "/volumes/velk-sessions");
  std::string repoVolume = "velk-repo-" + name;
  // Each check exits with its own status, so a failure tells which one it was: 2 for the content,
  // 3 for the executable bit, 4 for .git. The shell strips the newline at the end of "hello".
  EXPECT_EQ(testing::RunInWorker(*cli,
                                 {"sh", "-c",
                                  "test \"$(cat /workspace/README.md)\" = hello || exit 2; "
                                  "test -x /workspace/src/main.c || exit 3; "
                                  "test -f /workspace/.git/HEAD || exit 4"},
                                 {repoVolume + ":/workspace"}),
            0);

  // A second spawn of the repository mounts the volume as it is: no new seed.
  testing::WriteFile(checkout + "/LATER.md", "later\n");
  // With the models file gone, the second container must have two binds instead of three.
  std::filesystem::remove(t / "models.json");
  std::string session2 = "ffffeeee-dddd-4ccc-8bbb-aaaa99998888";
  auto id2 = createAndStart(*cli, ctx, cfg, "team/" + name, name, checkout, session2);
  ASSERT_TRUE(id2) << id2.error().message();
  containers.push_back(*id2);
  auto c2 = inspect(d, "/containers/" + *id2 + "/json");
  EXPECT_EQ(json::StringOr(c2, "Name"), "/velk-agent-ffffeeeedddd");
  EXPECT_THAT(strings(c2["HostConfig"].as_object().at("Binds")),
              ElementsAre(repoVolume + ":/workspace", "velk-sessions:/pi-sessions"));
  EXPECT_EQ(testing::RunInWorker(*cli, {"sh", "-c", "test ! -e /workspace/LATER.md"},
                                 {repoVolume + ":/workspace"}),
            0);

  // Stop, stop again (already stopped counts as stopped), remove.
  auto stopped = stopContainer(*cli, *id);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // Inspecting still works here because stopping leaves the container in place.
  EXPECT_FALSE(
      inspect(d, "/containers/" + *id + "/json")["State"].as_object().at("Running").as_bool());
  auto again = stopContainer(*cli, *id);
  EXPECT_TRUE(again) << again.error().message();
  removeContainer(*cli, ctx, *id);
  EXPECT_EQ(testing::HttpUnix(d.socket, "GET", "/containers/" + *id + "/json").status, 404);
  removeContainer(*cli, ctx, *id2);  // running: forced
  EXPECT_EQ(testing::HttpUnix(d.socket, "GET", "/containers/" + *id2 + "/json").status, 404);
  // The volumes stay.
  inspect(d, "/volumes/" + repoVolume);
}

// What the Engine binds when the daemon's path does not exist on its host: a directory without
// the checkout. The seed refuses it and the empty volume goes, so the next spawn seeds afresh.
TEST_F(ContainerReal, SeedRefusesASourceWithoutItsCheckout) {
  VELK_NEED_DOCKERD(d);
  socket = d.socket;
  auto cli = testing::ClientFor(d.host);
  ASSERT_TRUE(cli);
  Context ctx;
  TempDir t;
  ASSERT_TRUE(ensureImage(*cli, ctx, testing::MakeWorkerContext(t / "ctx")));
  // The directory exists and is not empty, but has no .git, so it is the check for .git that
  // refuses it and not a missing path.
  testing::WriteFile(t / "empty/.keep", "");
  ContainerConfig cfg{.containerURL = "ws://127.0.0.1:1/agent/ws", .network = "host"};
  auto id = createAndStart(*cli, ctx, cfg, "team/" + name, name, t / "empty",
                           "00000000-1111-4222-8333-555555555555");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message(), ::testing::StartsWith("seed velk-repo-" + name + ": "));
  EXPECT_THAT(id.error().message(), HasSubstr("without its .git"));
  EXPECT_THAT(id.error().message(), HasSubstr("same path inside and outside"));
  // With the volume gone, the next spawn's inspection finds none and seeds again. Had it stayed,
  // that spawn would take the empty volume for a filled one.
  EXPECT_EQ(testing::HttpUnix(d.socket, "GET", "/volumes/velk-repo-" + name).status, 404);
  EXPECT_EQ(testing::HttpUnix(d.socket, "GET", "/containers/velk-seed-" + name + "/json").status,
            404);
}

TEST_F(ContainerReal, EngineErrorsReachTheCaller) {
  VELK_NEED_DOCKERD(d);
  socket = d.socket;
  auto cli = testing::ClientFor(d.host);
  ASSERT_TRUE(cli);
  Context ctx;
  TempDir t;
  ASSERT_TRUE(ensureImage(*cli, ctx, testing::MakeWorkerContext(t / "ctx")));
  testing::WriteFile(t / "checkout/a", "a");
  // With .git present the seeding succeeds, so the failure comes from the agent container's
  // network.
  testing::WriteFile(t / "checkout/.git/HEAD", "ref: refs/heads/main\n");
  ContainerConfig cfg{.containerURL = "ws://127.0.0.1:1/agent/ws",
                      .network = "velk-no-such-net-" + name};
  auto id = createAndStart(*cli, ctx, cfg, "team/" + name, name, t / "checkout",
                           "00000000-1111-4222-8333-444444444444");
  ASSERT_FALSE(id);
  // The step is left open, since a missing network may be reported when the container is created
  // or only when it starts.
  EXPECT_THAT(id.error().message(), ::testing::StartsWith("docker "));
  EXPECT_THAT(id.error().message(), HasSubstr("Error response from daemon: "));
  EXPECT_THAT(id.error().message(), HasSubstr(cfg.network));
  // The name follows from the session ID: 00000000 and 1111. Nothing may be left under it, whether
  // the create failed or the start did and the container was removed.
  EXPECT_EQ(testing::HttpUnix(d.socket, "GET", "/containers/velk-agent-000000001111/json").status,
            404);
  auto s = stopContainer(*cli, "velk-no-such-container-" + name);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("No such container"));
}

}  // namespace
}  // namespace velk
