// The merge-request endpoints: a thin translation between HTTP and the merge requests, whose
// calls block (git, GitLab, the store) and so run on the blocking pool.
#include "review/review.h"
#include "api/api.h"
#include "api/reply.h"
#include "checkout/checkout.h"
#include "common/blocking.h"
#include "common/env.h"

namespace velk {

namespace {

// A body's optional text member: absent or null leaves out; another type fails.
Status readOptionalString(const boost::json::object& o, std::string_view key,
                          std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  std::string v;
  if (auto st = readStringField(o, key, v); !st) return st;
  out = std::move(v);
  return {};
}

void writeReviewFailure(http::ResponseWriter& w, const Error& e) {
  writeError(w, MergeRequestStatus(e), e.message());
}

}  // namespace

http::awaitable<void> Api::handleMergeRequestPreview(http::ResponseWriter& w, http::Request& r) {
  auto show = [rv = reviews, id = r.PathValue("id")] { return rv->Show(id); };
  auto preview = co_await RunBlocking(std::move(show));
  if (!preview) {
    writeReviewFailure(w, preview.error());
    co_return;
  }
  writeJSON(w, 200, *preview);
}

http::awaitable<void> Api::handleOpenMergeRequest(http::ResponseWriter& w, http::Request& r) {
  OpenRequest req;
  bool ok = co_await decodeBody(w, r, [&](const boost::json::object& o) -> Status {
    if (auto st = readOptionalString(o, "title", req.title); !st) return st;
    if (auto st = readOptionalString(o, "description", req.description); !st) return st;
    return readOptionalString(o, "targetBranch", req.target);
  });
  if (!ok) co_return;
  if (req.title && TrimSpace(*req.title).empty()) req.title.reset();
  if (req.target && !ValidBranchName(*req.target)) {
    writeError(w, 400, "targetBranch must be a branch name");
    co_return;
  }
  auto open = [rv = reviews, ctx = r.Context(), id = r.PathValue("id"), req] {
    return rv->Open(ctx, id, req);
  };
  auto opened = co_await RunBlocking(std::move(open));
  if (!opened) {
    writeReviewFailure(w, opened.error());
    co_return;
  }
  writeJSON(w, opened->created ? 201 : 200, opened->mergeRequest);
}

}  // namespace velk
