// Test harness: the real veskarn program over its standard input and
// output, and helpers to look at the processes it started.
#ifndef QV_TESTING_WORKERHARNESS_WORKER_HARNESS_H_
#define QV_TESTING_WORKERHARNESS_WORKER_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/browser/supervisor.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/support/browser_required.h"
#include "proxy/testing/support/processes.h"

namespace qv::veskarn::testing {

using namespace std::chrono_literals;

struct Reply {
  std::string id;
  json::Value data;  // null when the answer had none
  std::string error;
  bool received = false;  // false: no answer line in time

  // The answer's data member `key` (null when missing).
  json::Value operator[](std::string_view key) const;
};

// The veskarn program: QUORVALENT_VESKARN, else bin/veskarn of the build
// tree this test program sits in.
std::string VeskarnPath();
// Sets QUORVALENT_CHROMIUM_PATH (Debian's Chromium) and QUORVALENT_VESKARN
// (the build tree's) in this process's environment where they are unset, so
// every worker the test starts, directly or through a shell or the
// supervisor, finds them.
void EnsureTestEnvironment();
// What the browser tests lack here (Chromium, the driver, its Node), "" when
// nothing.
std::string BrowserSkipReason();
// A supervisor of the build tree's veskarn on Debian's Chromium, as the
// service makes one; no worker runs before its first call.
Result<std::unique_ptr<browser::Supervisor>> StartSupervisor();
// A navigation of `sup` to `s`'s `path`, cancelled by its caller as soon as
// the server has the request; its error.
std::string NavigateCancelledOnArrival(browser::Supervisor& sup, pageserver::Server& s,
                                       const std::string& path);

class WorkerProcess {
 public:
  // Starts veskarn with piped standard input and output; its standard error
  // is collected. `env` entries are added to this process's environment.
  static std::unique_ptr<WorkerProcess> Start(const std::vector<std::string>& env = {});
  // Kills the process group and reaps the worker, if still running.
  ~WorkerProcess();

  // Sends one request with `params_json` (raw JSON text) and waits for the
  // answer line.
  Reply Call(std::string_view method, std::string_view params_json,
             std::chrono::milliseconds timeout = 40s);
  // Writes raw bytes to the worker's input.
  bool Send(std::string_view bytes);
  // The next answer line, or nothing within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  void CloseInput();
  // The wait status once the worker ended within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  // What the worker wrote to its standard error so far.
  std::string Stderr();
  // Waits until the worker's standard error holds `part` (its lines arrive
  // through a pipe, a moment after the answer that caused them).
  bool WaitStderr(std::string_view part, std::chrono::milliseconds timeout = 5s);

 private:
  WorkerProcess() = default;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  int next_id_ = 0;
  std::optional<int> status_;
  Mutex err_mu_;
  std::string err_ QV_GUARDED_BY(err_mu_);
  std::thread err_thread_;
};

// The process-table helpers of the worker's tests.
using testsupport::BrowserProcesses;
using testsupport::Descendants;
using testsupport::ProcessGone;
using testsupport::WaitGone;
using testsupport::WithCommand;

// Starts the two sites of the scope tests: the target on 127.0.0.1 and
// another site on 127.0.0.2; false when either could not listen.
bool StartSites(std::unique_ptr<pageserver::Server>& site,
                std::unique_ptr<pageserver::Server>& other);

// A JSON string literal of `s`.
std::string Q(std::string_view s);

}  // namespace qv::veskarn::testing

#endif  // QV_TESTING_WORKERHARNESS_WORKER_HARNESS_H_
