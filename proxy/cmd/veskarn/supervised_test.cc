// The real veskarn under the real supervisor of the proxy: navigate,
// snapshot, click by reference, as the tool server drives them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "proxy/browser/supervisor.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

TEST(SupervisedWorkerTest, NavigateSnapshotClickThroughSupervisor) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  auto server = pageserver::Server::Start();
  ASSERT_TRUE(server.has_value());
  (*server)->Html("/", R"html(<!doctype html><title>Supervised</title>
    <button onclick="document.title='done'">Finish</button>)html");

  Result<std::unique_ptr<browser::Supervisor>> sup = StartSupervisor();
  ASSERT_TRUE(sup.has_value()) << sup.error().message();
  const Context ctx = Context::Background();

  // The replayed settings reach the new worker before the first call.
  ASSERT_TRUE((*sup)->ConfigureGuardrail(ctx, "enforce", {"/admin/**"}));
  Result<browser::NavigateResult> nav = (*sup)->Navigate(ctx, (*server)->Url("/"), "", 0);
  ASSERT_TRUE(nav.has_value()) << nav.error().message();
  EXPECT_EQ(nav->title, "Supervised");
  EXPECT_EQ(nav->status, 200);
  // Kept so later checks can show that the refused navigation left this same worker in place, and
  // whose processes Close must end.
  const pid_t worker = (*sup)->WorkerPID();
  EXPECT_GT(worker, 0);

  Result<browser::SnapshotResult> snap = (*sup)->Snapshot(ctx, false);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  std::string ref;
  for (const browser::AriaNode& n : snap->nodes) {
    if (n.role == "button" && n.name == "Finish") ref = n.ref;
  }
  ASSERT_FALSE(ref.empty()) << snap->snapshot;
  // Generation is expected to be 1 at this snapshot and 2 after the click that follows it.
  EXPECT_EQ(snap->generation, 1u);

  // The ref read from the snapshot is wrapped as an "[ref=...]" selector; the other arguments stay
  // empty and zero.
  Result<browser::ClickResult> click = (*sup)->Click(ctx, "[ref=" + ref + "]", "", 0, 0);
  ASSERT_TRUE(click.has_value()) << click.error().message();
  EXPECT_TRUE(click->clicked);
  EXPECT_TRUE(click->box.has_value());
  EXPECT_EQ(click->generation, 2u);
  Result<browser::EvaluateResult> title = (*sup)->Evaluate(ctx, "document.title");
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(title->result, json::Value("done"));

  // A worker error fails only the call, with the supervisor's prefix.
  Result<browser::NavigateResult> refused =
      (*sup)->Navigate(ctx, (*server)->Url("/admin/x"), "", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("veskarn: ")) << refused.error().message();
  EXPECT_EQ((*sup)->WorkerPID(), worker);

  // Taken before Close, because the worker's children can no longer be listed once it is gone;
  // WaitGone returns the ones still alive after 15 s, and an empty list means none remain.
  const std::vector<pid_t> procs = Descendants(worker);
  (*sup)->Close();
  // After Close the supervisor reports -1 rather than the old PID.
  EXPECT_EQ((*sup)->WorkerPID(), -1);
  EXPECT_EQ(WaitGone(procs, 15s), std::vector<pid_t>{});
}

}  // namespace
}  // namespace qv::veskarn::testing
