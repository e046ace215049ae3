// A model's streamed answer on arbitrary bytes (the model server is outside input): the
// assembler must give the same turn however the body is cut into reads, the text and reasoning
// it streams must be the turn's, and the tool_call event made of each call must be valid JSON. The
// first byte picks where the body is cut; the same bytes also go through the models file
// reader.
#include <boost/json.hpp>

#include "agent/event.h"
#include "agent/models.h"
#include "agent/sse.h"
#include "fuzz/fuzz.h"

using namespace velk;
using namespace velk::agent;

namespace {

struct Run {
  bool ok = true;
  std::string streamed;
  std::string thought;
  std::string text;
  std::string reasoning;
  std::vector<ToolCall> calls;
  bool complete = false;
};

Run feed(std::string_view body, size_t cut) {
  Run r;
  StreamAssembler a([&](std::string_view s) { r.streamed.append(s); },
                    [&](std::string_view s) { r.thought.append(s); });
  r.ok = a.Feed(body.substr(0, cut)) && a.Feed(body.substr(cut)) && a.Finish();
  if (!r.ok) a.Abandon();
  r.text = a.Text();
  r.reasoning = a.Reasoning();
  r.calls = a.Calls();
  r.complete = a.Complete();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Run whole = feed(body, body.size());
  Run split = feed(body, body.empty() ? 0 : data[0] % body.size());
  fuzz::Check(whole.ok == split.ok, "the same verdict however the body is cut", body);
  if (whole.ok) {
    fuzz::Check(whole.text == split.text && whole.complete == split.complete,
                "the same text however the body is cut", body);
    fuzz::Check(whole.reasoning == split.reasoning, "the same reasoning however it is cut", body);
    fuzz::Check(whole.streamed == whole.text, "the streamed text is the turn's text", body);
    fuzz::Check(whole.thought == whole.reasoning, "the streamed reasoning is the turn's", body);
    fuzz::Check(whole.calls.size() == split.calls.size(), "the same calls", body);
    for (size_t i = 0; i < whole.calls.size(); ++i) {
      const ToolCall& c = whole.calls[i];
      fuzz::Check(c.Arguments == split.calls[i].Arguments && c.Name == split.calls[i].Name,
                  "the same arguments however the body is cut", body);
      std::string ev = Encode(ToolCallEvent(c.ID, c.Name, c.Arguments, "p", 1), "s", 1);
      boost::json::value back;
      fuzz::Check(fuzz::StrictParse(ev, back), "a tool_call event is valid JSON", ev);
    }
  }
  (void)SelectModel(body, "");
  return 0;
}
