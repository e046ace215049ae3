// velkd -healthcheck: GET /api/health of the daemon listening on an address, with the daemon
// token, so that an image without a shell or curl can carry a HEALTHCHECK.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

// The longest the check waits for the daemon's answer; the store and Engine checks inside it
// take at most 2 seconds each.
inline constexpr std::chrono::milliseconds healthcheckTimeout{8000};
// The most of the answer it reads.
inline constexpr size_t healthcheckMaxBody = 64 << 10;  // bytes

// The health endpoint's URL for a listen address (":8686" asks 127.0.0.1:8686).
std::string HealthcheckURL(std::string_view addr);
// Exit status 0 when the daemon answers 200, else 1; one line on stdout or stderr. Uses
// daemonToken().
int Healthcheck(std::string_view addr);

}  // namespace velk
