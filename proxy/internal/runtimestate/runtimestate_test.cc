#include "proxy/internal/runtimestate/runtimestate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "proxy/base/files.h"
#include "proxy/base/rfc3339.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::runtimestate {
namespace {

class RuntimeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-runtimestate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // A data directory two levels below an existing folder: the write has
    // to create it.
    data_dir_ = root_ + "/a/quorvalent";
    env_.emplace("QUORVALENT_DATA_DIR", data_dir_);
  }
  void TearDown() override {
    env_.reset();
    std::filesystem::remove_all(root_);
  }
  std::string StatePath() const { return data_dir_ + "/state.json"; }

  static SystemTime At(std::string_view rfc3339) {
    auto t = ParseRFC3339(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return t.value_or(SystemTime{});
  }

  std::string root_;
  std::string data_dir_;
  std::optional<testsupport::ScopedEnv> env_;
};

TEST_F(RuntimeStateTest, RecordWritesExactTextAndModes) {
  // The fraction keeps only the digits it needs; an offset time is written
  // in UTC.
  ASSERT_TRUE(RecordTunnelConnect(At("2026-03-04T07:08:09.120000000+02:00")));

  auto text = ReadFile(StatePath());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"last_tunnel_connect_at\": \"2026-03-04T05:08:09.12Z\",\n"
            "  \"schema_version\": 1\n"
            "}");

  struct stat st {};
  ASSERT_EQ(::stat(StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto loaded = Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->last_tunnel_connect_at, At("2026-03-04T05:08:09.12Z"));
  EXPECT_EQ(loaded->schema_version, 1);
}

TEST_F(RuntimeStateTest, RecordReplacesEarlierStateWithoutLeftovers) {
  ASSERT_TRUE(RecordTunnelConnect(At("2026-01-01T00:00:00.123456789Z")));
  ASSERT_TRUE(RecordTunnelConnect(At("2026-01-02T00:00:00Z")));
  auto loaded = Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->last_tunnel_connect_at, At("2026-01-02T00:00:00Z"));
  // Only the state file itself: no temporary file left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_dir_)) {
    EXPECT_EQ(e.path().filename(), "state.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A file that already says what would be written is not written again:
// the file replaced is a new one, the one left alone keeps its identity.
TEST_F(RuntimeStateTest, RecordWritesOnlyWhenTheContentChanges) {
  auto inode = [this] {
    struct stat st {};
    EXPECT_EQ(::stat(StatePath().c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_TRUE(RecordTunnelConnect(At("2026-01-01T00:00:00Z")));
  const auto first = inode();
  ASSERT_TRUE(RecordTunnelConnect(At("2026-01-01T02:00:00+02:00")));
  EXPECT_EQ(inode(), first);
  ASSERT_TRUE(RecordTunnelConnect(At("2026-01-01T00:00:01Z")));
  EXPECT_NE(inode(), first);
  auto loaded = Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->last_tunnel_connect_at, At("2026-01-01T00:00:01Z"));
}

TEST_F(RuntimeStateTest, RecordFailsWhenDataDirCannotBeMade) {
  ASSERT_TRUE(MakeDirs(root_ + "/a"));
  ASSERT_TRUE(WriteFileAtomic(data_dir_, "not a folder"));
  EXPECT_FALSE(RecordTunnelConnect(At("2026-01-01T00:00:00Z")).has_value());
}

TEST_F(RuntimeStateTest, LoadReadsLenientlyAndFallsBackToZero) {
  const State zero{};
  const State recorded{At("2026-05-06T07:08:09.5Z"), 1};
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    State want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, zero},
      {"empty", "", zero},
      {"not json", "{\"last_tunnel_connect_at\":", zero},
      {"array", "[]", zero},
      {"null document", "null", zero},
      {"exact keys", R"({"last_tunnel_connect_at":"2026-05-06T07:08:09.5Z","schema_version":1})",
       recorded},
      {"keys in another case, unknown member",
       R"({"Last_Tunnel_Connect_At":"2026-05-06T09:08:09.5+02:00","SCHEMA_VERSION":1,"x":[1]})",
       recorded},
      {"null members", R"({"last_tunnel_connect_at":null,"schema_version":null})", zero},
      {"time as number", R"({"last_tunnel_connect_at":12,"schema_version":1})", zero},
      {"time not rfc 3339", R"({"last_tunnel_connect_at":"yesterday","schema_version":1})", zero},
      {"schema as string",
       R"({"last_tunnel_connect_at":"2026-05-06T07:08:09.5Z","schema_version":"1"})", zero},
      {"schema as fraction",
       R"({"last_tunnel_connect_at":"2026-05-06T07:08:09.5Z","schema_version":1.5})", zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(StatePath());
    if (c.file) {
      ASSERT_TRUE(MakeDirs(data_dir_));
      ASSERT_TRUE(WriteFileAtomic(StatePath(), *c.file));
    }
    auto loaded = Load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, c.want);
  }
}

}  // namespace
}  // namespace qv::runtimestate
