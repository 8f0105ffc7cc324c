/*
 * Tests Spawn and its helpers by running qv_spawn_probe, a program expected beside the test
 * binary, whose first argument picks what it does: report its own state as key=value lines, print
 * its working folder or its environment, copy stdin to stdout, sleep, or start a grandchild.
 * ReadAll drains a pipe to end of file and ParseReport turns the report into a map. WaitWithin,
 * Reap and Gone bound the waits and clean up children that a failing test left behind. Tests that
 * change process-wide signal handling or masks save the old state first and restore it before they
 * end.
 */
#include "proxy/base/spawn.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace qv {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The probe is looked up next to the running test binary, and HelpersOnTheirOwn checks that it is
// executable there. When ExecutableDir fails the path is empty, so the spawning tests fail on
// their own ASSERT with Spawn's error message.
std::string ProbePath() {
  Result<std::string> dir = ExecutableDir();
  return dir ? *dir + "/qv_spawn_probe" : "";
}

// Everything the child writes to the pipe, until it closes it.
std::string ReadAll(int& fd) {
  // Reads until read returns 0, which happens once every write end of the pipe is closed, or until
  // it fails with anything other than EINTR. CloseFd then also resets the caller's Child field to
  // -1.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  CloseFd(fd);
  return out;
}

// Splits each line at its first '=', so a value may itself contain '='. Lines without '=' are
// dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseReport(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Waits up to `limit` for `pid` to exit; -1 when it is still running.
int WaitWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // WNOHANG returns 0 while the child still runs, and the loop then polls again after 10 ms
    // until the limit passes.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Kills and reaps what a failed test left running.
void Reap(pid_t pid) {
  if (WaitWithin(pid, 0ms) != -1) return;
  // SIGKILL cannot be caught, so the blocking waitpid after it returns and no zombie is left for
  // later tests.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Whether `pid` is gone or a zombie (an orphan's zombie may wait for a
// reaper that never comes in a container).
bool Gone(pid_t pid) {
  // No stat file means the pid no longer exists at all.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat;
  std::getline(in, stat);
  // The command name in parentheses may itself contain ')' or spaces, so the state letter is found
  // two characters past the last ')'. For example "123 (a) b) Z 1" gives 'Z'.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

TEST(SpawnTest, ChildStartsClean) {
  // What the parent holds that must not reach the child: a descriptor
  // without close-on-exec, a blocked SIGTERM, ignored SIGPIPE and SIGINT.
  int leak = open("/dev/null", O_RDONLY);
  // A descriptor of 3 or more is one beyond stdio, so it would show up in the child's "fds" list
  // if it leaked.
  ASSERT_GE(leak, 3);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  struct sigaction ign = {}, old_pipe, old_int;
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGINT, &ign, &old_int);

  // stdin comes from /dev/null and stderr is inherited, so the child should hold exactly 0, 1 and
  // 2.
  SpawnOptions o;
  o.argv = {ProbePath(), "report"};
  o.stdout_mode = SpawnOptions::Stdio::kPipe;
  o.stdin_mode = SpawnOptions::Stdio::kNull;
  Result<Child> child = Spawn(o);

  // Restored before any ASSERT can return, so a failure here does not leave the test process with
  // SIGTERM blocked or SIGINT ignored.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(leak);

  ASSERT_TRUE(child) << child.error().message();
  // FD_CLOEXEC is bit value 1, so a result of at least 1 means the flag is set.
  EXPECT_GE(fcntl(child->stdout_fd, F_GETFD) & FD_CLOEXEC, 1)
      << "parent's end must be close-on-exec";
  EXPECT_EQ(child->stdin_fd, -1);
  EXPECT_EQ(child->stderr_fd, -1);
  // The pipe is read to its end before WaitPid, so a child writing more than the pipe holds is
  // never left blocked while the parent waits.
  std::map<std::string, std::string> r = ParseReport(ReadAll(child->stdout_fd));
  Result<int> status = WaitPid(child->pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  EXPECT_EQ(r["pid"], std::to_string(child->pid));
  EXPECT_EQ(r["pgid"], std::to_string(child->pid)) << "the child leads its own group";
  // Sixteen hex zeros is an empty 64-bit mask: no signal is blocked and none is ignored, despite
  // the parent's state at spawn time.
  EXPECT_EQ(r["sigblk"], "0000000000000000");
  EXPECT_EQ(r["sigign"], "0000000000000000");
  EXPECT_EQ(r["fds"], "0,1,2");
}

TEST(SpawnTest, StartFailuresAreErrors) {
  // The directory name carries the test's pid, so concurrent runs do not collide on it.
  const std::string dir = "/tmp/qv_spawn_test." + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string not_exec = dir + "/not_exec";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  // A script with mode 0600 has no execute bit, so exec fails with EACCES, which shows as
  // "Permission denied".
  chmod(not_exec.c_str(), 0600);

  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
  } cases[] = {
      {{"/nonexistent/program"}, "", "spawn /nonexistent/program: No such file or directory"},
      {{"qv-no-such-program-anywhere"},
       "",
       "spawn qv-no-such-program-anywhere: executable file not found in $PATH"},
      {{not_exec}, "", "spawn " + not_exec + ": Permission denied"},
      {{ProbePath(), "pwd"},
       "/nonexistent/dir",
       "spawn " + ProbePath() + ": chdir /nonexistent/dir: No such file or directory"},
      {{}, "", "spawn: no program given"},
  };
  // A case that unexpectedly starts is reaped at once, so the ECHILD check at the end still holds.
  for (const Case& c : cases) {
    SpawnOptions o;
    o.argv = c.argv;
    o.dir = c.dir;
    o.stdout_mode = SpawnOptions::Stdio::kPipe;
    Result<Child> child = Spawn(o);
    if (child) {
      Reap(child->pid);
      ADD_FAILURE() << "started: " << c.want;
      continue;
    }
    EXPECT_EQ(child.error().message(), c.want);
  }
  unlink(not_exec.c_str());
  rmdir(dir.c_str());
  // No child is left for anyone to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means this process has no children at all. A child still running would make waitpid
  // return 0 instead, so this shows that each failed Spawn reaped whatever it had forked.
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnTest, EnvironmentDirAndPathLookup) {
  SpawnOptions env;
  env.argv = {ProbePath(), "env"};
  // "EMPTY=" checks that an empty value is passed through, and the expected output checks the
  // order as well.
  env.env = std::vector<std::string>{"A=1", "B=two words", "EMPTY="};
  env.stdout_mode = SpawnOptions::Stdio::kPipe;
  Result<Child> c1 = Spawn(env);
  ASSERT_TRUE(c1) << c1.error().message();
  // The output is exactly these three lines, so nothing from the parent's environment was added.
  EXPECT_EQ(ReadAll(c1->stdout_fd), "A=1\nB=two words\nEMPTY=\n") << "the environment is replaced";
  ASSERT_TRUE(WaitPid(c1->pid));

  SpawnOptions pwd;
  pwd.argv = {ProbePath(), "pwd"};
  pwd.dir = "/tmp";
  pwd.stdout_mode = SpawnOptions::Stdio::kPipe;
  Result<Child> c2 = Spawn(pwd);
  ASSERT_TRUE(c2) << c2.error().message();
  EXPECT_EQ(ReadAll(c2->stdout_fd), "/tmp\n");
  ASSERT_TRUE(WaitPid(c2->pid));

  // A bare name is looked up in PATH; the arguments arrive as given.
  SpawnOptions sh;
  // With -c, the word after the command string becomes $0, so an exit status of 7 shows that "7"
  // reached the shell as one untouched argument.
  sh.argv = {"sh", "-c", "exit $0", "7"};
  Result<Child> c3 = Spawn(sh);
  ASSERT_TRUE(c3) << c3.error().message();
  Result<int> st = WaitPid(c3->pid);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 7);
}

// Every program lookup takes the first entry that Spawn could run: a folder,
// a file without execute permission or a named pipe of that name is passed
// over, and an empty PATH finds nothing.
TEST(SpawnTest, LookPathTakesOnlyRunnableFiles) {
  // mkdtemp replaces the XXXXXX in place, which is why it needs a writable array and not a
  // literal.
  char tmpl[] = "/tmp/qv-lookpath-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  auto folder = [&](const std::string& name) {
    const std::string dir = root + "/" + name;
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    return dir;
  };
  // Each folder holds a "prog" of a different kind, so each case's search order decides which one
  // is found.
  const std::string as_dir = folder("as-dir"), no_exec = folder("no-exec"),
                    as_fifo = folder("as-fifo"), runnable = folder("runnable");
  EXPECT_EQ(mkdir((as_dir + "/prog").c_str(), 0755), 0);
  std::ofstream(no_exec + "/prog") << "#!/bin/sh\n";
  EXPECT_EQ(chmod((no_exec + "/prog").c_str(), 0644), 0);
  // The FIFO is given execute bits on purpose, so only the regular-file rule keeps
  // IsExecutableFile from accepting it.
  EXPECT_EQ(mkfifo((as_fifo + "/prog").c_str(), 0755), 0);
  std::ofstream(runnable + "/prog") << "#!/bin/sh\n";
  EXPECT_EQ(chmod((runnable + "/prog").c_str(), 0755), 0);

  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {as_dir + ":" + no_exec + ":" + as_fifo + ":" + runnable, runnable + "/prog"},
      {"/nonexistent::" + runnable, runnable + "/prog"},
      {as_dir + ":" + no_exec + ":" + as_fifo, std::nullopt},
      {"", std::nullopt},
  };
  // In the second case the nonexistent folder and the empty entry, which stands for ".", are both
  // passed over, since the expected result is the runnable folder.
  for (const Case& c : cases) EXPECT_EQ(LookPathIn("prog", c.path), c.want) << c.path;
  EXPECT_TRUE(IsExecutableFile(runnable + "/prog"));
  EXPECT_FALSE(IsExecutableFile(as_fifo + "/prog"));

  std::error_code ec;
  // The error_code overload keeps a cleanup failure from throwing out of the test.
  std::filesystem::remove_all(root, ec);
}

TEST(SpawnTest, PipesAndNullStdio) {
  SpawnOptions o;
  o.argv = {ProbePath(), "cat"};
  o.stdin_mode = SpawnOptions::Stdio::kPipe;
  o.stdout_mode = SpawnOptions::Stdio::kPipe;
  o.stderr_mode = SpawnOptions::Stdio::kPipe;
  Result<Child> c = Spawn(o);
  ASSERT_TRUE(c) << c.error().message();
  const std::string msg = "hello\nworld";
  // One small write fits in the pipe buffer, so it cannot block before the parent starts reading
  // stdout.
  ASSERT_EQ(write(c->stdin_fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  // Closing stdin gives cat end of file. Without this, cat never exits, stdout never closes, and
  // ReadAll blocks forever.
  CloseFd(c->stdin_fd);
  EXPECT_EQ(ReadAll(c->stdout_fd), msg);
  EXPECT_EQ(ReadAll(c->stderr_fd), "");
  ASSERT_TRUE(WaitPid(c->pid));

  // The same options are reused with only stdin switched, so stdout and stderr are still piped.
  o.stdin_mode = SpawnOptions::Stdio::kNull;
  Result<Child> n = Spawn(o);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->stdin_fd, -1);
  EXPECT_EQ(ReadAll(n->stdout_fd), "") << "stdin from /dev/null ends at once";
  // stderr is closed unread because nothing is expected on it.
  CloseFd(n->stderr_fd);
  ASSERT_TRUE(WaitPid(n->pid));
}

TEST(SpawnTest, ParentDeathSignalWhenSpawningThreadEnds) {
  // Starts as an error so that, if the thread never assigns it, the ASSERT still has a message to
  // print.
  Result<Child> child = Err("not started");
  std::thread spawner([&] {
    SpawnOptions o;
    o.argv = {ProbePath(), "sleep", "30"};
    o.parent_death_signal = SIGTERM;
    child = Spawn(o);
  });
  // Joining ends the spawning thread, which is what makes the kernel send the parent-death signal.
  spawner.join();
  ASSERT_TRUE(child) << child.error().message();
  // The probe sleeps 30 s, so an exit within 10 s can only come from the SIGTERM.
  int status = WaitWithin(child->pid, 10s);
  if (status == -1) Reap(child->pid);
  ASSERT_NE(status, -1) << "the child outlived the thread that spawned it";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(SpawnTest, KillGroupReachesGrandchildren) {
  SpawnOptions o;
  o.argv = {ProbePath(), "grandchild"};
  o.stdout_mode = SpawnOptions::Stdio::kPipe;
  Result<Child> child = Spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  std::string line;
  char ch;
  while (read(child->stdout_fd, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  CloseFd(child->stdout_fd);
  // The probe writes the grandchild's pid as its first line. atoi yields 0 on garbage, which the
  // next check rejects along with pid 1.
  const pid_t grandchild = static_cast<pid_t>(std::atoi(line.c_str()));
  ASSERT_GT(grandchild, 1) << line;
  EXPECT_FALSE(Gone(grandchild));

  // The child leads its own group (pgid equals pid) and the grandchild inherits that group, so one
  // group kill reaches both.
  KillGroup(child->pid, SIGKILL);
  Result<int> status = WaitPid(child->pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The orphaned grandchild is not this process's child, so waitpid cannot be used. Gone is polled
  // instead, and it also accepts a zombie that nobody reaps.
  while (!Gone(grandchild) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(Gone(grandchild)) << "the grandchild survived the group kill";
  if (!Gone(grandchild)) kill(grandchild, SIGKILL);

  KillGroup(child->pid, SIGKILL);  // gone: no error, no harm
  KillGroup(-1, SIGKILL);          // never signals everything
  KillGroup(0, SIGKILL);           // nor our own group
}

TEST(SpawnTest, HelpersOnTheirOwn) {
  Result<std::string> dir = ExecutableDir();
  ASSERT_TRUE(dir);
  // Verifies that the probe the other tests rely on is present and executable.
  EXPECT_EQ(access((*dir + "/qv_spawn_probe").c_str(), X_OK), 0) << *dir;

  int fd = open("/dev/null", O_RDONLY);
  CloseFd(fd);
  EXPECT_EQ(fd, -1);
  CloseFd(fd);  // -1 stays -1

  // No such pid is a child of this process, so waitpid fails and the message should name the call.
  Result<int> none = WaitPid(999999999);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("waitpid"));
}

TEST(SpawnTest, IgnoreSigpipeMakesWritesFail) {
  struct sigaction old;
  // The disposition is process-wide, so the old one is saved here and restored at the end of the
  // test.
  sigaction(SIGPIPE, nullptr, &old);
  IgnoreSigpipe();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  // With SIGPIPE ignored, a write to a pipe with no reader returns -1 and sets EPIPE instead of
  // killing the test binary.
  EXPECT_EQ(write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(SpawnTest, SignalWatcherTakesTermAndInt) {
  sigset_t old_mask;
  // The watcher leaves SIGTERM and SIGINT blocked even after Stop, so the mask is saved here and
  // restored after the scope.
  pthread_sigmask(SIG_SETMASK, nullptr, &old_mask);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;
  {
    SignalWatcher watcher([&](int sig) {
      std::lock_guard<std::mutex> g(mu);
      got.push_back(sig);
      cv.notify_all();
    });
    for (int sig : {SIGTERM, SIGINT}) {
      // kill targets the whole process. Both signals are blocked in this thread by the watcher's
      // constructor, so the watcher thread is the one that receives them.
      ASSERT_EQ(kill(getpid(), sig), 0);
      std::unique_lock<std::mutex> l(mu);
      // Each signal is sent only after the previous one has been seen, so the order in got is
      // deterministic.
      ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !got.empty() && got.back() == sig; }))
          << "signal " << sig << " not delivered";
    }
    watcher.Stop();
    // A second Stop must do nothing, because Stop is documented as idempotent.
    watcher.Stop();
  }
  // The watcher has been destroyed here, so got can no longer change and is read without the
  // mutex.
  EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGINT}));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace
}  // namespace qv
