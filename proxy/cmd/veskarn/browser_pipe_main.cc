// veskarn-browser-pipe: what the automation driver starts as the browser.
// It becomes the real browser (named by --veskarn-browser=PATH, which is
// not passed on) with everything else as given, and leaves behind one
// process of its own on the browser's DevTools pipe: the driver's commands
// reach the browser with a body limit on each "Network.enable", and the
// driver gets the browser's messages with every request body taken out
// (see post_body_filter.h), so an upload of any size neither reaches the
// driver nor holds up the page that sends it, and with every string cut
// below what the driver can hold (see message_string_cut.h), so no message
// a page makes can end the driver.
//
// The browser keeps the process id and the process group the driver
// started, so the driver's signals and its wait for the exit concern the
// browser itself. The filter ends when the browser's end of the pipe
// closes. When the driver's end closes first, the filter ends the browser:
// it never outlives the driver, however the driver or the worker ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/cmd/veskarn/message_string_cut.h"
#include "proxy/cmd/veskarn/post_body_filter.h"

namespace {

constexpr std::string_view kBrowserFlag = "--veskarn-browser=";
constexpr std::string_view kPipeFlag = "--remote-debugging-pipe";
// The descriptors the browser's DevTools pipe uses: it reads commands on
// the first and writes its messages to the second.
constexpr int kCommandsFd = 3;
constexpr int kMessagesFd = 4;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// How long the browser has to end by itself once the driver's side of the
// pipe closed (it reads the end of its commands and shuts down, which takes
// about a second), before the filter ends it and every process of its group.
constexpr std::chrono::seconds kBrowserGrace{3};
// How long the filter waits for the browser's messages to end after that.
constexpr std::chrono::seconds kAfterKill{2};

// Ends the browser by force: its whole process group when it leads one (the
// driver starts it as the leader of a group of its own, and its helpers stay
// in that group), else the browser alone.
void KillBrowser(pid_t browser) {
  if (getpgid(browser) == browser) {
    kill(-browser, SIGKILL);
  } else {
    kill(browser, SIGKILL);
  }
}

// The filter's process, in one thread: the driver's commands go to the
// browser through NetworkEnableLimit, the browser's messages to the driver
// through PostBodyFilter and MessageStringCut. It ends when the browser's
// messages end. When the driver's side ends first (the driver, or the
// worker above it, ended in any way, or stopped reading), the browser's
// commands are closed and the browser gets kBrowserGrace to end; a browser
// still there then is killed, so no browser outlives the driver that
// started it.
[[noreturn]] void Filter(pid_t browser, int commands_in, int commands_out, int messages_in,
                         int messages_out) {
  // A side whose reader went stops at its write, which then fails.
  signal(SIGPIPE, SIG_IGN);
  qv::veskarn::NetworkEnableLimit commands;
  qv::veskarn::PostBodyFilter bodies;
  qv::veskarn::MessageStringCut strings;
  std::vector<char> buf(1 << 20);
  std::string out;
  std::string cut;
  out.reserve(buf.size());
  bool driver_gone = false;
  bool killed = false;
  std::chrono::steady_clock::time_point deadline{};
  auto driver_ended = [&] {
    if (driver_gone) return;
    driver_gone = true;
    close(commands_in);
    close(commands_out);
    deadline = std::chrono::steady_clock::now() + kBrowserGrace;
  };
  while (true) {
    int timeout_ms = -1;
    if (driver_gone) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        if (killed) _exit(0);
        KillBrowser(browser);
        killed = true;
        deadline = now + kAfterKill;
        continue;
      }
      timeout_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    }
    pollfd fds[2] = {{messages_in, POLLIN, 0}, {driver_gone ? -1 : commands_in, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (fds[1].revents != 0) {
      const ssize_t n = read(commands_in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        driver_ended();
      } else {
        out.clear();
        commands.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), out);
        if (!WriteAll(commands_out, out)) driver_ended();
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t n = read(messages_in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(0);       // the browser ended
      if (driver_gone) continue;  // nobody reads them any more
      out.clear();
      bodies.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), out);
      cut.clear();
      strings.Feed(out, cut);
      if (!WriteAll(messages_out, cut)) driver_ended();
    }
  }
}

// Starts the filter on the browser's DevTools pipe, as a process no one
// waits for (its parent exits at once, so it is never left as the
// browser's zombie). True when the browser's pipe now goes through it.
bool StartFilter() {
  int commands[2];
  int messages[2];
  if (pipe(commands) != 0) return false;
  if (pipe(messages) != 0) {
    close(commands[0]);
    close(commands[1]);
    return false;
  }
  auto close_all = [&] {
    for (int fd : {commands[0], commands[1], messages[0], messages[1]}) close(fd);
  };
  const pid_t first = fork();
  if (first < 0) {
    close_all();
    return false;
  }
  if (first == 0) {
    const pid_t browser = getppid();
    const pid_t filter = fork();
    if (filter == 0) {
      close(commands[0]);
      close(messages[1]);
      if (int null = open("/dev/null", O_RDWR); null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) close(null);
      }
      Filter(browser, kCommandsFd, commands[1], messages[0], kMessagesFd);
    }
    _exit(filter < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  const bool started = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                       dup2(commands[0], kCommandsFd) >= 0 && dup2(messages[1], kMessagesFd) >= 0;
  close_all();
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  std::string browser;
  bool pipe_mode = false;
  std::vector<char*> args{nullptr};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a.starts_with(kBrowserFlag)) {
      browser = std::string(a.substr(kBrowserFlag.size()));
      continue;
    }
    if (a.starts_with(kPipeFlag)) pipe_mode = true;
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  if (browser.empty()) {
    std::fprintf(stderr, "veskarn-browser-pipe: no %.*s given\n",
                 static_cast<int>(kBrowserFlag.size()), kBrowserFlag.data());
    return 127;
  }
  args[0] = browser.data();
  // Without the DevTools pipe there is nothing to filter; a filter that
  // cannot start leaves the browser unfiltered rather than unstarted.
  if (pipe_mode && fcntl(kMessagesFd, F_GETFD) != -1 && !StartFilter()) {
    std::fprintf(stderr,
                 "veskarn-browser-pipe: cannot start the request body filter (%s); request "
                 "bodies reach the driver\n",
                 std::strerror(errno));
  }
  execv(browser.c_str(), args.data());
  std::fprintf(stderr, "veskarn-browser-pipe: cannot run %s: %s\n", browser.c_str(),
               std::strerror(errno));
  return 127;
}
