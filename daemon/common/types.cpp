/*
 * Writes the shared records as JSON and reads session descriptions back. Each Write puts one
 * complete object on the caller's writer, which lets records nest: a session view carries the
 * session's members beside its own and embeds its merge request as an object. Decoding from text
 * parses first and then hands the object to the member-by-member decoder.
 */
#include "common/types.h"

#include <boost/json.hpp>

namespace velk {

// The caller must have an object open and closes it itself. This is what lets a SessionView hold
// these members at its own top level.
void WriteMembers(json::Writer& w, const SessionInfo& s) {
  w.Member("id", s.ID)
      .NullableMember("name", s.Name)
      .Member("cwd", s.Cwd)
      .Member("model", s.Model)
      .Member("provider", s.Provider)
      .Member("agent", s.Agent)
      .NullableMember("repo", s.Repo)
      .Member("startedAt", s.StartedAt);
}

void Write(json::Writer& w, const SessionInfo& s) {
  w.BeginObject();
  WriteMembers(w, s);
  w.EndObject();
}

std::string EncodeSessionInfo(const SessionInfo& s) {
  json::Writer w(256);
  Write(w, s);
  return w.Take();
}

// Reading stops at the first member of a wrong type, and the partly filled record is dropped. The
// keys must match those in WriteMembers.
Result<SessionInfo> DecodeSessionInfo(const boost::json::object& o) {
  SessionInfo s;
  bool ok = json::ReadString(o, "id", s.ID) && json::ReadOptString(o, "name", s.Name) &&
            json::ReadString(o, "cwd", s.Cwd) && json::ReadString(o, "model", s.Model) &&
            json::ReadString(o, "provider", s.Provider) && json::ReadBool(o, "agent", s.Agent) &&
            json::ReadOptString(o, "repo", s.Repo) && json::ReadInt64(o, "startedAt", s.StartedAt);
  if (!ok) return Failf("session description has a member of the wrong type");
  return s;
}

Result<SessionInfo> DecodeSessionInfo(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  // A JSON null is an empty description, not an error; an array, string or number is refused
  // below.
  if (v->is_null()) return SessionInfo{};
  if (!v->is_object()) return Failf("session description is not an object");
  return DecodeSessionInfo(v->get_object());
}

// The session id, project, pushed commit and update time are not written.
void Write(json::Writer& w, const MergeRequestRow& m) {
  w.BeginObject().Member("branch", m.Branch);
  if (!m.Error.empty()) w.Member("error", m.Error);
  w.Member("number", m.Number)
      .Member("state", m.State)
      .Member("target", m.Target)
      .Member("url", m.URL)
      .EndObject();
}

void Write(json::Writer& w, const SessionView& v) {
  w.BeginObject();
  WriteMembers(w, v.Info);
  w.Member("online", v.Online).Member("lastEventAt", v.LastEventAt);
  if (v.MergeRequest) {
    // The key must come directly before the Write that supplies its value.
    w.Key("mergeRequest");
    Write(w, *v.MergeRequest);
  }
  w.EndObject();
}

void Write(json::Writer& w, const SpawnJob& j) {
  w.BeginObject();
  w.Member("repo", j.Repo).Member("state", j.State).Member("containerId", j.ContainerID);
  if (!j.SessionID.empty()) w.Member("sessionId", j.SessionID);
  if (!j.Message.empty()) w.Member("message", j.Message);
  w.EndObject();
}

void Write(json::Writer& w, const SpawnResult& r) {
  w.BeginObject();
  w.Member("sessionId", r.SessionID).Member("containerId", r.ContainerID);
  w.EndObject();
}

void Write(json::Writer& w, const GitLabRepo& r) {
  w.BeginObject();
  w.Member("path", r.Path)
      .Member("name", r.Name)
      .Member("namespace", r.Namespace)
      .Member("lastActivityAt", r.LastActivityAt)
      .Member("webUrl", r.WebURL)
      .Member("defaultBranch", r.DefaultBranch);
  w.EndObject();
}

// Not reversible: "a-b/c" and "a/b-c" both give "a-b-c", so a slug alone does not identify a
// repository.
std::string Slug(std::string_view repo) {
  std::string s(repo);
  for (char& c : s) {
    if (c == '/') c = '-';
  }
  return s;
}

}  // namespace velk
