/*
 * Test helpers for the veskarn worker: they pick the binary, give every worker of the test process
 * one private TMPDIR, and drive a WorkerProcess over pipes, writing one request line to its stdin
 * and reading one answer line from its stdout per Call while a thread drains its stderr.
 * EnsureTestEnvironment runs before a worker is started, so workers inherit the prepared
 * environment. Further helpers start the browser supervisor, navigate with a cancellation timed by
 * a page server's request, and start two page servers.
 */
#include "proxy/testing/workerharness/worker_harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proxy/base/files.h"
#include "proxy/base/mutex.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/protocol.h"
#include "proxy/browser/temp_folder.h"
#include "proxy/lib/playwright/connection.h"
#include "proxy/lib/playwright/driver.h"

extern char** environ;

namespace qv::veskarn::testing {

json::Value Reply::operator[](std::string_view key) const {
  // Data that is not an object and a missing key both give a default json::Value.
  if (!data.is_object()) return json::Value();
  auto it = data.as_object().find(key);
  return it == data.as_object().end() ? json::Value() : it->second;
}

std::string VeskarnPath() {
  // A nonempty QUORVALENT_VESKARN wins; otherwise the binary in bin beside the test's folder, or
  // the bare name when the executable's folder is unknown.
  if (const char* v = std::getenv("QUORVALENT_VESKARN"); v != nullptr && *v != '\0') return v;
  Result<std::string> dir = ExecutableDir();
  return dir ? *dir + "/../bin/veskarn" : "veskarn";
}

// Workers of this test process keep their temporary files (browser
// profiles, artifacts) in one folder that goes when the process ends, also
// those of workers the test killed.
void UsePrivateTmpDir() {
  // The static runs the lambda once per process; on failure TMPDIR is left as it was.
  static const bool done = [] {
    // Below this folder the worker makes its own, and the browser its
    // socket folder in that: all of it must fit a socket path.
    constexpr std::string_view kName = "/qv-veskarn-test-XXXXXX";
    constexpr size_t kWorkerRoom = 40;  // "/quorvalent-veskarn-<pid>-<n>"
    Result<std::string> short_base =
        browser::ShortTempBase(kName.size() + kWorkerRoom + browser::kBrowserSocketRoom);
    if (!short_base) return false;
    const std::string base = *short_base;
    // A browser killed with its worker may still write for a moment after
    // the test process ended; such folders are swept by a later test run.
    std::error_code ec;
    // Folders with this prefix last written more than ten minutes ago are removed; an entry whose
    // time or removal fails is skipped.
    const auto stale = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code e2;
      if (it->path().filename().string().starts_with("qv-veskarn-test-") &&
          it->last_write_time(e2) < stale && !e2) {
        std::filesystem::remove_all(it->path(), e2);
      }
    }
    std::string tmpl = base + std::string(kName);
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    // Static so the captureless atexit handler can reach it.
    static std::string dir = tmpl;
    ::setenv("TMPDIR", dir.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)done;
}

void EnsureTestEnvironment() {
  // A worker that ended must fail our writes, not end the test.
  IgnoreSigpipe();
  UsePrivateTmpDir();
  ::setenv("QUORVALENT_CHROMIUM_PATH", "/usr/bin/chromium", 0);
  ::setenv("QUORVALENT_VESKARN", VeskarnPath().c_str(), 0);
}

Result<std::unique_ptr<browser::Supervisor>> StartSupervisor() {
  ::setenv(browser::kEnvVeskarn, VeskarnPath().c_str(), 0);
  browser::LaunchOptions opts;
  opts.chromium_executable = "/usr/bin/chromium";
  return browser::NewSupervisor(opts);
}

std::string NavigateCancelledOnArrival(browser::Supervisor& sup, pageserver::Server& s,
                                       const std::string& path) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels the navigation once the page server has seen the request for path, or not at all if it
  // did not within 30 s; the jthread joins at scope exit.
  std::jthread canceller([cancel, &s, path] {
    if (s.WaitForRequest(path, std::chrono::seconds(30))) cancel();
  });
  // Its own wait is far longer than a test may take.
  Result<browser::NavigateResult> r = sup.Navigate(ctx, s.Url(path), "", 600000);
  cancel();
  // Empty when the navigation succeeded, else its error message.
  return r ? "" : r.error().message();
}

std::string BrowserSkipReason() {
  EnsureTestEnvironment();
  return testsupport::BrowserMissing();
}

std::unique_ptr<WorkerProcess> WorkerProcess::Start(const std::vector<std::string>& env) {
  EnsureTestEnvironment();
  SpawnOptions o;
  o.argv = {VeskarnPath()};
  std::vector<std::string> e;
  // The child gets this process's environment with the entries of env after it.
  for (char** p = environ; *p != nullptr; ++p) e.emplace_back(*p);
  for (const std::string& x : env) e.push_back(x);
  o.env = e;
  o.stdin_mode = SpawnOptions::Stdio::kPipe;
  o.stdout_mode = SpawnOptions::Stdio::kPipe;
  o.stderr_mode = SpawnOptions::Stdio::kPipe;
  Result<Child> c = Spawn(o);
  if (!c) return nullptr;
  std::unique_ptr<WorkerProcess> w(new WorkerProcess());
  w->pid_ = c->pid;
  w->in_fd_ = c->stdin_fd;
  w->out_fd_ = c->stdout_fd;
  w->err_fd_ = c->stderr_fd;
  WorkerProcess* raw = w.get();
  // Draining stderr keeps the worker from blocking on a full pipe and feeds Stderr; the loop ends
  // on EOF or on a read error other than EINTR, and raw stays valid because the destructor joins
  // the thread.
  w->err_thread_ = std::thread([raw] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(raw->err_fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      MutexLock lock(raw->err_mu_);
      raw->err_.append(buf, static_cast<size_t>(n));
    }
  });
  return w;
}

WorkerProcess::~WorkerProcess() {
  // Skipped once WaitExit has reaped the child.
  if (!status_ && pid_ > 0) {
    KillGroup(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    (void)WaitPid(pid_);
  }
  CloseFd(in_fd_);
  CloseFd(out_fd_);
  // err_fd_ is closed only after the join, so the thread never reads a closed descriptor.
  if (err_thread_.joinable()) err_thread_.join();
  CloseFd(err_fd_);
}

bool WorkerProcess::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    // Retries on EINTR and resumes after partial writes; with SIGPIPE ignored, a worker that ended
    // gives an error and false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> WorkerProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (size_t nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      // Bytes after the newline stay in out_buf_ for the next call; the line is returned without
      // its '\n'.
      out_buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A poll timeout or interruption loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // On EOF a partial line stays buffered and nothing is returned.
    if (n <= 0) return std::nullopt;
    out_buf_.append(buf, static_cast<size_t>(n));
  }
}

Reply WorkerProcess::Call(std::string_view method, std::string_view params_json,
                          std::chrono::milliseconds timeout) {
  const std::string id = std::to_string(++next_id_);
  Reply r;
  if (!Send(browser::EncodeRequestLine(id, method, params_json))) return r;
  std::optional<std::string> line = ReadLine(timeout);
  // received stays false when the request could not be written or no line came in time.
  if (!line) return r;
  Result<browser::Response> resp = browser::ParseResponseLine(*line);
  if (!resp) {
    // An unparsable line sets error but leaves received false.
    r.error = "unparsable answer: " + *line;
    return r;
  }
  r.received = true;
  // The answer's id is copied, not compared with the one sent.
  r.id = resp->id;
  r.error = resp->error;
  if (resp->data) r.data = *resp->data;
  return r;
}

void WorkerProcess::CloseInput() { CloseFd(in_fd_); }

std::optional<int> WorkerProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // status_ is the raw waitpid status, kept so later calls and the destructor see the child as
      // reaped.
      status_ = st;
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::string WorkerProcess::Stderr() {
  MutexLock lock(err_mu_);
  return err_;
}

bool WorkerProcess::WaitStderr(std::string_view part, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Checked before the deadline, so text already present gives true even with a zero timeout.
  while (Stderr().find(part) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A JSON string literal with its quotes, for building params.
std::string Q(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

bool StartSites(std::unique_ptr<pageserver::Server>& site,
                std::unique_ptr<pageserver::Server>& other) {
  auto a = pageserver::Server::Start("127.0.0.1");
  auto b = pageserver::Server::Start("127.0.0.2");
  // If either fails, neither out-parameter is changed.
  if (!a || !b) return false;
  site = std::move(*a);
  other = std::move(*b);
  return true;
}

}  // namespace qv::veskarn::testing
