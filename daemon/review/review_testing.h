// The parts of the merge requests (review/review.h), for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "review/review.h"

namespace velk {

namespace detail {

// What a description is made from: the prompts of the session, in order, and the agent's last
// answer (its last assistant message).
struct SessionText {
  std::vector<std::string> prompts;
  size_t promptCount = 0;  // all of them, also those beyond maxDescriptionPrompts
  std::string lastAnswer;
};
// The title (the first line of the first prompt, at most maxTitleBytes) and the description.
std::string MergeRequestTitle(const SessionText& text, std::string_view branch);
std::string MergeRequestDescription(const SessionText& text, std::string_view sessionID,
                                    std::string_view publicURL);
// A merge request in GitLab's JSON (id, iid, state, web_url, source and target branch).
Result<MergeRequestRow> DecodeMergeRequest(const boost::json::value& v);
// The request path of a project: "/api/v4/projects/<group%2Fproject>".
std::string ProjectPath(std::string_view repo);

}  // namespace detail

}  // namespace velk
