#include "proxy/internal/paths/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace qv::paths {
namespace {

namespace fs = std::filesystem;

const char* const kVars[] = {"QUORVALENT_DATA_DIR", "XDG_DATA_HOME", "HOME", "XDG_CONFIG_HOME"};

// Saves the variables the package reads and puts them back afterwards, and
// gives each test a fresh temporary folder that is removed at the end.
class PathsTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_[name] = v == nullptr ? std::nullopt : std::optional<std::string>(v);
      ::unsetenv(name);
    }
    char tmpl[] = "/tmp/qv_paths_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Sets each variable; an empty value is set as empty, not unset.
  static void SetEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : kVars) ::unsetenv(name);
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Points HOME at tmp_/home (legacy folder tmp_/home/.config/quorvalent-proxy)
  // and the data directory at tmp_/data.
  void UseTempHome() {
    SetEnv({{"HOME", tmp_ + "/home"}, {"QUORVALENT_DATA_DIR", data()}});
    fs::create_directories(legacy());
  }
  std::string legacy() const { return tmp_ + "/home/.config/quorvalent-proxy"; }
  std::string data() const { return tmp_ + "/data"; }

  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string tmp_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(PathsTest, LocationsFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string data_dir;
    std::string legacy;
  };
  const Case cases[] = {
      {{{"QUORVALENT_DATA_DIR", "rel/dir"}}, "rel/dir", ""},
      {{{"QUORVALENT_DATA_DIR", "/tmp/x/"}, {"XDG_DATA_HOME", "/xdg"}}, "/tmp/x/", ""},
      {{{"QUORVALENT_DATA_DIR", "/a//b/../c"}}, "/a//b/../c", ""},
      {{{"QUORVALENT_DATA_DIR", ""}, {"XDG_DATA_HOME", "/xdg/"}, {"HOME", "/home/u"}},
       "/xdg/quorvalent",
       "/home/u/.config/quorvalent-proxy"},
      {{{"XDG_DATA_HOME", "rel"}}, "rel/quorvalent", ""},
      {{{"QUORVALENT_DATA_DIR", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/quorvalent",
       "/home/u/.config/quorvalent-proxy"},
      {{{"HOME", "/home/u/"}, {"XDG_CONFIG_HOME", "/conf//"}},
       "/home/u/.local/share/quorvalent",
       "/conf/quorvalent-proxy"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "conf"}}, "/home/u/.local/share/quorvalent", ""},
      {{{"HOME", ""}}, "quorvalent-data", ""},
      {{}, "quorvalent-data", ""},
      {{{"XDG_CONFIG_HOME", "/conf"}}, "quorvalent-data", "/conf/quorvalent-proxy"},
  };
  for (const Case& c : cases) {
    SetEnv(c.env);
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(DataDir(), c.data_dir) << label;
    EXPECT_EQ(LegacyDataDir(), c.legacy) << label;
  }
}

TEST_F(PathsTest, FilesUnderDataDir) {
  SetEnv({{"HOME", "/home/u"}});
  EXPECT_EQ(StateFile(), "/home/u/.local/share/quorvalent/state.json");
  EXPECT_EQ(LogFile(), "/home/u/.local/share/quorvalent/proxy.log");
  EXPECT_EQ(WebUITokenFile(), "/home/u/.local/share/quorvalent/webui-token");
  EXPECT_EQ(BrowsersDir(), "/home/u/.local/share/quorvalent/browsers");
  EXPECT_EQ(ChromiumDir("1200"), "/home/u/.local/share/quorvalent/browsers/chromium-1200");

  // The joined paths are cleaned even where DataDir() itself is not.
  SetEnv({{"QUORVALENT_DATA_DIR", "/tmp/x/"}});
  EXPECT_EQ(StateFile(), "/tmp/x/state.json");
  SetEnv({{"QUORVALENT_DATA_DIR", "rel/./dir/"}});
  EXPECT_EQ(ChromiumDir("1200"), "rel/dir/browsers/chromium-1200");
  // Each call reads the environment afresh.
  SetEnv({{"QUORVALENT_DATA_DIR", "/other"}});
  EXPECT_EQ(WebUITokenFile(), "/other/webui-token");
}

TEST_F(PathsTest, MigrateCopiesTreeWithPrivateModes) {
  UseTempHome();
  WriteFile(legacy() + "/a.txt", "abc");
  fs::create_directory(legacy() + "/sub");
  WriteFile(legacy() + "/sub/b.txt", "hello");
  ::chmod((legacy() + "/a.txt").c_str(), 0644);

  MigrateResult got = MigrateLegacy();
  ASSERT_FALSE(got.error.has_value()) << got.error->message();
  EXPECT_EQ(got.files, 2);
  EXPECT_EQ(got.bytes, 8);
  EXPECT_EQ(ReadAll(data() + "/a.txt"), "abc");
  EXPECT_EQ(ReadAll(data() + "/sub/b.txt"), "hello");
  EXPECT_EQ(Mode(data()), 0700);
  EXPECT_EQ(Mode(data() + "/sub"), 0700);
  EXPECT_EQ(Mode(data() + "/a.txt"), 0600);
  EXPECT_EQ(Mode(data() + "/sub/b.txt"), 0600);
  // The legacy tree stays as it was.
  EXPECT_EQ(ReadAll(legacy() + "/a.txt"), "abc");
  EXPECT_EQ(ReadAll(legacy() + "/sub/b.txt"), "hello");
  EXPECT_EQ(Mode(legacy() + "/a.txt"), 0644);

  // Now the data directory is not empty: a second run copies nothing.
  WriteFile(legacy() + "/c.txt", "new");
  got = MigrateLegacy();
  EXPECT_FALSE(got.error.has_value());
  EXPECT_EQ(got.files, 0);
  EXPECT_FALSE(fs::exists(data() + "/c.txt"));
}

TEST_F(PathsTest, MigrateCreatesMissingParents) {
  UseTempHome();
  SetEnv({{"HOME", tmp_ + "/home"}, {"QUORVALENT_DATA_DIR", tmp_ + "/deep/er/data"}});
  WriteFile(legacy() + "/a.txt", "abc");
  MigrateResult got = MigrateLegacy();
  ASSERT_FALSE(got.error.has_value()) << got.error->message();
  EXPECT_EQ(got.files, 1);
  EXPECT_EQ(ReadAll(tmp_ + "/deep/er/data/a.txt"), "abc");
}

TEST_F(PathsTest, MigrateDoesNothing) {
  struct Case {
    std::string name;
    std::function<void(PathsTest&)> setup;
  };
  const Case cases[] = {
      {"data dir has an empty folder",
       [](PathsTest& t) {
         fs::create_directories(t.data() + "/x");
         WriteFile(t.legacy() + "/a.txt", "abc");
       }},
      {"data dir has a file",
       [](PathsTest& t) {
         fs::create_directories(t.data());
         WriteFile(t.data() + "/keep", "");
         WriteFile(t.legacy() + "/a.txt", "abc");
       }},
      {"legacy is a file",
       [](PathsTest& t) {
         fs::remove_all(t.legacy());
         WriteFile(t.legacy(), "not a folder");
       }},
      {"legacy missing", [](PathsTest& t) { fs::remove_all(t.legacy()); }},
      {"data dir is the legacy dir",
       [](PathsTest& t) {
         WriteFile(t.legacy() + "/a.txt", "abc");
         SetEnv({{"HOME", t.tmp_ + "/home"}, {"QUORVALENT_DATA_DIR", t.legacy()}});
       }},
      {"no config dir",
       [](PathsTest& t) {
         WriteFile(t.legacy() + "/a.txt", "abc");
         SetEnv({{"HOME", ""}, {"QUORVALENT_DATA_DIR", t.data()}});
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp_ + "/home");
    fs::remove_all(data());
    UseTempHome();
    c.setup(*this);
    MigrateResult got = MigrateLegacy();
    EXPECT_FALSE(got.error.has_value()) << c.name << ": " << got.error->message();
    EXPECT_EQ(got.files, 0) << c.name;
    EXPECT_EQ(got.bytes, 0) << c.name;
    EXPECT_FALSE(fs::exists(data() + "/a.txt")) << c.name;
  }
}

TEST_F(PathsTest, MigrateFollowsFileSymlinksAndSkipsSpecialFiles) {
  UseTempHome();
  WriteFile(tmp_ + "/outside.txt", "outside");
  WriteFile(legacy() + "/a.txt", "abc");
  fs::create_symlink(tmp_ + "/outside.txt", legacy() + "/b-link");
  ASSERT_EQ(::mkfifo((legacy() + "/c-fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", legacy() + "/d-devnull");
  fs::create_directories(tmp_ + "/elsewhere");
  WriteFile(tmp_ + "/elsewhere/secret", "x");
  fs::create_symlink(tmp_ + "/elsewhere", legacy() + "/e-dirlink");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = legacy() + "/f-sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  WriteFile(legacy() + "/g.txt", "last");

  // A FIFO without a writer would block a plain open forever; the test's
  // timeout catches a regression.
  MigrateResult got = MigrateLegacy();
  ::close(sock);
  EXPECT_EQ(got.files, 3);
  EXPECT_EQ(got.bytes, 3 + 7 + 4);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(), "skip " + legacy() + "/c-fifo: not a regular file");
  EXPECT_EQ(ReadAll(data() + "/b-link"), "outside");
  EXPECT_FALSE(fs::is_symlink(data() + "/b-link"));
  EXPECT_EQ(Mode(data() + "/b-link"), 0600);
  EXPECT_EQ(ReadAll(data() + "/g.txt"), "last");
  for (const char* skipped : {"/c-fifo", "/d-devnull", "/e-dirlink", "/f-sock"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(data() + skipped))) << skipped;
  }
}

TEST_F(PathsTest, MigrateStopsAtFirstFailure) {
  UseTempHome();
  WriteFile(legacy() + "/a.txt", "abc");
  fs::create_symlink(tmp_ + "/missing", legacy() + "/b-dangling");
  WriteFile(legacy() + "/c.txt", "never");
  MigrateResult got = MigrateLegacy();
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(), "stat " + legacy() + "/b-dangling: no such file or directory");
  EXPECT_EQ(got.files, 1);
  EXPECT_EQ(got.bytes, 3);
  EXPECT_FALSE(fs::exists(data() + "/c.txt"));
}

TEST_F(PathsTest, MigrateReportsUnusableDataDir) {
  UseTempHome();
  WriteFile(legacy() + "/a.txt", "abc");
  WriteFile(tmp_ + "/plainfile", "");
  SetEnv({{"HOME", tmp_ + "/home"}, {"QUORVALENT_DATA_DIR", tmp_ + "/plainfile/data"}});
  MigrateResult got = MigrateLegacy();
  ASSERT_TRUE(got.error.has_value());
  const std::string prefix = "mkdir " + tmp_ + "/plainfile/data: ";
  EXPECT_EQ(got.error->message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(got.files, 0);
}

}  // namespace
}  // namespace qv::paths
