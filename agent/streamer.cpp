#include "agent/streamer.h"

#include <algorithm>

#include "agent/event.h"

namespace velk::agent {

namespace {

// Where to cut a block that outgrew the limit: after its last line break within the limit,
// else at the last UTF-8 boundary.
size_t cutPoint(std::string_view text) {
  size_t nl = text.substr(0, maxTextBytes).rfind('\n');
  if (nl != std::string_view::npos) return nl + 1;
  return Utf8Cut(text, maxTextBytes);
}

}  // namespace

void BlockStreamer::Feed(std::string_view chunk, Clock::time_point now, StreamSink& sink) {
  if (chunk.empty()) return;
  lastFeed_ = now;
  if (id_.empty()) id_ = newID_();
  text_.append(chunk);
  while (text_.size() > maxTextBytes)
    finishBlock(cutPoint(text_), sink);
  dirty_ = !text_.empty();
  maybeUpdate(now, sink);
}

void BlockStreamer::Tick(Clock::time_point now, StreamSink& sink) {
  if (endsLine() && now - lastFeed_ >= blockQuiet) {
    finishBlock(text_.size(), sink);
    return;
  }
  maybeUpdate(now, sink);
}

void BlockStreamer::Finish(StreamSink& sink) {
  if (!text_.empty()) finishBlock(text_.size(), sink);
  dirty_ = false;
}

std::optional<Clock::time_point> BlockStreamer::Deadline() const {
  std::optional<Clock::time_point> d;
  if (dirty_ && lastUpdate_) d = *lastUpdate_ + updateInterval;
  if (endsLine()) {
    auto quiet = lastFeed_ + blockQuiet;
    d = d ? std::min(*d, quiet) : quiet;
  }
  return d;
}

void BlockStreamer::maybeUpdate(Clock::time_point now, StreamSink& sink) {
  if (!dirty_ || (lastUpdate_ && now - *lastUpdate_ < updateInterval)) return;
  dirty_ = false;
  size_t visible = Utf8Cut(text_, text_.size());
  if (visible == 0) return;  // only the start of a character so far; the next chunk completes it
  sink.OnUpdate(id_, std::string_view(text_).substr(0, visible));
  lastUpdate_ = now;
}

void BlockStreamer::finishBlock(size_t n, StreamSink& sink) {
  std::string id = std::move(id_);
  sink.OnMessage(id, std::string_view(text_).substr(0, n));
  text_.erase(0, n);
  id_ = text_.empty() ? std::string() : newID_();
  dirty_ = !text_.empty();
}

}  // namespace velk::agent
