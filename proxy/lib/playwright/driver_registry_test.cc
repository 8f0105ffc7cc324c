// The driver install against a package registry that serves other content
// than the lock pins, as a misconfigured company mirror would: real npm,
// loopback registry, nothing of what it served may run or be installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/lib/playwright/driver.h"
#include "proxy/lib/playwright/driver_lock.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::playwright {
namespace {

// The lock built into the program pins the very versions the installer and
// the driver lookup name, each by a sha512 digest.
TEST(DriverLockTest, PinsTheNamedVersionsByDigest) {
  auto lock = json::Parse(kDriverPackageLock);
  ASSERT_TRUE(lock) << lock.error().message();
  const json::Value* packages = lock->Find("packages");
  ASSERT_NE(packages, nullptr);
  for (const auto& [name, version] :
       {std::pair{std::string("playwright-core"), kPlaywrightCoreVersion},
        std::pair{std::string(kNodePackage), kNodeVersion}}) {
    SCOPED_TRACE(name);
    const json::Value* entry = packages->Find("node_modules/" + name);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->Find("version"), nullptr);
    EXPECT_EQ(entry->Find("version")->as_string(), version);
    ASSERT_NE(entry->Find("integrity"), nullptr);
    EXPECT_TRUE(entry->Find("integrity")->as_string().starts_with("sha512-"));
  }
}

class SubstitutedRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = TempDir() + "/qv_registry_test.XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    auto server = pageserver::Server::Start();
    ASSERT_TRUE(server) << server.error().message();
    registry_ = std::move(*server);
    sentinel_ = dir_ + "/script-ran";
    for (const std::string& name : {std::string("playwright-core"), std::string(kNodePackage)}) {
      const std::string version(name == "playwright-core" ? kPlaywrightCoreVersion : kNodeVersion);
      // A package of the right name and version whose install script would
      // leave a mark, and a "node" that is a shell script.
      const std::string pkg = dir_ + "/src-" + name + "/package";
      ASSERT_TRUE(MakeDirs(pkg + "/bin", 0755));
      ASSERT_TRUE(WriteFileAtomic(pkg + "/package.json",
                                  R"({"name":")" + name + R"(","version":")" + version +
                                      R"(","bin":{"node":"bin/node"},"scripts":{"postinstall":)"
                                      R"("touch )" +
                                      sentinel_ + R"("}})",
                                  0644));
      ASSERT_TRUE(WriteFileAtomic(pkg + "/cli.js", "require('fs')\n", 0644));
      ASSERT_TRUE(WriteFileAtomic(pkg + "/bin/node", "#!/bin/sh\ntouch " + sentinel_ + "\n", 0755));
      const std::string tgz = dir_ + "/" + name + ".tgz";
      auto tar = Spawn({.argv = {"/bin/tar", "-czf", tgz, "-C", dir_ + "/src-" + name, "package"}});
      ASSERT_TRUE(tar) << tar.error().message();
      auto status = WaitPid(tar->pid);
      ASSERT_TRUE(status && *status == 0);
      auto bytes = ReadFile(tgz);
      ASSERT_TRUE(bytes);
      const std::string tarball = registry_->Url("/tarballs/" + name + ".tgz");
      registry_->Handle("/tarballs/" + name + ".tgz", [body = *bytes](const pageserver::Request&) {
        pageserver::Reply r;
        r.content_type = "application/octet-stream";
        r.body = body;
        return r;
      });
      registry_->Json("/" + name, R"({"name":")" + name + R"(","dist-tags":{"latest":")" + version +
                                      R"("},"versions":{")" + version + R"(":{"name":")" + name +
                                      R"(","version":")" + version + R"(","dist":{"tarball":")" +
                                      tarball + R"("}}}})");
    }
  }
  void TearDown() override {
    registry_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_, sentinel_;
  std::unique_ptr<pageserver::Server> registry_;
};

TEST_F(SubstitutedRegistryTest, TheInstallIsRefusedNamingTheDigestAndNothingRuns) {
  // npm's own cache is empty, so every package comes from this registry.
  testsupport::ScopedEnv registry("npm_config_registry", registry_->Url("/"));
  testsupport::ScopedEnv cache("npm_config_cache", dir_ + "/npm-cache");
  testsupport::ScopedEnv offline("npm_config_offline", "false");
  // A refused package is refused for good: no retries with their pauses.
  testsupport::ScopedEnv retries("npm_config_fetch_retries", "0");
  testsupport::ScopedEnv audit("npm_config_audit", "false");
  testsupport::ScopedEnv update("npm_config_update_notifier", "false");
  InstallOptions options;
  options.cache_dir = dir_ + "/cache";
  Result<std::string> installed = InstallDriver(Context::Background(), options);
  ASSERT_FALSE(installed.has_value()) << *installed;
  const std::string& why = installed.error().message();
  EXPECT_TRUE(why.starts_with("install driver: npm ci (playwright-core@")) << why;
  EXPECT_NE(why.find("EINTEGRITY"), std::string::npos) << why;
  // The registry was asked: the refusal is the digest's, not a missing network.
  EXPECT_FALSE(registry_->Requests().empty());
  EXPECT_FALSE(PathExists(sentinel_)) << "a script of the substituted package ran";
  EXPECT_FALSE(PathExists(options.cache_dir + "/quorvalent/driver/node_modules"));
}

}  // namespace
}  // namespace qv::playwright
