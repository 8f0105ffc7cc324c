#include "proxy/lib/mcpserver/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/lib/mcpserver/test_tool.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::mcpserver {
namespace {

using namespace std::chrono_literals;

// Calls that wait until the test releases them (or their context ends).
class Gate {
 public:
  CallToolResult Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++running_;
    ++started_;
    cv_.notify_all();
    bool released = ctx.WaitOn(cv_, lock, [this] { return open_; });
    --running_;
    cv_.notify_all();
    return TextResult(released ? "released" : "cancelled");
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` calls are inside Wait(); false after 10 s.
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0;
  int started_ = 0;
};

std::string Call(int id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"("}})";
}

class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A closed output must show as a write error, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out_, O_CLOEXEC), 0);
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    server_.AddTool(MakeTool("gate"),
                    [this](const Context& ctx, const CallToolRequest&) { return gate_.Wait(ctx); });
    server_.AddTool(MakeTool("where"), [this](const Context&, const CallToolRequest&) {
      std::lock_guard lock(mu_);
      where_.push_back(std::this_thread::get_id());
      return TextResult("here");
    });
  }

  void TearDown() override {
    cancel_();
    CloseInput();
    if (serving_.joinable()) serving_.join();
    if (out_[0] >= 0) close(out_[0]);
    if (out_[1] >= 0) close(out_[1]);
    if (in_[0] >= 0) close(in_[0]);
  }

  void Start(StdioOptions options = {}) {
    serving_ = std::thread([this, options] {
      reader_id_ = std::this_thread::get_id();
      Status st = ServeStdio(server_, ctx_, in_[0], out_[1], options);
      std::lock_guard lock(mu_);
      result_ = st;
      done_ = true;
      done_cv_.notify_all();
    });
  }

  void Send(std::string_view text) {
    std::string data(text);
    ASSERT_EQ(write(in_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void SendLine(std::string_view msg) { Send(std::string(msg) + "\n"); }
  void CloseInput() {
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
  }

  // The next reply line, or "<timeout>".
  std::string ReadLine(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "<timeout>";
      pollfd p = {out_[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = read(out_[0], buf, sizeof buf);
      if (n <= 0) return "<eof>";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for ServeStdio to return; false after `timeout`.
  bool WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, timeout, [this] { return done_; });
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  Server server_{"demo", "0.1.0"};
  Gate gate_;
  std::thread serving_;
  std::thread::id reader_id_;
  std::string pending_;

  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  Status result_;
  std::vector<std::thread::id> where_;
};

TEST_F(StdioTest, AnswersEachLineAndEndsWithInput) {
  Start();
  SendLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  // Blank lines are skipped; CRLF line ends are accepted.
  Send("\n  \r\n");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
       "\r\n");
  SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  SendLine("{oops");
  // The last message may lack its newline.
  Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  CloseInput();

  EXPECT_NE(ReadLine().find(R"("id":1,"result":{"protocolVersion")"), std::string::npos);
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(ReadLine(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_NE(ReadLine().find(R"("id":3,"result":{"tools":[)"), std::string::npos);
  ASSERT_TRUE(WaitDone(10s));
  EXPECT_TRUE(result_.has_value());
  close(out_[1]);
  out_[1] = -1;
  EXPECT_EQ(ReadLine(), "<eof>");  // nothing more: the notification got no reply
}

TEST_F(StdioTest, LargeMessageAndOverlongLine) {
  StdioOptions options;
  options.max_message_bytes = 3 << 20;
  Start(options);
  // A 2 MiB argument arrives in many reads and is one message.
  std::string big(2 << 20, 'x');
  SendLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"where",)"
           R"("arguments":{"blob":")" +
           big + R"("}}})");
  EXPECT_NE(ReadLine().find(R"("text":"here")"), std::string::npos);
  // A line past the limit is skipped whole; the next one is served.
  std::thread writer([&] { SendLine(std::string(4 << 20, 'y')); });
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
                        R"("message":"Parse error: message too large"}})");
  writer.join();
  SendLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST_F(StdioTest, FiveCallsRunAtOnce) {
  // Each call returns only once five are inside the handler together.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  server_.AddTool(MakeTool("meet"), [&](const Context&, const CallToolRequest&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    bool met = cv.wait_for(lock, 10s, [&] { return inside >= 5; });
    return TextResult(met ? "met" : "alone");
  });
  Start();
  for (int i = 1; i <= 5; ++i) SendLine(Call(i, "meet"));
  for (int i = 1; i <= 5; ++i) EXPECT_NE(ReadLine().find(R"("text":"met")"), std::string::npos);
}

// Calls that need no browser run on a lane of their own: with every worker
// of the waiting lane held and its queue full of calls behind them, a quick
// call is answered at once, on neither the reader nor a waiting worker.
TEST_F(StdioTest, QuickCallsNeverWaitBehindCallsThatMayWait) {
  StdioOptions options;
  options.may_wait = [](std::string_view raw) { return raw.find("gate") != raw.npos; };
  Start(options);
  for (int i = 1; i <= 5; ++i) SendLine(Call(i, "gate"));
  ASSERT_TRUE(gate_.WaitRunning(5));
  for (int i = 6; i <= 105; ++i) SendLine(Call(i, "gate"));
  for (int i = 106; i <= 115; ++i) SendLine(Call(i, "where"));
  for (int i = 106; i <= 115; ++i) {
    const std::string reply = ReadLine();
    EXPECT_NE(reply.find(R"("text":"here")"), std::string::npos) << reply;
  }
  EXPECT_EQ(gate_.started(), 5) << "the quick calls overtook the queued ones";
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(where_.size(), 10u);
    for (std::thread::id id : where_) EXPECT_NE(id, reader_id_);
  }
  gate_.Open();
  int released = 0;
  for (int i = 1; i <= 105; ++i) {
    if (ReadLine().find(R"("text":"released")") != std::string::npos) ++released;
  }
  EXPECT_EQ(released, 105);
}

TEST_F(StdioTest, FullQueueRunsCallOnReader) {
  Start();
  for (int i = 1; i <= 5; ++i) SendLine(Call(i, "gate"));
  ASSERT_TRUE(gate_.WaitRunning(5));
  // All five workers are busy: the next 100 calls fill the queue...
  for (int i = 6; i <= 105; ++i) SendLine(Call(i, "gate"));
  // ...so this one runs on the reader, and a ping behind it waits for it.
  SendLine(Call(106, "where"));
  SendLine(R"({"jsonrpc":"2.0","id":107,"method":"ping"})");
  EXPECT_EQ(ReadLine(),
            R"({"jsonrpc":"2.0","id":106,"result":{"content":[{"type":"text","text":"here"}]}})");
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","id":107,"result":{}})");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(where_.size(), 1u);
    EXPECT_EQ(where_[0], reader_id_);
  }
  EXPECT_EQ(gate_.started(), 5);  // the queued ones wait for a worker
  gate_.Open();
  for (int i = 0; i < 105; ++i) {
    EXPECT_NE(ReadLine().find(R"("text":"released")"), std::string::npos);
  }
  EXPECT_EQ(gate_.started(), 105);
}

TEST_F(StdioTest, EndOfInputFinishesRunningCallsAndDropsQueuedOnes) {
  Start();
  for (int i = 1; i <= 7; ++i) SendLine(Call(i, "gate"));  // five run, two wait
  ASSERT_TRUE(gate_.WaitRunning(5));
  CloseInput();
  EXPECT_FALSE(WaitDone(200ms));  // still waiting for the calls
  gate_.Open();
  std::vector<std::string> replies;
  for (int i = 0; i < 5; ++i) replies.push_back(ReadLine());
  ASSERT_TRUE(WaitDone(10s));
  EXPECT_TRUE(result_.has_value());
  for (const std::string& r : replies) {
    EXPECT_NE(r.find(R"("text":"released")"), std::string::npos) << r;
  }
  // The client has gone: the two that never started are not run at all,
  // and nothing more was written (serving has returned).
  EXPECT_EQ(gate_.started(), 5);
  EXPECT_EQ(ReadLine(0ms), "<timeout>");
}

// A client that writes its requests and closes its side at once (a script,
// a pipe) gets every answer an idle worker could give.
TEST_F(StdioTest, EndOfInputRightAfterTheRequestsStillAnswersWhatIdleWorkersTake) {
  Start();
  for (int i = 1; i <= 3; ++i) SendLine(Call(i, "gate"));
  CloseInput();
  ASSERT_TRUE(gate_.WaitRunning(3));
  gate_.Open();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(ReadLine().find(R"("text":"released")"), std::string::npos);
  }
  ASSERT_TRUE(WaitDone(10s));
  EXPECT_EQ(gate_.started(), 3);
}

TEST_F(StdioTest, CancelStopsReadingAtOnce) {
  Start();
  SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  for (int i = 2; i <= 8; ++i) SendLine(Call(i, "gate"));  // five run, two wait
  ASSERT_TRUE(gate_.WaitRunning(5));
  // The input stays open: cancellation alone must end serving.
  auto t0 = std::chrono::steady_clock::now();
  cancel_();
  ASSERT_TRUE(WaitDone(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Scaled(2s));
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(Is(result_.error(), kCanceled));
  // The running calls saw the cancellation; the queued ones never ran.
  EXPECT_EQ(gate_.started(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(ReadLine().find(R"("text":"cancelled")"), std::string::npos);
  }
}

TEST_F(StdioTest, CancelReturnsEvenWhenOutputIsNotRead) {
  server_.AddTool(MakeTool("big"), [](const Context&, const CallToolRequest&) {
    return TextResult(std::string(1 << 20, 'z'));
  });
  Start();
  // Nobody reads the replies: the pipe fills and the reply cannot be
  // written whole.
  SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  SendLine(Call(2, "big"));
  // Waits until the replies fill the pipe (the writer only writes pieces
  // that fit whole): it is stuck in the big one.
  const int capacity = fcntl(out_[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  int queued = 0;
  for (int i = 0; i < 2000 && capacity - queued >= PIPE_BUF; ++i) {
    if (i > 0) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ioctl(out_[0], FIONREAD, &queued), 0);
  }
  ASSERT_LT(capacity - queued, PIPE_BUF) << "the big reply never filled the pipe";
  auto t0 = std::chrono::steady_clock::now();
  cancel_();
  ASSERT_TRUE(WaitDone(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Scaled(2s));
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(Is(result_.error(), kCanceled));
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(StdioTest, CancelWhileIdle) {
  Start();
  std::this_thread::sleep_for(50ms);
  cancel_();
  ASSERT_TRUE(WaitDone(2s));
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(Is(result_.error(), kCanceled));
}

TEST_F(StdioTest, ClosedOutputEndsServingWithError) {
  close(out_[0]);
  out_[0] = -1;
  Start();
  SendLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(WaitDone(5s));
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(result_.error().message().rfind("mcpserver: write: ", 0), 0u)
      << result_.error().message();
}

TEST(StdioDispatchTest, ServesThroughDispatchFunction) {
  // A dispatcher may swap the server between messages; the transport only
  // sees the function. Non-tool messages are answered on the reader.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  Server first("first", "1"), second("second", "2");
  for (Server* s : {&first, &second}) {
    s->AddTool(MakeTool("name"),
               [s](const Context&, const CallToolRequest&) { return TextResult(s->name()); });
  }
  std::atomic<Server*> current{&first};
  std::thread::id reader;
  std::atomic<bool> ping_on_reader{false};
  MessageHandler dispatch = [&](const Context& ctx, std::string_view raw) {
    if (raw.find("\"ping\"") != std::string_view::npos) {
      ping_on_reader = std::this_thread::get_id() == reader;
    }
    return current.load()->HandleMessage(ctx, raw);
  };
  std::thread serving([&] {
    reader = std::this_thread::get_id();
    EXPECT_TRUE(ServeStdio(dispatch, Context::Background(), in[0], out[1]).has_value());
    close(out[1]);
  });
  auto send = [&](const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(write(in[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  };
  std::string got;
  auto read_line = [&] {
    while (got.find('\n') == std::string::npos) {
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) return std::string("<eof>");
      got.append(buf, static_cast<size_t>(n));
    }
    std::string line = got.substr(0, got.find('\n'));
    got.erase(0, got.find('\n') + 1);
    return line;
  };
  send(Call(1, "name"));
  EXPECT_NE(read_line().find(R"("text":"first")"), std::string::npos);
  current = &second;
  send(Call(2, "name"));
  EXPECT_NE(read_line().find(R"("text":"second")"), std::string::npos);
  send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(read_line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_TRUE(ping_on_reader.load());
  close(in[1]);
  serving.join();
  EXPECT_EQ(read_line(), "<eof>");
  close(in[0]);
  close(out[0]);
}

}  // namespace
}  // namespace qv::mcpserver
