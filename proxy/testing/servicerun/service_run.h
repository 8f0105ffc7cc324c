// The build's `quorvalent-proxy service run` as a child process, connected
// to a stand-in broker, with the tool calls the cloud would send.
//
// The service runs on a static bearer with its dashboard on a given port and
// token, its data in a folder of the caller's, and the real worker. Its
// output is collected on a thread of its own. Not thread-safe: one test
// thread drives it.
#ifndef QV_TESTING_SERVICERUN_SERVICE_RUN_H_
#define QV_TESTING_SERVICERUN_SERVICE_RUN_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/testing/fakebroker/fake_broker.h"

namespace qv::servicerun {

struct Options {
  std::string data_dir;
  int webui_port = 0;
  std::string webui_token;
  // More NAME=value pairs for the service's environment.
  std::vector<std::string> env;
};

class Service {
 public:
  // Starts the service against `broker`; the broker must outlive it.
  static Result<std::unique_ptr<Service>> Start(fakebroker::Broker& broker, const Options& o);
  // Kills whatever of the service is left.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>".
  std::string DashboardURL() const;
  // SIGTERM, then the exit status (128 + signal when killed), -1 when it
  // did not end within `timeout` (it is then killed).
  int Stop(std::chrono::milliseconds timeout);
  // What the service wrote so far.
  std::string Output();
  // Resident memory of the service process in bytes (0 when gone).
  int64_t ResidentBytes() const;

 private:
  Service() = default;
  void Collect(int fd);

  pid_t pid_ = -1;
  int port_ = 0;
  bool ended_ = false;
  std::thread reader_;
  Mutex mu_;
  std::string out_ QV_GUARDED_BY(mu_);
};

// Sends what the cloud sends through the broker's current connection.
class Cloud {
 public:
  explicit Cloud(fakebroker::Broker& broker) : broker_(broker) {}
  // Announces a session; an app context of "" sends none.
  Status StartSession(const std::string& session_id, const std::string& project_id,
                      const std::string& app_context_json);
  // One tools/call; the reply's first text, or the failure. `is_error` is
  // the tool's own error flag.
  Result<std::string> Tool(const std::string& name, const std::string& arguments_json,
                           bool* is_error = nullptr);

 private:
  fakebroker::Broker& broker_;
  int next_id_ = 1;
};

}  // namespace qv::servicerun

#endif  // QV_TESTING_SERVICERUN_SERVICE_RUN_H_
