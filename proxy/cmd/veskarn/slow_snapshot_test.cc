// A snapshot of a page too slow for the time it is given answers within
// that time with what it read, says so, and leaves the page as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "proxy/base/env.h"
#include "proxy/browser/protocol.h"
#include "proxy/cmd/veskarn/loop.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A button first, then a table whose snapshot takes several seconds (about
// 6 s here for 20,000 rows), then a last button.
std::string BigTable(int rows) {
  std::string html =
      "<!doctype html><title>Rows</title>"
      "<button id=\"buy\" onclick=\"this.textContent='Bought'\">Buy</button><table>";
  for (int i = 0; i < rows; ++i) {
    html += "<tr><td>Item " + std::to_string(i) + "</td><td>" + std::to_string(i * 37 % 1000) +
            "</td><td><a href=\"#r" + std::to_string(i) + "\">open</a></td></tr>";
  }
  return html + "</table><button id=\"last\">Last</button>";
}

class SlowSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
    ASSERT_TRUE(StartSites(site_, other_));
    worker_ = WorkerProcess::Start();
    ASSERT_TRUE(worker_);
  }

  Reply Ok(std::string_view method, std::string_view params = "{}",
           std::chrono::milliseconds timeout = 40s) {
    return Succeeded(*worker_, method, params, timeout);
  }
  std::string Text(const Reply& r) {
    const json::Value v = r["snapshot"];
    return v.is_string() ? v.as_string() : "";
  }
  // The last line of a snapshot text.
  static std::string LastLine(const std::string& text) {
    const size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
  }

  std::unique_ptr<pageserver::Server> site_, other_;
  std::unique_ptr<WorkerProcess> worker_;
};

// The walk over a page that takes longer than the snapshot's time is cut:
// the answer comes within that time, holds the page's first elements, is
// marked as cut with a last line that says how much is left out and how to
// read the rest, and its references act on the page. Afterwards the page
// reads as ever: a snapshot with time enough reads it all (cut only to what
// an answer holds) and shows the names as they are now.
TEST_F(SlowSnapshotTest, ASlowPageAnswersInTimeWithItsFirstPart) {
  site_->Html("/rows", BigTable(20000));
  Ok("navigate", R"({"url":)" + Q(site_->Url("/rows")) + "}");
  // The first layout of the page is the browser's, not the walk's: it is
  // done here, so that the walk's time goes to reading the tree.
  Ok("evaluate", R"({"expression":"document.body.getBoundingClientRect().height"})");

  constexpr auto kBound = 2000ms;
  const auto start = Clock::now();
  Reply shot = Ok("snapshot", R"({"timeout_ms":2000})");
  const auto took = Clock::now() - start;
  // The worker's own bound, and the time a line takes through its pipes.
  EXPECT_LT(took, kBound + Scaled(1000ms));
  const std::string text = Text(shot);
  EXPECT_EQ(shot["truncated"], json::Value(true));
  EXPECT_EQ(text.find("\"Last\""), std::string::npos) << "the page's end is left out";
  const std::string note = LastLine(text);
  EXPECT_TRUE(note.starts_with("- note: \"the snapshot was cut here")) << note;
  EXPECT_NE(note.find("elements are left out"), std::string::npos) << note;
  EXPECT_NE(note.find("timeout_ms"), std::string::npos) << note;

  const size_t at = text.find("button \"Buy\" [ref=");
  ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
  const size_t ref_at = at + std::string_view("button \"Buy\" [ref=").size();
  const std::string ref = text.substr(ref_at, text.find(']', ref_at) - ref_at);
  const json::Value nodes = shot["nodes"];
  ASSERT_TRUE(nodes.is_array());
  bool listed = false;
  for (const json::Value& n : nodes.as_array()) {
    const json::Value* r = n.Find("ref");
    listed = listed || (r != nullptr && r->is_string() && r->as_string() == ref);
  }
  EXPECT_TRUE(listed) << "the cut text's nodes hold " << ref;

  Ok("click", R"({"selector":)" + Q(ref) + "}");
  EXPECT_EQ(Ok("evaluate", R"({"expression":"buy.textContent"})")["result"], json::Value("Bought"));

  // With time enough the walk reads the whole page: the page is larger
  // than one answer holds, so the cut now is the size's alone, and says so.
  Reply whole = Ok("snapshot", R"({"timeout_ms":120000})", 150s);
  const std::string all = Text(whole);
  EXPECT_NE(all.find("button \"Bought\""), std::string::npos) << all.substr(0, 500);
  EXPECT_NE(LastLine(all).find("over what one answer holds"), std::string::npos) << LastLine(all);
  EXPECT_EQ(LastLine(all).find("elements are left out"), std::string::npos) << LastLine(all);
}

// A snapshot cancelled while it reads the page leaves the page as it was:
// once its walk has ended, an element shown after the cancel is seen, named
// and clicked like any other. (A walk ended from outside would leave the
// driver's per-snapshot caches on, and the page's later changes unseen.)
TEST_F(SlowSnapshotTest, ACancelledSnapshotLeavesThePageAsItWas) {
  std::string page = BigTable(20000);
  page.insert(page.find("<table>"),
              "<button id=\"later\" style=\"display:none\" "
              "onclick=\"this.textContent='Pressed'\">Later</button>");
  // Once started, the page's main thread beats every 20 ms to a worker of
  // its own, whose thread the snapshot's walk does not hold: the worker
  // tells the site of the first beat, and of beats stopping for 300 ms,
  // which means the walk is under way.
  page +=
      "<script>function startBeat() { const beat = new Worker('/beat.js'); let n = 0;"
      "setInterval(() => beat.postMessage(++n), 20); }</script>";
  site_->Script("/beat.js",
                "let last = 0; let told = false;"
                "onmessage = () => { if (!last) fetch('/beating'); last = Date.now(); };"
                "setInterval(() => { if (!told && last && Date.now() - last > 300) {"
                "told = true; fetch('/walking'); } }, 50);");
  site_->Html("/rows", page);
  Ok("navigate", R"({"url":)" + Q(site_->Url("/rows")) + "}");
  // Laid out first, so that only the walk can hold the page that long.
  Ok("evaluate",
     R"({"expression":"document.body.getBoundingClientRect().height; startBeat(); 1"})");
  ASSERT_TRUE(site_->WaitForRequest("/beating", Scaled(30s)));

  ASSERT_TRUE(
      worker_->Send(browser::EncodeRequestLine("900", "snapshot", R"({"timeout_ms":120000})")));
  // The walk over 20,000 rows takes seconds; the cancel comes inside it.
  ASSERT_TRUE(site_->WaitForRequest("/walking", Scaled(60s)));
  sigval id{};
  id.sival_ptr = reinterpret_cast<void*>(intptr_t{900});
  ASSERT_EQ(::sigqueue(worker_->pid(), kCancelSignal, id), 0);
  std::optional<std::string> line = worker_->ReadLine(Scaled(60s));
  ASSERT_TRUE(line);
  Result<browser::Response> cancelled = browser::ParseResponseLine(*line);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->id, "900");
  EXPECT_NE(cancelled->error.find("context canceled"), std::string::npos) << cancelled->error;

  // Until its walk ends the page answers nothing, and says so.
  std::string busy;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        Reply r = worker_->Call("evaluate", R"({"expression":"later.style.display = 'inline'"})");
        if (r.error.find("busy with a snapshot that was cancelled") != std::string::npos) {
          busy = r.error;
        }
        return r.received && r.error.empty();
      },
      90s, 100ms))
      << busy;
  Ok("click", R"({"selector":"#later","timeout_ms":30000})", 60s);
  EXPECT_EQ(Ok("evaluate", R"({"expression":"later.textContent"})")["result"],
            json::Value("Pressed"));
  const std::string all = Text(Ok("snapshot", R"({"timeout_ms":120000})", 150s));
  EXPECT_NE(all.find("button \"Pressed\""), std::string::npos) << all.substr(0, 500);
}

// A page whose own script holds it for longer than the snapshot's time
// gives a snapshot that says nothing was ready and how to ask again, not a
// timeout error; the page's script is left to run, and the page answers
// again once it has ended.
TEST_F(SlowSnapshotTest, ABusyPageAnswersInTimeThatNothingWasReady) {
  site_->Html("/busy", "<!doctype html><title>Busy</title><button>Hold</button>");
  Ok("navigate", R"({"url":)" + Q(site_->Url("/busy")) + "}");
  Ok("evaluate",
     R"({"expression":"setTimeout(() => { const end = Date.now() + 6000; while (Date.now() < end); window.held = true; }, 0); 1"})");

  constexpr auto kBound = 1500ms;
  const auto start = Clock::now();
  Reply shot = Ok("snapshot", R"({"timeout_ms":1500})");
  const auto took = Clock::now() - start;
  // The bound, and the time a line takes through the worker's pipes.
  EXPECT_LT(took, kBound + Scaled(1000ms));
  EXPECT_EQ(shot["truncated"], json::Value(true));
  EXPECT_TRUE(Text(shot).starts_with("- note: \"no part of the page's tree was ready"))
      << Text(shot);
  EXPECT_NE(Text(shot).find("timeout_ms"), std::string::npos);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return worker_->Call("evaluate", R"({"expression":"window.held === true"})")["result"] ==
               json::Value(true);
      },
      60s, 100ms));
}

}  // namespace
}  // namespace qv::veskarn::testing
