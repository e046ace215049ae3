// One browser connection through the hub: the input's messages (cut at NUL bytes) arrive on a
// browser WebSocket served by Hub::ServeWeb while an agent's events for the sessions they name
// are relayed; then the browser goes away and must be let go. The same parts, taken as agent
// messages, also go through the batch encoding of a flush, which must give valid "events"
// messages.
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "common/json.h"
#include "fuzz/fuzz.h"
#include "fuzz/hub_env.h"
#include "hub/hub_testing.h"

using namespace velk;
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

void CheckBatches(const std::vector<std::string>& parts) {
  std::vector<detail::sharedEvent> events;
  int64_t seq = 0;
  for (const auto& p : parts) {
    auto f = detail::decodeFrame(p);
    if (!f || !json::Compact(p)) continue;
    events.push_back(detail::makePendingEvent(f->sessionID, f->seq ? f->seq : ++seq, p));
  }
  size_t total = 0;
  for (const auto& batch : detail::encodeEventBatches(events)) {
    bj::value v;
    fuzz::Check(fuzz::StrictParse(batch, v) && v.is_object(), "a batch is a JSON object", batch);
    const auto& o = v.get_object();
    fuzz::Check(o.size() == 4 && o.contains("after") && o.contains("sessionId") &&
                    o.contains("type") && o.contains("events") && o.at("events").is_array(),
                "a batch has its four members", batch);
    total += o.at("events").get_array().size();
  }
  fuzz::Check(total == events.size(), "every event is in one batch");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& env = fuzz::HubEnv::Get();
  auto parts = fuzz::SplitMessages({reinterpret_cast<const char*>(data), size});
  CheckBatches(parts);

  // The sessions the messages name, and an agent message to relay to them.
  std::set<std::string> named;
  std::string raw;
  for (const auto& p : parts) {
    auto v = json::Parse(p);
    if (!v || !v->is_object()) continue;
    named.insert(json::StringOr(v->get_object(), "sessionId"));
    if (raw.empty()) raw = p;
  }

  auto browser = std::make_shared<fuzz::ScriptedWebSocket>(env.io.get_executor(), parts, true);
  auto state = browser->state();
  asio::co_spawn(env.io, env.hub->ServeWeb(browser), asio::use_future).get();
  state->Await([&] { return state->exhausted; }, "browser messages read");
  // Whatever it subscribed to last, an agent's events for it are queued without waiting.
  for (const auto& id : named)
    detail::hubTesting::PublishEvent(*env.hub, id, 1, raw);
  browser->Close();
  browser.reset();
  state->Await([&] { return state->destroyed; }, "browser let go");
  return 0;
}
