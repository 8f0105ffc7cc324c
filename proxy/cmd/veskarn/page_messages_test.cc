// Whatever a page writes, the driver survives it: a console line or a
// socket message longer than the driver can hold reaches the page whole,
// the answers show where it was cut, and the signed-in page goes on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/rawbroker/raw_broker.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

std::string Str(const json::Value* v) { return v && v->is_string() ? v->as_string() : ""; }

// The page's value of `expression` (null when the call failed).
json::Value Eval(WorkerProcess& w, const std::string& expression) {
  return Answered(w, "evaluate", R"({"expression":)" + Q(expression) + "}")["result"];
}

TEST(PageMessagesTest, NoPageMessageEndsTheDriver) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  auto s = pageserver::Server::Start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::unique_ptr<pageserver::Server> site = std::move(*s);
  site->Html("/", "<!doctype html><title>App</title><p>app</p>");
  site->Html("/next", "<!doctype html><title>Next</title><p>next</p>");
  // One text message of 420 MB to every socket, then silence.
  constexpr size_t kSocketMessage = 420u * 1000 * 1000;
  auto b = rawbroker::Broker::Start([&](rawbroker::Conn& c, int) {
    c.SendFrame(rawbroker::kText, std::string(kSocketMessage, 'w'));
    c.Hold();
  });
  ASSERT_TRUE(b.has_value()) << b.error().message();
  std::unique_ptr<rawbroker::Broker> sockets = std::move(*b);

  auto w = WorkerProcess::Start();
  ASSERT_TRUE(w);
  Succeeded(*w, "navigate", R"({"url":)" + Q(site->Url("/")) + "}");
  // The signed-in page: a login in its storage and state in its memory.
  Eval(*w, "sessionStorage.setItem('login', 'tok-123'); window.mark = 7; 1");

  // About 600 MB once the browser escapes it. The script may outlast the
  // evaluate's own limit; the line arrives after it either way.
  Answered(*w, "evaluate", R"({"expression":"console.log('\"'.repeat(3e8)); 1"})", 120s);
  std::string line;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const json::Value messages = Answered(*w, "console_messages")["messages"];
        if (!messages.is_array()) return false;
        for (const json::Value& m : messages.as_array()) {
          const std::string text = Str(m.Find("text"));
          if (text.starts_with("\"\"\"")) line = text;
        }
        return !line.empty();
      },
      Scaled(120s), 200ms));
  EXPECT_TRUE(line.ends_with("\" … [cut: 600000000 bytes in all]"))
      << line.substr(std::min<size_t>(line.size(), 8000)) << w->Stderr();

  Eval(*w, "window.got = 0; const ws = new WebSocket(" + Q(sockets->URL()) +
               "); ws.onmessage = (e) => { window.got = e.data.length; }; 1");
  // The page has the whole message.
  json::Value got;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        got = Eval(*w, "window.got");
        return got.is_number() && got.number() > 0;
      },
      Scaled(120s), 200ms));
  EXPECT_EQ(got.number(), static_cast<double>(kSocketMessage));

  // The same page, signed in; later calls go on in the same browser.
  const json::Value state = Eval(*w, "sessionStorage.getItem('login') + ':' + window.mark");
  EXPECT_EQ(Str(&state), "tok-123:7");
  Reply next = Succeeded(*w, "navigate", R"({"url":)" + Q(site->Url("/next")) + "}");
  const json::Value title = next["title"];
  EXPECT_EQ(Str(&title), "Next");
  const json::Value login = Eval(*w, "sessionStorage.getItem('login')");
  EXPECT_EQ(Str(&login), "tok-123");
  EXPECT_EQ(w->Stderr().find("driver"), std::string::npos) << w->Stderr();
}

}  // namespace
}  // namespace qv::veskarn::testing
