#include "proxy/base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

const Sentinel kErrNoEntry{"no entry"};
const Sentinel kErrNoEntryTwin{"no entry"};
const Sentinel kErrOther{"other"};

TEST(ErrorTest, WrapBuildsPrefixedTextAndKeepsCause) {
  Error e = Wrap(Wrap(Error(kErrNoEntry), "token store"), "svc");
  EXPECT_EQ(e.message(), "svc: token store: no entry");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "token store: no entry");
  ASSERT_NE(e.cause()->cause(), nullptr);
  EXPECT_EQ(e.cause()->cause()->sentinel(), &kErrNoEntry);
  // The wrapper is not itself the sentinel, it only wraps it.
  EXPECT_EQ(e.sentinel(), nullptr);
}

TEST(ErrorTest, IsFindsSentinelAtAnyDepth) {
  Error e(kErrNoEntry);
  for (int i = 0; i < 5; ++i) {
    e = Wrap(e, "layer");
    EXPECT_TRUE(Is(e, kErrNoEntry)) << e.message();
    EXPECT_FALSE(Is(e, kErrOther));
  }
  EXPECT_FALSE(Is(Error("no entry"), kErrNoEntry)) << "a plain text is no sentinel";
}

TEST(ErrorTest, SentinelsAreIdentifiedByAddressNotText) {
  EXPECT_TRUE(Is(Error(kErrNoEntry), kErrNoEntry));
  EXPECT_FALSE(Is(Error(kErrNoEntry), kErrNoEntryTwin));
  EXPECT_FALSE(Is(Wrap(Error(kErrNoEntryTwin), "x"), kErrNoEntry));
}

TEST(ErrorTest, WithCauseKeepsOwnTextAndChain) {
  Error e = Error::WithCause("lookup of \"a\" failed (no entry)", Wrap(Error(kErrNoEntry), "db"));
  EXPECT_EQ(e.message(), "lookup of \"a\" failed (no entry)");
  EXPECT_TRUE(Is(e, kErrNoEntry));
  EXPECT_TRUE(Is(Wrap(e, "svc"), kErrNoEntry));
  EXPECT_EQ(Wrap(e, "svc").message(), "svc: lookup of \"a\" failed (no entry)");
}

TEST(ErrorTest, ResultAndStatusCarryErrors) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Err(kErrNoEntry);
    return 7;
  };
  ASSERT_TRUE(f(false));
  EXPECT_EQ(*f(false), 7);
  Result<int> r = f(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNoEntry));
  Status s = Err("bad input");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "bad input");
  EXPECT_TRUE(Ok());
}

TEST(ErrorTest, CopiesShareNothingObservable) {
  Error a = Wrap(Error(kErrNoEntry), "a");
  Error b = a;
  a = Error("replaced");
  EXPECT_EQ(b.message(), "a: no entry");
  EXPECT_TRUE(Is(b, kErrNoEntry));
}

}  // namespace
}  // namespace qv
