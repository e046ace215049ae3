/*
 * Draws twenty waits from a seeded generator, each between half and all of a step that doubles up
 * to the cap, then checks that a reset restores the first bound.
 */
#include "agent/backoff.h"

#include <gtest/gtest.h>

namespace velk::agent {
namespace {

using std::chrono::milliseconds;

TEST(Backoff, DoublesWithJitterUpToTheCapAndStartsOverAfterReset) {
  std::mt19937_64 rng(1);
  Backoff b;
  milliseconds step = backoffBase;
  for (int i = 0; i < 20; ++i) {
    auto d = b.Next(rng);
    EXPECT_GE(d, step / 2) << i;
    EXPECT_LE(d, step) << i;
    step = std::min(step * 2, milliseconds(backoffCap));
  }
  b.Reset();
  EXPECT_LE(b.Next(rng), backoffBase);
}

}  // namespace
}  // namespace velk::agent
