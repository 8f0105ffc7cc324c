#include "proxy/cmd/veskarn/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace qv::veskarn {
namespace {

// Answers "echo" with its params and "big" with more than the line limit.
class FakeDispatcher : public Dispatcher {
 public:
  MethodResult Dispatch(const std::string& method,
                        const std::optional<json::Value>& params) override {
    methods.push_back(method);
    if (method == "echo") return params ? json::Encode(*params) : "null";
    if (method == "big") return "\"" + std::string(200, 'x') + "\"";
    return Err("unknown method: " + method);
  }
  std::vector<std::string> methods;
};

TEST(LoopTest, AnswerLine) {
  FakeDispatcher d;
  EXPECT_FALSE(AnswerLine("", d, 1000));
  EXPECT_EQ(AnswerLine(R"({"id":"7","method":"nope"})", d, 1000),
            "{\"id\":\"7\",\"error\":\"unknown method: nope\"}\n");
  EXPECT_EQ(AnswerLine(R"({"id":"x","method":"echo","params":{"a":[1]}})", d, 1000),
            "{\"id\":\"x\",\"data\":{\"a\":[1]}}\n");
  std::optional<std::string> bad = AnswerLine("{nope", d, 1000);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with(R"({"id":"","error":"parse request: )")) << *bad;
  // An answer that would not fit the reader's line becomes the method's error.
  EXPECT_EQ(AnswerLine(R"({"id":"9","method":"big"})", d, 100),
            "{\"id\":\"9\",\"error\":\"big: response too large\"}\n");
}

struct Pipes {
  int in[2];
  int out[2];
  Pipes() {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  }
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Writes what the reader takes; stops when the reader has gone.
  void Write(const std::string& s) {
    std::string_view left = s;
    while (!left.empty()) {
      const ssize_t n = ::write(in[1], left.data(), left.size());
      if (n <= 0) return;
      left.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseReader() {
    ::close(in[0]);
    in[0] = -1;
  }
  void CloseInput() {
    ::close(in[1]);
    in[1] = -1;
  }
  std::string ReadAll() {
    ::close(out[1]);
    out[1] = -1;
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

TEST(LoopTest, RunsUntilEndOfInput) {
  FakeDispatcher d;
  Pipes p;
  // Empty lines are skipped, CR LF endings accepted, a last line without
  // line feed still answered.
  p.Write(
      "\n{\"id\":\"1\",\"method\":\"echo\",\"params\":1}\r\n\n{\"id\":\"2\",\"method\":\"echo\"}");
  p.CloseInput();
  EXPECT_EQ(RunRequestLoop(p.in[0], p.out[1], d, 1000), LoopEnd::kEndOfInput);
  EXPECT_EQ(p.ReadAll(), "{\"id\":\"1\",\"data\":1}\n{\"id\":\"2\",\"data\":null}\n");
}

TEST(LoopTest, LineLimitCountsTheLineFeed) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string prefix = R"({"id":"1","method":"nope","params":")";
  const std::string suffix = "\"}";
  for (const size_t limit : {size_t{100}, size_t{70000}, size_t{200000}}) {
    for (const bool fits : {true, false}) {
      FakeDispatcher d;
      Pipes p;
      const size_t body = limit - prefix.size() - suffix.size() - (fits ? 1 : 0);
      std::string line = prefix + std::string(body, 'y') + suffix + "\n";
      ASSERT_EQ(line.size(), fits ? limit : limit + 1);
      std::thread writer([&] {
        p.Write(line);
        p.CloseInput();
      });
      const LoopEnd end = RunRequestLoop(p.in[0], p.out[1], d, limit);
      p.CloseReader();
      writer.join();
      EXPECT_EQ(end, fits ? LoopEnd::kEndOfInput : LoopEnd::kReadFailed) << limit;
      EXPECT_EQ(d.methods.size(), fits ? 1u : 0u) << limit;
    }
  }
}

TEST(LoopTest, FailedWriteEndsTheLoop) {
  ::signal(SIGPIPE, SIG_IGN);
  FakeDispatcher d;
  Pipes p;
  ::close(p.out[0]);
  p.out[0] = -1;
  p.Write("{\"id\":\"1\",\"method\":\"echo\"}\n{\"id\":\"2\",\"method\":\"echo\"}\n");
  EXPECT_EQ(RunRequestLoop(p.in[0], p.out[1], d, 1000), LoopEnd::kWriteFailed);
  EXPECT_EQ(d.methods.size(), 1u);
}

}  // namespace
}  // namespace qv::veskarn
