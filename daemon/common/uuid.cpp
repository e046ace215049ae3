/*
 * Fills sixteen bytes from getrandom, retrying after interruptions and short reads, then sets the
 * version and variant bits and prints them in hex.
 */
#include "common/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/log.h"

namespace velk {

std::string newUUID() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fatal("random source failed: errno {}", errno);
    }
    got += static_cast<size_t>(n);
  }
  // The high digit of byte 6 becomes 4 (0xab turns into 0x4b); that of byte 8 becomes 8, 9, a or
  // b.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

}  // namespace velk
