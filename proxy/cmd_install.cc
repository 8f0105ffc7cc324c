// The install and uninstall commands, and the systemd user-service steps
// they run.
#include <fmt/core.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/lists.h"
#include "proxy/base/mutex.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"
#include "proxy/base/spawn.h"
#include "proxy/base/thread.h"
#include "proxy/commands.h"
#include "proxy/install.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/browserinstall/browserinstall.h"
#include "proxy/internal/chromium/chromium.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/internal/svc/machine_label.h"
#include "proxy/internal/svc/token_store.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/lib/flag/flag.h"
#include "proxy/lib/playwright/driver.h"
#include "proxy/login.h"
#include "proxy/user_unit.h"
#include "proxy/version.h"

namespace qv::entry {

namespace {

// One deadline for a whole group of systemctl calls: RegisterPlatformService and
// DeregisterPlatformService each build a single context from it and pass it to every call they
// make, so the 15 seconds cover all of those calls together, not each one.
constexpr auto kSystemctlDeadline = std::chrono::seconds(15);

// Reads a child's pipe to its end (or until ctx ends).
std::string Drain(int fd, const Context& ctx) {
  // Collects everything read so far; when ctx ends the loop stops and whatever had arrived before
  // the cancel is returned as is.
  std::string out;
  char buf[4096];
  while (!ctx.Done()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll bounds how long a cancel goes unnoticed: even a child that writes nothing
    // has ctx.Done() checked ten times a second.
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 is the poll timeout, so the loop goes back to recheck ctx; a hangup shows up
    // as readiness, and the read below then sees it.
    if (r <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file, because the child closed its end; a real read error also ends
    // the drain and keeps what was already read.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether `pid` has ended (without reaping it).
bool ExitedAlready(pid_t pid) {
  siginfo_t info{};
  // WNOHANG makes this a check, not a wait, and WNOWAIT leaves the child waitable, so the later
  // WaitPid still reaps it and gets its status. waitid returns 0 with si_pid left at 0 while the
  // child still runs, which is why si_pid is compared as well.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// "exit status 1", or "signal: terminated" for a child a signal ended.
std::string ExitText(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status {}", WEXITSTATUS(wait_status));
  // strsignal gives a capitalised name such as "Terminated"; the first letter is lowered below, so
  // SIGTERM reads "signal: terminated". A status that is neither an exit nor a signal reads
  // "signal: unknown".
  std::string name = WIFSIGNALED(wait_status) ? ::strsignal(WTERMSIG(wait_status)) : "unknown";
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

}  // namespace

// Runs systemctl with the given args, stdin from the null device and both outputs piped. Stdout is
// printed to out unless quiet; stderr is kept in the result for EnrichSystemctlError. The status
// is an error for a spawn failure, a kill at ctx's end, a failed wait, or any non-zero exit or
// signal.
SystemctlResult RunSystemctl(const Context& ctx, std::FILE* out, bool quiet,
                             const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opts{.argv = argv,
                    .stdin_mode = SpawnOptions::Stdio::kNull,
                    .stdout_mode = SpawnOptions::Stdio::kPipe,
                    .stderr_mode = SpawnOptions::Stdio::kPipe};
  SystemctlResult result;
  auto child = Spawn(opts);
  if (!child) {
    // No child was started here, so nothing needs killing, reaping or closing.
    result.status = Err(Wrap(child.error(), fmt::format("systemctl {}", JoinStrings(args, " "))));
    return result;
  }
  // Standard error is collected on its own thread so neither pipe can fill
  // up while the other is read.
  std::string err_text;
  Result<std::thread> err_reader =
      StartThread("systemctl's error reader", [&] { err_text = Drain(child->stderr_fd, ctx); });
  if (!err_reader) {
    // Nobody would drain stderr, so the child is killed and reaped before its pipes are closed
    // rather than left running.
    KillGroup(child->pid, SIGKILL);
    IgnoreError(WaitPid(child->pid));  // killed here: its exit says nothing more
    CloseFd(child->stdout_fd);
    CloseFd(child->stderr_fd);
    result.status =
        Err(Wrap(err_reader.error(), fmt::format("systemctl {}", JoinStrings(args, " "))));
    return result;
  }
  // Reads on this thread until stdout closes or ctx ends; join then waits for stderr in the same
  // way, so err_text is complete, or cut at the cancel, before it is used.
  std::string out_text = Drain(child->stdout_fd, ctx);
  err_reader->join();
  // The pipes end early only when ctx ends; a child still running then is
  // killed, and only such a run counts as timed out: one that finished
  // before the deadline keeps its own result.
  bool killed = false;
  // ExitedAlready is checked rather than trusting the pipes: a child that closed its pipes and
  // exited just as the deadline passed is reaped normally and keeps its real exit status.
  if (ctx.Done() && !ExitedAlready(child->pid)) {
    KillGroup(child->pid, SIGKILL);
    killed = true;
  }
  // Reaps the child on every path, killed or not, so no zombie is left behind.
  auto wait = WaitPid(child->pid);
  CloseFd(child->stdout_fd);
  CloseFd(child->stderr_fd);
  // Standard output is printed all at once after the child ends, not as it arrives.
  if (!quiet) Print(out, out_text);
  result.stderr_text = err_text;
  const std::string what = fmt::format("systemctl {}", JoinStrings(args, " "));
  if (killed) {
    // A kill takes precedence over the wait status, which after SIGKILL would only name the
    // signal.
    result.status = Err(fmt::format("{}: timed out after 15s", what));
  } else if (!wait) {
    result.status = Err(Wrap(wait.error(), what));
  } else if (!WIFEXITED(*wait) || WEXITSTATUS(*wait) != 0) {
    // For example, systemctl exiting with 1 gives "systemctl --user daemon-reload: exit status 1".
    result.status = Err(fmt::format("{}: {}", what, ExitText(*wait)));
  }
  return result;
}

// Adds a hint to run loginctl enable-linger when the error message or systemctl's stderr shows a
// missing user bus or runtime directory. The first matching needle wins, and the original error is
// kept as the cause. Any other error is returned unchanged.
Error EnrichSystemctlError(const Error& err, std::string_view stderr_text) {
  for (std::string_view needle :
       {"Failed to connect to bus", "No such file or directory", "XDG_RUNTIME_DIR"}) {
    if (err.message().find(needle) != std::string::npos ||
        stderr_text.find(needle) != std::string_view::npos) {
      return Error::WithCause(
          err.message() +
              "\nhint: systemd user session not available. If this is a headless or\n"
              "       never-logged-in account, run as the target user:\n"
              "         sudo loginctl enable-linger $USER\n"
              "       then re-run: quorvalent-proxy install --service",
          err);
    }
  }
  return err;
}

Status RegisterPlatformService(std::FILE* out, bool quiet, const UnitSettings& unit) {
  // Checked first so that a machine without systemctl gets a clear error before any unit file is
  // written.
  if (!LookPath("systemctl")) {
    return Err(
        "install --service: 'systemctl' not found in PATH — systemd user-service registration "
        "skipped (this platform does not use systemd or the binary is missing)");
  }
  // True means the file was created or changed, and false that it already held the same text; only
  // the first is announced. daemon-reload and enable run in both cases.
  auto written = WriteUserUnit(unit);
  if (!written) return Err(Wrap(written.error(), "install --service: unit file"));
  if (*written) Print(out, fmt::format("install: wrote systemd user unit {}\n", UserUnitPath()));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSystemctlDeadline);
  const std::string name(kServiceName);
  // Order matters: daemon-reload makes systemd read the new or changed unit before enable --now
  // starts it. The first failing call ends the loop, so enable never runs after a failed reload.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--user", "daemon-reload"},
        std::vector<std::string>{"--user", "enable", "--now", name}}) {
    SystemctlResult r = RunSystemctl(ctx, out, quiet, args);
    if (!r.status) {
      // The deadline context is cancelled on each way out of the function.
      cancel();
      return Err(EnrichSystemctlError(r.status.error(), r.stderr_text));
    }
  }
  cancel();
  Print(out, "install: systemd user service 'quorvalent-proxy' enabled + started\n");
  return Ok();
}

void DeregisterPlatformService(std::FILE* out) {
  // Looked up once, because it decides both the stop/disable block and the reload after the unit
  // file is removed.
  const bool have_systemctl = LookPath("systemctl").has_value();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSystemctlDeadline);
  const std::string name(kServiceName);
  if (!have_systemctl) {
    Print(out, "uninstall: 'systemctl' not found in PATH — systemd user-service cleanup skipped\n");
  } else {
    // Best effort: a service that is not running or not known is no failure here.
    IgnoreError(RunSystemctl(ctx, out, true, {"--user", "stop", name}).status);
    // When QUORVALENT_FROM_PACKAGE is exactly "1", the service is stopped but left enabled; any
    // other value, or none, also disables it.
    if (EnvValue("QUORVALENT_FROM_PACKAGE") != "1") {
      IgnoreError(RunSystemctl(ctx, out, true, {"--user", "disable", name}).status);
    }
    // Printed whatever the two calls returned, since their errors are ignored.
    Print(out, "uninstall: systemd user service stopped + disabled (best-effort)\n");
  }
  // The unit install wrote goes too; a package's own unit lies elsewhere.
  const std::string unit = UserUnitPath();
  std::error_code ec;
  // remove returns false both when the file did not exist and on an error that sets ec; either way
  // nothing is printed and no reload runs. An empty path, when UserUnitPath finds no base folder,
  // skips the removal entirely.
  if (!unit.empty() && std::filesystem::remove(unit, ec)) {
    Print(out, fmt::format("uninstall: removed {}\n", unit));
    // Best effort too: the unit file is gone, systemd forgets it at its next reload.
    if (have_systemctl)
      IgnoreError(RunSystemctl(ctx, out, true, {"--user", "daemon-reload"}).status);
  }
  cancel();
}

// An empty pinned digest for linux counts as unavailable, so the mirror is offered only when a
// digest is pinned.
bool MirrorChromiumAvailable() { return !chromium::PinnedSHA256("linux").empty(); }

// The help text for --mirror-chromium also warns, in builds without a digest, that the flag cannot
// succeed.
std::string MirrorChromiumHelp() {
  std::string help =
      "Also download a standalone Chromium copy into the Quorvalent data dir (legacy "
      "status-mirror; NOT the browser the product launches)";
  if (!MirrorChromiumAvailable()) {
    help +=
        "; unavailable in this build: no archive digest is pinned, so every download is refused";
  }
  return help;
}

// Reads one line from in, byte by byte, and accepts only "yes" or "y" after trimming spaces and
// lowering ASCII. So "  YES\n" confirms, while "yess" or an empty line does not.
bool ConfirmFromStdin(std::FILE* in) {
  std::string line;
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') {
    // A line over 64 KiB is refused without reading further, so a stream with no newline cannot
    // grow the buffer without bound.
    if (line.size() >= 64 * 1024) return false;  // no line within the limit
    line.push_back(static_cast<char>(c));
  }
  // End of input with nothing typed declines; a last line that has no newline is still judged.
  if (c == EOF && line.empty()) return false;
  const std::string answer = ToLowerASCII(TrimSpace(line));
  return answer == "yes" || answer == "y";
}

namespace {

// Overall bounds of the long steps: a registry or download host that stops
// answering must not keep install waiting for ever.
constexpr auto kDriverInstallBound = std::chrono::minutes(20);
// Each bound is applied with WithTimeout on the run's context, so a signal still ends a step
// before its bound is reached.
constexpr auto kMirrorDownloadBound = std::chrono::minutes(20);
constexpr auto kSignInBound = std::chrono::minutes(15);
// How often a long step without output of its own says it is still going.
constexpr auto kHeartbeatEvery = std::chrono::seconds(5);

// Says every kHeartbeatEvery, while it lives, that `what` is still running.
class Heartbeat {
 public:
  // With out null, which is the case under --quiet, no thread is started and the object does
  // nothing.
  Heartbeat(std::FILE* out, std::string what) {
    if (out == nullptr) return;
    // Without a thread to spare the step runs without its progress lines.
    Result<std::jthread> t = StartJThread("the progress lines", [out, what = std::move(what),
                                                                 this](std::stop_token stop) {
      const auto start = std::chrono::steady_clock::now();
      UniqueMutexLock l(mu_);
      while (true) {
        // The predicate is always false, so the wait ends only on its timeout or on the stop
        // request from thread_'s destructor. The stop is checked next, so no line is printed after
        // the step has ended.
        cv_.wait_for(l, stop, kHeartbeatEvery, [] { return false; });
        if (stop.stop_requested()) return;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - start);
        // For example, after about 10 s this prints "install: still installing Playwright driver +
        // Chromium (10s)...". The flush makes the line show at once even when out is not line
        // buffered.
        std::fputs(fmt::format("install: still {} ({}s)...\n", what, secs.count()).c_str(), out);
        std::fflush(out);
      }
    });
    // A failed StartJThread leaves thread_ empty, and the step goes on without progress lines.
    if (t) thread_ = std::move(*t);
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The user service's unit file with the program's own path and its
// environment filled in.
Result<std::string> UnitText(const std::string& exe, const UnitSettings& unit) {
  // Produces one Environment= line per non-empty setting, in the order data dir, API, broker,
  // label; an empty setting produces no line.
  std::string environment;
  for (auto [name, value] :
       {std::pair<std::string_view, const std::string&>{"QUORVALENT_DATA_DIR", unit.data_dir},
        {"QUORVALENT_API_URL", unit.api_url},
        {"QUORVALENT_BROKER_URL", unit.broker_url},
        {"QUORVALENT_MACHINE_LABEL", unit.label}}) {
    if (value.empty()) continue;
    auto word = SystemdEnvironmentWord(name, value);
    // The first setting holding a control character fails the whole text, before the template is
    // touched.
    if (!word) return Err(word.error());
    environment += "Environment=" + *word + "\n";
  }
  std::string text(kUserUnitTemplate);
  auto replace = [&text](std::string_view key, const std::string& value) {
    // Every occurrence is replaced. The search resumes after the inserted value, so a value that
    // itself contains the key is not replaced again and cannot loop.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      at += value.size();
    }
  };
  // The program path is quoted here; the environment lines go in as they are, because
  // SystemdEnvironmentWord has already quoted each word.
  replace("{{EXEC}}", SystemdQuote(exe));
  replace("{{ENVIRONMENT}}", environment);
  return text;
}

}  // namespace

// Builds one quoted NAME=value word for an Environment= line. Control characters, below 0x20 or
// DEL, are refused because a line break would end the unit line. For example, name FOO and value
// a"b%c give "FOO=a\"b%%c".
Result<std::string> SystemdEnvironmentWord(std::string_view name, std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Err(
          fmt::format("{} {} holds a line break or control character, which the unit "
                      "file cannot carry",
                      name, Quote(value)));
    }
  }
  std::string out = "\"";
  // The name goes through the same escaping as the value.
  for (char c : fmt::format("{}={}", name, value)) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Quotes a word for the unit file by backslash-escaping quotes and backslashes and doubling % and
// $, so systemd reads them literally. For example, /opt/a b/$x becomes "/opt/a b/$$x".
std::string SystemdQuote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// With HOME=/home/u and XDG_CONFIG_HOME unset or relative, the result is
// /home/u/.config/systemd/user/ followed by the service name and .service. An absolute
// XDG_CONFIG_HOME replaces /home/u/.config. The result is an empty string when neither applies.
std::string UserUnitPath() {
  const std::string xdg = EnvValue("XDG_CONFIG_HOME");
  std::string base;
  if (xdg.starts_with('/')) {
    base = xdg;
  } else if (const std::string home = EnvValue("HOME"); !home.empty()) {
    base = JoinPath({home, ".config"});
  } else {
    return "";
  }
  return JoinPath({base, "systemd", "user", std::string(kServiceName) + ".service"});
}

// Writes the unit only when its text differs from what is on disk, returning true after a write
// and false when the file was already current. An unreadable existing file counts as different.
Result<bool> WriteUserUnit(const UnitSettings& unit) {
  const std::string path = UserUnitPath();
  if (path.empty()) return Err("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  std::error_code ec;
  // The unit runs this very binary: /proc/self/exe gives the absolute path of the running program,
  // whatever path it was started by.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || program.empty()) return Err("locate the program: " + ec.message());
  auto built = UnitText(program, unit);
  if (!built) return Err(built.error());
  const std::string& text = *built;
  if (auto current = ReadFileLimited(path); current && *current == text) return false;
  // The path always holds a '/' here, because UserUnitPath joins folders onto its base.
  const std::string dir = path.substr(0, path.rfind('/'));
  if (auto s = MakeDirs(dir, 0700); !s) return Err(Wrap(s.error(), "mkdir " + dir));
  if (auto s = WriteFileAtomic(path, text, 0644); !s) return Err(Wrap(s.error(), "write " + path));
  return true;
}

namespace {

// The install flags.
struct InstallOptions {
  std::string api_url;
  std::string broker_url;
  std::string label;
  std::string storage;
  bool force = false;
  bool service = false;
  // Defaults to true; RunInstall turns it off when --browser is given.
  bool device = true;
  bool browser = false;
  bool quiet = false;
  bool skip_chromium = false;
  bool skip_login = false;
  bool mirror_chromium = false;
  // Progress lines; null with --quiet.
  std::FILE* out = nullptr;
  // The time the marker records and the stored login is judged against.
  Clock* clock = &RealClock();
};

// What the long steps wait on: the first SIGINT or SIGTERM ends whichever
// of them is running, and the helpers it started are killed with it.
struct InstallRun {
  // RunInstall's signal watcher cancels this context, and each long step derives its own deadline
  // from it.
  Context ctx;
  // Points at RunInstall's flag, which outlives every step. It tells a signal apart from a step's
  // own deadline or failure, since both of these end the step's context.
  const std::atomic<bool>* interrupted;
  // The error for a step that a signal ended, else success.
  Status Stopped(std::string_view step) const {
    if (!*interrupted) return Ok();
    return Err(fmt::format("install: interrupted while {}; stopped", step));
  }
};

// What the unit carries: the cloud, broker and label this install used.
UnitSettings UnitFor(const InstallOptions& o, const std::string& data_dir) {
  // An empty --broker-url takes QUORVALENT_BROKER_URL from the environment; if that is empty too,
  // the unit gets no broker line.
  return {.data_dir = data_dir,
          .api_url = o.api_url,
          .broker_url = o.broker_url.empty() ? EnvValue("QUORVALENT_BROKER_URL") : o.broker_url,
          .label = o.label};
}

// What would make a later step fail is found before anything starts: a
// unit line that cannot carry a setting, a sign-in whose login could not be stored, a driver
// install without npm.
Status CheckInstallable(const InstallOptions& o) {
  if (o.service) {
    // Builds the unit text with an empty program path only to test whether every setting can be
    // carried; the text itself is discarded.
    if (auto unit = UnitText("", UnitFor(o, paths::DataDir())); !unit) {
      return Err(fmt::format("install --service: {}", unit.error().message()));
    }
  }
  // Checked only when a login will be stored, since the label is the store key.
  if (!o.skip_login && !tokenstore::ValidLabel(o.label)) {
    return Err(
        fmt::format("install: label {} cannot be stored: {}; pass --label=<name> or set "
                    "QUORVALENT_MACHINE_LABEL",
                    Quote(o.label), tokenstore::kErrInvalidLabel.text));
  }
  // Checked only when the driver is to be installed.
  if (!o.skip_chromium && !LookPath("npm")) {
    return Err(
        "install: npm not found on PATH — the Playwright driver is installed with npm; install "
        "Node.js (20 or newer) with npm, or pass --skip-chromium");
  }
  return Ok();
}

// Moves an older installation's files into the data directory, which it
// then makes. A failed move is only reported; the folder must exist.
Status MigrateData(const InstallOptions& o, const std::string& data_dir) {
  // Migration errors go to stderr and do not stop the install; only the mkdir below can fail this
  // step.
  paths::MigrateResult migrated = paths::MigrateLegacy();
  if (migrated.error) {
    Print(stderr, fmt::format("install: legacy migration failed: {}\n", migrated.error->message()));
  }
  if (migrated.files > 0) {
    Print(o.out, fmt::format("install: migrated {} file(s), {} bytes from legacy data dir\n",
                             migrated.files, migrated.bytes));
  }
  if (auto s = MakeDirs(data_dir, 0700); !s) {
    return Err(fmt::format("install: mkdir {}: {}", data_dir, s.error().message()));
  }
  Print(o.out, fmt::format("install: data dir = {}\n", data_dir));
  return Ok();
}

// The optional standalone Chromium copy; any failure but a signal is only
// reported.
Status DownloadMirror(const InstallOptions& o, const InstallRun& run) {
  // The download has its own 20-minute bound but is still cancelled with run.ctx on a signal.
  auto [step_ctx, step_cancel] = Context::WithTimeout(run.ctx, kMirrorDownloadBound);
  chromium::Outcome out = chromium::Download(
      step_ctx,
      {.platform = "linux", .force = o.force, .progress = o.quiet ? nullptr : &std::cout});
  step_cancel();
  std::cout.flush();
  // The signal is checked before the outcome, so an interrupted download ends install instead of
  // being reported as a mere warning.
  if (auto s = run.Stopped("downloading the Chromium mirror copy"); !s) return s;
  // An already present copy is reported as success. When no result came back, the pinned revision
  // and its folder are shown instead.
  if (out.error && Is(*out.error, chromium::kErrAlreadyPresent)) {
    const std::string rev =
        out.result ? out.result->revision : std::string(chromium::kPinnedRevision);
    const std::string dir = out.result ? out.result->target_dir : paths::ChromiumDir(rev);
    Print(o.out, fmt::format("install: chromium mirror rev {} already present ({})\n", rev, dir));
  } else if (out.error) {
    // Any other failure is only a warning, and install goes on to the next step.
    Print(o.out, fmt::format("install: warning: chromium mirror download failed (non-fatal, not "
                             "used by the browser the product launches): {}\n",
                             out.error->message()));
  } else if (out.result) {
    Print(o.out, fmt::format("install: chromium mirror rev {} installed to {} (source: {})\n",
                             out.result->revision, out.result->target_dir, out.result->source));
  }
  return Ok();
}

// The Playwright driver with its Chromium, the install marker, and the
// mirror copy when asked for.
Status InstallBrowser(const InstallOptions& o, const InstallRun& run, const std::string& data_dir) {
  if (o.skip_chromium) {
    Print(o.out, "install: --skip-chromium set; skipping browser download\n");
    return Ok();
  }
  Print(o.out, "install: installing Playwright driver + Chromium...\n");
  // Flushes so that earlier progress lines reach the terminal before the long step starts.
  std::fflush(stdout);
  // The lambda scopes the Heartbeat, which stops and joins when the lambda returns, so no progress
  // line can follow the result lines below.
  Result<std::string> installed = [&] {
    auto [step_ctx, step_cancel] = Context::WithTimeout(run.ctx, kDriverInstallBound);
    Heartbeat beat(o.out, "installing Playwright driver + Chromium");
    auto r = playwright::InstallDriver(step_ctx, {});
    step_cancel();
    return r;
  }();
  if (auto s = run.Stopped("installing the Playwright driver + Chromium"); !s) return s;
  if (!installed) {
    return Err(
        fmt::format("install: playwright driver install failed: {}", installed.error().message()));
  }
  Print(o.out, "install: playwright driver + Chromium installed\n");
  // The marker is written only after a successful driver install; failing to write it is a
  // warning, not an error.
  if (auto s = browserinstall::Write(data_dir, true, kVersion, o.clock->Now()); !s) {
    Print(stderr, fmt::format("install: warning: could not record browser-install marker: {}\n",
                              s.error().message()));
  }
  // The mirror runs only after the driver has succeeded; with --skip-chromium it never runs, even
  // when --mirror-chromium is given.
  if (o.mirror_chromium) return DownloadMirror(o, run);
  return Ok();
}

// The sign-in, unless a login of the label stays valid for five more
// minutes (and --force is not given).
Status SignIn(const InstallOptions& o, const InstallRun& run, const std::string& data_dir) {
  if (o.skip_login) {
    Print(o.out, "install: --skip-login set; skipping OAuth\n");
    return Ok();
  }
  auto store = svc::OpenStore(o.storage, data_dir);
  if (!store) return Err(fmt::format("install: token store: {}", store.error().message()));
  auto existing = (*store)->Load(o.label);
  const SystemTime now = o.clock->Now();
  // Reuse needs more than five minutes left: a token expiring in four minutes leads to a new
  // sign-in, while one expiring in six is kept. --force always signs in again.
  if (!o.force && existing && existing->tokens.expires_at > now + std::chrono::minutes(5)) {
    Print(o.out, fmt::format("install: reusing existing valid token for label {} (pass --force "
                             "to re-login)\n",
                             Quote(o.label)));
    return Ok();
  }
  // A missing entry is the normal first-install case and stays silent; any other load failure is
  // reported, and sign-in goes ahead.
  if (!existing && !Is(existing.error(), tokenstore::kErrNoEntry)) {
    Print(stderr, fmt::format("install: token load warning: {}\n", existing.error().message()));
  }
  std::fflush(stdout);
  auto [step_ctx, step_cancel] = Context::WithTimeout(run.ctx, kSignInBound);
  auto tokens = PerformOAuth(step_ctx, o.api_url, o.label, o.device, o.browser);
  step_cancel();
  // The signal is checked before the login result, so an interrupted sign-in says so rather than
  // "login failed".
  if (auto s = run.Stopped("signing in"); !s) return s;
  if (!tokens) return Err(fmt::format("install: login failed: {}", tokens.error().message()));
  // The record notes the proxy version that stored the login.
  tokenstore::Record record{.version = 1, .tokens = *tokens, .proxy_version = kVersion};
  if (auto s = (*store)->Save(o.label, record); !s) {
    return Err(fmt::format("install: token save: {}", s.error().message()));
  }
  Print(o.out, fmt::format("install: logged in as {}; token stored in {} as label {}\n",
                           tokens->user_email, (*store)->Backend(), Quote(o.label)));
  return Ok();
}

// The user service, with --service only.
Status InstallService(const InstallOptions& o, const std::string& data_dir) {
  // Runs last, after the login is stored, and uses its own 15-second systemctl context rather than
  // run.ctx.
  if (!o.service) return Ok();
  if (auto s = RegisterPlatformService(o.out, o.quiet, UnitFor(o, data_dir)); !s) {
    return Err(fmt::format("install: service registration failed: {}", s.error().message()));
  }
  return Ok();
}

}  // namespace

int RunInstall(Args args) {
  flag::FlagSet fs("install");
  InstallOptions o;
  fs.StringVar(&o.api_url, "api-url", DefaultAPIURL(), "Quorvalent API base URL");
  fs.StringVar(&o.label, "label", svc::DefaultMachineLabel(), "Machine label for token storage");
  fs.StringVar(&o.broker_url, "broker-url", "",
               "Broker WebSocket URL the service dials (default: $QUORVALENT_BROKER_URL, else "
               "the service's own)");
  fs.StringVar(&o.storage, "storage", "auto", "Token store: auto, keyring, file");
  fs.BoolVar(&o.force, "force", false, "Re-download Chromium and re-login even if already present");
  fs.BoolVar(&o.service, "service", false,
             "Register, enable and start the systemd user service quorvalent-proxy");
  fs.BoolVar(&o.device, "device", true,
             "Use OAuth 2.0 device-code flow (recommended for installers)");
  fs.BoolVar(&o.browser, "browser", false, "Use OAuth 2.0 PKCE browser flow");
  fs.BoolVar(&o.quiet, "quiet", false,
             "Minimal output (suitable for silent package postinstall scripts)");
  fs.BoolVar(&o.skip_chromium, "skip-chromium", false,
             "Do not install the Playwright driver + Chromium (testing / offline bundle path)");
  fs.BoolVar(&o.skip_login, "skip-login", false,
             "Do not run OAuth login (testing / pre-seeded token path)");
  fs.BoolVar(&o.mirror_chromium, "mirror-chromium", false, MirrorChromiumHelp());
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());
  // --device defaults to true, so --browser alone would leave both flags set; browser wins.
  if (o.browser && o.device) o.device = false;
  o.out = o.quiet ? nullptr : stdout;

  auto failed = [](const Error& e) {
    Print(stderr, e.message() + "\n");
    return 1;
  };
  // These checks come before anything changes, so a bad label or a missing npm stops install with
  // nothing migrated or downloaded.
  if (auto s = CheckInstallable(o); !s) return failed(s.error());
  const std::string data_dir = paths::DataDir();
  if (auto s = MigrateData(o, data_dir); !s) return failed(s.error());

  // From here on, a signal cancels ctx and sets interrupted. The running step then ends, and its
  // Stopped check turns the result into an interrupted error, so the later steps are never
  // reached.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> interrupted{false};
  SignalWatcher signals([cancel = cancel, &interrupted](int) {
    interrupted = true;
    cancel();
  });
  const InstallRun run{ctx, &interrupted};
  if (auto s = InstallBrowser(o, run, data_dir); !s) return failed(s.error());
  if (auto s = SignIn(o, run, data_dir); !s) return failed(s.error());
  if (auto s = InstallService(o, data_dir); !s) return failed(s.error());
  Print(o.out, "install: done\n");
  // The exit code is 0 on success; each failure above returns 1.
  return 0;
}

int RunUninstall(Args args) {
  flag::FlagSet fs("uninstall");
  std::string api_url, label, storage;
  bool yes = false, all_labels = false, keep_data = false;
  fs.StringVar(&api_url, "api-url", DefaultAPIURL(), "Quorvalent API base URL");
  fs.StringVar(&label, "label", svc::DefaultMachineLabel(), "Machine label to remove");
  fs.StringVar(&storage, "storage", "auto", "Token store: auto, keyring, file");
  fs.BoolVar(&yes, "yes", false, "Do not prompt before deleting the data directory");
  fs.BoolVar(&all_labels, "all-labels", false, "Remove ALL stored logins, not just --label");
  fs.BoolVar(&keep_data, "keep-data", false,
             "Do not remove the data directory (keep Chromium + state.json for reinstall)");
  if (auto s = fs.Parse(args); !s) return fs.HandleParseError(s.error());

  const std::string data_dir = paths::DataDir();
  // The one question comes before anything is stopped, revoked or deleted,
  // so that "no" leaves the machine as it was.
  if (!keep_data && !yes) {
    Print(stdout,
          fmt::format("About to delete data directory: {}\nType 'yes' to confirm: ", data_dir));
    std::fflush(stdout);
    // Anything but yes or y, including end of input, returns 2, which is distinct from the 1 used
    // for failures.
    if (!ConfirmFromStdin(stdin)) {
      Print(stderr, "uninstall: aborted (user declined)\n");
      return 2;
    }
  }
  // Opened before the service is touched, so a store that cannot be opened leaves the service as
  // it was.
  auto store = svc::OpenStore(storage, data_dir);
  if (!store) {
    Print(stderr, fmt::format("uninstall: token store: {}\n", store.error().message()));
    return 1;
  }
  // Service removal runs whether or not any labels are found later.
  DeregisterPlatformService(stdout);

  // Without --all-labels only --label is handled; with it, the listed labels replace it, so an
  // empty list removes nothing.
  std::vector<std::string> labels{label};
  if (all_labels) {
    auto listed = (*store)->List();
    if (!listed) {
      Print(stderr, fmt::format("uninstall: list labels: {}\n", listed.error().message()));
      return 1;
    }
    labels = *listed;
  }
  std::vector<std::pair<std::string, std::string>> still_valid;  // label, what stays valid
  for (const std::string& l : labels) {
    auto record = (*store)->Load(l);
    // A keyring without its collection holds no login either.
    if (!record && (Is(record.error(), tokenstore::kErrNoEntry) ||
                    Is(record.error(), tokenstore::kErrNoCollection))) {
      Print(stdout, fmt::format("uninstall: no stored login for label {}\n", Quote(l)));
      continue;
    }
    // A corrupt record falls through: nothing can be revoked from it, but it is still deleted.
    // Other load errors leave the label in place.
    if (!record && !Is(record.error(), tokenstore::kErrCorrupt)) {
      Print(stderr, fmt::format("uninstall: load {}: {}\n", Quote(l), record.error().message()));
      continue;
    }
    std::string revoke = "skipped";
    // Revoking needs a refresh token; a corrupt record, or one without a refresh token, is deleted
    // with "skipped".
    if (record && !record->tokens.refresh_token.empty()) {
      // Each revoke gets its own 10 seconds, so one slow server call cannot eat into the others.
      auto [rctx, rcancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      Status s = auth::NewClient(api_url).RevokeToken(rctx, record->tokens.refresh_token);
      rcancel();
      revoke = s ? "ok" : fmt::format("failed ({})", s.error().message());
      // The label is still deleted locally, and what StillValidAtServer returns is reported at the
      // end.
      if (!s) still_valid.emplace_back(l, StillValidAtServer(record->tokens));
    }
    // A failed delete skips the "removed" line; only refused revokes are collected in still_valid.
    if (auto s = (*store)->Delete(l); !s) {
      Print(stderr, fmt::format("uninstall: delete {}: {}\n", Quote(l), s.error().message()));
      continue;
    }
    Print(stdout,
          fmt::format("uninstall: removed label {} (server revoke: {})\n", Quote(l), revoke));
  }
  // A login whose revoke was refused still works for whoever holds its
  // tokens: the rest of the uninstall goes on, and the run ends as failed
  // with what the user still has to end at the server.
  auto incomplete = [&] {
    for (const auto& [l, what] : still_valid) {
      Print(stderr,
            fmt::format("error: uninstall is incomplete for label {}: {}\n", Quote(l), what));
    }
    return still_valid.empty() ? 0 : 1;
  };

  if (keep_data) {
    Print(stdout, fmt::format("uninstall: --keep-data set; leaving {} intact\n", data_dir));
  } else {
    std::error_code ec;
    // remove_all on a folder that does not exist is not an error.
    std::filesystem::remove_all(data_dir, ec);
    if (ec) {
      Print(stderr, fmt::format("uninstall: rm -rf {}: {}\n", data_dir, ec.message()));
      // The refused revokes are still listed before exiting, so the user learns of both problems.
      incomplete();
      return 1;
    }
    Print(stdout, fmt::format("uninstall: removed {}\n", data_dir));
  }
  // Exits with 1 when any revoke failed, even after the data dir step succeeded; the exit is 0
  // only when every revoke that was tried succeeded.
  if (!still_valid.empty()) return incomplete();
  Print(stdout, "uninstall: done\n");
  return 0;
}

}  // namespace qv::entry
