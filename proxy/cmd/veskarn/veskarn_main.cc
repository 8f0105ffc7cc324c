// veskarn: the browser worker started by quorvalent-proxy. It reads one JSON
// request per line on standard input and answers one JSON line each; the
// browser starts with the first request that needs it.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "proxy/base/log.h"
#include "proxy/base/spawn.h"
#include "proxy/browser/launch_options.h"
#include "proxy/browser/protocol.h"
#include "proxy/cmd/veskarn/launcher.h"
#include "proxy/cmd/veskarn/loop.h"
#include "proxy/cmd/veskarn/worker.h"

int main() {
  using namespace qv;
  IgnoreSigpipe();
  SetLogger(NewTextLogger(LogLevel::kWarn));

  veskarn::Launcher launcher(browser::LaunchOptionsFromWorkerEnvironment());
  // Blocked before any thread starts, so that only the cancel watch below
  // takes it (each thread inherits the mask of the one that started it).
  sigset_t cancel_set;
  sigemptyset(&cancel_set);
  sigaddset(&cancel_set, veskarn::kCancelSignal);
  pthread_sigmask(SIG_BLOCK, &cancel_set, nullptr);

  // Every way out closes the browser first. The first caller wins; another
  // thread that also wants out waits for it to end the process.
  std::atomic<bool> ending{false};
  auto end = [&](int code) {
    if (ending.exchange(true)) {
      while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    launcher.Close();
    std::fflush(stderr);
    ::_exit(code);
  };

  // Before any other thread starts, so that only the watcher takes them.
  SignalWatcher signals([&](int) {
    LogWarn("veskarn: received termination signal — closing browser");
    end(0);
  });
  // Reaches the worker once it exists.
  std::atomic<veskarn::Worker*> running{nullptr};
  veskarn::CancelWatch cancels([&](std::string_view id) {
    if (veskarn::Worker* w = running.load()) w->Cancel(id);
  });
  veskarn::ParentWatch parent([&](pid_t orig, pid_t now) {
    LogWarn("veskarn: parent proxy exited — shutting down",
            {{"orig_ppid", static_cast<long long>(orig)}, {"ppid", static_cast<long long>(now)}});
    end(0);
  });

  // Nothing is started yet: a worker without its watches ends, and the
  // supervisor's next call starts another.
  for (const Status* st : {&cancels.started(), &parent.started()}) {
    if (!*st) {
      LogWarn("veskarn: cannot start", {{"err", st->error().message()}});
      end(1);
    }
  }

  veskarn::Worker worker(launcher);
  running.store(&worker);
  const veskarn::LoopEnd why =
      veskarn::RunRequestLoop(STDIN_FILENO, STDOUT_FILENO, worker, browser::kMaxLineBytes);
  end(why == veskarn::LoopEnd::kReadFailed ? 1 : 0);
}
