#include "proxy/mcp/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/log.h"

namespace qv::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An upload that holds its file until its context ends, as one to a broker
// that never answers; it says when it has the file.
class HangingUploader : public ScreenshotUploader {
 public:
  Result<std::string> UploadScreenshot(const Context& ctx, std::string_view,
                                       std::string_view png_path, std::string_view) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      paths_.emplace_back(png_path);
    }
    cv_.notify_all();
    ctx.Wait();
    return Err(*ctx.Err());
  }
  // The files handed over, once `n` uploads have started.
  std::vector<std::string> WaitForUploads(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return paths_.size() >= n; });
    return paths_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
};

class PendingUploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-shots.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_tmpdir_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", dir_.c_str(), 1);
    SetLogger(NewTextLogger(LogLevel::kDebug, [this](std::string_view line) {
      std::lock_guard<std::mutex> l(log_mu_);
      log_ += std::string(line) + "\n";
    }));
  }
  void TearDown() override {
    SetLogger(nullptr);
    ResumeUploadsForTesting();
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string Log() {
    std::lock_guard<std::mutex> l(log_mu_);
    return log_;
  }
  size_t FilesLeft() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }

  std::string dir_, old_tmpdir_;
  std::mutex log_mu_;
  std::string log_;
};

// A stop while a bug's screenshot and a live frame are still uploading ends
// both, leaves no picture of the app's page behind, and says which bug
// stays without its screenshot; an upload asked for after the stop is
// refused before it writes anything.
TEST_F(PendingUploadsTest, AStopEndsEveryUploadAndRemovesItsFile) {
  HangingUploader uploader;
  Result<std::string> bug_result = std::string(), live_result = std::string();
  std::thread bug([&] {
    bug_result = UploadPNGViaTempFile(Context::Background(), uploader, "s-1", "PNGDATA", "bug", 41);
  });
  std::thread live([&] {
    live_result = UploadPNGViaTempFile(Context::Background(), uploader, "s-1", "PNGDATA", "live");
  });
  const std::vector<std::string> files = uploader.WaitForUploads(2);
  for (const std::string& f : files) {
    EXPECT_TRUE(std::filesystem::path(f).filename().string().starts_with(
        "quorvalent-shot-" + std::to_string(getpid()) + "-"))
        << f;
    EXPECT_TRUE(std::filesystem::exists(f)) << f;
  }

  EndPendingUploads();
  bug.join();
  live.join();
  ASSERT_FALSE(bug_result);
  EXPECT_TRUE(Is(bug_result.error(), kErrUploadStopped)) << bug_result.error().message();
  ASSERT_FALSE(live_result);
  EXPECT_TRUE(Is(live_result.error(), kErrUploadStopped)) << live_result.error().message();
  EXPECT_EQ(FilesLeft(), 0u);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("the bug stays without a screenshot"));
  EXPECT_THAT(log, HasSubstr("bug_id=41"));

  auto late = UploadPNGViaTempFile(Context::Background(), uploader, "s-1", "PNGDATA", "bug", 42);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrUploadStopped));
  EXPECT_EQ(FilesLeft(), 0u);
  EXPECT_EQ(uploader.WaitForUploads(2).size(), 2u);
}

// The caller's own deadline is no stop: its failure is the uploader's, and
// no bug is said to be left by a stop.
TEST_F(PendingUploadsTest, TheCallersOwnEndIsNotAStop) {
  HangingUploader uploader;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&, c = cancel] {
    uploader.WaitForUploads(1);
    c();
  });
  auto r = UploadPNGViaTempFile(ctx, uploader, "s-1", "PNGDATA", "bug", 7);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), kErrUploadStopped)) << r.error().message();
  EndPendingUploads();
  EXPECT_THAT(Log(), Not(HasSubstr("bug_id=7")));
  EXPECT_EQ(FilesLeft(), 0u);
}

// A start removes the screenshots of runs that no longer exist, whatever
// their age, and leaves those of processes still running and every other
// file.
TEST_F(PendingUploadsTest, AStartRemovesOnlyWhatEndedRunsLeft) {
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  auto plant = [this](const std::string& name) {
    std::ofstream(dir_ + "/" + name) << "PNG";
    return dir_ + "/" + name;
  };
  const std::string ended = plant("quorvalent-shot-" + std::to_string(gone) + "-a1b2c3.png");
  const std::string older = plant("quorvalent-shot-Xy12Zq.png");
  const std::string running = plant("quorvalent-shot-" + std::to_string(getpid()) + "-d4e5f6.png");
  const std::string other = plant("someone-else.png");
  EXPECT_EQ(RemoveLeftoverScreenshots(), 2);
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace qv::mcp
