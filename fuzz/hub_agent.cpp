// One agent connection through the hub: the input's messages (cut at NUL bytes) arrive on an
// agent WebSocket served by Hub::ServeAgent, over a real store, with a browser subscribed to the
// session of the first message. Then the agent goes away. Afterwards every event must be in the
// store, no session may be left online, and both connections must have been let go.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "common/json.h"

#include "fuzz/fuzz.h"
#include "fuzz/hub_env.h"
#include "store/store_testing.h"

using namespace velk;
namespace asio = boost::asio;

namespace {

// An event the hub stores: one with a session and a seq it takes (refused otherwise).
bool IsStoredEvent(const detail::frame& f) {
  return !f.sessionID.empty() && f.sessionID.size() <= maxSessionIDBytes && f.seqValid &&
         f.typ != "message_update" && f.typ != "hello" && f.typ != "session_info";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& env = fuzz::HubEnv::Get();
  auto messages = fuzz::SplitMessages({reinterpret_cast<const char*>(data), size});

  // The frames as the connection's message-handling task will see them, up to its "bye".
  std::vector<detail::frame> frames;
  for (const auto& m : messages) {
    auto f = detail::decodeFrame(m);
    if (!f) continue;
    if (f->typ == "bye") break;
    frames.push_back(std::move(*f));
  }

  std::string watched = frames.empty() ? "" : frames.front().sessionID;
  std::vector<std::string> subscribe = {R"({"type":"subscribe","sessionId":)" +
                                        json::Encode(boost::json::value(watched)) + "}"};
  auto browser =
      std::make_shared<fuzz::ScriptedWebSocket>(env.io.get_executor(), std::move(subscribe), true);
  auto browserState = browser->state();
  asio::co_spawn(env.io, env.hub->ServeWeb(browser), asio::use_future).get();
  // The subscription is in place once the browser's next read has begun.
  browserState->Await([&] { return browserState->reads >= 2; }, "browser subscribes");

  auto agent =
      std::make_shared<fuzz::ScriptedWebSocket>(env.io.get_executor(), std::move(messages), false);
  auto agentState = agent->state();
  auto served = asio::co_spawn(env.io, env.hub->ServeAgent(std::move(agent)), asio::use_future);
  if (served.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    fuzz::Fail("the hub hung", "agent connection");
  }
  served.get();
  agentState->Await([&] { return agentState->destroyed; }, "agent connection let go");

  for (const auto& f : frames) {
    if (!IsStoredEvent(f)) continue;
    auto got = detail::EventsAfter(*env.store, f.sessionID, f.seq - 1, 1, asio::use_future).get();
    fuzz::Check(got && got->size() == 1 && got->front().Seq == f.seq, "the event is stored", f.raw);
  }

  browser->Close();
  browser.reset();
  browserState->Await([&] { return browserState->destroyed; }, "browser let go");

  auto views = asio::co_spawn(env.io, env.hub->SessionsView(), asio::use_future).get();
  fuzz::Check(views.has_value(), "the session list is read", "");
  for (const auto& v : *views) {
    fuzz::Check(!v.Online, "no session stays online after its agent left", v.Info.ID);
  }
  return 0;
}
