// The spawn, spawn-status and container-removal endpoints. The spawner's calls block on the
// Engine and run on the blocking pool.
#include "api/api.h"
#include "api/reply.h"
#include "common/blocking.h"
#include "docker/docker.h"

namespace velk {

namespace {

bool repoPathChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

}  // namespace

// The pattern ^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+$ as one pass over the text: std::regex recurses
// once per character, so a long path from a client would overflow the stack.
bool validRepoPath(std::string_view repo) {
  size_t slashes = 0;
  size_t segment = 0;  // length of the segment being read
  for (char c : repo) {
    if (c == '/') {
      if (segment == 0) return false;
      ++slashes;
      segment = 0;
    } else if (repoPathChar(c)) {
      ++segment;
    } else {
      return false;
    }
  }
  return slashes > 0 && segment > 0;
}

http::awaitable<void> Api::handleSpawn(http::ResponseWriter& w, http::Request& r) {
  std::string repo, branch;
  bool ok = co_await decodeBody(w, r, [&](const boost::json::object& o) -> Status {
    if (auto st = readStringField(o, "repo", repo); !st) return st;
    return readStringField(o, "branch", branch);
  });
  if (!ok) co_return;
  if (!validRepoPath(repo)) {
    writeError(w, 400, "repo must look like group/project");
    co_return;
  }
  auto start = [sp = spawn, ctx = r.Context(), repo, branch] {
    return sp->Start(ctx, repo, branch);
  };
  auto result = co_await RunBlocking(std::move(start));
  writeResult(w, 201, result);
}

http::awaitable<void> Api::handleSpawnStatus(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, spawn->JobsSnapshot());
  co_return;
}

http::awaitable<void> Api::handleDeleteContainer(http::ResponseWriter& w, http::Request& r) {
  auto remove = [sp = spawn, ctx = r.Context(), id = r.PathValue("id")] {
    return sp->RemoveSession(ctx, id);
  };
  auto st = co_await RunBlocking(std::move(remove));
  writeResult(w, st, {{errNoContainer(), 404, "no container for session"}});
}

}  // namespace velk
