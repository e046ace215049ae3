// The records that several subsystems share, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace velk {

// How an agent describes its session. All eight members are always written, in this order.
struct SessionInfo {
  std::string ID;                   // "id"
  std::optional<std::string> Name;  // "name", null when absent
  std::string Cwd;                  // "cwd"
  std::string Model;                // "model"
  std::string Provider;             // "provider"
  bool Agent = false;               // "agent"
  std::optional<std::string> Repo;  // "repo", null when absent
  int64_t StartedAt = 0;            // "startedAt", Unix milliseconds

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

void WriteMembers(json::Writer& w, const SessionInfo& s);  // the eight members, no braces
void Write(json::Writer& w, const SessionInfo& s);
std::string EncodeSessionInfo(const SessionInfo& s);
// Decodes a SessionInfo from an object: unknown keys ignored, missing or null ones left empty, a
// member of another JSON type fails the whole decoding.
Result<SessionInfo> DecodeSessionInfo(const boost::json::object& o);
Result<SessionInfo> DecodeSessionInfo(std::string_view text);

// A session's merge request on GitLab, as the daemon keeps it (review/review.h).
struct MergeRequestRow {
  std::string SessionID;
  std::string Project;    // "group/project"
  int64_t Number = 0;     // "number": GitLab's iid
  std::string URL;        // "url": its page
  std::string State;      // "state": GitLab's, "opened", "merged", "closed" or "locked"
  std::string Branch;     // "branch": the session's, its source
  std::string Target;     // "target": the branch it merges into
  std::string Pushed;     // the commit last pushed to GitLab's branch
  std::string Error;      // "error": why the last update failed; "" (left out) when it did not
  int64_t UpdatedAt = 0;  // Unix milliseconds

  friend bool operator==(const MergeRequestRow&, const MergeRequestRow&) = default;
};
// {"branch","error"?,"number","state","target","url"}: what browsers and agents are shown.
void Write(json::Writer& w, const MergeRequestRow& m);

// One entry of the session list.
struct SessionView {
  SessionInfo Info;
  bool Online = false;                          // "online": an agent is connected now
  int64_t LastEventAt = 0;                      // "lastEventAt": Unix milliseconds, 0 when none
  std::optional<MergeRequestRow> MergeRequest;  // "mergeRequest", left out when it has none
};
void Write(json::Writer& w, const SessionView& v);

// One stored event. Payload is the agent's whole message as received.
struct Event {
  std::string SessionID;
  int64_t Seq = 0;
  int64_t TS = 0;
  std::string Type;
  std::string Payload;
};

// One stored session record.
struct SessionRow {
  std::string ID;
  SessionInfo Info;
  int64_t LastSeq = 0;
  int64_t LastEventAt = 0;  // 0 when the column is NULL
  bool OnlineDB = false;    // the stored flag; live state comes from the hub
  std::optional<MergeRequestRow> MergeRequest;
};

// One stored container record.
struct ContainerRow {
  std::string SessionID;
  std::string ContainerID;
  std::string Repo;
};

// The visible state of one spawn job.
struct SpawnJob {
  std::string Repo;         // "repo"
  std::string State;        // "state": cloning, building, creating, running, error
  std::string ContainerID;  // "containerId", always written
  std::string SessionID;    // "sessionId", left out when empty
  std::string Message;      // "message", left out when empty
};
void Write(json::Writer& w, const SpawnJob& j);

// The answer to a spawn request.
struct SpawnResult {
  std::string SessionID;    // "sessionId"
  std::string ContainerID;  // "containerId"
};
void Write(json::Writer& w, const SpawnResult& r);

// One repository as listed to the web UI; every member always written, in this order.
struct GitLabRepo {
  std::string Path;            // "path"
  std::string Name;            // "name"
  std::string Namespace;       // "namespace"
  std::string LastActivityAt;  // "lastActivityAt"
  std::string WebURL;          // "webUrl"
  std::string DefaultBranch;   // "defaultBranch"
};
void Write(json::Writer& w, const GitLabRepo& r);

// Slug: the repository path with every "/" replaced by "-".
std::string Slug(std::string_view repo);

}  // namespace velk
