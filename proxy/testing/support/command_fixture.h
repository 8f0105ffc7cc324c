// What the commands' tests share: running a command in this process with
// its two output streams captured.
#ifndef QV_TESTING_SUPPORT_COMMAND_FIXTURE_H_
#define QV_TESTING_SUPPORT_COMMAND_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/commands.h"

namespace qv::entry::cmdtest {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` with `args`; its exit status and everything it wrote.
inline Outcome Call(int (*command)(Args), std::vector<std::string> args) {
  Outcome r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = command(args);
  std::fflush(nullptr);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// A wall-clock time given in UTC.
inline SystemTime UTC(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

}  // namespace qv::entry::cmdtest

#endif  // QV_TESTING_SUPPORT_COMMAND_FIXTURE_H_
