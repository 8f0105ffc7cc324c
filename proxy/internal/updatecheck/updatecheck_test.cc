/*
 * Runs Check against a local page server that serves the manifest at kPath, using an explicit curl
 * client. Each test sets the body or status served there, calls Check, and compares the returned
 * Result, the error, or the requests the server recorded. The cases cover checks that are skipped,
 * version ordering, manifests that fail to decode, a non-200 status, a refused connection and the
 * deadline.
 */
#include "proxy/internal/updatecheck/updatecheck.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "proxy/base/env.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::updatecheck {
namespace {

// The same path as in kDefaultManifestURL, so the manifest is served where the program would look
// for it.
constexpr char kPath[] = "/downloads/latest/VERSION";

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Each test gets its own server, and manifest_url points at it. If the server fails to start,
  // ASSERT_TRUE stops the test before any check runs.
  void SetUp() override {
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    options_.manifest_url = server_->Url(kPath);
    options_.http_client = httpclient::NewCurlClient();
  }

  std::unique_ptr<pageserver::Server> server_;
  Options options_;
  // A null value unsets the disable variable while the fixture lives. If it were left set in the
  // runner's environment, every Check would return nullopt and the update cases would fail.
  testsupport::ScopedEnv no_disable_{"QUORVALENT_DISABLE_UPDATE_CHECK", nullptr};
};

// "0" still disables the check, because Disabled() only tests for a non-empty value. "dev" and ""
// return before any version is parsed.
TEST_F(UpdateCheckTest, SkippedChecksMakeNoRequest) {
  server_->Json(kPath, R"({"version":"9.9.9"})");
  struct Case {
    const char* disable;
    const char* current;
  };
  for (const Case& c :
       {Case{"0", "0.1.0"}, Case{"1", "0.1.0"}, Case{nullptr, "dev"}, Case{nullptr, ""}}) {
    SCOPED_TRACE(std::string(c.disable ? c.disable : "(unset)") + " / " + c.current);
    testsupport::ScopedEnv env("QUORVALENT_DISABLE_UPDATE_CHECK", c.disable);
    auto r = Check(Context::Background(), c.current, options_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, std::nullopt);
  }
  // An empty request log shows that every skipped check returned before the client was called.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(UpdateCheckTest, OnlyANewerReleaseIsAnUpdate) {
  struct Case {
    const char* manifest;
    const char* current;
    std::optional<Result> want;
  };
  // The minor part has 40 digits, which is past 64 bits, while the whole text is 44 bytes. So
  // Number(), not the 64-byte limit, is what rejects it.
  const std::string long_digits = "1." + std::string(40, '9') + ".0";
  // A version of about 512 KiB sits under the 1 MiB read cap. The body decodes whole, and
  // ParseVersion's 64-byte limit is what rejects it.
  const std::string huge = R"({"version":"9.9.)" + std::string(1 << 19, '9') + R"("})";
  const std::string bounded_manifest = R"({"version":")" + long_digits + R"("})";
  // Worked example: "0.1.0" against "0.1.0-dev" has equal numbers, and ComparePreRelease("",
  // "dev") returns 1, so Newer is true. "0.2.0+other" against "0.2.0" drops the build part, the
  // two versions are equal, and there is no update.
  const Case cases[] = {
      {R"({"version":"0.1.10-beta","commit":"abc","build_date":"2026-01-01"})", "0.1.10-beta",
       std::nullopt},
      // Ordered as versions, not as text: 10 is after 9.
      {R"({"version":"0.1.10"})", "0.1.9", Result{true, "0.1.10", "0.1.9"}},
      {R"({"version":"0.1.9"})", "0.1.10", std::nullopt},
      {R"({"version":"0.0.1"})", "0.1.0-dev", std::nullopt},
      {R"({"version":"2.0.0"})", "10.0.0", std::nullopt},
      // The release of the numbers a development build carries is newer.
      {R"({"version":"0.1.0"})", "0.1.0-dev", Result{true, "0.1.0", "0.1.0-dev"}},
      {R"({"version":"0.2.0+build.7"})", "0.1.0", Result{true, "0.2.0+build.7", "0.1.0"}},
      {R"({"version":"0.2.0+other"})", "0.2.0", std::nullopt},
      // Pre-releases are not offered, however high their numbers.
      {R"({"version":"1.0.0-rc.1"})", "0.1.0", std::nullopt},
      // Not versions: no update, and nothing of them reaches a terminal.
      {R"({"version":"v2"})", "0.1.0", std::nullopt},
      {R"({"version":"v0.2.0"})", "0.1.0", std::nullopt},
      {R"({"version":"2"})", "0.1.0", std::nullopt},
      {R"({"version":"01.2.3"})", "0.1.0", std::nullopt},
      {R"({"version":"1.2.3\u001b[2J"})", "0.1.0", std::nullopt},
      {"{\"version\":\"9.9.9\\r\\n\\u0007\"}", "0.1.0", std::nullopt},
      {R"({"version":"1.2.3-"})", "0.1.0", std::nullopt},
      {R"({"version":"99999999999999999999999.0.0"})", "0.1.0", std::nullopt},
      {bounded_manifest.c_str(), "0.1.0", std::nullopt},
      {huge.c_str(), "0.1.0", std::nullopt},
      // A running version that is no version is behind nothing.
      {R"({"version":"9.9.9"})", "custom-build", std::nullopt},
      {R"({"VERSION":"0.3.0","unknown":{"x":1}})", "0.2.0", Result{true, "0.3.0", "0.2.0"}},
      {R"({"commit":"abc"})", "0.2.0", std::nullopt},
      {R"({"version":""})", "0.2.0", std::nullopt},
      {R"({"version":null})", "0.2.0", std::nullopt},
      // One value is read; what the host serves after it is not.
      {"{\"version\":\"0.3.0\",\"build_date\":\"}{\\\"\"}\n{\"version\":\"x\"}", "0.2.0",
       Result{true, "0.3.0", "0.2.0"}},
      {R"( {"version":"0.3.0"} <!-- served by cdn -->)", "0.2.0", Result{true, "0.3.0", "0.2.0"}},
  };
  // The same server is used for every case; Json replaces the body at kPath before each check.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.manifest).substr(0, 80));
    server_->Json(kPath, c.manifest);
    auto r = Check(Context::Background(), c.current, options_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // A plain GET with nothing of the program's own attached.
  auto reqs = server_->RequestsFor(kPath);
  // The log holds the requests of every case above; only the first is inspected.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
}

TEST_F(UpdateCheckTest, NonOKStatusCarriesItsCode) {
  server_->Json(kPath, R"({"version":"9.9.9"})", 404);
  auto r = Check(Context::Background(), "0.1.0", options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "updatecheck: unexpected HTTP status");
  EXPECT_TRUE(Is(r.error(), kErrStatus));
  // StatusCode finds "404" as the message of the error that wraps the sentinel.
  EXPECT_EQ(StatusCode(r.error()), 404);
}

// An array is not an object, and a number or a boolean in a string member is the wrong kind. The
// last case fails on "commit" even though its value is never used.
TEST_F(UpdateCheckTest, UndecodableManifestsFail) {
  for (const char* body :
       {"not json", "[\"0.2.0\"]", R"({"version":2})", R"({"version":"1","commit":false})"}) {
    SCOPED_TRACE(body);
    server_->Json(kPath, body);
    auto r = Check(Context::Background(), "0.1.0", options_);
    EXPECT_FALSE(r);
  }
  // Only the first MiB is read, so a padded manifest is cut and fails too.
  server_->Json(kPath, R"({"version":"9.9.9","pad":")" + std::string(1 << 20, 'x') + "\"}");
  // on_body keeps only the first 1 MiB, so the closing quote and brace are cut off. FirstValue
  // then returns the whole body, and the decoder rejects it.
  EXPECT_FALSE(Check(Context::Background(), "0.1.0", options_));
}

TEST_F(UpdateCheckTest, TransportFailuresAndDeadline) {
  // No listener is on ClosedPort(), so the transport's error comes back unchanged.
  options_.manifest_url = fmt::format("http://127.0.0.1:{}{}", pageserver::ClosedPort(), kPath);
  auto refused = Check(Context::Background(), "0.1.0", options_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"")) << refused.error().message();

  // The reply is held for 3000 ms against a 200 ms timeout. The elapsed-time bound shows that the
  // call ended at the deadline instead of waiting for the reply.
  server_->Slow(kPath, R"({"version":"9.9.9"})", std::chrono::milliseconds(3000));
  options_.manifest_url = server_->Url(kPath);
  options_.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto late = Check(Context::Background(), "0.1.0", options_);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kDeadlineExceeded)) << late.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(std::chrono::milliseconds(2500)));
}

}  // namespace
}  // namespace qv::updatecheck
