/*
 * Tests NewAuthedClient over a Manager built from in-memory fakes. OneLoginStore holds one record,
 * CountingRefresher hands out numbered tokens or a scripted error, and ScriptedHTTP answers from a
 * queue of statuses while keeping every request. A FakeClock fixed at kStart lets the stored
 * expiry decide whether the manager refreshes before the first send. The table test checks the
 * status or error text, the re-login sentinel, the bearers sent and the refresh count; the
 * streaming test checks that on_body sees only the body of the answer the caller gets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/internal/authmanager/authmanager.h"

namespace qv::authmanager {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;

const SystemTime kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

class OneLoginStore : public tokenstore::TokenStore {
 public:
  // written_at is the zero SystemTime, which LoginOf reads as an unknown issue time.
  explicit OneLoginStore(auth::Tokens t) : record_{1, std::move(t), SystemTime{}, ""} {}
  std::string Backend() const override { return "memory"; }
  Status Delete(std::string_view) override { return Ok(); }
  Result<std::vector<std::string>> List() override { return std::vector<std::string>{}; }
  // Guarded because the manager's saver thread calls Save while the test thread may Load.
  Result<tokenstore::Record> Load(std::string_view) override {
    std::lock_guard<std::mutex> g(mu_);
    return record_;
  }
  Status Save(std::string_view, const tokenstore::Record& r) override {
    std::lock_guard<std::mutex> g(mu_);
    record_ = r;
    return Ok();
  }

 private:
  std::mutex mu_;
  tokenstore::Record record_;
};

// Hands out "new-N" per refresh, or the scripted failure.
class CountingRefresher : public Refresher {
 public:
  // The call count rises even when failing, so a failed refresh still counts as one. The first
  // success gives "new-1", and expiry an hour past kStart keeps it fresh on the fake clock.
  Result<auth::Tokens> RefreshToken(const Context&, const auth::Tokens& t) override {
    std::lock_guard<std::mutex> g(mu_);
    ++calls;
    if (failure) return Err(*failure);
    auth::Tokens n = t;
    n.access_token = "new-" + std::to_string(calls);
    n.expires_at = kStart + hours(1);
    return n;
  }
  std::mutex mu_;
  int calls = 0;
  std::optional<Error> failure;
};

// Answers each request with the next scripted status (200 when none is
// left) and keeps the requests as they arrived.
class ScriptedHTTP : public httpclient::Client {
 public:
  // The request is kept before any answer, so a failing send still shows in Bearers. A status of
  // -1 fails the way the client's own errors read, and the body "answer N" counts requests so far,
  // so a second request gets "answer 2".
  Result<httpclient::Response> Do(const Context&, const httpclient::Request& r) override {
    std::lock_guard<std::mutex> g(mu_);
    sent.push_back(r);
    int status = 200;
    if (!statuses.empty()) {
      status = statuses.front();
      statuses.pop_front();
    }
    if (status < 0) return Err("Get \"" + r.url + "\": connection refused");
    httpclient::Response resp;
    resp.status = status;
    resp.body = "answer " + std::to_string(sent.size());
    // With on_body set, "answer N" arrives as "ans" and "wer N", and the Response body is cleared,
    // so the caller sees it only through the callback.
    if (r.on_body) {
      // Streamed in two pieces, as a transport hands them on.
      r.on_body(std::string_view(resp.body).substr(0, 3));
      r.on_body(std::string_view(resp.body).substr(3));
      resp.body.clear();
    }
    return resp;
  }
  // All Authorization values of a request, in any case, joined with "|". A request carrying both
  // the stale and the new bearer would read "Bearer stale|Bearer new-1", so a single value shows
  // the old header was replaced.
  std::vector<std::string> Bearers() {
    std::vector<std::string> out;
    for (const auto& r : sent) {
      std::string all;
      for (const auto& [k, v] : r.headers) {
        if (EqualFoldASCII(k, "authorization")) all += (all.empty() ? "" : "|") + v;
      }
      out.push_back(all);
    }
    return out;
  }
  std::mutex mu_;
  std::deque<int> statuses;
  std::vector<httpclient::Request> sent;
};

struct Case {
  const char* name;
  SystemTime expires;         // of the stored login "old"
  std::vector<int> statuses;  // what the server answers, in turn (-1: transport failure)
  std::optional<Error> refresh_failure;
  // Outcome: the answer's status, or the error text; and what was sent.
  int want_status;
  std::string want_error;
  bool want_relogin;
  std::vector<std::string> want_bearers;
  int want_refreshes;
};

TEST(AuthedClientTest, BearerRefreshAndOneRetry) {
  // With expiry ten seconds past kStart, AccessToken refreshes before anything is sent, so a
  // failing refresh there is a token-source error and no request goes out. With an hour left, only
  // a 401 triggers the refresh, and a second 401 is returned as is, leaving the third scripted
  // status unused.
  const Case cases[] = {
      {"fresh token goes out as is",
       kStart + hours(1),
       {200},
       std::nullopt,
       200,
       "",
       false,
       {"Bearer old"},
       0},
      {"near expiry refreshes first",
       kStart + seconds(10),
       {200},
       std::nullopt,
       200,
       "",
       false,
       {"Bearer new-1"},
       1},
      {"401 refreshes and retries once",
       kStart + hours(1),
       {401, 200},
       std::nullopt,
       200,
       "",
       false,
       {"Bearer old", "Bearer new-1"},
       1},
      {"second 401 reaches the caller",
       kStart + hours(1),
       {401, 401, 200},
       std::nullopt,
       401,
       "",
       false,
       {"Bearer old", "Bearer new-1"},
       1},
      {"other refusals are not retried",
       kStart + hours(1),
       {403},
       std::nullopt,
       403,
       "",
       false,
       {"Bearer old"},
       0},
      {"transport failure comes back unchanged",
       kStart + hours(1),
       {-1},
       std::nullopt,
       0,
       "Get \"http://127.0.0.1:9/api/agent/bugs\": connection refused",
       false,
       {"Bearer old"},
       0},
      {"rejected refresh after 401 is the re-login sentinel",
       kStart + hours(1),
       {401},
       Error(auth::kErrReLoginRequired),
       0,
       "Get \"http://127.0.0.1:9/api/agent/bugs\": auth: re-login required (refresh token "
       "rejected)",
       true,
       {"Bearer old"},
       1},
      {"failed refresh after 401",
       kStart + hours(1),
       {401},
       Error("refresh: HTTP 500: oops"),
       0,
       "Get \"http://127.0.0.1:9/api/agent/bugs\": authed transport: refresh after 401 failed: "
       "refresh: HTTP 500: oops",
       false,
       {"Bearer old"},
       1},
      {"token source rejected: nothing is sent",
       kStart + seconds(10),
       {},
       Error(auth::kErrReLoginRequired),
       0,
       "Get \"http://127.0.0.1:9/api/agent/bugs\": auth: re-login required (refresh token "
       "rejected)",
       true,
       {},
       1},
      {"token source failing",
       kStart + seconds(10),
       {},
       Error("refresh: timeout"),
       0,
       "Get \"http://127.0.0.1:9/api/agent/bugs\": authed transport: token source: refresh: "
       "timeout",
       false,
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kStart);
    auth::Tokens login;
    login.access_token = "old";
    login.refresh_token = "r";
    login.expires_at = c.expires;
    auto refresher = std::make_shared<CountingRefresher>();
    refresher->failure = c.refresh_failure;
    // The logger discards its lines. The result is dereferenced directly because OneLoginStore's
    // Load always succeeds.
    auto mgr = *NewManager(
        refresher, std::make_shared<OneLoginStore>(login), "host-1", [](std::string_view) {},
        clock);
    auto http = std::make_shared<ScriptedHTTP>();
    http->statuses.assign(c.statuses.begin(), c.statuses.end());
    auto client = NewAuthedClient(mgr, http);

    httpclient::Request req;
    req.url = "http://127.0.0.1:9/api/agent/bugs";
    // The caller's own lowercase authorization header must be replaced in every sent copy, yet
    // stay untouched in req.
    req.headers = {{"Accept", "application/json"}, {"authorization", "Bearer stale"}};
    auto got = client->Do(Context::Background(), req);

    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->status, c.want_status);
      // The caller gets the last answer whole.
      EXPECT_EQ(got->body, "answer " + std::to_string(http->sent.size()));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_EQ(Is(got.error(), auth::kErrReLoginRequired), c.want_relogin);
    }
    EXPECT_EQ(http->Bearers(), c.want_bearers);
    EXPECT_EQ(refresher->calls, c.want_refreshes);
    // The caller's request is left alone; every copy keeps its other headers.
    EXPECT_EQ(req.headers[1].second, "Bearer stale");
    // Exactly two headers, with Accept first, means each copy carries one Authorization and keeps
    // the caller's other headers in order.
    for (const auto& sent : http->sent) {
      EXPECT_EQ(sent.headers[0],
                (std::pair<std::string, std::string>{"Accept", "application/json"}));
      EXPECT_EQ(sent.headers.size(), 2u);
    }
  }
}

TEST(AuthedClientTest, StreamingCallerSeesOnlyTheAnswerItGets) {
  FakeClock clock(kStart);
  auth::Tokens login;
  login.access_token = "old";
  login.expires_at = kStart + hours(1);
  auto mgr = *NewManager(
      std::make_shared<CountingRefresher>(), std::make_shared<OneLoginStore>(login), "host-1",
      [](std::string_view) {}, clock);
  // With {200} the held body is passed on once. With {401, 200} the first body, "answer 1", is
  // held back and dropped, so the callback sees only "answer 2".
  for (const std::vector<int>& statuses : {std::vector<int>{200}, std::vector<int>{401, 200}}) {
    SCOPED_TRACE(statuses.size());
    auto http = std::make_shared<ScriptedHTTP>();
    http->statuses.assign(statuses.begin(), statuses.end());
    std::string streamed;
    httpclient::Request req;
    req.url = "http://127.0.0.1:9/api/agent/bugs";
    req.on_body = [&](std::string_view chunk) {
      streamed.append(chunk);
      return true;
    };
    auto got = NewAuthedClient(mgr, http)->Do(Context::Background(), req);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(streamed, "answer " + std::to_string(statuses.size()));
  }
}

}  // namespace
}  // namespace qv::authmanager
