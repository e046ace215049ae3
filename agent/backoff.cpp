/*
 * Turns the number of earlier attempts into a random delay; Reset starts the count over.
 */
#include "agent/backoff.h"

#include <algorithm>

namespace velk::agent {

std::chrono::milliseconds Backoff::Next(std::mt19937_64& rng) {
  auto step = backoffBase.count() << std::min(attempt_, 16);
  step = std::min<decltype(step)>(step, backoffCap.count());
  // Steps run 200, 400, up to 6400, then 10000 ms, where attempt_ stays at 6.
  if (step < backoffCap.count()) ++attempt_;
  std::uniform_int_distribution<decltype(step)> pick(step / 2, step);
  return std::chrono::milliseconds(pick(rng));
}

}  // namespace velk::agent
