#include "proxy/browser/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace qv::browser {
namespace {

TEST(TempFolderTest, LongTemporaryFoldersGiveWayToAShortOne) {
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const std::string sixty = "/home/firstname.lastname/.cache/tmpdir/" + std::string(21, 'n');
  ASSERT_EQ(sixty.size(), 60u);
  struct Case {
    std::optional<std::string> tmpdir;
    size_t room;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, 80, "/tmp"},           {"", 80, "/tmp"},
      {"/var/tmp/", 80, "/var/tmp"},        {sixty, kMaxSocketPath - 60, sixty},
      {sixty, kMaxSocketPath - 59, "/tmp"}, {sixty, 30 + kBrowserSocketRoom, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)") + " room " + std::to_string(c.room));
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    Result<std::string> base = ShortTempBase(c.room);
    ASSERT_TRUE(base.has_value()) << base.error().message();
    EXPECT_EQ(*base, c.want);
  }
  EXPECT_FALSE(ShortTempBase(kMaxSocketPath).has_value());
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace qv::browser
