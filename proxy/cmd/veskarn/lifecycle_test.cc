// How the real veskarn ends: end of input, a termination signal, a lost
// parent, a kill of its process group, an oversized request line; and the
// request loop's framing. After every ending no browser process is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/launch_options.h"
#include "proxy/cmd/veskarn/launcher.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/workerharness/worker_harness.h"

namespace qv::veskarn::testing {
namespace {

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    server_->Html("/", "<!doctype html><title>Life</title><p>alive</p>");
  }

  // A worker with a browser running; its browser processes.
  std::vector<pid_t> StartBrowser(WorkerProcess& w) {
    Reply r = w.Call("navigate", R"({"url":)" + Q(server_->Url("/")) + "}");
    EXPECT_TRUE(r.received && r.error.empty()) << r.error << w.Stderr();
    std::vector<pid_t> procs = Descendants(w.pid());
    EXPECT_FALSE(WithCommand(procs, "chrom").empty()) << "no Chromium under the worker";
    EXPECT_FALSE(WithCommand(procs, "run-driver").empty()) << "no driver under the worker";
    return procs;
  }

  std::unique_ptr<pageserver::Server> server_;
};

TEST_F(LifecycleTest, FramingWithoutBrowser) {
  auto w = WorkerProcess::Start();
  ASSERT_TRUE(w);
  // An empty line gets no answer; the next line is answered normally.
  ASSERT_TRUE(w->Send("\n{\"id\":\"7\",\"method\":\"nope\",\"params\":{}}\n"));
  EXPECT_EQ(w->ReadLine(10s), R"({"id":"7","error":"unknown method: nope"})");
  ASSERT_TRUE(w->Send("{\"id\":\"8\",\"method\":\"\"}\n"));
  EXPECT_EQ(w->ReadLine(10s), R"({"id":"8","error":"unknown method: "})");
  ASSERT_TRUE(w->Send("this is not json\n"));
  std::optional<std::string> line = w->ReadLine(10s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"id":"","error":"parse request: )")) << *line;
  // Without params the handler's own decoding fails.
  ASSERT_TRUE(w->Send("{\"id\":\"9\",\"method\":\"click\"}\n"));
  EXPECT_EQ(w->ReadLine(10s),
            R"({"id":"9","error":"parse click params: unexpected end of JSON input"})");
  w->CloseInput();
  std::optional<int> st = w->WaitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

TEST_F(LifecycleTest, OversizedRequestLineEndsWithStatusOne) {
  auto w = WorkerProcess::Start();
  ASSERT_TRUE(w);
  // 20 MiB of line plus its line feed is one byte too many.
  std::string big = R"({"id":"1","method":"evaluate","params":{"expression":")";
  big.append(20 * 1024 * 1024 - big.size() - 3, 'x');
  big += "\"}}\n";
  ASSERT_EQ(big.size(), 20u * 1024 * 1024 + 1);
  w->Send(big);
  std::optional<int> st = w->WaitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
  EXPECT_TRUE(w->WaitStderr("veskarn: stdin read error")) << w->Stderr();
}

TEST_F(LifecycleTest, EndOfInputClosesBrowser) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  auto w = WorkerProcess::Start();
  ASSERT_TRUE(w);
  const std::vector<pid_t> procs = StartBrowser(*w);
  w->CloseInput();
  std::optional<int> st = w->WaitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_EQ(WaitGone(procs, 10s), std::vector<pid_t>{});
}

TEST_F(LifecycleTest, SigtermClosesBrowserAndExitsZero) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  auto w = WorkerProcess::Start();
  ASSERT_TRUE(w);
  const std::vector<pid_t> procs = StartBrowser(*w);
  ASSERT_EQ(::kill(w->pid(), SIGTERM), 0);
  std::optional<int> st = w->WaitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_EQ(WaitGone(procs, 10s), std::vector<pid_t>{});
  EXPECT_TRUE(w->WaitStderr("veskarn: received termination signal — closing browser"))
      << w->Stderr();
}

TEST_F(LifecycleTest, GroupKillLeavesNoBrowser) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  auto w = WorkerProcess::Start();
  ASSERT_TRUE(w);
  const std::vector<pid_t> procs = StartBrowser(*w);
  // What the supervisor does after a deadline: SIGKILL to the whole group.
  KillGroup(w->pid(), SIGKILL);
  std::optional<int> st = w->WaitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st));
  EXPECT_EQ(WaitGone(procs, 15s), std::vector<pid_t>{});
}

TEST_F(LifecycleTest, LostParentEndsWorker) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  char dir_tmpl[] = "/tmp/veskarn-parent-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  const std::string in = dir + "/in";
  const std::string out = dir + "/out";
  const std::string err = dir + "/err";
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  // The worker's parent is a shell that the test then kills outright.
  SpawnOptions o;
  o.argv = {"/bin/sh",
            "-c",
            R"("$0" < "$1" > "$2" 2> "$3" & echo $! > "$2.pid"; exec sleep 120)",
            VeskarnPath(),
            in,
            out,
            err};
  // Not the test's own output: a straggler would hold the runner's pipe.
  o.stdout_mode = SpawnOptions::Stdio::kNull;
  o.stderr_mode = SpawnOptions::Stdio::kNull;
  Result<Child> sh = Spawn(o);
  ASSERT_TRUE(sh.has_value()) << sh.error().message();
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      ::kill(pid, SIGKILL);
      (void)WaitPid(pid);
    }
  } guard{sh->pid};
  // Opened for reading and writing, so the open does not wait for the worker.
  const int fifo = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  const std::string req =
      R"({"id":"1","method":"navigate","params":{"url":)" + Q(server_->Url("/")) + "}}\n";
  ASSERT_EQ(::write(fifo, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string answer;
  for (int i = 0; i < 600 && answer.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    answer = ss.str();
  }
  ASSERT_NE(answer.find(R"("status":200)"), std::string::npos) << answer;
  std::ifstream pidf(out + ".pid");
  pid_t worker = 0;
  pidf >> worker;
  ASSERT_GT(worker, 0);
  const std::vector<pid_t> procs = Descendants(worker);
  ASSERT_FALSE(WithCommand(procs, "chrom").empty());

  ::kill(sh->pid, SIGKILL);
  EXPECT_EQ(WaitGone({worker}, 10s), std::vector<pid_t>{}) << "worker outlived its parent";
  EXPECT_EQ(WaitGone(procs, 10s), std::vector<pid_t>{});
  std::ifstream ef(err);
  std::stringstream es;
  es << ef.rdbuf();
  EXPECT_NE(es.str().find("veskarn: parent proxy exited — shutting down"), std::string::npos)
      << es.str();
  ::close(fifo);
  std::system(("rm -rf " + dir).c_str());
}

// The browser starts with no page of its own: the pages a session uses live
// in contexts the worker opens, and a start-up page beside them would hold a
// renderer for the whole run.
TEST_F(LifecycleTest, BrowserKeepsNoStartUpPage) {
  QV_SKIP_OR_FAIL_WITHOUT(BrowserSkipReason());
  EnsureTestEnvironment();
  Launcher launcher(browser::LaunchOptionsFromWorkerEnvironment());
  Result<std::shared_ptr<playwright::Browser>> br = launcher.Browser();
  ASSERT_TRUE(br) << br.error().message();
  const Context ctx = Context::Background();
  Result<std::shared_ptr<playwright::CDPSession>> cdp = (*br)->NewBrowserCDPSession(ctx, 10s);
  ASSERT_TRUE(cdp) << cdp.error().message();
  Result<json::Value> targets = (*cdp)->Send(ctx, "Target.getTargets", json::Object{}, 10s);
  ASSERT_TRUE(targets) << targets.error().message();
  const json::Value* infos = targets->Find("targetInfos");
  ASSERT_TRUE(infos != nullptr && infos->is_array());
  for (const json::Value& t : infos->as_array()) {
    EXPECT_NE(json::ArgString(t, "type"), "page") << json::Encode(t);
  }
  launcher.Close();
}

}  // namespace
}  // namespace qv::veskarn::testing
