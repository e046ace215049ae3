/*
 * Keeps a session's branch and its GitLab merge request in step. Show previews the diff against
 * the target, Open pushes the branch and creates or adopts the merge request, and Pushed runs a
 * background update after later pushes. Open and that background job both go through update for an
 * open merge request, and results are stored and announced through record. The row's Pushed field
 * carries state between calls: it holds what GitLab was last given and serves as the lease of the
 * next push. A mutex per session serialises Open, Forget and updates, while mu_ guards just the
 * two maps. A session mutex may be held when mu_ is taken, but waiting for one while holding mu_
 * could deadlock.
 */
#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "common/blocking.h"
#include "common/env.h"
#include "common/guard.h"
#include "common/log.h"
#include "common/text.h"
#include "gitlab/gitlab.h"
#include "review/review_testing.h"
#include "store/store.h"

namespace velk {

namespace bj = boost::json;
using boost::asio::use_future;

// Errors of this kind carry a message meant for the user and become status 409 in
// MergeRequestStatus.
const ErrorKind mergeRequestRefused{"merge request refused"};

// A function-local static is built on the first call, so its use does not depend on the order in
// which globals are initialised.
const Error& errNoSessionCopy() {
  static const Error e = Error::Sentinel(
      "the session has no branch of its own: spawn it with \"workspace\": \"session\"");
  return e;
}

// The sentinels are matched with Is and the kinds with Has, so wrapping an error with a longer
// message keeps its status. Refusals are tested before GitLabError: an error that carried both
// would give 409, not 502.
int MergeRequestStatus(const Error& err) {
  if (err.Is(errNoSessionCopy())) return 404;
  if (err.Is(errNotConnected()) || err.Has(mergeRequestRefused)) return 409;
  if (err.Has(GitLabError)) return 502;
  return 500;
}

namespace {

// The scope the merge request's API calls need; pushes need it or write_repository.
constexpr std::string_view apiScope = "api";

// Wall-clock milliseconds since the Unix epoch, as stored in UpdatedAt.
int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Error refused(std::string message) {
  return Error::OfKind(mergeRequestRefused, std::move(message));
}

// For answers from GitLab that the user cannot act on; MergeRequestStatus turns them into 502.
Error gitlabFailure(std::string message) {
  return Error::OfKind(GitLabError, std::move(message));
}

// A store answer; a broken promise must not escape as an exception.
template <class Future>
auto await(Future&& f) -> decltype(f.get()) {
  try {
    return f.get();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// The longest prefix of s of at most n bytes that ends on a whole UTF-8 character.
std::string_view utf8Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s is longer than n here, so s[cut] is in range and is the first byte to be dropped. While it
  // is a continuation byte (10xxxxxx) the cut would split a character, so it moves back: "aé" has
  // 3 bytes, and with n = 2 the byte at 2 continues the é, so cut becomes 1 and "a" is left.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
    --cut;
  return s.substr(0, cut);
}

// The mark comes on top of n: a shortened text can be n + 4 bytes long, a space and the three
// bytes of the ellipsis.
std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(utf8Prefix(s, n)) + " …";
}

// Keeps the unreserved characters of RFC 3986 and encodes other bytes, the slash included:
// "group/app" becomes "group%2Fapp", which fits in one path segment or query value. The unsigned
// char matters, since a negative char would not format as two hex digits.
std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The session's prompts and the agent's last answer, from its stored events.
Result<detail::SessionText> readSessionText(Store& store, const std::string& sessionID) {
  detail::SessionText text;
  int64_t after = 0;
  // The cap is checked between pages, so the last page may take the count past
  // maxDescriptionEvents. In a longer session the "last answer" is the last one among the events
  // read.
  for (size_t read = 0; read < maxDescriptionEvents;) {
    EventRange range{.after = after, .limit = 1000, .maxBytes = 4 << 20};
    auto rows = await(store.EventsPage(sessionID, range, 0, {}, use_future));
    if (!rows) return Fail(rows.error());
    if (rows->empty()) break;
    for (size_t i = 0; i < rows->size(); ++i) {
      EventView e = (*rows)[i];
      // Advances for skipped events too; otherwise a page without messages would be fetched again.
      after = e.Seq;
      if (e.Type != "message") continue;
      auto v = json::Parse(e.Payload);
      if (!v || !v->is_object()) continue;
      std::string role = json::StringOr(v->get_object(), "role");
      std::string body = json::StringOr(v->get_object(), "text");
      if (role == "user") {
        // Prompts beyond the maximum are still counted, so that the description can say how many
        // were left out.
        if (text.prompts.size() < maxDescriptionPrompts) {
          text.prompts.push_back(cut(body, maxDescriptionPromptBytes));
        }
        ++text.promptCount;
      } else if (role == "assistant") {
        // Each later answer overwrites the one before, which leaves the last.
        text.lastAnswer = cut(body, maxDescriptionAnswerBytes);
      }
    }
    read += rows->size();
  }
  return text;
}

// Refuses a token that lacks the API scope, when GitLab tells the scopes (a personal, group or
// project access token; older servers and other tokens do not, and are tried as they are).
Status checkScopes(GitLab& gitlab, const ContextPtr& ctx) {
  auto self = gitlab.Call(ctx, "GET", "/api/v4/personal_access_tokens/self");
  if (!self) return Fail(self.error());
  // An unsuccessful status or an unexpected body says nothing about the scopes, so the token
  // passes here and the later calls decide. A Call that itself fails is the one case reported as
  // an error.
  if (!self->Ok() || !self->Body.is_object()) return {};
  const auto* scopes = self->Body.get_object().if_contains("scopes");
  if (!scopes || !scopes->is_array()) return {};
  for (const auto& s : scopes->get_array()) {
    if (s.is_string() && s.get_string() == apiScope) return {};
  }
  return Fail(refused(
      "the connected GitLab token lacks the scope \"api\": a merge request needs a token with "
      "the scopes api and write_repository; connect one (POST /api/gitlab/connect)"));
}

// Why a push to GitLab was refused, as the user can act on it.
Error pushFailure(const Error& err, PushRefusal why, const SessionCopy& copy) {
  // Each case wraps err, so the cause stays attached, and repeats its message in brackets after
  // the advice. None means the push failed for a reason other than a refusal, and err goes back
  // unchanged.
  switch (why) {
    case PushRefusal::Moved:
      return Error::Wrap(
          err, fmt::format("the branch {} on GitLab has commits this session did not push, and "
                           "velk never forces over them: merge them into the session or remove "
                           "them on GitLab, then try again ({})",
                           copy.branch, err.message()));
    case PushRefusal::Protected:
      return Error::Wrap(
          err, fmt::format("GitLab refused the push: {} protects the branch {} (Settings > "
                           "Repository > Protected branches); allow pushes to velk/* there ({})",
                           copy.repo, copy.branch, err.message()));
    case PushRefusal::Denied:
      return Error::Wrap(
          err, fmt::format("GitLab refused the push with the connected token: it needs the "
                           "scopes api and write_repository, and the account the right to push "
                           "to {} ({})",
                           copy.repo, err.message()));
    case PushRefusal::Other:
      return Error::Wrap(err, fmt::format("GitLab refused the push: {}", err.message()));
    case PushRefusal::None:
      break;
  }
  return err;
}

// Callers use this to choose between a refusal, answered with 409, and the plain error.
bool isRefusal(PushRefusal why) {
  return why != PushRefusal::None;
}

}  // namespace

namespace detail {

// Takes the first line of the first prompt that is not blank: for the prompts "  " and "Fix
// login\nand add tests" the title is "Fix login". With no such prompt it names the branch instead.
std::string MergeRequestTitle(const SessionText& text, std::string_view branch) {
  std::string_view first;
  for (const auto& p : text.prompts) {
    first = TrimSpace(p);
    if (!first.empty()) break;
  }
  first = TrimSpace(first.substr(0, first.find('\n')));
  if (first.empty()) return fmt::format("velk: {}", branch);
  return std::string(utf8Prefix(first, maxTitleBytes));
}

std::string MergeRequestDescription(const SessionText& text, std::string_view sessionID,
                                    std::string_view publicURL) {
  std::string d;
  if (!text.prompts.empty()) {
    d += "### Prompts\n\n";
    for (size_t i = 0; i < text.prompts.size(); ++i) {
      d += fmt::format("{}. ", i + 1);
      // Each line quoted, so that a prompt's own Markdown stays inside its item.
      bool firstLine = true;
      ForEachPart(text.prompts[i], '\n', [&](std::string_view line) {
        // Later lines are indented by three spaces to line up under "1. ": the prompt "a\nb" gives
        // "1. > a" and then "   > b".
        if (!firstLine) d += "   ";
        d += "> ";
        d += line;
        d += "\n";
        firstLine = false;
      });
    }
    // promptCount includes the prompts that were not kept: 5 kept out of 8 gives "…and 3 more."
    if (text.promptCount > text.prompts.size()) {
      d += fmt::format("\n…and {} more.\n", text.promptCount - text.prompts.size());
    }
    d += "\n";
  }
  if (!text.lastAnswer.empty()) {
    d += "### The agent's last answer\n\n" + text.lastAnswer + "\n\n";
  }
  std::string base(publicURL);
  // The link adds its own slash, so trailing ones are dropped first. A URL that is empty, or
  // nothing but slashes, yields the session's ID without a link.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  if (base.empty()) {
    d += fmt::format("---\nOpened from velk session `{}`.\n", sessionID);
  } else {
    d += fmt::format("---\nOpened from velk session [`{}`]({}/#/s/{}).\n", sessionID, base,
                     sessionID);
  }
  return d;
}

// Number, URL and state are required. Branch and target may come back empty, and the session,
// project, pushed commit and time are not set here; Open fills these in before it stores the row.
Result<MergeRequestRow> DecodeMergeRequest(const bj::value& v) {
  if (!v.is_object()) return Failf("a merge request is an object");
  const auto& o = v.get_object();
  MergeRequestRow m;
  m.Number = json::Int64Or(o, "iid");
  m.URL = json::StringOr(o, "web_url");
  m.State = json::StringOr(o, "state");
  m.Branch = json::StringOr(o, "source_branch");
  m.Target = json::StringOr(o, "target_branch");
  if (m.Number <= 0 || m.URL.empty() || m.State.empty()) {
    return Failf("a merge request without its iid, web_url or state");
  }
  return m;
}

// GitLab accepts a project's full path in place of its numeric ID if the slashes are encoded:
// "group/app" gives "/api/v4/projects/group%2Fapp".
std::string ProjectPath(std::string_view repo) {
  return "/api/v4/projects/" + percentEncode(repo);
}

}  // namespace detail

// A file's before and after texts are written just when it is neither binary nor cut, so a reader
// must check those flags first. mergeRequest is present in every answer, as null when the session
// has none.
void Write(json::Writer& w, const MergeRequestPreview& p) {
  w.BeginObject()
      .Member("branch", p.branch)
      .Member("target", p.target)
      .Member("base", p.diff.base)
      .Member("head", p.diff.head)
      .Member("commits", p.diff.commits)
      .Key("files")
      .BeginArray();
  for (const auto& f : p.diff.files) {
    w.BeginObject().Member("path", f.path).Member("status", f.status);
    if (!f.oldPath.empty()) w.Member("oldPath", f.oldPath);
    if (f.binary) w.Member("binary", true);
    if (f.cut) w.Member("cut", true);
    if (!f.binary && !f.cut) w.Member("before", f.before).Member("after", f.after);
    w.EndObject();
  }
  w.EndArray().Member("filesCut", p.diff.filesCut).Key("mergeRequest");
  if (p.mergeRequest) {
    Write(w, *p.mergeRequest);
  } else {
    w.Null();
  }
  w.EndObject();
}

MergeRequests::MergeRequests(MergeRequestConfig cfg) : cfg_(std::move(cfg)) {}

// Returns the session's mutex unlocked. The map holds weak pointers, so callers that overlap share
// one mutex, and an entry whose last holder has gone is swept out by a later call. The caller must
// keep the shared pointer for longer than its lock_guard, which declaring it first ensures.
std::shared_ptr<std::mutex> MergeRequests::sessionLock(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  for (auto it = locks_.begin(); it != locks_.end();) {
    it = it->second.expired() ? locks_.erase(it) : std::next(it);
  }
  auto& weak = locks_[sessionID];
  auto held = weak.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    weak = held;
  }
  return held;
}

// Stores first and announces second, so listeners do not hear of a row that failed to be saved.
// Both callers hold the session's lock, so onChange runs under it and must not wait for that lock.
Status MergeRequests::record(const MergeRequestRow& row) {
  auto st = await(cfg_.store->UpsertMergeRequest(row, use_future));
  if (!st) return st;
  if (cfg_.onChange) cfg_.onChange(row);
  return {};
}

Result<MergeRequestPreview> MergeRequests::Show(const std::string& sessionID) {
  auto copy = cfg_.checkouts->SessionCopyOf(sessionID);
  if (!copy) return Fail(copy.error());
  if (!*copy) return Fail(errNoSessionCopy());
  auto row = await(cfg_.store->GetMergeRequest(sessionID, use_future));
  if (!row) return Fail(row.error());
  MergeRequestPreview p{.branch = (*copy)->branch, .target = (*copy)->target};
  // An existing merge request may have been opened against a target other than the copy's default,
  // and the diff has to match it.
  if (*row) p.target = (**row).Target;
  auto diff = cfg_.checkouts->Diff(**copy, p.target);
  if (!diff) return Fail(diff.error());
  p.diff = std::move(*diff);
  p.mergeRequest = std::move(*row);
  return p;
}

// Missing copy and missing token are settled before the lock is taken. From there the order is:
// update an open merge request if one is recorded, else check scopes and diff, push, create on
// GitLab, and record.
Result<MergeRequests::Opened> MergeRequests::Open(ContextPtr ctx, const std::string& sessionID,
                                                  const OpenRequest& req) {
  auto copyFound = cfg_.checkouts->SessionCopyOf(sessionID);
  if (!copyFound) return Fail(copyFound.error());
  if (!*copyFound) return Fail(errNoSessionCopy());
  const SessionCopy copy = **copyFound;
  auto token = cfg_.gitlab->StoredToken();
  if (!token) return Fail(token.error());
  if (!*token) {
    return Fail(Error::Wrap(errNotConnected(),
                            "gitlab not connected: connect an account with a token of the scopes "
                            "api and write_repository (POST /api/gitlab/connect)"));
  }
  // Held until the function returns. A second Open for the same session waits here, then finds the
  // row the first one stored and updates it instead of creating another.
  auto lock = sessionLock(sessionID);
  std::lock_guard held(*lock);

  auto existing = await(cfg_.store->GetMergeRequest(sessionID, use_future));
  if (!existing) return Fail(existing.error());
  if (*existing && (**existing).State == "opened") {
    if (auto st = update(copy, **existing, ctx); !st) return Fail(st.error());
    // update changes its own copy of the row, so the stored one is read again to return the
    // current state.
    auto now = await(cfg_.store->GetMergeRequest(sessionID, use_future));
    if (!now) return Fail(now.error());
    if (*now) return Opened{.mergeRequest = **now, .created = false};
  }

  const std::string target = req.target.value_or(copy.target);
  // Checked before the push, so that a token known to lack the scope does not leave a branch on
  // GitLab without a merge request.
  if (auto st = checkScopes(*cfg_.gitlab, ctx); !st) return Fail(st.error());
  auto diff = cfg_.checkouts->Diff(copy, target);
  if (!diff) {
    // Nothing but the start of the message marks this as something the user can correct, such as a
    // wrong target. If the wording in Checkouts changes, the error stops being a refusal and loses
    // its 409.
    if (diff.error().message().starts_with("branch ")) {
      return Fail(refused(diff.error().message()));
    }
    return Fail(diff.error());
  }
  if (diff->commits == 0) {
    return Fail(
        refused(fmt::format("nothing to merge: the session's branch {} has no commits "
                            "beyond {} yet",
                            copy.branch, target)));
  }

  // A merge request that was merged or closed left the branch at what we pushed, or removed it
  // (remove_source_branch): the lease is the one or the other.
  std::string lease = *existing ? (**existing).Pushed : "";
  PushRefusal why = PushRefusal::None;
  auto pushed = cfg_.checkouts->PushSessionBranch(copy, lease, &why);
  // The retry covers the removed branch and needs a recorded merge request: without one the first
  // attempt already used the empty lease.
  if (!pushed && why == PushRefusal::Moved && *existing) {
    pushed = cfg_.checkouts->PushSessionBranch(copy, "", &why);
  }
  if (!pushed) {
    Error e = pushFailure(pushed.error(), why, copy);
    // The message is the same either way; wrapping it in a refusal is what makes the status 409.
    return Fail(isRefusal(why) ? Error::Wrap(refused(e.message()), e.message()) : e);
  }

  auto text = readSessionText(*cfg_.store, sessionID);
  if (!text) return Fail(text.error());
  json::Writer body;
  body.BeginObject()
      .Member("source_branch", copy.branch)
      .Member("target_branch", target)
      .Member("title", req.title ? std::string(utf8Prefix(*req.title, maxTitleBytes))
                                 : detail::MergeRequestTitle(*text, copy.branch))
      .Member("description", req.description.value_or(
                                 detail::MergeRequestDescription(*text, sessionID, cfg_.publicURL)))
      .Member("remove_source_branch", true)
      .EndObject();
  const std::string project = detail::ProjectPath(copy.repo);
  auto created = cfg_.gitlab->Call(ctx, "POST", project + "/merge_requests", body.Take());
  if (!created) return Fail(created.error());
  // Stays false when a 409 leads to an existing merge request, and so becomes Opened.created.
  bool made = created->Ok();
  bj::value mr = created->Body;
  if (created->Status == 409) {
    // One is open for the branch already (opened by hand, or by a daemon that lost its record).
    auto found = cfg_.gitlab->Call(
        ctx, "GET",
        project + "/merge_requests?state=opened&source_branch=" + percentEncode(copy.branch));
    if (!found) return Fail(found.error());
    if (!found->Ok() || !found->Body.is_array() || found->Body.get_array().empty()) {
      return Fail(gitlabFailure(created->Failure("gitlab POST merge_requests")));
    }
    mr = found->Body.get_array().front();
  } else if (created->Status == 403 || created->Status == 401) {
    return Fail(refused(fmt::format(
        "GitLab refused to open the merge request with the connected token (it needs the "
        "scopes api and write_repository, and the account the right to open merge requests in "
        "{}): {}",
        copy.repo, created->Message)));
  } else if (created->Status == 404) {
    return Fail(refused(
        fmt::format("GitLab has no project {} that the connected token can see", copy.repo)));
  } else if (created->Status == 400 || created->Status == 422) {
    // For these statuses GitLab's own message tells the user what to change, so it is passed on as
    // a refusal. The remaining failures count as GitLab's and give 502.
    return Fail(refused(fmt::format("GitLab refused the merge request: {}", created->Message)));
  } else if (!made) {
    return Fail(gitlabFailure(created->Failure("gitlab POST merge_requests")));
  }
  auto row = detail::DecodeMergeRequest(mr);
  if (!row)
    return Fail(gitlabFailure(fmt::format("gitlab merge request: decode: {}", row.error())));
  row->SessionID = sessionID;
  row->Project = copy.repo;
  if (row->Branch.empty()) row->Branch = copy.branch;
  if (row->Target.empty()) row->Target = target;
  // The lease for the next push, and what update compares the branch tip with to see whether there
  // is anything to send.
  row->Pushed = *pushed;
  row->UpdatedAt = nowMillis();
  if (auto st = record(*row); !st) return Fail(st.error());
  Log("review: session {}: merge request !{} of {}: {}", sessionID, row->Number, copy.repo,
      row->URL);
  // A push that came while this one ran is on the copy's branch, not yet on GitLab's.
  Pushed(copy);
  // The update that Pushed has queued needs this session's lock, so it can start its work only
  // once this function has returned and released it.
  return Opened{.mergeRequest = *row, .created = made};
}

// The caller must hold the session's lock. row is a private copy; before keeps the stored values
// so that the end can tell whether anything changed.
Status MergeRequests::update(const SessionCopy& copy, MergeRequestRow row, const ContextPtr& ctx) {
  MergeRequestRow before = row;
  const std::string path =
      detail::ProjectPath(copy.repo) + "/merge_requests/" + std::to_string(row.Number);
  auto state = cfg_.gitlab->Call(ctx, "GET", path);
  // A failed query is not an error here: the recorded state is used and the push is still tried.
  if (state && state->Ok()) {
    if (auto now = detail::DecodeMergeRequest(state->Body)) row.State = now->State;
  }
  // A merged or closed merge request takes no more pushes: its branch may be gone.
  if (row.State == "opened") {
    auto tip = cfg_.checkouts->BranchTip(copy);
    if (!tip) return Fail(tip.error());
    // Clears the error of an earlier push. It returns below if this push fails too, and stays
    // cleared if the tip is already on GitLab.
    row.Error.clear();
    if (*tip != row.Pushed) {
      PushRefusal why = PushRefusal::None;
      auto pushed = cfg_.checkouts->PushSessionBranch(copy, row.Pushed, &why);
      if (pushed) {
        row.Pushed = *pushed;
      } else {
        Error e = pushFailure(pushed.error(), why, copy);
        row.Error = e.message();
        row.UpdatedAt = nowMillis();
        // The failure is saved so that it can be shown with the merge request. The result of
        // saving is dropped because the push error is the one to report.
        if (row != before) (void)record(row);
        return Fail(isRefusal(why) ? Error::Wrap(refused(e.message()), e.message()) : e);
      }
    }
  }
  // The time is set after this comparison, so a pass that found nothing new neither writes the row
  // nor notifies anyone. A merge request found to be merged differs in State and is recorded
  // without a push.
  if (row == before) return {};
  row.UpdatedAt = nowMillis();
  return record(row);
}

// Waits for an Open or update in progress, so the copy is not removed while its branch is being
// pushed. The merge request's row is not touched here.
Status MergeRequests::Forget(const std::string& sessionID) {
  auto lock = sessionLock(sessionID);
  std::lock_guard held(*lock);
  return cfg_.checkouts->RemoveSessionCopy(sessionID);
}

// Returns without waiting for GitLab. At most one update runs per session, and pushes that arrive
// meanwhile are merged: three during one pass set the same flag and cause one more pass, which
// reads the newest tip. The object must be owned by a shared_ptr, since the job keeps it alive
// through shared_from_this.
void MergeRequests::Pushed(const SessionCopy& copy) {
  {
    std::lock_guard lock(mu_);
    auto& u = updates_[copy.sessionID];
    if (u.running) {
      u.again = true;
      return;
    }
    u.running = true;
  }
  auto self = shared_from_this();
  boost::asio::post(BlockingPool(), [self, copy] {
    bool ended = RunGuarded("review: update", [&] {
      for (;;) {
        {
          // This scope ends before mu_ is locked below. sessionLock takes mu_ itself, so calling
          // it with mu_ held would block this thread for good.
          auto lock = self->sessionLock(copy.sessionID);
          std::lock_guard held(*lock);
          auto row = await(self->cfg_.store->GetMergeRequest(copy.sessionID, use_future));
          if (!row) {
            // No caller is left to receive an error, so failures are logged. A session without a
            // recorded merge request needs nothing, and its pushes wait for Open.
            Log("review: session {}: {}", copy.sessionID, row.error());
          } else if (*row) {
            if (auto st = self->update(copy, **row, Context::Background()); !st) {
              Log("review: session {}: update of merge request !{}: {}", copy.sessionID,
                  (**row).Number, st.error());
            }
          }
        }
        // The flag is tested and the entry erased under one lock, so no push is lost in between:
        // it either sets again in time for another pass or finds no entry and starts a new job.
        std::lock_guard lock(self->mu_);
        auto& u = self->updates_[copy.sessionID];
        if (!u.again) {
          self->updates_.erase(copy.sessionID);
          return;
        }
        u.again = false;
      }
    });
    if (!ended) {
      // Whatever threw, the next push must find no update running.
      std::lock_guard lock(self->mu_);
      self->updates_.erase(copy.sessionID);
    }
  });
}

}  // namespace velk
