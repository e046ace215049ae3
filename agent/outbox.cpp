/*
 * Numbers events and keeps their encoded text until Acknowledge shows them stored. Before its
 * first call Add only queues; that call sets the starting number and then numbers the queue in
 * order, so Pending can resend identical text.
 */
#include "agent/outbox.h"

#include <algorithm>
#include <limits>

namespace velk::agent {

namespace {

// Stays at the maximum, as signed overflow is undefined.
int64_t above(int64_t seq) {
  return seq < std::numeric_limits<int64_t>::max() ? seq + 1 : seq;
}

}  // namespace

void Outbox::number(Event e) {
  Entry entry{.seq = next_, .text = Encode(e, sessionID_, next_)};
  next_ = above(next_);
  bytes_ += entry.text.size();
  kept_.push_back(std::move(entry));
}

std::optional<std::string> Outbox::Add(Event e) {
  if (!numbering_) {
    waiting_.push_back(std::move(e));
    return std::nullopt;
  }
  number(std::move(e));
  return kept_.back().text;
}

// With 5, 6 and 7 kept, lastSeq 6 drops two and next_ stays 8.
void Outbox::Acknowledge(int64_t lastSeq) {
  while (!kept_.empty() && kept_.front().seq <= lastSeq) {
    bytes_ -= kept_.front().text.size();
    kept_.pop_front();
  }
  // Numbers stay positive even if a session's history holds only odd, negative ones.
  next_ = std::max(next_, above(std::max<int64_t>(lastSeq, 0)));
  if (!numbering_) {
    numbering_ = true;
    for (auto& e : waiting_)
      number(std::move(e));
    waiting_.clear();
  }
}

std::vector<std::string> Outbox::Pending() const {
  std::vector<std::string> out;
  out.reserve(kept_.size());
  for (const auto& e : kept_)
    out.push_back(e.text);
  return out;
}

}  // namespace velk::agent
