// The signed-in page stays open from one session of the tunnel (`service
// run` and `--tunnel` alike) to the next, and so do the workers it started: a session that names a
// sensitive area holds on that page from the session start on, whatever the page was opened under
// (before any session, in a session without sensitive areas, with the navigation scope off). The
// kept page, its frame and its workers post into the new sensitive area and beside it right after
// the session start; judged by what the loopback site received once a later request of the page
// (the sentinel) arrived, and by what the page read and the session's console and answers told.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/servicerun/service_run.h"
#include "proxy/testing/support/browser_required.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/support/running_program.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/tunnelmodes/tunnel_modes.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::TunnelMode;

// How the kept page came to be open before the session that names /admin.
struct Road {
  std::string name;
  // config.yaml of the program, and the navigation-scope mode it gives.
  std::string config;
  std::string nav_mode = "warn";
  // Whether a session started before the page was opened, with the site as
  // its target and no sensitive areas; without it the page is opened by the
  // service's first tool server, before any session start.
  bool first_session = true;
  // Whether the page started a frame and a dedicated, a shared and a
  // service worker in that session.
  bool workers = false;
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

const std::vector<Road> kRoads = {
    {.name = "before_any_session", .config = "", .first_session = false},
    {.name = "session_without_areas", .config = ""},
    {.name = "scope_off", .config = "nav_scope_mode: off\n", .nav_mode = "off"},
    {.name = "scope_off_with_workers",
     .config = "nav_scope_mode: off\n",
     .nav_mode = "off",
     .workers = true},
};

// The app's page: what it sends, and the frame and workers it may start,
// each of which posts where it is told and answers with what it read.
constexpr std::string_view kAppPage = R"(<!doctype html><title>App</title><script>
const waiting = {};
let next = 0;
function ask(port, url) {
  return new Promise(done => { const id = ++next; waiting[id] = done; port.postMessage({id, url}); });
}
function answered(e) {
  const done = waiting[e.data.id];
  if (done) { delete waiting[e.data.id]; done(e.data.read); }
}
const read = r => r.status;
const refused = () => 'refused';
async function startWorkers() {
  const frame = document.createElement('iframe');
  frame.src = '/frame';
  const loaded = new Promise(done => frame.onload = done);
  document.body.appendChild(frame);
  await loaded;
  window.dedicated = new Worker('/dedicated.js');
  dedicated.onmessage = answered;
  window.shared = new SharedWorker('/shared.js');
  shared.port.onmessage = answered;
  shared.port.start();
  navigator.serviceWorker.onmessage = answered;
  await navigator.serviceWorker.register('/service.js');
  window.service = (await navigator.serviceWorker.ready).active;
  return 'started';
}
// Each sender posts once to `at(sender)`; what the page read, by sender.
async function sendAll(at) {
  const out = {};
  out.fetch = await fetch(at('fetch'), {method: 'POST', body: 'f'}).then(read, refused);
  out.xhr = await new Promise(done => {
    const x = new XMLHttpRequest();
    x.open('POST', at('xhr'));
    x.onload = () => done(x.status);
    x.onerror = () => done('refused');
    x.send('x');
  });
  out.beacon = navigator.sendBeacon(at('beacon'), 'b') ? 'queued' : 'not queued';
  if (window.shared) {
    out.iframe = await frames[0].fetch(at('iframe'), {method: 'POST', body: 'i'})
      .then(read, refused);
    out.dedicated = await ask(dedicated, at('dedicated'));
    out.shared = await ask(shared.port, at('shared'));
    out.service = await ask(service, at('service'));
  }
  return out;
}
</script><p>app)";

constexpr std::string_view kDedicatedJs =
    "onmessage = e => fetch(e.data.url, {method: 'POST', body: 'd'})"
    ".then(r => r.status, () => 'refused').then(read => postMessage({id: e.data.id, read}));";
constexpr std::string_view kSharedJs =
    "onconnect = c => { const port = c.ports[0]; port.onmessage = e => "
    "fetch(e.data.url, {method: 'POST', body: 's'}).then(r => r.status, () => 'refused')"
    ".then(read => port.postMessage({id: e.data.id, read})); };";
constexpr std::string_view kServiceJs =
    "addEventListener('install', () => skipWaiting());"
    "addEventListener('activate', e => e.waitUntil(clients.claim()));"
    "addEventListener('message', e => e.waitUntil("
    "fetch(e.data.url, {method: 'POST', body: 'v'}).then(r => r.status, () => 'refused')"
    ".then(read => e.source.postMessage({id: e.data.id, read}))));";

class PolicyBetweenSessionsTest : public ::testing::TestWithParam<std::tuple<TunnelMode, Road>> {
 protected:
  const Road& road() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(testsupport::BrowserMissing());
    auto site = pageserver::Server::Start("127.0.0.1");
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    site_->Html("/app", std::string(kAppPage));
    site_->Html("/sentinel", "<!doctype html><title>Sentinel</title>");
    for (const auto& [path, js] :
         {std::pair{"/dedicated.js", kDedicatedJs}, std::pair{"/shared.js", kSharedJs},
          std::pair{"/service.js", kServiceJs}}) {
      site_->Script(path, std::string(js));
    }
    site_->Html("/frame", "<!doctype html><title>Frame</title>");
    for (const char* sender :
         {"fetch", "xhr", "beacon", "iframe", "dedicated", "shared", "service"}) {
      site_->Json(std::string("/api/") + sender, "{}");
    }

    auto broker = fakebroker::Broker::Start();
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    // Short: the browser's sockets live under it.
    char tmpl[] = "/tmp/qv-pbs.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string data = testsupport::DataDirOf(dir_);
    ASSERT_TRUE(MakeDirs(data));
    ASSERT_TRUE(WriteFileAtomic(data + "/config.yaml", road().config));
    program_ = testsupport::StartInTunnelMode(
        std::get<0>(GetParam()), broker_->URL(), dir_,
        {"QUORVALENT_VESKARN=" + testsupport::BuildPath("bin/veskarn"),
         "QUORVALENT_CHROMIUM_PATH=/usr/bin/chromium", "TMPDIR=" + dir_,
         "QUORVALENT_REPORT_BUG_SCREENSHOT=0"});
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(broker_->WaitForConnections(1, Scaled(seconds(30)))) << program_->Output();
    cloud_ = std::make_unique<servicerun::Cloud>(*broker_);
  }
  void TearDown() override {
    if (program_) {
      program_->Signal(SIGTERM);
      EXPECT_EQ(program_->Wait(Scaled(seconds(30))), 0) << program_->Output();
    }
    if (broker_) broker_->Stop();
    if (site_) site_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The app context of a session on the site, with `areas` sensitive.
  std::string AppContext(const std::vector<std::string>& areas) const {
    json::Array list;
    for (const std::string& a : areas) list.push_back(json::Object{{"url_pattern", a}});
    return json::Encode(json::Value(
        json::Object{{"target_url", site_->Url("/")}, {"sensitive_areas", std::move(list)}}));
  }

  // A tool call that must succeed; its answer as JSON (null when it is none).
  json::Value Call(const std::string& tool, const json::Object& args) {
    bool is_error = false;
    auto text = cloud_->Tool(tool, json::Encode(json::Value(args)), &is_error);
    EXPECT_TRUE(text) << tool << ": " << (text ? "" : text.error().message());
    if (!text) return {};
    EXPECT_FALSE(is_error) << tool << ": " << *text;
    auto v = json::Parse(*text);
    return v ? *v : json::Value();
  }
  // The page's value of `expression`, and the evaluate's whole answer.
  json::Value Eval(const std::string& expression, json::Value* answer = nullptr) {
    json::Value v = Call("chrome.evaluate", {{"expression", expression}});
    if (answer != nullptr) *answer = v;
    const json::Value* result = v.Find("result");
    return result != nullptr ? *result : json::Value();
  }

  // The markers of `markers` whose refusal the session's console does not
  // tell (yet).
  std::vector<std::string> UntoldRefusals(const std::vector<std::string>& markers) {
    const json::Value got = Call("chrome.console_messages", {});
    const json::Value* msgs = got.Find("messages");
    const json::Array none;
    const json::Array& list = msgs != nullptr && msgs->is_array() ? msgs->as_array() : none;
    std::vector<std::string> untold;
    for (const std::string& marker : markers) {
      bool told = false;
      for (const json::Value& m : list) {
        const json::Value* t = m.Find("text");
        told = told || (t != nullptr && t->is_string() &&
                        t->as_string().starts_with("Quorvalent blocked this request") &&
                        t->as_string().find("m=" + marker) != std::string::npos);
      }
      if (!told) untold.push_back(marker);
    }
    return untold;
  }

  std::string dir_;
  std::unique_ptr<pageserver::Server> site_;
  std::unique_ptr<fakebroker::Broker> broker_;
  std::unique_ptr<testsupport::RunningProgram> program_;
  std::unique_ptr<servicerun::Cloud> cloud_;
};

TEST_P(PolicyBetweenSessionsTest, ANewSensitiveAreaHoldsOnThePageKeptOpen) {
  const Road& road = this->road();
  if (road.first_session) ASSERT_TRUE(cloud_->StartSession("s-1", "shop", AppContext({})));
  Call("chrome.navigate", {{"url", site_->Url("/app")}});
  if (road.workers) ASSERT_EQ(Eval("startWorkers()"), json::Value("started"));

  // The next session names /admin; the page (and its workers) stay open.
  ASSERT_TRUE(cloud_->StartSession("s-2", "shop", AppContext({"/admin/**"})));
  Call("chrome.console_messages", {{"clear_after_read", true}});
  // The session runs in the row's modes, and the worker took its policies
  // with the browser open: the page was not closed under the session.
  const std::string started = program_->Output();
  EXPECT_NE(started.find(R"("session_id":"s-2","mode":")" + road.nav_mode + "\""),
            std::string::npos)
      << started;
  EXPECT_EQ(started.find("failed to configure veskarn"), std::string::npos) << started;

  std::vector<std::string> senders = {"fetch", "xhr", "beacon"};
  if (road.workers) senders.insert(senders.end(), {"iframe", "dedicated", "shared", "service"});
  const std::string refused_mark = road.name + "-refused-";
  const std::string allowed_mark = road.name + "-allowed-";
  auto at = [](const std::string& path, const std::string& mark) {
    return "s => '" + path + "' + s + '?m=" + mark + "' + s";
  };
  json::Value answer;
  const json::Value refused_read =
      Eval("(async () => ({...await sendAll(" + at("/admin/", refused_mark) +
               "), escaped: await fetch('/%61dmin/escaped?m=" + refused_mark +
               "escaped', {method: 'POST'}).then(read, refused)}))()",
           &answer);
  const json::Value allowed_read = Eval("sendAll(" + at("/api/", allowed_mark) + ")");

  // The page read a refusal where it would have read the server's answer,
  // and the evaluate's answer names each refused request it waited for.
  std::vector<std::string> refused_senders = senders;
  refused_senders.push_back("escaped");
  std::string named;
  if (const json::Value* list = answer.Find("refused_requests"); list && list->is_array()) {
    for (const json::Value& r : list->as_array()) {
      if (const json::Value* u = r.Find("url"); u && u->is_string()) named += u->as_string() + " ";
    }
  }
  for (const std::string& s : refused_senders) {
    SCOPED_TRACE(s);
    const json::Value* got = refused_read.Find(s);
    ASSERT_NE(got, nullptr) << json::Encode(refused_read);
    if (s == "beacon") continue;  // a beacon is queued whatever becomes of it
    EXPECT_EQ(*got, json::Value("refused")) << json::Encode(refused_read);
    EXPECT_NE(named.find("m=" + refused_mark + s), std::string::npos) << json::Encode(answer);
  }
  // Beside the sensitive area everything goes through as before.
  for (const std::string& s : senders) {
    SCOPED_TRACE(s);
    const json::Value* got = allowed_read.Find(s);
    ASSERT_NE(got, nullptr) << json::Encode(allowed_read);
    EXPECT_EQ(*got, s == "beacon" ? json::Value("queued") : json::Value(200))
        << json::Encode(allowed_read);
    EXPECT_TRUE(site_->WaitForRequestWhere(
        [&](const pageserver::Request& r) {
          return r.method == "POST" && r.path == "/api/" + s &&
                 r.target.find("m=" + allowed_mark + s) != std::string::npos;
        },
        Scaled(seconds(10))))
        << "the allowed " << s << " never arrived";
  }
  // Every refusal is told in the session's console, the beacon's too...
  std::vector<std::string> markers;
  for (const std::string& s : refused_senders) markers.push_back(refused_mark + s);
  std::vector<std::string> untold;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return (untold = UntoldRefusals(markers)).empty(); },
                                     seconds(10), milliseconds(100)))
      << "no refusal was told of " << ::testing::PrintToString(untold);
  // ... and none of the refused requests arrived before the page's next one.
  Eval("fetch('/sentinel?m=" + road.name + "').then(() => 1)");
  ASSERT_TRUE(site_->WaitForRequest("/sentinel", Scaled(seconds(10))));
  for (const pageserver::Request& got : site_->Requests()) {
    if (got.target.find("m=" + refused_mark) != std::string::npos) {
      ADD_FAILURE() << "reached the site: " << got.method << " " << got.target;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OpenedIn, PolicyBetweenSessionsTest,
                         ::testing::Combine(::testing::Values(TunnelMode::kServiceRun,
                                                              TunnelMode::kTunnel),
                                            ::testing::ValuesIn(kRoads)),
                         [](const ::testing::TestParamInfo<std::tuple<TunnelMode, Road>>& info) {
                           return testsupport::TunnelModeName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace qv
