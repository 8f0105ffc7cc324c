// The tunnel answers its broker while a long tool call runs: in both modes
// that hold it, the real program with the real worker and Chromium loads a
// page that answers after 20 seconds, while the broker pings every second
// as a broker with an ordinary pong deadline does. Every ping is answered
// within a second of being sent, and the call's own answer still arrives.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/rawbroker/raw_broker.h"
#include "proxy/testing/support/browser_required.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/tunnelmodes/tunnel_modes.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::TunnelMode;
using Clock = std::chrono::steady_clock;

constexpr auto kSlowAnswer = seconds(20);

std::string Call(int id, const std::string& name, const std::string& url) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":{"url":")" + url +
         R"("}}})";
}

// Whether `frame` is the reply to request `id`.
bool IsReplyTo(const rawbroker::Frame& frame, int id) {
  if (frame.opcode != rawbroker::kText) return false;
  auto v = json::Parse(frame.payload);
  const json::Value* got = v ? v->Find("id") : nullptr;
  return got != nullptr && got->is_number() && got->as_int() == id;
}

// What the broker saw of the slow call.
struct Seen {
  std::string reply;          // the call's answer, "" when none came
  milliseconds call_took{0};  // from the request to its answer
  std::vector<long> pong_ms;  // each answered ping's round trip, in order
  int pings = 0;              // pings sent while the call ran
};

// Reads frames until the reply to `id` arrives (or `limit` passes); with
// `ping`, pings every second meanwhile and times each pong.
Seen AwaitPinging(rawbroker::Conn& c, int id, bool ping, milliseconds limit) {
  Seen seen;
  const auto start = Clock::now();
  auto next_ping = start;
  std::map<std::string, Clock::time_point> pending;
  while (Clock::now() - start < limit) {
    if (ping && Clock::now() >= next_ping) {
      const std::string payload = "p" + std::to_string(++seen.pings);
      pending[payload] = Clock::now();
      if (!c.SendFrame(rawbroker::kPing, payload)) break;
      next_ping += seconds(1);
    }
    const auto wait =
        ping ? std::max(milliseconds(1),
                        std::chrono::duration_cast<milliseconds>(next_ping - Clock::now()))
             : milliseconds(500);
    std::optional<rawbroker::Frame> f = c.ReadFrame(wait);
    if (!f) continue;
    if (f->opcode == rawbroker::kPong) {
      if (auto it = pending.find(f->payload); it != pending.end()) {
        seen.pong_ms.push_back(static_cast<long>(
            std::chrono::duration_cast<milliseconds>(Clock::now() - it->second).count()));
        pending.erase(it);
      }
    } else if (IsReplyTo(*f, id)) {
      seen.reply = f->payload;
      seen.call_took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      break;
    }
  }
  return seen;
}

class TunnelPingTest : public ::testing::TestWithParam<TunnelMode> {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(testsupport::BrowserMissing());
    char tmpl[] = "/tmp/qv-ping.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_P(TunnelPingTest, PongsKeepComingWhileANavigationWaitsTwentySeconds) {
  auto site = pageserver::Server::Start();
  ASSERT_TRUE(site) << site.error().message();
  (*site)->Html("/", "<title>ready</title><p>ready</p>");
  (*site)->Slow("/slow", "<title>slow</title><p>at last</p>", kSlowAnswer);

  std::mutex mu;
  Seen seen;
  std::string warm;
  auto broker = rawbroker::Broker::Start([&](rawbroker::Conn& c, int number) {
    if (number != 1) return c.Hold();
    c.SendFrame(rawbroker::kText,
                R"({"type":"session.start","session_id":"s-1","project_id":"alpha",)"
                R"("app_context":{"target_url":")" +
                    (*site)->Url("/") + R"("}})");
    // The first navigation starts the browser; the slow one then runs on a
    // warm worker, so the whole wait is the page's.
    c.SendFrame(rawbroker::kText, Call(1, "chrome.navigate", (*site)->Url("/")));
    Seen first = AwaitPinging(c, 1, false, seconds(90));
    c.SendFrame(rawbroker::kText, Call(2, "chrome.navigate", (*site)->Url("/slow")));
    Seen slow = AwaitPinging(c, 2, true, seconds(60));
    {
      std::lock_guard<std::mutex> g(mu);
      warm = first.reply;
      seen = std::move(slow);
    }
    c.Note("done");
    c.Hold();
  });
  ASSERT_TRUE(broker) << broker.error().message();

  auto proc = testsupport::StartInTunnelMode(
      GetParam(), (*broker)->URL(), dir_,
      {"QUORVALENT_VESKARN=" + testsupport::BuildPath("bin/veskarn"),
       "QUORVALENT_CHROMIUM_PATH=/usr/bin/chromium", "TMPDIR=" + dir_});
  ASSERT_TRUE(proc->started());
  ASSERT_TRUE((*broker)->WaitForNote("done", seconds(160))) << proc->Output();

  std::lock_guard<std::mutex> g(mu);
  EXPECT_NE(warm.find("\"result\""), std::string::npos) << warm << proc->Output();
  // The call really waited for the page, and its answer is the page's.
  ASSERT_FALSE(seen.reply.empty()) << proc->Output();
  EXPECT_EQ(seen.reply.find("\"isError\":true"), std::string::npos) << seen.reply;
  EXPECT_NE(seen.reply.find("slow"), std::string::npos) << seen.reply;
  EXPECT_GE(seen.call_took, kSlowAnswer - seconds(1));
  // Every ping sent while it ran was answered, each within a second.
  EXPECT_GE(seen.pings, 19);
  EXPECT_GE(static_cast<int>(seen.pong_ms.size()), seen.pings - 1)
      << "pings " << seen.pings << ", pongs " << seen.pong_ms.size();
  const long worst =
      seen.pong_ms.empty() ? -1 : *std::max_element(seen.pong_ms.begin(), seen.pong_ms.end());
  EXPECT_LT(worst, 1000);
  long sum = 0;
  for (long ms : seen.pong_ms) sum += ms;
  std::printf(
      "pong round trips during a %lld ms call: %zu of %d pings answered, worst %ld ms, "
      "mean %.1f ms\n",
      static_cast<long long>(seen.call_took.count()), seen.pong_ms.size(), seen.pings, worst,
      seen.pong_ms.empty() ? 0.0 : static_cast<double>(sum) / seen.pong_ms.size());

  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(30)), 0) << proc->Output();
  (*broker)->Stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelPingTest,
                         ::testing::Values(TunnelMode::kTunnel, TunnelMode::kServiceRun),
                         [](const auto& info) { return testsupport::TunnelModeName(info.param); });

}  // namespace
}  // namespace qv
