/*
 * Tests the install marker in a fresh temporary directory per test: a missing file reads as the
 * zero Marker, malformed or wrongly typed content is an error, member names match without regard
 * to case and unknown members are ignored, and a write replaces longer earlier content, keeps its
 * indented layout and mode 0600, and shows the time in the zone TZ selects while reading back the
 * same instant.
 */
#include "proxy/internal/browserinstall/browserinstall.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "proxy/base/files.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::browserinstall {
namespace {

using namespace std::chrono;

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-marker-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Plants raw text with WriteFileAtomic rather than Write, so tests can store content Write would
  // never produce.
  void Put(const std::string& text) { ASSERT_TRUE(WriteFileAtomic(Path(dir_), text)); }

  std::string dir_;
};

TEST_F(MarkerTest, MissingFileIsNotInstalledWithoutError) {
  auto m = Read(dir_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, Marker{});
}

TEST_F(MarkerTest, CorruptMarkerIsAnError) {
  // Each text fails a different way: not an object, truncated, empty, a member of the wrong kind,
  // or a time that is not RFC 3339 text.
  for (const char* text : {
           "[]",
           "[true]",
           "{\"installed\": true",
           "",
           "{\"installed\": \"yes\"}",
           "{\"installed\": true, \"proxy_version\": 3}",
           "{\"installed\": true, \"installed_at\": \"yesterday\"}",
           "{\"installed\": true, \"installed_at\": 1700000000}",
       }) {
    SCOPED_TRACE(text);
    Put(text);
    auto m = Read(dir_);
    EXPECT_FALSE(m);
  }
}

TEST_F(MarkerTest, ReadMatchesNamesWithoutCaseAndIgnoresOthers) {
  // A null "installed_at" is accepted and leaves the zero time, unlike a member of the wrong kind.
  Put(R"({"Installed": true, "PROXY_VERSION": "1.2", "extra": [1], "installed_at": null})");
  auto m = Read(dir_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->installed);
  EXPECT_EQ(m->proxy_version, "1.2");
  EXPECT_EQ(m->installed_at, SystemTime{});
}

TEST_F(MarkerTest, WriteThenReadRoundTripsInPlaceWithItsLayout) {
  // A longer earlier marker must not leave a tail behind the new content.
  ASSERT_TRUE(Write(dir_, true, std::string(200, 'v'), system_clock::now()));

  // The 123456789 ns part has no trailing zeros, so all nine fraction digits are written and must
  // survive the round trip.
  const SystemTime at = SystemTime{seconds{1781234567}} + nanoseconds{123456789};
  ASSERT_TRUE(Write(dir_, true, "0.1.10-beta", at));

  auto m = Read(dir_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (Marker{.installed = true, .proxy_version = "0.1.10-beta", .installed_at = at}));

  auto text = ReadFile(Path(dir_));
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->starts_with("{\n  \"installed\": true,\n  \"proxy_version\": \"0.1.10-beta\",\n"
                        "  \"installed_at\": \""))
      << *text;
  EXPECT_TRUE(text->ends_with("\"\n}")) << *text;

  struct stat st;
  ASSERT_EQ(stat(Path(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MarkerTest, TimeIsWrittenInTheLocalZone) {
  struct Case {
    const char* tz;
    const char* want;
  };
  const SystemTime at = SystemTime{seconds{1781234567}} + milliseconds{500};
  // POSIX TZ signs are inverted: "XYZ-2" is two hours east, so 03:22:47Z shows as 05:22:47+02:00,
  // and "XYZ+5:30" gives 21:52:47-05:30 the day before; 500 ms trims to ".5".
  for (const Case& c : {Case{"UTC0", "\"installed_at\": \"2026-06-12T03:22:47.5Z\""},
                        Case{"XYZ-2", "\"installed_at\": \"2026-06-12T05:22:47.5+02:00\""},
                        Case{"XYZ+5:30", "\"installed_at\": \"2026-06-11T21:52:47.5-05:30\""}}) {
    SCOPED_TRACE(c.tz);
    testsupport::ScopedEnv tz("TZ", c.tz);
    // localtime_r only sees the new TZ after tzset reloads it.
    tzset();
    ASSERT_TRUE(Write(dir_, true, "v", at));
    auto text = ReadFile(Path(dir_));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(c.want), std::string::npos) << *text;
    auto m = Read(dir_);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->installed_at, at);
  }
  // Loads the zone again from whatever TZ holds once the loop's ScopedEnv is gone.
  tzset();
}

}  // namespace
}  // namespace qv::browserinstall
