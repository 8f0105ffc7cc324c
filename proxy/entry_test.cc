// The program entry, driven through the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/internal/svc/service.h"
#include "proxy/internal/webui/server.h"
#include "proxy/lib/sqlite/sqlite.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/knowledge_rows.h"
#include "proxy/testing/support/processes.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/support/running_program.h"
#include "proxy/version.h"

namespace qv {
namespace {

using testsupport::BuildPath;
using testsupport::ChildEnv;

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// How to run the program and when to signal it.
struct ProcSpec {
  std::vector<std::string> args;
  std::string input;  // written to standard input, which is then closed
  std::vector<std::string> env;
  // When standard output has this many lines (0: never), SIGTERM.
  int signal_after_output = 0;
  // When standard output or error holds this text (empty: never), `signal`
  // to the program's whole process group, as a terminal's Ctrl-C does.
  std::string signal_when = "";
  int signal = SIGINT;
  // When this is true of standard output so far (unset: never), SIGTERM.
  std::function<bool(const std::string& out)> term_when;
  // A hang detector, never a speed check.
  std::chrono::seconds ceiling{60};
};

// Runs the program as `spec` says and collects both outputs until both
// are closed.
ProcResult RunProxySpec(const ProcSpec& spec) {
  SpawnOptions o;
  o.argv = {BuildPath("bin/quorvalent-proxy")};
  o.argv.insert(o.argv.end(), spec.args.begin(), spec.args.end());
  o.env = ChildEnv(spec.env);
  o.stdin_mode = o.stdout_mode = o.stderr_mode = SpawnOptions::Stdio::kPipe;
  auto child = Spawn(o);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  ProcResult r;
  if (!spec.input.empty()) {
    EXPECT_EQ(write(child->stdin_fd, spec.input.data(), spec.input.size()),
              static_cast<ssize_t>(spec.input.size()));
  }
  if (spec.signal_after_output == 0 && !spec.term_when) CloseFd(child->stdin_fd);
  bool signalled = false;
  auto deadline = std::chrono::steady_clock::now() + spec.ceiling;
  while (child->stdout_fd >= 0 || child->stderr_fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      KillGroup(child->pid, SIGKILL);
      ADD_FAILURE() << "program did not end within " << spec.ceiling.count() << "s";
      break;
    }
    pollfd fds[2] = {{child->stdout_fd, POLLIN, 0}, {child->stderr_fd, POLLIN, 0}};
    poll(fds, 2, 200);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? child->stdout_fd : child->stderr_fd;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) {
        CloseFd(fd);
      } else {
        (i == 0 ? r.out : r.err).append(buf, n);
      }
    }
    if (signalled) continue;
    if (spec.term_when && spec.term_when(r.out)) {
      kill(child->pid, SIGTERM);
      signalled = true;
    }
    if (spec.signal_after_output > 0) {
      int lines = 0;
      for (char c : r.out) lines += c == '\n';
      if (lines >= spec.signal_after_output) {
        kill(child->pid, SIGTERM);
        signalled = true;
      }
    }
    if (!spec.signal_when.empty() && (r.out.find(spec.signal_when) != std::string::npos ||
                                      r.err.find(spec.signal_when) != std::string::npos)) {
      kill(-child->pid, spec.signal);
      signalled = true;
      // From here the program has a short while to end.
      deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
  }
  CloseFd(child->stdin_fd);
  auto ws = WaitPid(child->pid);
  EXPECT_TRUE(ws.has_value());
  if (ws) r.status = WIFEXITED(*ws) ? WEXITSTATUS(*ws) : 128 + WTERMSIG(*ws);
  KillGroup(child->pid, SIGKILL);  // a worker left behind would show up here
  return r;
}

ProcResult RunProxy(const std::vector<std::string>& args, const std::string& input = "",
                    const std::vector<std::string>& extra_env = {}, int signal_after_output = 0) {
  return RunProxySpec(
      {.args = args, .input = input, .env = extra_env, .signal_after_output = signal_after_output});
}

TEST(EntryTest, UsageVersionAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_has;  // in standard error
    std::string out_has;  // in standard output
  };
  const Case cases[] = {
      {{}, 0, "quorvalent-proxy\n\nUsage:\n  quorvalent-proxy version", ""},
      {{"no-such-command"}, 2, "Flags:\n", ""},
      {{"stauts", "--json"}, 2, "\nerror: unknown command \"stauts\"\n", ""},
      {{"--help"}, 0, "  -stdio\n", ""},
      {{"-h"}, 0, "Bearer token is loaded from the token store", ""},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus", ""},
      {{"--stdio", "--tunnel"},
       2,
       "error: --stdio, --tunnel, --agent-stdio are mutually exclusive",
       ""},
      {{"--stdio=maybe"}, 2, "invalid boolean value \"maybe\" for -stdio", ""},
      {{"version"}, 0, "", "quorvalent-proxy 0."},
      {{"version"}, 0, "", "(linux/amd64)\n  commit:     "},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ProcResult r = RunProxy(c.args);
    EXPECT_EQ(r.status, c.status) << label << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << label << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << "\n" << r.out;
    if (c.args.empty() || c.args[0] != "version") {
      EXPECT_EQ(r.out, "") << label;
    }
  }
}

TEST(EntryTest, AgentStdioServesTheAgentTools) {
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  ProcResult r = RunProxy({"--agent-stdio", "--test-token-from-env"}, init,
                          {"QUORVALENT_DEV_BEARER=dev", "SENTRY_DSN="});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"quorvalent."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"chrome."), std::string::npos) << r.out;

  ProcResult missing = RunProxy({"--agent-stdio", "--test-token-from-env"}, "",
                                {"QUORVALENT_DEV_BEARER=", "SENTRY_DSN="});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(
      missing.err.find("error: --test-token-from-env requires $QUORVALENT_DEV_BEARER to be set"),
      std::string::npos);
}

TEST(EntryTest, UsageEntriesAreAligned) {
  ProcResult r = RunProxy({});
  std::istringstream in(r.err);
  std::string line;
  bool saw_version = false, saw_stdio = false;
  while (std::getline(in, line)) {
    if (line.rfind("  quorvalent-proxy version", 0) == 0) {
      EXPECT_EQ(line.find("Print version and exit"), 63u);
      saw_version = true;
    }
    if (line.rfind("  quorvalent-proxy --stdio", 0) == 0) {
      EXPECT_EQ(line.find("Start as stdio MCP server"), 55u);
      saw_stdio = true;
    }
    if (line.find("Start as tunneled MCP server") != std::string::npos) {
      EXPECT_EQ(line.find_first_not_of(' '), 56u);
    }
  }
  EXPECT_TRUE(saw_version && saw_stdio) << r.err;
}

class EntryStdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> Env() const {
    return {"QUORVALENT_VESKARN=" + BuildPath("tests/fake_veskarn"), "SENTRY_DSN="};
  }
  std::string dir_;
};

constexpr char kInitAndList[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
    "\n";

// With --verbose the log goes to standard error; standard output carries
// only the replies.
TEST_F(EntryStdioTest, OnlyMCPRepliesOnStandardOutput) {
  ProcResult r = RunProxy({"--stdio", "--verbose", "--data-dir", dir_, "--project-id", "demo"},
                          kInitAndList, Env());
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::vector<json::Value> replies;
  while (std::getline(in, line)) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v.has_value()) << "not JSON on stdout: " << line;
    replies.push_back(*v);
  }
  ASSERT_EQ(replies.size(), 2u) << r.out;
  EXPECT_EQ(replies[1].Find("id")->as_int(), 2);
  EXPECT_EQ(replies[1].Find("result")->Find("tools")->as_array().size(), 28u);
  EXPECT_NE(r.err.find("\"msg\":\"proxy: starting stdio MCP server\""), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/projects/demo/scoutrix.db"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/sessions.db"));
}

// A client that sends its calls and leaves: the one call the browser is
// busy with finishes, the queued ones never reach the worker, and the
// program is gone soon after (the ceiling only catches a hang).
TEST_F(EntryStdioTest, EndOfInputDropsQueuedCalls) {
  constexpr int kCalls = 30;
  std::string input = kInitAndList;
  for (int i = 0; i < kCalls; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) +
             R"(,"method":"tools/call","params":{"name":"chrome.wait_for","arguments":)"
             R"({"selector":"fake:{\"sleep_ms\":1000}"}}})"
             "\n";
  }
  const std::string log = dir_ + "/worker.log";
  std::vector<std::string> env = Env();
  env.push_back("FAKE_VESKARN_LOG=" + log);
  ProcResult r = RunProxySpec({.args = {"--stdio", "--data-dir", dir_, "--project-id", "demo"},
                               .input = input,
                               .env = env,
                               .ceiling = std::chrono::seconds(25)});
  EXPECT_EQ(r.status, 0) << r.err;
  Result<std::string> seen = ReadFile(log);
  ASSERT_TRUE(seen.has_value());
  int reached = 0;
  for (size_t at = seen->find("\"wait_for\""); at != std::string::npos;
       at = seen->find("\"wait_for\"", at + 1)) {
    ++reached;
  }
  // At most the calls that were already running when the input ended.
  EXPECT_LE(reached, 5) << *seen;
}

// Ten calls hold the browser for 8 s each (an agent's parallel waits);
// behind them come a knowledge call, calls the argument checks refuse, and
// requests the reader cannot take whole. Every one of those is answered,
// once, under its id exactly as written, while the browser is still busy
// with the first wait; the browser's calls are not waited for (the program
// is stopped once the others are in).
TEST_F(EntryStdioTest, EveryRequestIsAnsweredUnderItsOwnIdWhileTheBrowserIsBusy) {
  std::string input = kInitAndList;
  for (int i = 0; i < 10; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) +
             R"(,"method":"tools/call","params":{"name":"chrome.wait_for","arguments":)"
             R"({"selector":"fake:{\"sleep_ms\":8000}"}}})"
             "\n";
  }
  const std::string call = R"({"jsonrpc":"2.0","method":"tools/call","params":)";
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Quick {
    std::string id;      // as written
    std::string params;  // for a tools/call; empty: a ping
    std::string says;    // in the reply
  };
  const std::vector<Quick> quick = {
      {"200", R"({"name":"scoutrix.get_app_context"})", R"("result":{"content")"},
      {"18446744073709551617", "", R"("result":{})"},
      {R"("a\ud800b")", "", R"("result":{})"},
      {"201", R"({"name":"scoutrix.get_app_context","arguments":{"x":)" + deep + "}}",
       "nests 20003 levels deep, more than the 10000 this server reads"},
      {"202", R"({"name":"chrome.evaluate","arguments":{"expression":"1","n":1e400}})",
       "the number 1e400 is beyond the range"},
      {R"("\udc00-1")", R"({"name":"chrome.evaluate","arguments":{"n":-1e400}})",
       "the number -1e400 is beyond the range"},
      {"203",
       R"({"name":"chrome.type","arguments":{"selector":"#q","text":"abcdefghij","delay_ms":100000}})",
       "a delay_ms of at most 2000 fits this text"},
      {"204",
       R"({"name":"chrome.type","arguments":{"selector":"#q","text":"abcdefghij","delay_ms":1e308}})",
       "comes to more typing than any call can hold"},
      {"205",
       R"({"name":"chrome.type","arguments":{"selector":"#q","text":")" + std::string(1500, 'k') +
           R"(","delay_ms":50}})",
       "or at most 400 characters per call at this delay"},
  };
  for (const Quick& q : quick) {
    if (q.params.empty()) {
      input += R"({"jsonrpc":"2.0","id":)" + q.id +
               R"(,"method":"ping"})"
               "\n";
    } else {
      input += call + q.params + R"(,"id":)" + q.id + "}\n";
    }
  }
  auto reply_to = [](const std::string& out, const std::string& id) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.find(R"("id":)" + id + ",") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  ProcResult r = RunProxySpec({.args = {"--stdio", "--data-dir", dir_, "--project-id", "demo"},
                               .input = input,
                               .env = Env(),
                               .term_when = [&](const std::string& out) {
                                 return std::all_of(
                                     quick.begin(), quick.end(),
                                     [&](const Quick& q) { return !reply_to(out, q.id).empty(); });
                               }});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const Quick& q : quick) {
    SCOPED_TRACE(q.id);
    const std::vector<std::string> lines = reply_to(r.out, q.id);
    ASSERT_EQ(lines.size(), 1u) << r.out.substr(0, 4000);
    EXPECT_NE(lines[0].find(q.says), std::string::npos) << lines[0];
    EXPECT_LT(lines[0].size(), 4096u);
  }
  // No wait had its answer from the browser before the quick ones were in:
  // the program was stopped while the first still held it.
  for (int i = 0; i < 10; ++i) {
    for (const std::string& line : reply_to(r.out, std::to_string(100 + i))) {
      EXPECT_EQ(line.find(R"(\"matched\")"), std::string::npos) << line;
    }
  }
}

TEST_F(EntryStdioTest, SignalEndsWithStatusZero) {
  ProcResult r = RunProxy({"--stdio", "--data-dir", dir_}, kInitAndList, Env(),
                          /*signal_after_output=*/2);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(EntryStdioTest, StartFailuresExitOne) {
  ProcResult bad_project =
      RunProxy({"--stdio", "--data-dir", dir_, "--project-id", ".."}, "", Env());
  EXPECT_EQ(bad_project.status, 1);
  EXPECT_NE(bad_project.err.find("proxy: cannot open knowledge DB"), std::string::npos)
      << bad_project.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/projects"));
}

// The administration commands of the real program in a fresh home, with
// stand-ins on PATH for the helpers a user's machine has (npm, a URL
// opener) that misbehave as real ones can: one never answers, one leaves a
// child running.
class AdminCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-entry-admin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_TRUE(MakeDirs(home_ + "/bin", 0755));
    ASSERT_TRUE(MakeDirs(Data()));
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::string Data() const { return home_ + "/data"; }
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home_,
                                    "XDG_CONFIG_HOME=" + home_ + "/config",
                                    "XDG_CACHE_HOME=" + home_ + "/cache",
                                    "QUORVALENT_DATA_DIR=" + Data(),
                                    "QUORVALENT_DISABLE_UPDATE_CHECK=1",
                                    "PATH=" + home_ + "/bin:/usr/bin:/bin",
                                    "SENTRY_DSN=",
                                    "SOURCE_COMMIT=",
                                    "GIT_COMMIT=",
                                    "QUORVALENT_ENV="};
    for (const std::string& x : extra) {
      const std::string name = x.substr(0, x.find('=') + 1);
      std::erase_if(env, [&name](const std::string& kv) { return kv.rfind(name, 0) == 0; });
      env.push_back(x);
    }
    return env;
  }
  void StandIn(const std::string& name, const std::string& body) {
    const std::string path = home_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // The pid a stand-in wrote into `file`, once it is there.
  pid_t PidIn(const std::string& file) {
    for (int i = 0; i < 100; ++i) {
      if (auto text = ReadFile(home_ + "/" + file); text && !text->empty()) {
        return static_cast<pid_t>(std::stol(*text));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  std::string home_;
};

TEST_F(AdminCommandsTest, InstallShowsProgressAndStopsAtTheFirstInterrupt) {
  // An npm that never answers, as with an unreachable registry.
  StandIn("npm", "echo $$ > '" + home_ + "/npm.pid'\nexec /bin/sleep 600");
  ProcResult r =
      RunProxySpec({.args = {"install", "--skip-login"},
                    .env = Env(),
                    .signal_when = "install: still installing Playwright driver + Chromium ("});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("install: installing Playwright driver + Chromium...\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err,
            "install: interrupted while installing the Playwright driver + Chromium; "
            "stopped\n");
  const pid_t npm = PidIn("npm.pid");
  ASSERT_GT(npm, 0);
  EXPECT_TRUE(testsupport::WaitGone({npm}, std::chrono::seconds(5)).empty())
      << "npm outlived install";
  EXPECT_FALSE(std::filesystem::exists(Data() + "/browser-installed.json"));
}

TEST_F(AdminCommandsTest, InstallRefusesWhatWouldFailLaterBeforeItStarts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"install", "--skip-chromium"},
       {"QUORVALENT_MACHINE_LABEL=my laptop"},
       "install: label \"my laptop\" cannot be stored: tokenstore: label must match "
       "[A-Za-z0-9._-]{1,64}; pass --label=<name> or set QUORVALENT_MACHINE_LABEL\n"},
      {{"install", "--skip-chromium", "--label", std::string(65, 'a')},
       {},
       "install: label \"" + std::string(65, 'a') + "\" cannot be stored"},
      // No npm anywhere on PATH.
      {{"install", "--skip-login"},
       {"PATH=" + home_ + "/bin"},
       "install: npm not found on PATH — the Playwright driver is installed with npm; install "
       "Node.js (20 or newer) with npm, or pass --skip-chromium\n"},
  };
  // A cloud that is never reached: nothing may start.
  const std::string api = "http://127.0.0.1:" + std::to_string(pageserver::ClosedPort());
  std::filesystem::remove_all(Data());
  for (const Case& c : cases) {
    std::vector<std::string> env = Env(c.env);
    env.push_back("QUORVALENT_API_URL=" + api);
    ProcResult r = RunProxySpec({.args = c.args, .env = env, .ceiling = std::chrono::seconds(20)});
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(Data())) << "install started anyway";
  }
}

TEST_F(AdminCommandsTest, WebUIOutputEndsWhenTheCommandDoes) {
  ASSERT_TRUE(WriteFileAtomic(Data() + "/webui-token", "tok-9\n"));
  // A dashboard that hands out a sign-in code.
  auto dashboard = pageserver::Server::Start();
  ASSERT_TRUE(dashboard) << dashboard.error().message();
  (*dashboard)->Json("/signin/code", R"({"code":"c-1"})");
  const std::string port = std::to_string((*dashboard)->port());
  (*dashboard)->Handle("/proof", [&](const pageserver::Request& req) {
    const std::string nonce = req.target.substr(req.target.find("nonce=") + 6);
    pageserver::Reply r;
    r.content_type = "application/json";
    r.body = R"({"proof":")" + webui::DashboardProof("tok-9", (*dashboard)->port(), nonce) + "\"}";
    return r;
  });
  // An opener that leaves its browser running, as a real one does.
  StandIn("xdg-open", "/bin/sleep 600 &\necho $! > '" + home_ + "/browser.pid'");
  ProcResult r = RunProxySpec(
      {.args = {"webui", "--port", port}, .env = Env(), .ceiling = std::chrono::seconds(20)});
  const pid_t browser = PidIn("browser.pid");
  if (browser > 0) kill(browser, SIGKILL);
  EXPECT_EQ(r.status, 0) << r.err;
  // The stand-in holds 127.0.0.1 alone, so the browser is sent there.
  EXPECT_EQ(r.out, "opening http://127.0.0.1:" + port + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_GT(browser, 0) << "the opener never ran";
}

TEST_F(AdminCommandsTest, SentryTestSucceedsOnlyWhenTheReportArrives) {
  auto server = pageserver::Server::Start();
  ASSERT_TRUE(server);
  (*server)->Json("/api/1/envelope/", R"({"id":"x"})");
  (*server)->Json("/api/2/envelope/", R"({"detail":"no"})", 500);
  (*server)->Slow("/api/3/envelope/", "{}", std::chrono::seconds(60));
  auto dsn = [&](int project) {
    return "SENTRY_DSN=http://key@127.0.0.1:" + std::to_string((*server)->port()) + "/" +
           std::to_string(project);
  };
  struct Case {
    std::string dsn;
    int status;
    std::vector<std::string> err_has;
  };
  const std::string release = "release=quorvalent@" + std::string(kCommit).substr(0, 12);
  const Case cases[] = {
      {"SENTRY_DSN=",
       1,
       {"sentry disabled", "sentry-test: error reporting is off; nothing was sent\n"}},
      {dsn(1), 0, {"sentry initialized", release, "sentry-test: delivered\n"}},
      {dsn(2), 1, {"sentry-test: not delivered: the service did not accept the report\n"}},
      {dsn(3), 1, {"sentry-test: not delivered: no answer from the service within 2s\n"}},
  };
  for (const Case& c : cases) {
    ProcResult r = RunProxySpec(
        {.args = {"sentry-test"}, .env = Env({c.dsn}), .ceiling = std::chrono::seconds(20)});
    EXPECT_EQ(r.status, c.status) << c.dsn << "\n" << r.err;
    for (const std::string& want : c.err_has) {
      EXPECT_NE(r.err.find(want), std::string::npos) << c.dsn << ": " << want << "\n" << r.err;
    }
    // The build knows its revision, so nothing says it is missing.
    EXPECT_EQ(r.err.find("build provenance unavailable"), std::string::npos) << r.err;
  }
  // The report that arrived carries usable frames and no local path.
  auto got = (*server)->RequestsFor("/api/1/envelope/");
  ASSERT_EQ(got.size(), 1u);
  const std::string& body = got[0].body;
  EXPECT_NE(body.find("\"addr_mode\":\"rel:"), std::string::npos) << body;
  EXPECT_NE(body.find("\"code_file\":\"quorvalent-proxy\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"code_id\":\""), std::string::npos) << body;
  const std::string build_dir = std::filesystem::path(BuildPath("bin")).parent_path().string();
  EXPECT_EQ(body.find(build_dir), std::string::npos) << body;
}

TEST_F(AdminCommandsTest, UnreadableSettingsFileStopsEveryModeThatReadsIt) {
  const std::string file = Data() + "/config.yaml";
  const std::string closed = std::to_string(pageserver::ClosedPort());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"--stdio", "--data-dir", Data()},
       2,
       "error: settings file " + file + ": parse config.yaml: "},
      {{"--tunnel", "--test-token-from-env", "--broker-url", "ws://127.0.0.1:" + closed + "/c",
        "--session-id", "s1", "--data-dir", Data()},
       2,
       "error: settings file " + file + ": parse config.yaml: "},
      // A restart under the unit would meet the same file.
      {{"service", "run", "--dry-run"},
       svc::kExitNoRestart,
       "service run: settings file " + file + ": parse config.yaml: "},
  };
  // A quoted port does not decode; the mode below it must not be lost.
  ASSERT_TRUE(WriteFileAtomic(file, "webui:\n  port: \"9200\"\nnav_scope_mode: enforce\n"));
  for (const Case& c : cases) {
    ProcResult r =
        RunProxySpec({.args = c.args,
                      .env = Env({"QUORVALENT_DEV_BEARER=dev",
                                  "QUORVALENT_VESKARN=" + BuildPath("tests/fake_veskarn")})});
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("dry-run"), std::string::npos) << r.out;
  }
  // A folder where the file should be cannot be read either.
  ASSERT_TRUE(std::filesystem::remove(file));
  ASSERT_TRUE(MakeDirs(file));
  ProcResult dir = RunProxySpec({.args = {"service", "run", "--dry-run"}, .env = Env()});
  EXPECT_EQ(dir.status, svc::kExitNoRestart);
  EXPECT_EQ(dir.err.rfind("service run: settings file " + file + ": ", 0), 0u) << dir.err;
  // No file at all is the defaults.
  ASSERT_TRUE(std::filesystem::remove(file));
  ProcResult none = RunProxySpec({.args = {"service", "run", "--dry-run"}, .env = Env()});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("nav_scope_mode=warn guardrail_mode=enforce"), std::string::npos);
}

// The root modes as a user starts them, with the settings file and app
// context given; `mode` is "--stdio" or "--tunnel".
std::vector<std::string> RootModeArgs(const std::string& mode, const std::string& data,
                                      const std::string& app_context) {
  std::vector<std::string> args = {mode, "--data-dir", data};
  if (mode == "--tunnel") {
    const std::string closed = std::to_string(pageserver::ClosedPort());
    args.insert(args.end(), {"--test-token-from-env", "--broker-url",
                             "ws://127.0.0.1:" + closed + "/c", "--session-id", "s1"});
  }
  if (!app_context.empty()) {
    args.insert(args.end(), {"--project-id", "demo", "--app-context-path", app_context});
  }
  return args;
}

// A mode that does not parse stops both root modes before they serve,
// naming the file, the key, the value and the allowed values.
TEST_F(AdminCommandsTest, ModeThatDoesNotParseStopsEveryModeThatReadsIt) {
  const std::string file = Data() + "/config.yaml";
  struct Case {
    std::string settings;
    std::string refusal;
  };
  const Case cases[] = {
      {"nav_scope_mode: enforced\n",
       "nav_scope_mode \"enforced\" is not a mode; write one of off, warn or enforce"},
      {"nav_scope_mode: \"enforce\nguardrail_mode: enforce\n",
       "nav_scope_mode \"enforce guardrail_mode: enforce \" is not a mode; write one of off, warn "
       "or enforce (a quote left open runs on"},
      {"guardrail_mode: \"\"\n",
       "guardrail_mode \"\" is not a mode; write one of off, warn or enforce"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(file, c.settings));
    for (const char* mode : {"--stdio", "--tunnel"}) {
      ProcResult r =
          RunProxySpec({.args = RootModeArgs(mode, Data(), ""),
                        .env = Env({"QUORVALENT_DEV_BEARER=dev",
                                    "QUORVALENT_VESKARN=" + BuildPath("tests/fake_veskarn")})});
      EXPECT_EQ(r.status, 2) << mode << " " << c.settings << "\n" << r.err;
      EXPECT_NE(r.err.find("error: settings file " + file + ": " + c.refusal), std::string::npos)
          << mode << "\n"
          << r.err;
    }
  }
}

// What may sit where a small file is expected: each is refused at once with
// the file named, where reading it would block for good (a FIFO nobody
// writes), grow the process without end (a link to /dev/zero) or read for
// minutes (a file far beyond any settings file's size).
TEST_F(AdminCommandsTest, StoredFilesThatCannotBeSettingsStopTheStartAtOnce) {
  const std::string file = Data() + "/config.yaml";
  const std::string app_context = home_ + "/app-context.json";
  struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string says;
  };
  const Kind kinds[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "a FIFO, not a regular file"},
      {"link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "a character device, not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_TRUE(MakeDirs(p)); },
       "a directory, not a regular file"},
      {"150 MB",
       [](const std::string& p) {
         ASSERT_TRUE(WriteFileAtomic(p, "# comment\n"));
         ASSERT_EQ(truncate(p.c_str(), 150LL << 20), 0);
       },
       "is 157286400 bytes, more than the 1048576 bytes allowed"},
  };
  const std::vector<std::string> worker = {"QUORVALENT_DEV_BEARER=dev",
                                           "QUORVALENT_VESKARN=" + BuildPath("tests/fake_veskarn")};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    struct Run {
      std::vector<std::string> args;
      const std::string* path;
      int status;
      std::string err;
    };
    const Run runs[] = {
        {{"--stdio", "--data-dir", Data()}, &file, 2, "error: settings file " + file + ": "},
        {{"service", "run"},
         &file,
         svc::kExitNoRestart,
         "service run: settings file " + file + ": "},
        {{"--stdio", "--data-dir", Data(), "--project-id", "p1", "--app-context-path", app_context},
         &app_context,
         1,
         "knowledge.Open: read app-context-path " + app_context + ": "},
    };
    for (const Run& r : runs) {
      SCOPED_TRACE(r.args[0] + " " + *r.path);
      std::filesystem::remove_all(file);
      std::filesystem::remove_all(app_context);
      k.make(*r.path);
      ProcResult got = RunProxySpec({.args = r.args, .env = Env(worker)});
      EXPECT_EQ(got.status, r.status) << got.err;
      EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
      EXPECT_NE(got.err.find(k.says), std::string::npos) << got.err;
    }
  }
}

// A target that cannot be read would leave the scope without a site to
// keep to: both root modes refuse to start, naming the value and what to
// write instead, before the project's knowledge file is touched. A readable
// international name starts.
TEST_F(AdminCommandsTest, TargetThatCannotBeReadStopsStdioAndTunnel) {
  const std::string port = std::to_string(pageserver::ClosedPort());
  const std::string app = home_ + "/app.json";
  struct Case {
    json::Value target;
    std::string refusal;  // after "error: app context <file>: "
  };
  const Case cases[] = {
      {json::Value("localhost:" + port),
       "target_url \"localhost:" + port +
           "\" has no http:// or https:// scheme; write \"http://localhost:" + port + "\""},
      {json::Value("127.0.0.1:" + port),
       "target_url \"127.0.0.1:" + port +
           "\" has no http:// or https:// scheme; write \"http://127.0.0.1:" + port + "\""},
      {json::Value("http://127.0.0.1:99999/"),
       "target_url \"http://127.0.0.1:99999/\" cannot be read as the browser reads it (port "
       "\"99999\" is out of range); write the address"},
      {json::Value("http://b\xEF\xBC\x8F"
                   "cher.localhost:" +
                   port + "/"),
       "target_url \"http://b\xEF\xBC\x8F"
       "cher.localhost:" +
           port + "/\" cannot be read as the browser reads it (host"},
      {json::Value(""), "target_url is empty; write the address"},
  };
  ASSERT_TRUE(WriteFileAtomic(Data() + "/config.yaml", "nav_scope_mode: enforce\n"));
  const std::vector<std::string> env =
      Env({"QUORVALENT_DEV_BEARER=dev", "QUORVALENT_VESKARN=" + BuildPath("tests/fake_veskarn")});
  // One run that served leaves the project's file with its session.
  const std::string db = Data() + "/projects/demo/scoutrix.db";
  ASSERT_TRUE(WriteFileAtomic(
      app, json::Encode(json::Object{{"target_url", "http://127.0.0.1:" + port + "/"}})));
  ProcResult served = RunProxySpec({.args = RootModeArgs("--stdio", Data(), app), .env = env});
  ASSERT_EQ(served.status, 0) << served.err;
  auto sessions = testsupport::KnowledgeSessions(db);
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
  ASSERT_EQ(sessions->size(), 1u);
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(app, json::Encode(json::Object{{"target_url", c.target}})));
    for (const char* mode : {"--stdio", "--tunnel"}) {
      ProcResult r = RunProxySpec({.args = RootModeArgs(mode, Data(), app), .env = env});
      EXPECT_EQ(r.status, 2) << mode << " " << json::Encode(c.target) << "\n" << r.err;
      EXPECT_NE(r.err.find("error: app context " + app + ": " + c.refusal), std::string::npos)
          << mode << "\n"
          << r.err;
      auto after = testsupport::KnowledgeSessions(db);
      ASSERT_TRUE(after.has_value()) << after.error().message();
      EXPECT_EQ(*after, *sessions) << mode << ": the refused start left a session behind";
    }
  }
  // The international name the browser reads, and mode off, start.
  ASSERT_TRUE(WriteFileAtomic(
      app, json::Encode(json::Object{{"target_url", "http://bücher.localhost:" + port + "/"}})));
  ProcResult idn = RunProxySpec({.args = RootModeArgs("--stdio", Data(), app), .env = env});
  EXPECT_EQ(idn.status, 0) << idn.err;
  ASSERT_TRUE(WriteFileAtomic(Data() + "/config.yaml", "nav_scope_mode: \"off\"\n"));
  ASSERT_TRUE(
      WriteFileAtomic(app, json::Encode(json::Object{{"target_url", "localhost:" + port}})));
  ProcResult off = RunProxySpec({.args = RootModeArgs("--stdio", Data(), app), .env = env});
  EXPECT_EQ(off.status, 0) << off.err;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Bug reports through the stdio tool server into the project's file, each
// pair on a page of its own: defects worded alike stay apart and the agent
// hears which bug the report resembles and why it was kept apart (and is
// never told to stop looking); a rewording in another language joins its
// first report; the known bugs then list one row per defect.
TEST_F(EntryStdioTest, ReportBugKeepsDefectsWordedAlikeApart) {
  testsupport::RunningProgram proxy(
      {BuildPath("bin/quorvalent-proxy"), "--stdio", "--data-dir", dir_, "--project-id", "demo"},
      ChildEnv(Env()), /*stdin_pipe=*/true);
  ASSERT_TRUE(proxy.started());
  int id = 0;
  // One call at a time: each answer is read before the next call is sent.
  auto call = [&](const std::string& method, json::Object params) -> json::Value {
    ++id;
    std::string line = json::Encode(json::Object{
        {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    EXPECT_TRUE(proxy.WriteStdin(line + "\n"));
    const std::string mark2 = "\"id\":" + std::to_string(id) + ",";
    EXPECT_TRUE(proxy.WaitForOutput(mark2, std::chrono::seconds(60))) << proxy.Stderr();
    std::istringstream out(proxy.Stdout());
    for (std::string l; std::getline(out, l);) {
      if (l.find(mark2) == std::string::npos) continue;
      auto v = json::Parse(l);
      if (!v) continue;
      const json::Value* result = v->Find("result");
      if (result == nullptr) return *v;
      const json::Value* content = result->Find("content");
      if (content == nullptr || !content->is_array() || content->as_array().empty()) return *result;
      auto inner = json::Parse(content->as_array()[0].Find("text")->as_string());
      return inner ? *inner : json::Value();
    }
    return json::Value();
  };
  auto tool = [&](const std::string& name, json::Object args) {
    return call("tools/call", {{"name", name}, {"arguments", std::move(args)}});
  };
  call("initialize", {{"protocolVersion", "2025-06-18"},
                      {"capabilities", json::Object{}},
                      {"clientInfo", json::Object{{"name", "t"}, {"version", "1"}}}});
  ASSERT_TRUE(proxy.WriteStdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                               "\n"));
  // A report filed on an action of its own, on `page`.
  auto report = [&](const std::string& page, const std::string& description) {
    json::Value p = tool("scoutrix.register_page", {{"url", page}});
    int64_t page_id = p.Find("page_id") ? p.Find("page_id")->as_int() : 0;
    json::Value a =
        tool("scoutrix.record_action",
             {{"action_type", "click"}, {"page_before_id", page_id}, {"page_after_id", page_id}});
    int64_t action = a.Find("action_id") ? a.Find("action_id")->as_int() : 0;
    return tool("scoutrix.report_bug", {{"action_id", action},
                                        {"bug_type", "semantic"},
                                        {"severity", "major"},
                                        {"description", description}});
  };
  struct Case {
    std::string page, first, second;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/explorer/#/posts",
       "Clicking Execute on DELETE /posts/{id} shows \"Failed to fetch\"",
       "Clicking Execute on PATCH /posts/{id} shows \"Failed to fetch\"", false},
      {"http://127.0.0.1:1/acme/widgets",
       "The Commit button stays disabled after typing a commit title",
       "The Branch button stays disabled after typing a branch name", false},
      {"http://127.0.0.1:1/todos", "The Active filter shows completed todos",
       "The Completed filter shows active todos", false},
      {"http://127.0.0.1:1/explorer/#/auth", "Authorize modal does not close after pressing Close",
       "Authorize modal does not keep the API key after a page reload", false},
      {"http://127.0.0.1:1/acme/repo",
       "The Commit button stays disabled after typing a commit title",
       "Le bouton Commit reste désactivé après avoir saisi un titre de commit", true},
      {"http://127.0.0.1:1/explorer/#/users",
       "Clicking Execute on DELETE /users/{id} shows \"Failed to fetch\"",
       "Pressing Execute for DELETE /users/{id} ends in \"Failed to fetch\"", true},
  };
  int64_t defects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    json::Value first = report(c.page, c.first);
    ASSERT_NE(first.Find("bug_id"), nullptr) << json::Encode(first);
    json::Value second = report(c.page, c.second);
    ASSERT_NE(second.Find("bug_id"), nullptr) << json::Encode(second);
    const std::string said = json::Encode(second);
    EXPECT_EQ(second.Find("duplicate_of") != nullptr, c.same) << said;
    ++defects;
    if (c.same) {
      EXPECT_EQ(second.Find("duplicate_of")->as_int(), first.Find("bug_id")->as_int()) << said;
      continue;
    }
    ++defects;
    ASSERT_NE(second.Find("similar_bug_id"), nullptr) << said;
    EXPECT_EQ(second.Find("similar_bug_id")->as_int(), first.Find("bug_id")->as_int()) << said;
    EXPECT_NE(said.find("they were kept apart because "), std::string::npos) << said;
    EXPECT_EQ(said.find("Spend your remaining turns"), std::string::npos) << said;
  }
  json::Value known = tool("scoutrix.get_known_bugs", {{"limit", 50}});
  ASSERT_NE(known.Find("total"), nullptr) << json::Encode(known);
  EXPECT_EQ(known.Find("total")->as_int(), defects) << json::Encode(known);
  proxy.CloseStdin();
  EXPECT_EQ(proxy.Wait(std::chrono::seconds(30)), 0) << proxy.Stderr();

  // What the file holds: every report, only the rewordings linked.
  auto db = sqlite::Db::Open(dir_ + "/projects/demo/scoutrix.db");
  ASSERT_TRUE(db) << db.error().message();
  auto count = db->Prepare("SELECT COUNT(*), SUM(duplicate_of IS NOT NULL) FROM bugs");
  ASSERT_TRUE(count && count->Step().value_or(false));
  EXPECT_EQ(count->ColumnInt64(0), 12);
  EXPECT_EQ(count->ColumnInt64(1), 2);
}

}  // namespace
}  // namespace qv
