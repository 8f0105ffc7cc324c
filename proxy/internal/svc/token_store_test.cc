/*
 * Tests the exact backend names OpenStore accepts, where the file backend lives, the keyring's
 * fallback hint and the exact-match tunnel scope rule.
 */
#include "proxy/internal/svc/token_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/base/files.h"
#include "proxy/internal/svc/test_support.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::svc {
namespace {

using ::testing::StartsWith;

TEST(OpenStoreTest, UnknownNamesAreRefusedExactly) {
  svc::testing::TempDir dir;
  // Each name misses a valid one only by case, emptiness, spelling or a trailing space, so every
  // one must reach the unknown-name error.
  const char* names[] = {"Auto", "FILE", "", "keychain", "file "};
  for (const char* name : names) {
    auto s = OpenStore(name, dir.path());
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message(), "unknown --storage value " + std::string("\"") + name +
                                       "\" (valid: auto, keyring, file)");
  }
}

TEST(OpenStoreTest, FileBackendLivesInTheDataDirectory) {
  svc::testing::TempDir dir;
  // The data folder does not exist yet; opening the file backend must create it.
  const std::string data = dir.Join("data");
  auto s = OpenStore("file", data);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(PathExists(data));
  // A fresh store has no token file, so Load reports kErrNoEntry rather than corruption.
  auto loaded = (*s)->Load("box");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), tokenstore::kErrNoEntry));
}

TEST(OpenStoreTest, KeyringWithoutASessionBusExplainsTheFallback) {
  svc::testing::TempDir dir;
  // Points the session bus at a socket path that was never created, so the keyring cannot be
  // reached.
  testsupport::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Join("no-bus-here"));
  auto s = OpenStore("keyring", dir.path());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              StartsWith("no platform keystore available; pass --storage file to use the "
                         "encrypted-file fallback: "));
}

TEST(ScopesAllowTunnelTest, EmptyOrExactTunnelEntryPasses) {
  struct Case {
    std::vector<std::string> scopes;
    bool allowed;
  };
  // Case, trailing space and a "tunnel:" prefix all fail: only an exact entry or an empty list
  // passes.
  const Case cases[] = {
      {{}, true},
      {{"tunnel"}, true},
      {{"agent:read", "tunnel"}, true},
      {{"agent:read", "agent:write"}, false},
      {{"Tunnel"}, false},
      {{"tunnel "}, false},
      {{"tunnel:read"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScopesAllowTunnel(c.scopes), c.allowed) << ::testing::PrintToString(c.scopes);
  }
}

}  // namespace
}  // namespace qv::svc
