#include "proxy/lib/playwright/driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "proxy/base/files.h"

namespace qv::playwright {
namespace {

// A fresh folder, removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    "/qv_driver_test.XXXXXX";
    if (::mkdtemp(t.data()) != nullptr) path_ = t;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void MakeDriver(const std::string& dir) {
  ASSERT_TRUE(MakeDirs(dir));
  std::ofstream(dir + "/cli.js") << "// driver\n";
}

TEST(FindDriverTest, TriesTheThreePlacesInOrder) {
  ScratchDir scratch;
  const std::string root = scratch.path();
  const std::string env_dir = root + "/env/playwright-core";
  const std::string exe_dir = root + "/tree/bin";
  const std::string tree_driver = root + "/tree/lib/quorvalent/driver/node_modules/playwright-core";
  const std::string cache = root + "/cache";
  const std::string cache_driver = cache + "/quorvalent/driver/node_modules/playwright-core";
  MakeDriver(env_dir);
  MakeDriver(tree_driver);
  MakeDriver(cache_driver);
  ASSERT_TRUE(MakeDirs(exe_dir));
  ASSERT_TRUE(MakeDirs(root + "/empty"));

  struct Case {
    DriverLookup lookup;
    std::string want;
  } cases[] = {
      {{env_dir, exe_dir, cache}, env_dir},
      // A variable that names no driver folder is passed over.
      {{root + "/empty", exe_dir, cache}, tree_driver},
      {{"", root + "/empty", cache}, cache_driver},
      {{"", "", cache}, cache_driver},
  };
  for (const Case& c : cases) {
    Result<std::string> got = FindDriverIn(c.lookup);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FindDriverTest, MissingDriverSaysWhereItLookedAndWhatToRun) {
  ScratchDir scratch;
  const std::string root = scratch.path();
  Result<std::string> got = FindDriverIn({root + "/nope", root + "/bin", root + "/cache"});
  ASSERT_FALSE(got.has_value());
  const std::string& m = got.error().message();
  EXPECT_NE(m.find(root + "/nope"), std::string::npos) << m;
  EXPECT_NE(m.find(root + "/lib/quorvalent/driver/node_modules/playwright-core"), std::string::npos)
      << m;
  EXPECT_NE(m.find(root + "/cache/quorvalent/driver/node_modules/playwright-core"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("run 'quorvalent-proxy install'"), std::string::npos) << m;
  EXPECT_NE(m.find("./dev deps"), std::string::npos) << m;
}

TEST(UserCacheDirTest, PrefersAnAbsoluteXdgCacheHome) {
  const char* old_xdg = std::getenv("XDG_CACHE_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_CACHE_HOME", "/xdg", 1);
  EXPECT_EQ(UserCacheDir(), "/xdg");
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  EXPECT_EQ(UserCacheDir(), "/home/u/.cache");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(UserCacheDir(), "/home/u/.cache");
  old_xdg ? (void)::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1)
          : (void)::unsetenv("XDG_CACHE_HOME");
  old_home ? (void)::setenv("HOME", saved_home.c_str(), 1) : (void)::unsetenv("HOME");
}

struct Recorded {
  std::vector<std::vector<std::string>> commands;
  int fail_at = -1;  // index of the command that exits 1
};

// Records the commands; "npm install --prefix P" leaves a driver in P, as
// npm does, unless `npm_installs_nothing`.
CommandRunner Recorder(Recorded& rec, bool npm_installs_nothing = false) {
  return [&rec, npm_installs_nothing](
             const Context&, const std::vector<std::string>& argv) -> Result<CommandResult> {
    const int index = static_cast<int>(rec.commands.size());
    rec.commands.push_back(argv);
    if (index == rec.fail_at) {
      return CommandResult{1 << 8, "lots of noise\nnpm ERR! code E404\nnpm ERR! 404 Not Found\n"};
    }
    if (argv.size() > 3 && argv[1] == "install" && argv[2] == "--prefix" && !npm_installs_nothing) {
      MakeDriver(argv[3] + "/node_modules/playwright-core");
    }
    return CommandResult{0, "ok\n"};
  };
}

TEST(InstallDriverTest, RunsNpmThenTheBrowserInstall) {
  ScratchDir scratch;
  const std::string cache = scratch.path();
  Recorded rec;
  InstallOptions options;
  options.cache_dir = cache;
  options.runner = Recorder(rec);
  Result<std::string> dir = InstallDriver(Context::Background(), options);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const std::string prefix = cache + "/quorvalent/driver";
  EXPECT_EQ(*dir, prefix + "/node_modules/playwright-core");
  EXPECT_TRUE(PathExists(prefix));
  ASSERT_EQ(rec.commands.size(), 2u);
  EXPECT_EQ(rec.commands[0], (std::vector<std::string>{"npm", "install", "--prefix", prefix,
                                                       "playwright-core@1.66.0"}));
  EXPECT_EQ(rec.commands[1],
            (std::vector<std::string>{"node", prefix + "/node_modules/playwright-core/cli.js",
                                      "install", "chromium"}));

  rec = {};
  options.with_deps = true;
  ASSERT_TRUE(InstallDriver(Context::Background(), options).has_value());
  ASSERT_EQ(rec.commands.size(), 2u);
  EXPECT_EQ(rec.commands[1],
            (std::vector<std::string>{"node", prefix + "/node_modules/playwright-core/cli.js",
                                      "install", "--with-deps", "chromium"}));
}

TEST(InstallDriverTest, FailingStepReportsCommandStatusAndOutput) {
  struct Case {
    int fail_at;
    size_t commands_run;
    std::string prefix;
  } cases[] = {
      {0, 1, "install driver: npm install playwright-core@1.66.0: exit status 1: lots of noise"},
      {1, 2, "install browsers: install chromium: exit status 1: lots of noise"},
  };
  for (const Case& c : cases) {
    Recorded rec;
    rec.fail_at = c.fail_at;
    InstallOptions options;
    ScratchDir scratch;
    options.cache_dir = scratch.path();
    options.runner = Recorder(rec);
    Result<std::string> dir = InstallDriver(Context::Background(), options);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(rec.commands.size(), c.commands_run);
    EXPECT_EQ(dir.error().message().rfind(c.prefix, 0), 0u) << dir.error().message();
    EXPECT_NE(dir.error().message().find("npm ERR! 404 Not Found"), std::string::npos);
  }
}

TEST(InstallDriverTest, NpmSuccessWithoutADriverIsAnError) {
  Recorded rec;
  InstallOptions options;
  ScratchDir scratch;
  options.cache_dir = scratch.path();
  options.runner = Recorder(rec, /*npm_installs_nothing=*/true);
  Result<std::string> dir = InstallDriver(Context::Background(), options);
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().message().find("holds no cli.js"), std::string::npos);
  EXPECT_EQ(rec.commands.size(), 1u);  // the browser install is not attempted
}

TEST(SpawnCommandRunnerTest, CollectsBothStreamsAndTheStatus) {
  CommandRunner run = SpawnCommandRunner();
  Result<CommandResult> r =
      run(Context::Background(), {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(WIFEXITED(r->wait_status));
  EXPECT_EQ(WEXITSTATUS(r->wait_status), 3);
  EXPECT_NE(r->output.find("out\n"), std::string::npos);
  EXPECT_NE(r->output.find("err\n"), std::string::npos);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  r = run(ctx, {"sleep", "30"});
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qv::playwright
