#include "bench/payload.h"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace velk::bench {

int64_t NowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string MakeEvent(std::string_view sessionID, int64_t seq, std::string_view type,
                      int64_t sentUs, size_t bytes) {
  // "sentUs" comes first inside each event so that ScanEvents finds it with the seq beside it.
  std::string head = fmt::format(
      R"({{"sentUs":{},"seq":{},"sessionId":"{}","ts":{},"type":"{}","v":1,"role":"assistant","text":")",
      sentUs, seq, sessionID, sentUs / 1000, type);
  static constexpr std::string_view tail = "\"}";
  size_t pad = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  head.reserve(head.size() + pad + tail.size());
  for (size_t i = 0; i < pad; ++i)
    head.push_back(static_cast<char>('a' + (seq + i) % 26));
  head.append(tail);
  return head;
}

std::string MakeHello(std::string_view sessionID) {
  return fmt::format(
      R"({{"type":"hello","sessionId":"{0}","seq":0,"ts":0,"session":{{"id":"{0}","name":"bench","cwd":"/work","model":"m","provider":"p","agent":true,"repo":null,"startedAt":1700000000000}}}})",
      sessionID);
}

void AppendClientFrame(std::string& out, std::string_view text, uint32_t maskKey) {
  out.push_back(static_cast<char>(0x81));  // FIN, text
  size_t n = text.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  char key[4] = {static_cast<char>(maskKey >> 24), static_cast<char>(maskKey >> 16),
                 static_cast<char>(maskKey >> 8), static_cast<char>(maskKey)};
  out.append(key, 4);
  for (size_t i = 0; i < n; ++i)
    out.push_back(static_cast<char>(text[i] ^ key[i % 4]));
}

namespace {

// The integer written right after `key` at or beyond pos; pos moves past it.
bool IntAfter(std::string_view s, std::string_view key, size_t& pos, int64_t& out) {
  size_t at = s.find(key, pos);
  if (at == std::string_view::npos) return false;
  size_t i = at + key.size();
  bool negative = i < s.size() && s[i] == '-';
  if (negative) ++i;
  int64_t v = 0;
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    v = v * 10 + (s[i++] - '0');
  if (i == start) return false;
  out = negative ? -v : v;
  pos = i;
  return true;
}

}  // namespace

bool ScanEvents(std::string_view m, std::vector<Relayed>& out) {
  if (!m.starts_with(R"({"after":)")) return false;
  // Each relayed event is the agent's message compacted, members in the order sent, so every
  // "sentUs" is followed by that event's "seq".
  size_t pos = 0;
  for (;;) {
    Relayed r;
    if (!IntAfter(m, R"("sentUs":)", pos, r.sentUs)) break;
    if (!IntAfter(m, R"("seq":)", pos, r.seq)) break;
    out.push_back(r);
  }
  return true;
}

}  // namespace velk::bench
