// Process environment, white space, and the process-wide values set once at start-up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// Removes leading and trailing Unicode white space (as the daemon's peers and users expect of
// "trimmed" values: ASCII blanks and controls 9-13, U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// The environment variable, trimmed; def when it is unset or only white space: velk-agent's rule
// for its own variables (agent/config.cpp). The daemon reads its settings once, by the rules of
// common/settings.h.
std::string envOr(const char* key, std::string_view def);

// A duration written as one or more numbers with units, "ms", "s", "m", "h" or "d" ("90s",
// "1h30m", "1.5h", "30d", "250ms"); nullopt for anything else, a negative value, or one over
// maxDuration.
inline constexpr std::chrono::milliseconds maxDuration{1'000'000'000'000'000};  // ~31,700 years
inline constexpr size_t maxDurationDigits = 20;  // characters of one number
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s);

// The daemon token, exactly as VELK_TOKEN held it. Set once by start-up before any other thread
// exists, read-only afterwards.
const std::string& daemonToken();
void SetDaemonToken(std::string token);

// The CPUs this process may run on (its affinity mask, as a container's cpuset limits it), at
// least 1.
unsigned UsableCPUs();

// Compares two byte strings in time that depends only on their length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velk
