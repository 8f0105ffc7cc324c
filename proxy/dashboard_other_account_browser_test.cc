// The dashboard is the signed-in user's alone, as another local account
// meets it: the real `service run`, the real `webui` command and headless
// Chromium on the user's side; on the other side a program of uid 65534
// that tries to take the dashboard's addresses, listens as a plain server
// on a free port of the dashboard's name (cookies ignore ports, so the
// browser sends it the dashboard's cookie) and replays what it is sent.
// The assertions are on what that program received and what its replays
// got back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/base/spawn.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/servicerun/service_run.h"
#include "proxy/testing/support/programs.h"
#include "proxy/testing/support/running_program.h"

namespace qv {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;
using testsupport::BuildPath;

constexpr char kSession[] = "watched-1";
constexpr char kToken[] = "other-account-token-0123456789abcdefghijklm";

// The lines of `out` that begin with `prefix`.
std::vector<std::string> LinesOf(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

TEST(DashboardOtherAccountTest, NeitherTheAddressesNorTheCookieOpenAnything) {
  ASSERT_EQ(::geteuid(), 0u) << "running the other account needs root to switch to it";
  const std::string playwright = BuildPath("lib/quorvalent/driver/node_modules/playwright-core");
  ASSERT_TRUE(std::filesystem::exists(playwright)) << playwright << " (./dev test installs it)";
  ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "no Chromium";
  IgnoreSigpipe();
  auto broker = fakebroker::Broker::Start();
  ASSERT_TRUE(broker) << broker.error().message();
  servicerun::Cloud cloud(**broker);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-other-account-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  servicerun::Options opts;
  opts.data_dir = dir.string();
  opts.webui_port = pageserver::ClosedPort();
  opts.webui_token = kToken;
  auto service = servicerun::Service::Start(**broker, opts);
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE((*broker)->WaitForConnections(1, seconds(30))) << (*service)->Output();
  ASSERT_TRUE(cloud.StartSession(kSession, "shop", ""));
  const std::string port = std::to_string(opts.webui_port);

  // The other account, with the service already up.
  testsupport::RunningProgram other(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/node",
       BuildPath("testing/dashboard/other_account.mjs"), port},
      {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(other.WaitForOutput("READY ", seconds(20))) << other.Output();
  // Neither address of the dashboard's port is free to take.
  EXPECT_THAT(LinesOf(other.Output(), "TAKE "),
              testing::ElementsAre("TAKE ::1 EADDRINUSE", "TAKE 127.0.0.1 EADDRINUSE"));
  const std::string ready = LinesOf(other.Output(), "READY ").front();
  const std::string other_url = "http://quorvalent.localhost:" + ready.substr(6) + "/";

  // The user's side: `webui` hands out the sign-in address, the browser
  // signs in, uses the pages and then visits the other server.
  SpawnOptions w;
  w.argv = {BuildPath("bin/quorvalent-proxy"), "webui", "--print-only", "--port", port};
  w.env = testsupport::ChildEnv({"QUORVALENT_DATA_DIR=" + dir.string(), "HOME=" + dir.string()});
  w.stdout_mode = SpawnOptions::Stdio::kPipe;
  w.stderr_mode = SpawnOptions::Stdio::kNull;
  auto webui = Spawn(w);
  ASSERT_TRUE(webui) << webui.error().message();
  std::string signin;
  for (char buf[4096]; ssize_t n = ::read(webui->stdout_fd, buf, sizeof buf);) {
    if (n < 0) break;
    signin.append(buf, static_cast<size_t>(n));
  }
  CloseFd(webui->stdout_fd);
  ASSERT_EQ(WaitPid(webui->pid).value_or(-1), 0);
  ASSERT_THAT(signin, testing::StartsWith("http://quorvalent.localhost:" + port + "/signin?code="));
  signin.pop_back();  // the line end

  testsupport::RunningProgram person(
      {"/usr/bin/node", BuildPath("testing/dashboard/signin_visit.mjs"), playwright, signin,
       other_url, kSession},
      testsupport::ChildEnv({"QUORVALENT_CHROMIUM_PATH=/usr/bin/chromium"}));
  ASSERT_TRUE(person.started());
  ASSERT_TRUE(person.WaitForOutput("DONE\n", seconds(120))) << person.Output();
  const std::string seen = person.Output();
  EXPECT_THAT(seen, HasSubstr("AT Quorvalent Proxy — Dashboard\n"));
  EXPECT_THAT(seen, HasSubstr("HISTORY Session history — Quorvalent WebUI\n"));
  EXPECT_THAT(seen, HasSubstr("LIVE live\n"));
  EXPECT_THAT(seen, HasSubstr("DIAG 200 application/zip\n"));
  EXPECT_THAT(seen, HasSubstr("OTHER 200\n"));

  // What the other account got: the browser's visit with the dashboard's
  // cookie (so the replays below are the real thing), and nothing it could
  // use with it: no page, no settings, no bundle, never the sign-in code
  // or the token.
  ASSERT_TRUE(other.WaitForOutput("REPLAYED\n", seconds(30))) << other.Output();
  const std::string got = other.Output();
  const std::vector<std::string> saw = LinesOf(got, "SAW ");
  ASSERT_FALSE(saw.empty());
  EXPECT_THAT(saw.front(), HasSubstr("quorvalent_session_" + port + "=")) << got;
  EXPECT_THAT(got, Not(HasSubstr("/signin")));
  EXPECT_THAT(got, Not(HasSubstr("code=")));
  EXPECT_THAT(got, Not(HasSubstr(kToken)));
  EXPECT_THAT(
      LinesOf(got, "REPLAY "),
      testing::ElementsAre(
          "REPLAY GET / 200 data=no zip=no", "REPLAY GET /sessions 200 data=no zip=no",
          "REPLAY GET /settings 200 data=no zip=no", "REPLAY GET /whoami 401 data=no zip=no",
          "REPLAY GET /sessions 401 data=no zip=no", "REPLAY POST /diag 401 data=no zip=no"))
      << got;
  EXPECT_EQ((*service)->Stop(seconds(20)), 0);
  (*broker)->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
