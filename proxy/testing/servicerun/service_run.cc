#include "proxy/testing/servicerun/service_run.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

#include "proxy/base/mutex.h"
#include "proxy/base/spawn.h"
#include "proxy/testing/support/programs.h"

namespace qv::servicerun {

using testsupport::BuildPath;
using testsupport::ChildEnv;

Result<std::unique_ptr<Service>> Service::Start(fakebroker::Broker& broker, const Options& o) {
  std::vector<std::string> env = {
      "QUORVALENT_DATA_DIR=" + o.data_dir,
      "QUORVALENT_DEV_BEARER=dev-bearer",
      "QUORVALENT_WEBUI_TOKEN=" + o.webui_token,
      "QUORVALENT_DISABLE_UPDATE_CHECK=1",
      "QUORVALENT_CHROMIUM_PATH=/usr/bin/chromium",
      "QUORVALENT_VESKARN=" + BuildPath("bin/veskarn"),
      "HOME=" + o.data_dir,
      "XDG_CONFIG_HOME=" + o.data_dir + "/.config",
      "TMPDIR=" + o.data_dir,
      "SENTRY_DSN=",
  };
  env.insert(env.end(), o.env.begin(), o.env.end());
  SpawnOptions so;
  // Uploads go to a closed port, so they fail at once.
  so.argv = {BuildPath("bin/quorvalent-proxy"),
             "service",
             "run",
             "--broker-url=" + broker.URL(),
             "--api-url=http://127.0.0.1:9",
             "--label=bench",
             fmt::format("--webui-port={}", o.webui_port)};
  so.env = ChildEnv(env);
  so.stdin_mode = SpawnOptions::Stdio::kNull;
  so.stdout_mode = SpawnOptions::Stdio::kPipe;
  so.stderr_mode = SpawnOptions::Stdio::kInherit;
  auto child = Spawn(so);
  if (!child) return Err(child.error());
  std::unique_ptr<Service> s(new Service());
  s->pid_ = child->pid;
  s->port_ = o.webui_port;
  s->reader_ = std::thread([raw = s.get(), fd = child->stdout_fd] { raw->Collect(fd); });
  return s;
}

Service::~Service() {
  if (!ended_ && pid_ > 0) {
    KillGroup(pid_, SIGKILL);
    (void)WaitPid(pid_);
  }
  if (reader_.joinable()) reader_.join();
}

std::string Service::DashboardURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

int Service::Stop(std::chrono::milliseconds timeout) {
  if (ended_) return -1;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + timeout;
  int result = -1;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ended_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Nothing of the service may be left, whatever happened.
  KillGroup(pid_, SIGKILL);
  if (!ended_) {
    (void)WaitPid(pid_);
    ended_ = true;
  }
  if (reader_.joinable()) reader_.join();
  return result;
}

std::string Service::Output() {
  MutexLock g(mu_);
  return out_;
}

int64_t Service::ResidentBytes() const {
  std::ifstream in(fmt::format("/proc/{}/status", pid_));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

void Service::Collect(int fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    MutexLock g(mu_);
    out_.append(buf, static_cast<size_t>(n));
  }
  CloseFd(fd);
}

Status Cloud::StartSession(const std::string& session_id, const std::string& project_id,
                           const std::string& app_context_json) {
  json::Writer w;
  w.BeginObject()
      .Field("type", "session.start")
      .Field("session_id", session_id)
      .Field("project_id", project_id)
      .Field("account_id", "acc");
  if (!app_context_json.empty()) w.Key("app_context").Raw(app_context_json);
  std::string frame = w.EndObject().Take();
  return broker_.Send(frame);
}

Result<std::string> Cloud::Tool(const std::string& name, const std::string& arguments_json,
                                bool* is_error) {
  const int id = next_id_++;
  json::Writer w;
  w.BeginObject()
      .Field("jsonrpc", "2.0")
      .Key("id")
      .Int(id)
      .Field("method", "tools/call")
      .Key("params")
      .BeginObject()
      .Field("name", name);
  w.Key("arguments").Raw(arguments_json.empty() ? std::string_view("{}") : arguments_json);
  std::string frame = w.EndObject().EndObject().Take();
  if (auto s = broker_.Send(frame); !s) return Err(s.error());
  auto reply = broker_.Receive(std::chrono::seconds(60));
  if (!reply) return Err("no reply to " + name);
  auto v = json::Parse(*reply);
  if (!v) return Err("reply to " + name + " is no JSON: " + *reply);
  const json::Value* result = v->Find("result");
  if (result == nullptr) return Err(name + ": " + *reply);
  if (is_error != nullptr) {
    const json::Value* e = result->Find("isError");
    *is_error = e != nullptr && e->is_bool() && e->as_bool();
  }
  const json::Value* content = result->Find("content");
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return "";
  const json::Value* text = content->as_array()[0].Find("text");
  return text != nullptr ? text->as_string() : "";
}

}  // namespace qv::servicerun
