// The client against the real driver and Chromium, on pages served from a
// loopback server in this file. Skipped when either is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "proxy/base/env.h"
#include "proxy/lib/playwright/connection.h"
#include "proxy/lib/playwright/driver.h"
#include "proxy/lib/playwright/objects.h"
#include "proxy/testing/support/browser_required.h"
#include "proxy/testing/support/processes.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::playwright {
namespace {

using namespace std::chrono_literals;

using Pages = std::map<std::string, std::string>;

// A blocking HTTP/1.0-style server on 127.0.0.1 and an ephemeral port: one
// thread, one request per connection, pages from a fixed table.
class PageServer {
 public:
  // Opens a listening TCP socket on the loopback address, reads back the port the kernel picked,
  // and only then starts the serving thread. On any failure it records a test failure and returns
  // with no thread and `port_` still 0, so `Url` then names port 0.
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free ephemeral port, so tests running at once never fight
    // over a fixed one; getsockname below reads the choice back into `addr`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The `||` chain stops at the first failing step, so a failed socket never reaches bind. `len`
    // must hold the size of `addr` before getsockname fills it in.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // errno still belongs to the step that failed, because nothing runs between that call and
      // this message.
      ADD_FAILURE() << "page server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts only after `pages_`, `fd_` and `port_` are set. Serve reads them without a
    // lock, and this order is what makes that work.
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve notices `stop_` within one 50 ms poll, or after the request it is serving, whose reads
  // may wait up to 2 s each. The descriptor is closed only after the join, so the thread never
  // polls a closed socket.
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // Handles one connection at a time on this single thread. It reads up to the end of the headers,
  // answers from the table and closes. A request body is never read.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or a poll error goes back to the loop test, so `stop_` is checked at least every
      // 50 ms while idle.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Reads until the blank line that ends the headers. After 2 s of silence, EOF or a read
      // error it stops and answers whatever arrived.
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd pc{c, POLLIN, 0};
        if (::poll(&pc, 1, 2000) <= 0) break;
        const ssize_t k = ::read(c, buf, sizeof buf);
        if (k <= 0) break;
        req.append(buf, static_cast<size_t>(k));
      }
      // The path is the text between the first and second space of the request line, e.g. "GET
      // /second HTTP/1.1" gives "/second". With no space at all it stays "/". With no second
      // space, substr runs to the end of the data.
      std::string path = "/";
      if (const size_t a = req.find(' '); a != std::string::npos) {
        path = req.substr(a + 1, req.find(' ', a + 1) - a - 1);
      }
      // The lookup is an exact match on the whole request target, query string included. Anything
      // not in the table gets a 404 with the body "not found".
      auto it = pages_.find(path);
      const std::string body = it != pages_.end() ? it->second : "not found";
      // Content-Length plus "Connection: close" mark where the body ends, and the socket is closed
      // right after the single write.
      const std::string head =
          std::string(it != pages_.end() ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
          "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      const std::string out = head + body;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  // Fixed at construction and only read afterwards by the serving thread.
  std::map<std::string, std::string> pages_;
  // Stays -1 when socket() failed; the destructor closes it only when it is valid.
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test thread while Serve reads it on its own
  // thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Parts the tests rely on: #btn writes "clicked" into #out, and #ask writes the prompt's answer
// there. There are exactly two buttons, so "button" matches two elements. The inline script logs
// one console message during load.
constexpr const char* kIndex = R"html(<!doctype html>
<html><head><title>Test Page</title></head>
<body>
<h1>Hello</h1>
<button id="btn" onclick="document.getElementById('out').textContent = 'clicked'">Go</button>
<button id="ask" onclick="document.getElementById('out').textContent = prompt('Number?')">Ask</button>
<input id="name">
<select id="sel"><option value="a">A</option><option value="b">B</option></select>
<p id="out">idle</p>
<a href="/second">next</a>
<script>console.log('hello from page')</script>
</body></html>)html";

// #open opens /second in a new tab, which raises a popup event. #post sends a POST to /blocked,
// which the route handler aborts. #boom throws from a timer, so the click itself succeeds and the
// error comes back as a page error.
constexpr const char* kPopupPage = R"html(<!doctype html><title>Opener</title>
<a id="open" href="/second" target="_blank">open</a>
<button id="post" onclick="fetch('/blocked', {method: 'POST'}).catch(e => console.log('fetch failed'))">Post</button>
<button id="boom" onclick="setTimeout(() => { throw new Error('kaboom') }, 0)">Boom</button>)html";

constexpr const char* kSecond = R"(<!doctype html><title>Second</title><p>two</p>)";

using testsupport::ChildrenOf;
using testsupport::ProcessGone;

// Each test gets its own driver, Chromium and page, started in SetUp. An ASSERT failure in SetUp
// leaves later members null, and TearDown handles that partly built state.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset or empty variable falls back to /usr/bin/chromium.
    const char* chromium = std::getenv("QUORVALENT_CHROMIUM_PATH");
    chromium_ = chromium != nullptr && *chromium != '\0' ? chromium : "/usr/bin/chromium";
    QV_SKIP_OR_FAIL_WITHOUT(testsupport::BrowserMissing());
    Result<std::string> driver = FindDriver();
    ASSERT_TRUE(driver.has_value()) << driver.error().message();

    // The driver and Chromium keep their scratch folders (profile, artifacts)
    // under TMPDIR; a folder of the test's own is removed afterwards, also
    // when a killed driver could not clean up.
    std::string scratch = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                          "/qv_browser_test.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place inside the string's buffer, so `scratch` then holds the
    // real folder name.
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    scratch_ = scratch;
    ConnectionOptions options;
    // The child gets a copy of this process's environment with every TMPDIR entry removed and
    // exactly one new one added, so the driver and Chromium write their temporary files into
    // `scratch_`.
    options.env.emplace();
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TMPDIR=")) options.env->push_back(*e);
    }
    options.env->push_back("TMPDIR=" + scratch_);
    Result<std::shared_ptr<Connection>> conn = Connection::StartDriver(*driver, options);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    conn_ = *conn;
    // `ctx_` is never cancelled, so only the per-call timeouts bound the calls in these tests.
    Result<std::shared_ptr<Playwright>> pw = conn_->Initialize(ctx_, 30000ms);
    ASSERT_TRUE(pw.has_value()) << pw.error().message();
    // The driver must offer a Chromium browser type before Launch is tried on it.
    ASSERT_TRUE((*pw)->Chromium());
    LaunchOptions launch;
    launch.headless = true;
    launch.executable_path = chromium_;
    launch.args = {"--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--no-first-run"};
    // Launching the browser gets the longest timeout of any call here, 60 s.
    Result<std::shared_ptr<Browser>> browser = (*pw)->Chromium()->Launch(ctx_, launch, 60000ms);
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    browser_ = *browser;
    Result<std::shared_ptr<Page>> page = browser_->NewPage(ctx_, 30000ms);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    page_ = *page;
  }

  // The browser and driver are shut down first, and the scratch folder is removed after that. The
  // error_code overload reports a failed removal through `ec` instead of throwing.
  void TearDown() override {
    TearDownBrowser();
    if (!scratch_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(scratch_, ec);
    }
  }

  // Collects the Chromium process ids under the driver before anything closes. Then it closes the
  // page, the browser and the connection in that order, and expects the driver gone at once and
  // each Chromium process gone within 5 s (500 waits of 10 ms).
  void TearDownBrowser() {
    // Null when SetUp stopped before connecting, or when a test has already shut the driver down
    // itself.
    if (!conn_) return;
    const pid_t driver = conn_->pid();
    const std::vector<pid_t> browsers = ChildrenOf(driver);
    EXPECT_FALSE(browsers.empty()) << "no Chromium under the driver";
    if (page_) {
      EXPECT_TRUE(page_->Close(ctx_, 10000ms));
    }
    if (browser_) {
      EXPECT_TRUE(browser_->Close(ctx_, 20000ms));
    }
    conn_->Close();
    EXPECT_TRUE(ProcessGone(driver));
    for (pid_t b : browsers) {
      for (int i = 0; i < 500 && !ProcessGone(b); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(ProcessGone(b)) << "Chromium " << b << " is still running";
    }
  }

  Context ctx_ = Context::Background();
  std::string chromium_;
  std::string scratch_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Browser> browser_;
  std::shared_ptr<Page> page_;
};

// One page runs through navigation, reading, input, driver errors and history in turn, so each
// later step depends on the state the earlier ones leave.
TEST_F(BrowserTest, NavigatesReadsAndActs) {
  PageServer server(Pages{{"/", kIndex}, {"/second", kSecond}});
  Result<std::shared_ptr<Response>> resp = page_->Goto(ctx_, server.Url("/"), "load", 20000ms);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // The Result can succeed and still hold a null Response, so the pointer is checked on its own.
  ASSERT_TRUE(*resp);
  EXPECT_EQ((*resp)->Status(), 200);
  EXPECT_EQ((*resp)->Url(), server.Url("/"));
  EXPECT_EQ((*resp)->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page_->Url(), server.Url("/"));
  EXPECT_TRUE(page_->WaitForLoadState(ctx_, "load", 5000ms));
  EXPECT_EQ(page_->Title(ctx_, 5000ms).value_or("?"), "Test Page");
  // 1280x720 is the viewport expected for a new page when none is set.
  EXPECT_EQ(page_->ViewportSize(), (Size{1280, 720}));

  auto frame = page_->MainFrame();
  Status clicked = frame->Click(ctx_, "#btn", {}, 5000ms);
  ASSERT_TRUE(clicked.has_value()) << clicked.error().message();
  Result<json::Value> out =
      page_->EvaluateExpression(ctx_, "document.getElementById('out').textContent", 5000ms);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, json::Value("clicked"));
  // The promise is awaited. Inside the array `undefined` comes back as null and the Date as an ISO
  // string; the expected encoding lists the keys as list, n, when.
  Result<json::Value> obj = page_->EvaluateExpression(
      ctx_, "Promise.resolve({n: 1.5, list: [1, 'x', null, undefined], when: new Date(0)})",
      5000ms);
  ASSERT_TRUE(obj.has_value()) << obj.error().message();
  EXPECT_EQ(json::Encode(*obj),
            R"({"list":[1,"x",null,null],"n":1.5,"when":"1970-01-01T00:00:00.000Z"})");

  ASSERT_TRUE(frame->Fill(ctx_, "#name", "Ada", 5000ms));
  // Type with a 10 ms delay between keys appends to what Fill left, so "Ada" becomes "Ada!".
  ASSERT_TRUE(frame->Type(ctx_, "#name", "!", 10ms, 5000ms));
  EXPECT_EQ(page_->EvaluateExpression(ctx_, "document.getElementById('name').value", 5000ms)
                .value_or(nullptr),
            json::Value("Ada!"));
  EXPECT_EQ(frame->SelectOption(ctx_, "#sel", {"b"}, 5000ms).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"b"});
  EXPECT_TRUE(frame->Hover(ctx_, "#btn", 5000ms));
  // kIndex has exactly two buttons, #btn and #ask.
  EXPECT_EQ(frame->QueryCount(ctx_, "button", 5000ms).value_or(-1), 2);
  // The chain selects #sel, then its options, then the first of them, whose tag is "option".
  EXPECT_EQ(frame
                ->EvalOnSelector(ctx_, "#sel >> option >> nth=0", "el => el.tagName.toLowerCase()",
                                 5000ms)
                .value_or(nullptr),
            json::Value("option"));

  Result<std::optional<Rect>> box = frame->BoundingBox(ctx_, "#btn", 5000ms);
  ASSERT_TRUE(box.has_value()) << box.error().message();
  ASSERT_TRUE(box->has_value());
  EXPECT_GT((*box)->width, 0);
  EXPECT_GT((*box)->height, 0);

  Result<std::string> snapshot = frame->AriaSnapshot(ctx_, "body", 5000ms);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  // The snapshot carries element references of the form [ref=e…] next to roles such as the "Go"
  // button.
  EXPECT_NE(snapshot->find("[ref=e"), std::string::npos) << *snapshot;
  EXPECT_NE(snapshot->find("button \"Go\""), std::string::npos) << *snapshot;

  Result<std::string> png = page_->Screenshot(ctx_, false, 10000ms);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  // The first eight bytes are the standard PNG signature.
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));

  // Driver errors: strictness, timeouts with their call log, no colour codes.
  Status strict = frame->Click(ctx_, "button", {}, 2000ms);
  // "button" matches two elements, so the driver refuses the click as a strict mode violation
  // instead of picking one.
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().message().find("strict mode violation"), std::string::npos)
      << strict.error().message();
  // #nothing never appears, so the call ends at its 500 ms timeout. Its message must begin with
  // the timeout text and include the call log.
  Status missing = frame->Click(ctx_, "#nothing", {}, 500ms);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kErrTimeout));
  EXPECT_EQ(missing.error().message().rfind("Timeout 500ms exceeded.", 0), 0u)
      << missing.error().message();
  EXPECT_NE(missing.error().message().find("\nCall log:\n  - "), std::string::npos);
  // No ESC byte is allowed, so terminal colour codes must not reach the message.
  EXPECT_EQ(missing.error().message().find('\x1b'), std::string::npos);

  // History.
  ASSERT_TRUE(page_->Goto(ctx_, server.Url("/second"), "load", 20000ms));
  EXPECT_EQ(page_->Url(), server.Url("/second"));
  // Going back from /second must land on / again and return a non-null response.
  Result<std::shared_ptr<Response>> back = page_->GoBack(ctx_, "load", 10000ms);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back);
  EXPECT_EQ(page_->Url(), server.Url("/"));
  ASSERT_TRUE(page_->KeyboardPress(ctx_, "Tab", 5000ms));
  ASSERT_TRUE(page_->SetViewportSize(ctx_, {800, 600}, 5000ms));
  EXPECT_EQ(page_->ViewportSize(), (Size{800, 600}));
}

// Routes, console, request and dialog events are all checked during one load. The handlers run off
// the test thread, so everything they touch is guarded by `mu`.
TEST_F(BrowserTest, EventsRoutesAndDialogs) {
  PageServer server(Pages{{"/", kIndex}});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> console, routed, requested;
  std::vector<std::string> dialogs;
  bool navigation_request_in_main_frame = false;

  auto context = page_->GetContext();
  ASSERT_TRUE(context);
  // Every intercepted request is recorded by URL and then allowed to continue unchanged.
  context->on_route.Add([&](std::shared_ptr<Route> route) {
    {
      std::lock_guard<std::mutex> lock(mu);
      routed.push_back(route->GetRequest()->Url());
    }
    route->ContinueAsync(10000ms);
  });
  ASSERT_TRUE(context->SetNetworkInterceptionPatterns(ctx_, {"**/*"}, 5000ms));
  // The subscriptions and handlers are all in place before Goto, so the console message logged
  // during load is not missed.
  for (const char* event : {"console", "dialog", "request"}) {
    ASSERT_TRUE(page_->UpdateSubscription(ctx_, event, true, 5000ms));
  }
  page_->on_console.Add([&](const ConsoleMessage& m) {
    std::lock_guard<std::mutex> lock(mu);
    console.push_back(m.type + ": " + m.text);
    cv.notify_all();
  });
  page_->on_request.Add([&](std::shared_ptr<Request> r) {
    std::lock_guard<std::mutex> lock(mu);
    requested.push_back(r->Method() + " " + r->Url());
    // Set only for a navigation request of type "document" whose frame is the page's main frame
    // and has no parent.
    if (r->IsNavigationRequest() && r->GetFrame() == page_->MainFrame() &&
        r->GetFrame()->ParentFrame() == nullptr && r->ResourceType() == "document") {
      navigation_request_in_main_frame = true;
    }
  });
  page_->on_dialog.Add([&](std::shared_ptr<Dialog> d) {
    {
      std::lock_guard<std::mutex> lock(mu);
      dialogs.push_back(d->Type() + ": " + d->Message());
    }
    // Answers the prompt with "42", which the page writes into #out and the test reads back below.
    d->AcceptAsync("42", 5000ms);
  });

  Result<std::shared_ptr<Response>> resp = page_->Goto(ctx_, server.Url("/"), "load", 20000ms);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits only for the console message; the route and request for the document are then expected
    // to be there already.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !console.empty(); }));
    EXPECT_EQ(console[0], "log: hello from page");
    ASSERT_FALSE(routed.empty());
    EXPECT_EQ(routed[0], server.Url("/"));
    ASSERT_FALSE(requested.empty());
    EXPECT_EQ(requested[0], "GET " + server.Url("/"));
    EXPECT_TRUE(navigation_request_in_main_frame);
  }

  // Console arguments are handles; they are released, so a chatty page does
  // not grow the registry.
  const size_t objects_before = conn_->ObjectCount();
  ASSERT_TRUE(page_->EvaluateExpression(
      ctx_, "for (let i = 0; i < 500; i++) console.log('n', i, {i}); 1", 10000ms));
  {
    std::unique_lock<std::mutex> lock(mu);
    // 501 is the page's own load-time log plus the 500 from the loop.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return console.size() >= 501; }));
    // The object argument is rendered as "{i: 499}" in the message text.
    EXPECT_EQ(console[500], "log: n 499 {i: 499}");
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(page_->Title(ctx_, 5000ms));
  EXPECT_LT(conn_->ObjectCount(), objects_before + 100);

  ASSERT_TRUE(page_->MainFrame()->Click(ctx_, "#ask", {}, 5000ms));
  Result<json::Value> out =
      page_->EvaluateExpression(ctx_, "document.getElementById('out').textContent", 5000ms);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, json::Value("42"));
  // The lock is held to the end, since the dialog handler writes `dialogs` from another thread.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(dialogs, std::vector<std::string>{"prompt: Number?"});
}

// `mu` and `cv` guard the popup, failed request and page error that the handlers store from other
// threads.
TEST_F(BrowserTest, PopupsAbortedRequestsAndPageErrors) {
  PageServer server(Pages{{"/", kPopupPage}, {"/second", kSecond}});
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Page> popup;
  std::shared_ptr<Request> failed;
  std::optional<PageError> page_error;
  auto context = page_->GetContext();
  // Only the POST from #post is aborted, with "failed", and it shows up as net::ERR_FAILED. Every
  // other request continues, including the popup's load of /second.
  context->on_route.Add([&](std::shared_ptr<Route> route) {
    const std::shared_ptr<Request> r = route->GetRequest();
    if (r->Method() == "POST") {
      route->AbortAsync("failed", 10000ms);
    } else {
      route->ContinueAsync(10000ms);
    }
  });
  ASSERT_TRUE(context->SetNetworkInterceptionPatterns(ctx_, {"**/*"}, 5000ms));
  // requestFailed events are delivered only after this subscription.
  ASSERT_TRUE(page_->UpdateSubscription(ctx_, "requestFailed", true, 5000ms));
  page_->on_popup.Add([&](std::shared_ptr<Page> p) {
    std::lock_guard<std::mutex> lock(mu);
    popup = p;
    cv.notify_all();
  });
  page_->on_request_failed.Add([&](std::shared_ptr<Request> r) {
    std::lock_guard<std::mutex> lock(mu);
    failed = r;
    cv.notify_all();
  });
  page_->on_page_error.Add([&](const PageError& e) {
    std::lock_guard<std::mutex> lock(mu);
    page_error = e;
    cv.notify_all();
  });
  ASSERT_TRUE(page_->Goto(ctx_, server.Url("/"), "load", 20000ms));

  ASSERT_TRUE(page_->MainFrame()->Click(ctx_, "#open", {}, 5000ms));
  std::shared_ptr<Page> tab;
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return popup != nullptr; }));
    tab = popup;
  }
  // The popup's opener must be the very same Page object the fixture holds.
  EXPECT_EQ(tab->Opener(), page_);
  Status loaded = tab->WaitForLoadState(ctx_, "domcontentloaded", 5000ms);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(tab->Url(), server.Url("/second"));
  EXPECT_EQ(tab->Title(ctx_, 5000ms).value_or("?"), "Second");
  // The tab is closed before the next clicks, so the remaining events come from the original page.
  EXPECT_TRUE(tab->Close(ctx_, 5000ms));

  ASSERT_TRUE(page_->MainFrame()->Click(ctx_, "#post", {}, 5000ms));
  ASSERT_TRUE(page_->MainFrame()->Click(ctx_, "#boom", {}, 5000ms));
  std::unique_lock<std::mutex> lock(mu);
  // Either event may arrive first; the wait ends only when both are stored.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return failed && page_error; }));
  EXPECT_EQ(failed->Url(), server.Url("/blocked"));
  EXPECT_EQ(failed->ResourceType(), "fetch");
  EXPECT_EQ(failed->FailureText(), "net::ERR_FAILED");
  EXPECT_EQ(page_error->message, "kaboom");
  EXPECT_EQ(page_error->name, "Error");
}

// Kills the driver 300 ms into a 60 s wait. The pending call must fail with kErrDriverEnded well
// before its timeout, later calls must fail the same way, and Chromium must exit once the driver
// is gone.
TEST_F(BrowserTest, DriverDeathFailsPendingCallsAndChromiumGoes) {
  PageServer server(Pages{{"/", kIndex}});
  ASSERT_TRUE(page_->Goto(ctx_, server.Url("/"), "load", 20000ms));
  const pid_t driver = conn_->pid();
  // The child ids must be read while the driver is still alive.
  const std::vector<pid_t> browsers = ChildrenOf(driver);
  ASSERT_FALSE(browsers.empty());
  std::thread killer([driver] {
    std::this_thread::sleep_for(300ms);
    ::kill(driver, SIGKILL);
  });
  const auto start = std::chrono::steady_clock::now();
  // #never never appears, so only the driver's death can end this call early.
  Status s = page_->MainFrame()->WaitForSelector(ctx_, "#never", "visible", 60000ms);
  killer.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrDriverEnded)) << s.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(5s));
  EXPECT_TRUE(Is(page_->Title(ctx_, 5000ms).error(), kErrDriverEnded));
  conn_->Close();
  EXPECT_TRUE(ProcessGone(driver));
  for (pid_t b : browsers) {
    // Chromium gets up to 10 s (1000 waits of 10 ms) per process to notice its driver has gone.
    for (int i = 0; i < 1000 && !ProcessGone(b); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ProcessGone(b)) << "Chromium " << b << " outlived its driver";
  }
  // With the connection reset, TearDownBrowser returns at once and TearDown only removes the
  // scratch folder.
  conn_ = nullptr;  // nothing left for TearDown but the scratch folder
}

}  // namespace
}  // namespace qv::playwright
