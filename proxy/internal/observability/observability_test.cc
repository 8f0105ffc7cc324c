/*
 * Exercises revision resolution, release naming, the provenance warning, InitSentry and the
 * header-redaction hook. A logger that records every line and a transport that keeps each HTTP
 * request instead of sending it stand in for the real ones. The fixture unsets SOURCE_COMMIT,
 * GIT_COMMIT, QUORVALENT_ENV and SENTRY_DSN for each test and calls Close in TearDown, so no
 * client carries over from one test to the next. Payload pulls the event JSON out of a recorded
 * envelope body.
 */
#include "proxy/internal/observability/observability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/lib/errorreport/errorreport.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::observability {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;

struct Line {
  LogLevel level;
  std::string msg;
  LogAttrs attrs;
  // String values come back raw and other values JSON-encoded. "<missing>" lets a test tell an
  // absent attribute from an empty one.
  std::string Attr(std::string_view key) const {
    for (const LogAttr& a : attrs) {
      if (a.key == key) return a.value.is_string() ? a.value.as_string() : json::Encode(a.value);
    }
    return "<missing>";
  }
};

class CaptureLogger : public Logger {
 public:
  // Every level is enabled, so info and warning lines are recorded along with errors.
  bool Enabled(LogLevel) const override { return true; }
  void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back({level, std::string(msg), attrs});
  }
  std::vector<std::string> Msgs() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const Line& line : lines) out.push_back(line.msg);
    return out;
  }
  std::mutex mu;
  std::vector<Line> lines;
};

class RecordingTransport : public errorreport::Transport {
 public:
  // Always answers 200, so the client treats each report as accepted; every request is kept for
  // inspection.
  Result<int> Send(const Context&, const errorreport::HTTPRequest& request) override {
    std::lock_guard<std::mutex> l(mu);
    requests.push_back(request);
    return 200;
  }
  std::mutex mu;
  std::vector<errorreport::HTTPRequest> requests;
};

// The event payload (third line) of an envelope.
json::Value Payload(const std::string& body) {
  // The body's first two lines are headers and the event starts after the second newline. If
  // parsing fails, an empty json::Value is returned.
  size_t a = body.find('\n');
  size_t b = body.find('\n', a + 1);
  Result<json::Value> v = json::Parse(body.substr(b + 1));
  return v ? *v : json::Value();
}

class ObservabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(log_); }
  void TearDown() override {
    Close();
    SetLogger(nullptr);
  }
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  // Passing nullopt leaves each variable unset for the test, so the host environment cannot change
  // the results.
  ScopedEnv source_{"SOURCE_COMMIT", std::nullopt};
  ScopedEnv git_{"GIT_COMMIT", std::nullopt};
  ScopedEnv stage_{"QUORVALENT_ENV", std::nullopt};
  ScopedEnv dsn_{"SENTRY_DSN", std::nullopt};
};

TEST_F(ObservabilityTest, BuiltInRevisionIsTheLastResort) {
  struct Case {
    std::optional<std::string> source, git;
    const char* built_in;
    const char* commit;
  };
  // Third case: SOURCE_COMMIT " " is blank after trimming, so GIT_COMMIT "def" wins. The last two
  // cases: a built-in value of "unknown" or "" is a placeholder, so the result is "unknown".
  const Case cases[] = {
      {std::nullopt, std::nullopt, "fedcba9876543210fedcba9876543210fedcba98",
       "fedcba9876543210fedcba9876543210fedcba98"},
      {"abc", std::nullopt, "fedcba98", "abc"},
      {" ", "def", "fedcba98", "def"},
      // A build made outside a checkout knows no revision.
      {std::nullopt, std::nullopt, "unknown", "unknown"},
      {std::nullopt, std::nullopt, "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built_in);
    ScopedEnv s("SOURCE_COMMIT", c.source), g("GIT_COMMIT", c.git);
    SetBuiltInCommit(c.built_in);
    EXPECT_EQ(ResolveGitCommit(), c.commit);
  }
  // Resets the built-in revision so later tests resolve to "unknown" when no variables are set.
  SetBuiltInCommit("");
}

TEST_F(ObservabilityTest, RevisionAndReleaseName) {
  struct Case {
    std::optional<std::string> source, git;
    const char* commit;
    const char* release;
    bool placeholder;
  };
  // The 40-character commit is cut to 12 characters in the release name. " HeAd " is returned
  // trimmed but with its case kept, and ReleaseName uses it even though it is a placeholder.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "unknown", "quorvalent@unknown", true},
      {"  ", "0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567",
       "quorvalent@0123456789ab", false},
      {" HeAd ", "abc", "HeAd", "quorvalent@HeAd", true},
      {"abc", "def", "abc", "quorvalent@abc", false},
      {"", " Unknown ", "Unknown", "quorvalent@Unknown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit);
    ScopedEnv s("SOURCE_COMMIT", c.source), g("GIT_COMMIT", c.git);
    EXPECT_EQ(ResolveGitCommit(), c.commit);
    EXPECT_EQ(ReleaseName(ResolveGitCommit()), c.release);
    EXPECT_EQ(IsPlaceholderRevision(c.commit), c.placeholder);
  }
  EXPECT_TRUE(IsPlaceholderRevision(""));

  WarnIfUnresolved("0123abc", "proxy");
  EXPECT_THAT(log_->Msgs(), IsEmpty());
  WarnIfUnresolved(" head", "proxy");
  ASSERT_EQ(log_->lines.size(), 1u);
  const Line& w = log_->lines[0];
  EXPECT_EQ(w.level, LogLevel::kWarn);
  EXPECT_EQ(w.msg, "build provenance unavailable");
  EXPECT_EQ(w.Attr("service"), "proxy");
  // The warning logs the commit as given, untrimmed.
  EXPECT_EQ(w.Attr("resolved_commit"), " head");
  EXPECT_EQ(w.Attr("consequence"),
            "Sentry release attribution and log release tags will be meaningless");
  EXPECT_NE(w.Attr("see"), "<missing>");
}

TEST_F(ObservabilityTest, WithoutDSNReportingStaysOff) {
  // Both an unset and an empty SENTRY_DSN leave reporting off.
  for (std::optional<std::string> dsn :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv d("SENTRY_DSN", dsn);
    log_->lines.clear();
    auto transport = std::make_shared<RecordingTransport>();
    InitSentry("proxy", transport);
    EXPECT_FALSE(Enabled());
    ASSERT_EQ(log_->lines.size(), 1u);
    EXPECT_EQ(log_->lines[0].level, LogLevel::kInfo);
    EXPECT_EQ(log_->lines[0].msg, "sentry disabled");
    EXPECT_EQ(log_->lines[0].Attr("service"), "proxy");
    EXPECT_EQ(log_->lines[0].Attr("reason"), "SENTRY_DSN unset");
    EXPECT_EQ(CaptureError(Error("nobody hears this")), "");
    // With no client, Flush has nothing to wait for and returns true at once.
    EXPECT_TRUE(Flush(10ms));
    EXPECT_TRUE(transport->requests.empty());
  }
}

TEST_F(ObservabilityTest, BadDSNOnlyLogs) {
  ScopedEnv d("SENTRY_DSN", "definitely not a dsn");
  // A real revision keeps the provenance warning out, so the init error is the only line logged.
  ScopedEnv s("SOURCE_COMMIT", "0123456789abcdef");
  InitSentry("proxy", std::make_shared<RecordingTransport>());
  EXPECT_FALSE(Enabled());
  ASSERT_EQ(log_->lines.size(), 1u);
  EXPECT_EQ(log_->lines[0].level, LogLevel::kError);
  EXPECT_EQ(log_->lines[0].msg, "sentry init failed");
  EXPECT_THAT(log_->lines[0].Attr("err"), HasSubstr("invalid DSN"));
}

TEST_F(ObservabilityTest, ReportsCarryReleaseEnvironmentAndServiceTag) {
  ScopedEnv d("SENTRY_DSN", "https://pub@127.0.0.1:9/3");
  // "HEAD" triggers the warning before "sentry initialized", yet the release still carries it.
  ScopedEnv s("SOURCE_COMMIT", "HEAD");
  ScopedEnv st("QUORVALENT_ENV", "staging");
  auto transport = std::make_shared<RecordingTransport>();
  InitSentry("proxy", transport);
  ASSERT_TRUE(Enabled());
  EXPECT_THAT(log_->Msgs(), ElementsAre("build provenance unavailable", "sentry initialized"));
  const Line& init = log_->lines.back();
  EXPECT_EQ(init.Attr("service"), "proxy");
  EXPECT_EQ(init.Attr("release"), "quorvalent@HEAD");
  EXPECT_EQ(init.Attr("env"), "staging");

  EXPECT_NE(CaptureError(Wrap(Error("closed 4401"), "tunnel")), "");
  EXPECT_NE(CaptureException("induced test error"), "");
  EXPECT_TRUE(Flush());
  ASSERT_EQ(transport->requests.size(), 2u);
  // The URL is built from the DSN's host and its project id 3.
  EXPECT_EQ(transport->requests[0].url, "https://127.0.0.1:9/api/3/envelope/");
  for (const auto& r : transport->requests) {
    json::Value ev = Payload(r.body);
    EXPECT_EQ(ev.Find("release")->as_string(), "quorvalent@HEAD");
    EXPECT_EQ(ev.Find("environment")->as_string(), "staging");
    EXPECT_EQ(ev.Find("tags")->Find("service")->as_string(), "proxy");
    EXPECT_EQ(ev.Find("platform")->as_string(), "native");
  }
  // Wrap prefixes the message, giving "tunnel: closed 4401".
  EXPECT_THAT(transport->requests[0].body, HasSubstr("tunnel: closed 4401"));
  EXPECT_THAT(transport->requests[1].body, HasSubstr("induced test error"));

  // After Close reports are dropped again.
  Close();
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(CaptureError(Error("late")), "");
}

TEST_F(ObservabilityTest, EnvironmentDefaultsToDev) {
  ScopedEnv d("SENTRY_DSN", "https://pub@127.0.0.1:9/3");
  // The 16-character commit is cut to "0123456789ab", and with QUORVALENT_ENV unset the
  // environment falls back to "dev".
  ScopedEnv s("SOURCE_COMMIT", "0123456789abcdef");
  auto transport = std::make_shared<RecordingTransport>();
  InitSentry("proxy", transport);
  CaptureException("x");
  ASSERT_TRUE(Flush());
  ASSERT_EQ(transport->requests.size(), 1u);
  json::Value ev = Payload(transport->requests[0].body);
  EXPECT_EQ(ev.Find("environment")->as_string(), "dev");
  EXPECT_EQ(ev.Find("release")->as_string(), "quorvalent@0123456789ab");
  // The revision is real, so no provenance warning is logged.
  EXPECT_THAT(log_->Msgs(), ElementsAre("sentry initialized"));
}

TEST_F(ObservabilityTest, HookRedactsExactlyTheCredentialHeaders) {
  // Builds a client directly so the hook is tested on its own, apart from InitSentry.
  auto transport = std::make_shared<RecordingTransport>();
  errorreport::Options opts;
  opts.dsn = "https://pub@127.0.0.1:9/3";
  opts.before_send = RedactRequestHeaders;
  opts.transport = transport;
  auto client = errorreport::Client::New(opts);
  ASSERT_TRUE(client);
  errorreport::Event e;
  e.message = "with request";
  e.request = errorreport::RequestInfo{"POST",
                                       "https://api.example/x",
                                       {{"Authorization", "Bearer tok-1"},
                                        {"Cookie", "sid=tok-2"},
                                        {"Set-Cookie", "sid=tok-3"},
                                        {"Proxy-Authorization", "Basic tok-4"},
                                        {"cookie", "lower=kept"},
                                        {"Accept", "text/html"}}};
  ASSERT_NE((*client)->CaptureEvent(e), "");
  ASSERT_TRUE((*client)->Flush(2s));
  ASSERT_EQ(transport->requests.size(), 1u);
  const std::string& body = transport->requests[0].body;
  for (const char* secret : {"tok-1", "tok-2", "tok-3", "tok-4"}) {
    EXPECT_THAT(body, ::testing::Not(HasSubstr(secret)));
  }
  const json::Value payload = Payload(body);
  const json::Value* headers = payload.Find("request")->Find("headers");
  ASSERT_NE(headers, nullptr);
  json::Object want = {{"Accept", "text/html"},      {"Authorization", "[redacted]"},
                       {"Cookie", "[redacted]"},     {"Proxy-Authorization", "[redacted]"},
                       {"Set-Cookie", "[redacted]"}, {"cookie", "lower=kept"}};
  // The whole header map is compared, so any header the hook added or dropped would fail the test;
  // "cookie" and "Accept" must pass unchanged.
  EXPECT_EQ(*headers, json::Value(want));

  // An event without a request passes untouched.
  errorreport::Event plain;
  // An event with no request is kept and gains none.
  EXPECT_TRUE(RedactRequestHeaders(plain));
  EXPECT_FALSE(plain.request);
}

}  // namespace
}  // namespace qv::observability
