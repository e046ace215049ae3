// The agent messages the benchmark sends, and reading back what browsers receive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::bench {

// Size of a generated agent message, in bytes (about; the padding fills up to it).
inline constexpr size_t eventBytes = 300;

// One agent message of type `type` for session `sessionID`: envelope, the send time in
// microseconds ("sentUs", system clock) and padding text up to about `bytes`.
std::string MakeEvent(std::string_view sessionID, int64_t seq, std::string_view type,
                      int64_t sentUs, size_t bytes = eventBytes);

// The hello an agent opens with.
std::string MakeHello(std::string_view sessionID);

// What one "events" message from the daemon carries, read without a full JSON parse (browsers
// receive a million events a second in the fan-out scenario): the "seq" and "sentUs" of each
// relayed event, in order.
struct Relayed {
  int64_t seq = 0;
  int64_t sentUs = 0;
};
// Appends the events of one daemon message to out; false when it is not an "events" message.
bool ScanEvents(std::string_view message, std::vector<Relayed>& out);

// Appends one text message as a client's WebSocket frame (final, masked with maskKey).
void AppendClientFrame(std::string& out, std::string_view text, uint32_t maskKey);

int64_t NowMicros();

}  // namespace velk::bench
