/*
 * Checks that prefixes add text to an error without hiding which error, or which kind, lies
 * beneath. Is finds a particular error and Has finds a kind, neither by comparing text.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

// Static, so that each call returns the same sentinel to compare with.
const Error& errFixed() {
  static const Error e = Error::Sentinel("fixed thing");
  return e;
}
const ErrorKind kTestKind{"test"};

TEST(Error, WrappingKeepsIdentityAndText) {
  Error wrapped = Error::Prefix("outer", Error::Prefix("inner", errFixed()));
  EXPECT_EQ(wrapped.message(), "outer: inner: fixed thing");
  EXPECT_TRUE(wrapped.Is(errFixed()));
  EXPECT_FALSE(Error("fixed thing").Is(errFixed())) << "same text is not the same error";
  Error flattened(fmt::format("outer: {}", errFixed()));
  EXPECT_FALSE(flattened.Is(errFixed())) << "the %v form drops the cause";
}

TEST(Error, KindIsFoundThroughWrapping) {
  Error typed = Error::OfKind(kTestKind, "gitlab said no");
  EXPECT_TRUE(Error::Prefix("a", typed).Has(kTestKind));
  EXPECT_FALSE(Error("gitlab said no").Has(kTestKind));
}

}  // namespace
}  // namespace velk
