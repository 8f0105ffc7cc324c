// The process the browser pipe leaves beside the browser lives exactly as
// long as the browser: however the worker or its browser ends, it goes too,
// and a browser started again gets one of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/spawn.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/processes.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"
#include "proxy/testing/workerharness/worker_calls.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

using testsupport::AllProcesses;
using testsupport::BrowserProcesses;
using testsupport::Descendants;
using testsupport::WaitGone;
using testsupport::WithCommand;

// The pipe processes of `worker`'s browsers: their command line names the
// worker's own scratch folder.
std::vector<pid_t> PipesOf(pid_t worker) {
  std::vector<pid_t> all;
  for (const testsupport::ProcInfo& p : AllProcesses()) {
    if (p.state != 'Z') all.push_back(p.pid);
  }
  return WithCommand(WithCommand(all, "veskarn-browser-pipe"),
                     "quorvalent-veskarn-" + std::to_string(worker) + "-");
}

TEST(BrowserPipeTest, EndsWithTheBrowser) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  auto s = pageserver::Server::Start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::unique_ptr<pageserver::Server> site = std::move(*s);
  site->Html("/", "<!doctype html><title>Pipe</title>");
  const std::string navigate = R"({"url":)" + Q(site->Url("/")) + "}";

  struct Ending {
    const char* name;
    std::function<void(WorkerProcess&)> end;
    bool worker_stays;
  };
  const Ending endings[] = {
      {"end of input", [](WorkerProcess& w) { w.CloseInput(); }, false},
      {"termination signal", [](WorkerProcess& w) { ::kill(w.pid(), SIGTERM); }, false},
      {"the worker's group killed", [](WorkerProcess& w) { KillGroup(w.pid(), SIGKILL); }, false},
      {"the browser killed",
       [](WorkerProcess& w) {
         for (pid_t p : BrowserProcesses(Descendants(w.pid()))) ::kill(p, SIGKILL);
       },
       true},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    auto w = WorkerProcess::Start();
    ASSERT_TRUE(w);
    Succeeded(*w, "navigate", navigate);
    const std::vector<pid_t> pipes = PipesOf(w->pid());
    ASSERT_EQ(pipes.size(), 1u) << "one pipe process per browser";
    e.end(*w);
    EXPECT_EQ(WaitGone(pipes, Scaled(15s)), std::vector<pid_t>{});
    if (e.worker_stays) {
      // The next browser has a pipe of its own.
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] {
            return Answered(*w, "navigate", navigate).error.empty() &&
                   PipesOf(w->pid()).size() == 1;
          },
          Scaled(20s), 100ms));
    } else {
      EXPECT_TRUE(w->WaitExit(Scaled(20s)).has_value());
    }
  }
}

}  // namespace
}  // namespace qv::veskarn::testing
