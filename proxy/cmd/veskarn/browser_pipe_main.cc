// veskarn-browser-pipe: what the automation driver starts as the browser.
// It becomes the real browser (named by --veskarn-browser=PATH, which is
// not passed on) with everything else as given, and leaves behind one
// process of its own on the browser's DevTools pipe: the driver's commands
// reach the browser with a body limit on each "Network.enable", and the
// driver gets the browser's messages with every request body taken out
// (see post_body_filter.h), so an upload of any size neither reaches the
// driver nor holds up the page that sends it.
//
// The browser keeps the process id and the process group the driver
// started, so the driver's signals and its wait for the exit concern the
// browser itself. The filter ends when the browser's end of the pipe
// closes, or when the driver stops reading.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Copies `from` to `to` through `filter` until either end closes.
template <typename Filter>
void Copy(int from, int to) {
  Filter filter;
  std::vector<char> buf(1 << 20);
  std::string out;
  out.reserve(buf.size());
  while (true) {
    const ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.clear();
    filter.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), out);
    if (!WriteAll(to, out)) return;
  }
}

// The filter's process. Its commands side ends with the driver's end and
// closes the browser's, which ends the browser; its messages side ends
// with the browser and ends the process, whatever the commands side does.
[[noreturn]] void Filter(int commands_in, int commands_out, int messages_in, int messages_out) {
  // A side whose reader went stops at its write, which then fails.
  signal(SIGPIPE, SIG_IGN);
  std::thread([=] {
    Copy<qv::veskarn::NetworkEnableLimit>(commands_in, commands_out);
    close(commands_out);
  }).detach();
  Copy<qv::veskarn::PostBodyFilter>(messages_in, messages_out);
  _exit(0);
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
    const pid_t filter = fork();
    if (filter == 0) {
      close(commands[0]);
      close(messages[1]);
      if (int null = open("/dev/null", O_RDWR); null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) close(null);
      }
      Filter(kCommandsFd, commands[1], messages[0], kMessagesFd);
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
