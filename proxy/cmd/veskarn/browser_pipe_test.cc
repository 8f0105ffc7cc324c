// The process the browser pipe leaves beside the browser lives exactly as
// long as the browser: however the worker or its browser ends, it goes too,
// and a browser started again gets one of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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

// However the worker or its driver ends, the browser it started ends too,
// with every process of its own and the pipe beside it.
TEST(BrowserPipeTest, NoBrowserOutlivesItsWorker) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  auto s = pageserver::Server::Start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::unique_ptr<pageserver::Server> site = std::move(*s);
  site->Html("/", "<!doctype html><title>Pipe</title><iframe srcdoc='<p>x'></iframe>");
  const std::string navigate = R"({"url":)" + Q(site->Url("/")) + "}";

  struct Ending {
    const char* name;
    std::function<void(WorkerProcess&)> end;
  };
  const Ending endings[] = {
      {"the worker alone killed", [](WorkerProcess& w) { ::kill(w.pid(), SIGKILL); }},
      {"the driver killed",
       [](WorkerProcess& w) {
         for (pid_t p : WithCommand(Descendants(w.pid()), "run-driver")) ::kill(p, SIGKILL);
       }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    auto w = WorkerProcess::Start();
    ASSERT_TRUE(w);
    Succeeded(*w, "navigate", navigate);
    const std::vector<pid_t> browser = BrowserProcesses(Descendants(w->pid()));
    ASSERT_FALSE(browser.empty());
    std::vector<pid_t> left = PipesOf(w->pid());
    ASSERT_EQ(left.size(), 1u);
    for (pid_t b : browser) {
      left.push_back(b);
      for (pid_t d : Descendants(b)) left.push_back(d);
    }
    e.end(*w);
    EXPECT_EQ(WaitGone(left, Scaled(20s)), std::vector<pid_t>{});
  }
}

// A browser that reads the end of its commands and stays up (as one seen
// under a task shortage did) is ended, with the processes of its group,
// once the driver's side of the pipe has closed.
TEST(BrowserPipeTest, EndsABrowserThatOutstaysTheDriver) {
  const std::string pipe =
      VeskarnPath().substr(0, VeskarnPath().rfind('/') + 1) + "veskarn-browser-pipe";
  // The shell puts the driver's two pipe ends where the browser's DevTools
  // pipe lies; the "browser" is a shell that starts a helper and waits.
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c",
            "exec 3<&0 4>&1 </dev/null >/dev/null; exec \"$0\" --veskarn-browser=/bin/sh -c "
            "'sleep 600 & exec sleep 601' --remote-debugging-pipe",
            pipe};
  o.stdin_mode = SpawnOptions::Stdio::kPipe;
  o.stdout_mode = SpawnOptions::Stdio::kPipe;
  Result<Child> c = Spawn(o);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::vector<pid_t> browser{c->pid};
  // Command lines hold their arguments NUL-separated.
  const std::string helper = std::string("sleep") + '\0' + "600";
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return WithCommand(Descendants(c->pid), helper).size() == 1; }, Scaled(10s), 20ms));
  for (pid_t d : Descendants(c->pid)) browser.push_back(d);
  std::vector<pid_t> all;
  for (const testsupport::ProcInfo& p : AllProcesses()) all.push_back(p.pid);
  const std::vector<pid_t> filter =
      WithCommand(WithCommand(all, "veskarn-browser-pipe"), "sleep 601");
  ASSERT_EQ(filter.size(), 1u);

  ::close(c->stdin_fd);  // the driver ends
  // The browser's messages end once the browser, its helper and the filter
  // have all gone: they are the only holders of that pipe.
  const auto until = std::chrono::steady_clock::now() + Scaled(15s);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    pollfd p{c->stdout_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[256];
    ended = ::read(c->stdout_fd, b, sizeof b) <= 0;
  }
  ::close(c->stdout_fd);
  EXPECT_TRUE(ended) << "the browser's messages did not end";
  browser.push_back(filter[0]);
  EXPECT_EQ(WaitGone(browser, Scaled(10s)), std::vector<pid_t>{});
  int status = 0;
  ::waitpid(c->pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  KillGroup(c->pid, SIGKILL);
}

}  // namespace
}  // namespace qv::veskarn::testing
