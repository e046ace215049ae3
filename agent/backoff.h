// Reconnect delays: exponential from backoffBase up to backoffCap, each drawn at random from the
// upper half of its step so that agents cut off together do not all return at once.
#pragma once

#include <chrono>
#include <random>

namespace velk::agent {

inline constexpr std::chrono::milliseconds backoffBase{200};
inline constexpr std::chrono::milliseconds backoffCap{10000};

class Backoff {
 public:
  std::chrono::milliseconds Next(std::mt19937_64& rng);
  void Reset() { attempt_ = 0; }

 private:
  int attempt_ = 0;
};

}  // namespace velk::agent
