// The desktop's URL opener, used by the browser flow.
#include <fmt/format.h>
#include <sys/wait.h>

#include <cstring>

#include "proxy/base/spawn.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/auth/internal.h"

namespace qv::auth {

Status OpenURL(const std::string& url) {
  static constexpr const char* kOpeners[] = {"xdg-open", "x-www-browser", "www-browser"};
  std::optional<std::string> program;
  const char* name = nullptr;
  for (const char* candidate : kOpeners) {
    program = internal::LookPath(candidate);
    if (program) {
      name = candidate;
      break;
    }
  }
  if (!program) {
    return Err("no URL opener found on PATH (tried xdg-open, x-www-browser, www-browser)");
  }
  SpawnOptions opts;
  opts.argv = {*program, url};
  // The opener must not read the terminal the sign-in prompts are on, nor
  // write into our output. A browser it starts lives on after it and would
  // otherwise keep our standard output and error open: whoever reads them
  // through a pipe would wait for that browser to exit.
  opts.stdin_mode = SpawnOptions::Stdio::kNull;
  opts.stdout_mode = SpawnOptions::Stdio::kNull;
  opts.stderr_mode = SpawnOptions::Stdio::kNull;
  auto child = Spawn(opts);
  if (!child) return Err(Wrap(child.error(), name));
  auto status = WaitPid(child->pid);
  if (!status) return Err(Wrap(status.error(), name));
  if (WIFEXITED(*status)) {
    if (WEXITSTATUS(*status) == 0) return Ok();
    return Err(fmt::format("{}: exit status {}", name, WEXITSTATUS(*status)));
  }
  if (WIFSIGNALED(*status)) {
    return Err(fmt::format("{}: signal: {}", name, ::strsignal(WTERMSIG(*status))));
  }
  return Err(fmt::format("{}: wait status {}", name, *status));
}

}  // namespace qv::auth
