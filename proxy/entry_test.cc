// The program entry, driven through the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/testing/support/programs.h"

namespace qv {
namespace {

using testsupport::BuildPath;
using testsupport::ChildEnv;

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the program with `args`, writes `input` to its standard input, then
// either closes it or, with `signal_after_output`, sends SIGTERM once the
// program has answered that many lines. Collects both outputs.
ProcResult RunProxy(const std::vector<std::string>& args, const std::string& input = "",
                    const std::vector<std::string>& extra_env = {}, int signal_after_output = 0) {
  SpawnOptions o;
  o.argv = {BuildPath("bin/quorvalent-proxy")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = ChildEnv(extra_env);
  o.stdin_mode = o.stdout_mode = o.stderr_mode = SpawnOptions::Stdio::kPipe;
  auto child = Spawn(o);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  ProcResult r;
  if (!input.empty()) {
    EXPECT_EQ(write(child->stdin_fd, input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
  }
  if (signal_after_output == 0) CloseFd(child->stdin_fd);
  bool signalled = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child->stdout_fd >= 0 || child->stderr_fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      KillGroup(child->pid, SIGKILL);
      ADD_FAILURE() << "program did not end";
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
    if (signal_after_output > 0 && !signalled) {
      int lines = 0;
      for (char c : r.out) lines += c == '\n';
      if (lines >= signal_after_output) {
        kill(child->pid, SIGTERM);
        signalled = true;
      }
    }
  }
  CloseFd(child->stdin_fd);
  auto ws = WaitPid(child->pid);
  EXPECT_TRUE(ws.has_value());
  if (ws) r.status = WIFEXITED(*ws) ? WEXITSTATUS(*ws) : 128 + WTERMSIG(*ws);
  KillGroup(child->pid, SIGKILL);  // a worker left behind would show up here
  return r;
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
      {{"no-such-command"}, 0, "Flags:\n", ""},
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
    if (c.args.empty() || c.args[0] != "version") EXPECT_EQ(r.out, "") << label;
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

}  // namespace
}  // namespace qv
