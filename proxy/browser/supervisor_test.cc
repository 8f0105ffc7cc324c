// The supervisor against fake_veskarn (selected by QUORVALENT_VESKARN), which
// does what each request's "fake:" directive says and logs what it got.
#include "proxy/browser/supervisor.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "proxy/base/env.h"
#include "proxy/browser/protocol.h"
#include "proxy/testing/support/processes.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/testing/support/time_scale.h"
#include "proxy/testing/support/wait.h"

namespace qv::browser {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::ProcessGone;
using testsupport::ScopedEnv;

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return cond();
}

// The directive text fake_veskarn acts on.
std::string Fake(std::string_view directives) { return "fake:" + std::string(directives); }

struct Logged {
  pid_t pid;
  std::string method;
  std::string id;
  std::string params;  // compact JSON as sent
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv(kEnvVeskarn), nullptr) << "run through ctest";
    char tmpl[] = "/tmp/qv_supervisor_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_env_.emplace("FAKE_VESKARN_LOG", (dir_ + "/log").c_str());
    exit_env_.emplace("FAKE_VESKARN_EXIT_AFTER", nullptr);
    sup_ = NewSupervisorOrDie(LaunchOptions{});
  }

  // Where the supervisor's clock starts: 2026-03-04T05:06:07.25Z.
  static SystemTime T0() {
    using namespace std::chrono;
    return sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{250};
  }

  void TearDown() override {
    sup_.reset();
    // Every worker this test started has been killed and reaped, and so has
    // every process they started. Whatever is left is a fault; it is killed
    // here so that it does not outlive the test.
    for (pid_t pid : Starts()) {
      bool reaped = ::kill(pid, 0) == -1 && errno == ESRCH;
      EXPECT_TRUE(reaped) << "worker " << pid;
      if (!reaped) ::kill(pid, SIGKILL);
    }
    for (const std::string& g : LogLines("grandchild")) {
      pid_t pid = std::stoi(g);
      bool gone = Eventually([&] { return ProcessGone(pid); });
      EXPECT_TRUE(gone) << "grandchild " << pid;
      if (!gone) ::kill(pid, SIGKILL);
    }
    std::filesystem::remove_all(dir_);
  }

  // A supervisor on the test's clock.
  std::unique_ptr<Supervisor> NewSupervisorOrDie(LaunchOptions opts) {
    Result<std::unique_ptr<Supervisor>> s = NewSupervisor(std::move(opts), clock_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  std::vector<std::string> LogLines(std::string_view kind) const {
    std::ifstream in(dir_ + "/log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(std::string(kind) + " ")) out.push_back(line.substr(kind.size() + 1));
    }
    return out;
  }

  std::vector<pid_t> Starts() const {
    std::vector<pid_t> out;
    for (const std::string& s : LogLines("start")) out.push_back(std::stoi(s));
    return out;
  }

  std::vector<Logged> Requests() const {
    std::vector<Logged> out;
    for (const std::string& s : LogLines("req")) {
      size_t sp = s.find(' ');
      Result<Request> r = ParseRequestLine(s.substr(sp + 1));
      EXPECT_TRUE(r.has_value()) << s;
      if (!r) continue;
      // "params" is the last member: its text as it was sent, in wire order.
      std::string_view line = std::string_view(s).substr(sp + 1);
      size_t at = line.find(",\"params\":");
      std::string params;
      if (at != std::string_view::npos && line.ends_with('}')) {
        params = line.substr(at + 10, line.size() - at - 11);
      }
      out.push_back({std::stoi(s.substr(0, sp)), r->method, r->id, params});
    }
    return out;
  }

  // The echo fake_veskarn answers a request without directives with.
  json::Value Echo(std::string_view expression = "1") {
    Result<EvaluateResult> r = sup_->Evaluate(Context::Background(), expression);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return json::Value();
    return r->result;
  }

  static pid_t PidOf(const json::Value& echo) {
    const json::Value* pid = echo.Find("pid");
    return pid != nullptr && pid->is_number() ? static_cast<pid_t>(pid->number()) : -1;
  }

  static Context WithTimeout(milliseconds d) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
    cancels_.push_back(cancel);
    return ctx;
  }

  std::string dir_;
  // Declared before sup_, which reads it to its end.
  FakeClock clock_{T0()};
  std::optional<ScopedEnv> log_env_;
  std::optional<ScopedEnv> exit_env_;
  std::unique_ptr<Supervisor> sup_;
  static inline std::vector<CancelFunc> cancels_;
};

TEST_F(SupervisorTest, StartsLazilyInItsOwnGroupWithParentDeathSignal) {
  EXPECT_EQ(sup_->WorkerPID(), -1);
  EXPECT_EQ(sup_->WorkerBin(), std::getenv(kEnvVeskarn));
  sup_->Close();  // nothing to close: no effect
  EXPECT_TRUE(Starts().empty());

  json::Value echo = Echo();
  pid_t pid = sup_->WorkerPID();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(PidOf(echo), pid);
  EXPECT_EQ(echo.Find("id")->as_string(), "1");
  EXPECT_EQ(echo.Find("leads_group")->as_bool(), true);
  EXPECT_EQ(echo.Find("pdeathsig")->number(), SIGTERM);

  // Nothing was ever configured, so nothing was replayed.
  std::vector<Logged> reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "evaluate");

  sup_->Close();
  EXPECT_EQ(sup_->WorkerPID(), -1);
  EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH);
  // The next operation starts a fresh worker; ids go on.
  json::Value again = Echo();
  EXPECT_NE(PidOf(again), pid);
  EXPECT_EQ(again.Find("id")->as_string(), "2");
}

// What a status display reads: starts, a worker that died between calls,
// the restart the next call makes, and an orderly close that is no loss,
// each dated by the supervisor's clock.
TEST_F(SupervisorTest, WorkersTellStartsLossesAndRestarts) {
  using std::chrono::minutes;
  WorkerStatus st = sup_->Workers();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.starts, 0);
  EXPECT_EQ(st.started_at, SystemTime{});
  EXPECT_EQ(st.lost_at, SystemTime{});

  (void)Echo();
  const pid_t first = sup_->WorkerPID();
  st = sup_->Workers();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.pid, first);
  EXPECT_EQ(st.starts, 1);
  EXPECT_EQ(st.started_at, T0());
  EXPECT_EQ(st.losses, 0);
  EXPECT_EQ(st.lost_at, SystemTime{});

  // The worker dies on its own; no call is running to notice.
  clock_.Advance(minutes(1));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return !sup_->Workers().running; }));
  st = sup_->Workers();
  EXPECT_EQ(st.losses, 1);
  EXPECT_EQ(st.lost_reason, "exited");
  EXPECT_EQ(st.pid, -1);
  EXPECT_EQ(st.lost_at, T0() + minutes(1));
  EXPECT_EQ(st.started_at, T0());

  // The next call finds it dead and starts another.
  clock_.Advance(minutes(1));
  (void)sup_->Evaluate(Context::Background(), "1");
  (void)Echo();
  st = sup_->Workers();
  EXPECT_TRUE(st.running);
  EXPECT_NE(st.pid, first);
  EXPECT_EQ(st.starts, 2);
  EXPECT_EQ(st.started_at, T0() + minutes(2));
  EXPECT_EQ(st.losses, 1);
  EXPECT_NE(st.lost_reason, "");
  EXPECT_NE(st.lost_at, SystemTime{});
  EXPECT_LE(st.lost_at, st.started_at);
  const SystemTime lost_at = st.lost_at;

  clock_.Advance(minutes(1));
  sup_->Close();
  st = sup_->Workers();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.losses, 1);
  EXPECT_EQ(st.lost_at, lost_at);
  EXPECT_EQ(st.started_at, T0() + minutes(2));
}

TEST_F(SupervisorTest, WorkerEnvironment) {
  ScopedEnv bearer("QUORVALENT_DEV_BEARER", "secret-token");
  ScopedEnv headless(kEnvWorkerHeadless, "bogus");
  ScopedEnv chromium(kEnvChromiumPath, "/inherited/chromium");
  struct Case {
    LaunchOptions opts;
    const char* want_headless;
    const char* want_chromium;
  };
  const Case cases[] = {
      {LaunchOptions{false, "/usr/bin/chromium"}, "false", "/usr/bin/chromium"},
      {LaunchOptions{true, ""}, "true", "/inherited/chromium"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Supervisor> sup = NewSupervisorOrDie(c.opts);
    Result<EvaluateResult> r = sup->Evaluate(Context::Background(), "env");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const json::Value* env = r->result.Find("env");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(*env->Find("QUORVALENT_WORKER_HEADLESS"), json::Value(c.want_headless));
    EXPECT_EQ(*env->Find("QUORVALENT_CHROMIUM_PATH"), json::Value(c.want_chromium));
    EXPECT_TRUE(env->Find("QUORVALENT_DEV_BEARER")->is_null());
  }
}

// A call whose request line the worker could not hold is refused before
// anything is written: the worker and its page stay, and neither that line
// nor a retry of it ever reaches the worker.
TEST_F(SupervisorTest, OversizedRequestIsRefusedAndTheWorkerKept) {
  const pid_t pid = PidOf(Echo());
  ASSERT_GT(pid, 0);
  struct Case {
    const char* name;
    std::function<std::string()> call;
    const char* method;
  };
  const std::string huge(kMaxLineBytes, 'x');
  const Case cases[] = {
      {"type",
       [&] {
         auto r = sup_->Type(Context::Background(), "#q", huge, 0, false, 0);
         return r ? std::string() : r.error().message();
       },
       "type"},
      {"evaluate",
       [&] {
         auto r = sup_->Evaluate(Context::Background(), huge);
         return r ? std::string() : r.error().message();
       },
       "evaluate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = c.call();
    EXPECT_THAT(err, StartsWith(std::string("veskarn: ") + c.method + ": the request is "));
    EXPECT_THAT(err, HasSubstr("more than the 20971520 bytes (20 MiB) the worker takes"));
    EXPECT_THAT(err, HasSubstr("it was not sent, and the page and its session are kept"));
    EXPECT_EQ(PidOf(Echo()), pid);
  }
  EXPECT_EQ(Starts().size(), 1u);
  for (const Logged& r : Requests()) EXPECT_EQ(r.method, "evaluate") << r.method;
  for (const Logged& r : Requests()) EXPECT_LT(r.params.size(), 1000u);
}

TEST_F(SupervisorTest, WorkerOutlivesTheThreadThatCausedItsStart) {
  pid_t first = -1;
  pid_t caller = -1;
  std::thread([&] {
    caller = ::gettid();
    first = PidOf(Echo());
  }).join();
  ASSERT_GT(first, 0);
  // Had the calling thread forked it, the parent-death signal would have
  // gone out as that thread ended. The thread's entry in /proc goes only
  // once its exit, signals included, is complete (a join returns earlier).
  const std::string task = "/proc/self/task/" + std::to_string(caller);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !std::filesystem::exists(task); },
                                     std::chrono::seconds(10)));
  EXPECT_EQ(PidOf(Echo()), first);
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(SupervisorTest, OneRoundTripAtATimeFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 6;
  std::vector<std::vector<json::Value>> echoes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string expr = Fake(fmt::format(R"({{"sleep_ms":3,"tag":"{}-{}"}})", t, i));
        Result<EvaluateResult> r = sup_->Evaluate(Context::Background(), expr);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->result.Find("params")->Find("expression")->as_string(), expr);
        echoes[t].push_back(r->result);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::set<std::string> ids;
  for (const auto& per_thread : echoes) {
    for (const json::Value& e : per_thread) {
      EXPECT_FALSE(e.Find("overlap")->as_bool()) << "a request arrived before the answer";
      ids.insert(e.Find("id")->as_string());
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kCalls));
  std::vector<Logged> reqs = Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kThreads * kCalls));
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].id, std::to_string(i + 1));
  EXPECT_EQ(Starts().size(), 1u);
}

// Calls behind a busy browser wait their turn, each no longer than its own
// deadline or bound allows, and the browser's answer to the call ahead is
// unharmed: the waiting ones are answered "busy" and never sent.
TEST_F(SupervisorTest, CallsBehindABusyBrowserAreAnsweredWithinTheirOwnBounds) {
  pid_t pid = PidOf(Echo());
  // The call ahead: an interaction that may take 55 s and takes 17, longer
  // than a console read's whole bound of 15 s.
  std::atomic<bool> ahead_done{false};
  std::jthread ahead([&] {
    Result<ClickResult> r =
        sup_->Click(Context::Background(), Fake(R"({"sleep_ms":17000})"), "left", 1, 30000);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    ahead_done = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Requests().size() == 2; }, milliseconds(10000)));

  struct Case {
    const char* name;
    std::function<Status()> call;
    const char* says;  // what ended the wait
  };
  const Case cases[] = {
      {"its caller's deadline",
       [&]() -> Status {
         auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(300));
         Result<EvaluateResult> r = sup_->Evaluate(ctx, Fake(R"({"tag":"late"})"));
         if (!r) return Err(r.error());
         return Ok();
       },
       "could not start before context deadline exceeded"},
      {"its own bound",
       [&]() -> Status {
         Result<ConsoleMessagesResult> r = sup_->ConsoleMessages(Context::Background(), false);
         if (!r) return Err(r.error());
         return Ok();
       },
       "could not start before its bound of 15 s ran out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(),
                HasSubstr("the browser is busy with 1 call ahead of this one"));
    EXPECT_THAT(st.error().message(), HasSubstr(c.says));
    // Answered while the call ahead still runs, not after it.
    EXPECT_FALSE(ahead_done.load());
  }
  ahead.join();
  // Only the echo and the call ahead reached the worker, which is kept.
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(PidOf(Echo()), pid);
}

// A call that waited its turn runs when it comes, within what is left of
// its bound, in arrival order behind the others.
TEST_F(SupervisorTest, WaitingCallsRunInArrivalOrder) {
  std::jthread ahead([&] {
    EXPECT_TRUE(sup_->Evaluate(Context::Background(), Fake(R"({"sleep_ms":1500})")).has_value());
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Requests().size() == 1; }, milliseconds(10000)));
  std::vector<std::jthread> behind;
  for (int i = 0; i < 3; ++i) {
    behind.emplace_back([&, i] {
      Result<EvaluateResult> r =
          sup_->Evaluate(Context::Background(), Fake(fmt::format(R"({{"tag":{}}})", i)));
      EXPECT_TRUE(r.has_value()) << r.error().message();
    });
    // Each is in line before the next arrives.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sup_->CallsInLineForTest() == i + 2; },
                                       milliseconds(10000)));
  }
  ahead.join();
  for (std::jthread& t : behind) t.join();
  std::vector<Logged> reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(reqs[i + 1].params, HasSubstr(fmt::format(R"(\"tag\":{})", i)));
  }
}

TEST_F(SupervisorTest, ErrorAnswerFailsOnlyThatCall) {
  pid_t pid = PidOf(Echo());
  Result<EvaluateResult> r =
      sup_->Evaluate(Context::Background(), Fake(R"({"error":"evaluate: boom"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "veskarn: evaluate: boom");
  json::Value next = Echo();
  EXPECT_EQ(PidOf(next), pid);
  EXPECT_EQ(next.Find("id")->as_string(), "3");
}

// What the supervisor adds to the error of a call that lost its worker.
constexpr std::string_view kResetNote = "the browser session was reset and logins in it are gone";

// A cancelled context and the function that cancels it after `after`.
std::pair<Context, std::jthread> CancelledAfter(milliseconds after) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel, after] {
    std::this_thread::sleep_for(after);
    cancel();
  });
  return {ctx, std::move(canceller)};
}

TEST_F(SupervisorTest, OnlyAWorkerThatOverrunsItsOwnLimitIsKilled) {
  // wait_for with timeout_ms 1: the worker's own limit is a moment plus
  // the smaller calls around it; this one never answers.
  auto start = std::chrono::steady_clock::now();
  Result<WaitForResult> r =
      sup_->WaitFor(Context::Background(), "#x", Fake(R"({"grandchild":true,"hang":true})"), 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "veskarn timeout: context deadline exceeded (the worker overran its own limit for "
            "wait_for and was stopped: " +
                std::string(kResetNote) + ")");
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
  // Past the worker's own limit and the margin, and no hang.
  EXPECT_GE(took, kAnswerMargin);
  EXPECT_LT(took, Scaled(std::chrono::seconds(45)));
  EXPECT_EQ(sup_->WorkerPID(), -1);

  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_TRUE(::kill(Starts()[0], 0) == -1 && errno == ESRCH);
  std::vector<std::string> grandchildren = LogLines("grandchild");
  ASSERT_EQ(grandchildren.size(), 1u);
  pid_t grandchild = std::stoi(grandchildren[0]);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(grandchild); })) << "grandchild " << grandchild;
}

TEST_F(SupervisorTest, LongInteractionWaitsAnswerBeforeTheSupervisorGivesUp) {
  // A click of timeout_ms 30000 whose worker answers after 28.5 s (its own
  // timeout error, in the real worker) reaches the caller, and the worker
  // stays.
  pid_t pid = PidOf(Echo());
  Result<ClickResult> r = sup_->Click(
      Context::Background(), Fake(R"({"sleep_ms":28500,"error":"click: gave up"})"), "", 0, 30000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "veskarn: click: gave up");
  EXPECT_EQ(sup_->WorkerPID(), pid);
  EXPECT_EQ(PidOf(Echo()), pid);
}

TEST_F(SupervisorTest, CallerThatGivesUpLeavesTheWorkerToFinish) {
  pid_t pid = PidOf(Echo());
  struct Case {
    const char* name;
    std::function<Context()> ctx;
    const char* want;
  };
  std::vector<std::jthread> cancellers;
  const Case cases[] = {
      {"cancelled",
       [&] {
         auto [ctx, t] = CancelledAfter(milliseconds(200));
         cancellers.push_back(std::move(t));
         return ctx;
       },
       "veskarn timeout: context canceled"},
      {"own short deadline", [&] { return WithTimeout(milliseconds(200)); },
       "veskarn timeout: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    Result<WaitForResult> r =
        sup_->WaitFor(c.ctx(), Fake(R"({"sleep_ms":1500,"data":{"matched":true}})"), "", 5000);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    // At once, not when the worker answers.
    EXPECT_LT(took, Scaled(milliseconds(1200)));
    EXPECT_EQ(sup_->WorkerPID(), pid);

    // The next call waits for the worker to be free; the late answer is
    // dropped, not taken for this call's.
    json::Value next = Echo();
    EXPECT_EQ(PidOf(next), pid);
    EXPECT_FALSE(next.Find("overlap")->as_bool());
    std::vector<Logged> reqs = Requests();
    EXPECT_EQ(next.Find("id")->as_string(), reqs.back().id);
  }
  EXPECT_EQ(Starts().size(), 1u);

  // A next caller that gives up while the worker is still busy fails
  // alone; the worker stays and serves the one after.
  auto [first, t1] = CancelledAfter(milliseconds(100));
  ASSERT_FALSE(sup_->WaitFor(first, Fake(R"({"sleep_ms":1500})"), "", 5000).has_value());
  Result<EvaluateResult> busy = sup_->Evaluate(WithTimeout(milliseconds(200)), "1");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(),
            "veskarn timeout: context deadline exceeded (the browser was still busy with an "
            "earlier call that was abandoned)");
  EXPECT_EQ(PidOf(Echo()), pid);
  EXPECT_EQ(Starts().size(), 1u);
}

// A worker whose process is stopped (SIGSTOP) cannot answer: the call finds
// it out by looking at the process while it waits, well inside the call's
// bound (here nearly a minute, which the test's own limit would not
// outlast), and says so; the next call gets a fresh worker.
TEST_F(SupervisorTest, StoppedWorkerIsFoundWhileTheCallWaits) {
  pid_t pid = PidOf(Echo());
  std::thread stopper([&] {
    // Once the worker has the request, it is frozen.
    EXPECT_TRUE(Eventually([&] { return Requests().size() >= 2; }));
    ::kill(pid, SIGSTOP);
  });
  Result<WaitForResult> r =
      sup_->WaitFor(Context::Background(), Fake(R"({"hang":true})"), "", 30000);
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("veskarn not responding: its process has been stopped for "));
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr(kResetNote));
  EXPECT_EQ(sup_->WorkerPID(), -1);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
  EXPECT_NE(PidOf(Echo()), pid);
}

TEST_F(SupervisorTest, AbandonedCallThatOverrunsCostsTheWorker) {
  pid_t pid = PidOf(Echo());
  auto [ctx, t] = CancelledAfter(milliseconds(100));
  Result<WaitForResult> r = sup_->WaitFor(ctx, Fake(R"({"grandchild":true,"hang":true})"), "", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(sup_->WorkerPID(), pid);
  // The next call waits out the abandoned call's deadline, then a new
  // worker (and no process of the old group) serves it, and its error says
  // that the page went with the old one.
  Result<WaitForResult> next =
      sup_->WaitFor(Context::Background(), Fake(R"({"error":"wait_for: no current page"})"), "", 1);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(),
            "veskarn: wait_for: no current page (the worker had ended (an abandoned call ran "
            "past its limit, so the worker was stopped) and was restarted: " +
                std::string(kResetNote) + ")");
  EXPECT_NE(sup_->WorkerPID(), pid);
  EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH);
  pid_t grandchild = std::stoi(LogLines("grandchild").at(0));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(grandchild); })) << "grandchild " << grandchild;
  // Only that first answer.
  Result<WaitForResult> later =
      sup_->WaitFor(Context::Background(), Fake(R"({"error":"wait_for: nope"})"), "", 1);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "veskarn: wait_for: nope");
}

TEST_F(SupervisorTest, CloseLetsTheWorkerCloseItsBrowser) {
  // A worker that takes a moment to close its browser after its input ends
  // is given that moment.
  pid_t pid = PidOf(Echo(Fake(R"({"close_ms":300})")));
  sup_->Close();
  EXPECT_EQ(sup_->WorkerPID(), -1);
  EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH);
  EXPECT_EQ(LogLines("closed"), std::vector<std::string>{std::to_string(pid)});

  // One busy with an abandoned call, which shrugs off SIGTERM and never
  // reads its input again, is killed after the grace, group and all.
  pid_t stuck = PidOf(Echo(Fake(R"({"ignore_term":true,"grandchild":true})")));
  auto [ctx, t] = CancelledAfter(milliseconds(100));
  ASSERT_FALSE(sup_->Evaluate(ctx, Fake(R"({"hang":true})")).has_value());
  auto start = std::chrono::steady_clock::now();
  sup_->Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kCloseGrace);
  EXPECT_LT(took, Scaled(kCloseGrace + std::chrono::seconds(10)));
  EXPECT_TRUE(::kill(stuck, 0) == -1 && errno == ESRCH);
  pid_t grandchild = std::stoi(LogLines("grandchild").at(0));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(grandchild); })) << "grandchild " << grandchild;
}

TEST_F(SupervisorTest, LineLimitIsTwentyMiBWithTheLineFeed) {
  Result<EvaluateResult> fits = sup_->Evaluate(
      Context::Background(), Fake(fmt::format(R"({{"oversize":{}}})", kMaxLineBytes)));
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_GT(fits->result.as_string().size(), kMaxLineBytes - 100);
  pid_t pid = sup_->WorkerPID();

  Result<EvaluateResult> too_long = sup_->Evaluate(
      Context::Background(), Fake(fmt::format(R"({{"oversize":{}}})", kMaxLineBytes + 1)));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_THAT(too_long.error().message(), StartsWith("worker stdout error: "));
  EXPECT_EQ(sup_->WorkerPID(), -1);
  EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH);
}

TEST_F(SupervisorTest, UnreadableAnswersKillTheWorker) {
  struct Case {
    const char* directive;
    const char* want_prefix;
  };
  const Case cases[] = {
      {R"({"raw":"not json"})", "parse worker response: "},
      {R"({"raw":"[1,2]"})", "parse worker response: "},
      {R"({"raw":"{\"id\":\"1\",\"error\":7}"})", "parse worker response: "},
      {R"({"raw":""})", "parse worker response: "},
      {R"({"crash":true})",
       "worker stdout EOF (worker crashed or exited); the browser session "
       "was reset and logins in it are gone"},
  };
  for (const Case& c : cases) {
    pid_t pid = PidOf(Echo());
    Result<EvaluateResult> r = sup_->Evaluate(Context::Background(), Fake(c.directive));
    ASSERT_FALSE(r.has_value()) << c.directive;
    EXPECT_THAT(r.error().message(), StartsWith(c.want_prefix)) << c.directive;
    EXPECT_EQ(sup_->WorkerPID(), -1) << c.directive;
    // Reaped, not left as a zombie.
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << c.directive;
  }
  // And the next operation starts a new one.
  EXPECT_GT(PidOf(Echo()), 0);
}

TEST_F(SupervisorTest, FailedWriteRestartsTheWorkerAndRetriesOnce) {
  pid_t first = PidOf(Echo(Fake(R"({"exit_after_answer":true})")));
  // The worker has gone, unreaped, between two operations.
  ASSERT_TRUE(Eventually([&] { return ProcessGone(first); }));

  json::Value echo = Echo();
  EXPECT_NE(PidOf(echo), first);
  // Id 2 was the request that could not be written.
  EXPECT_EQ(echo.Find("id")->as_string(), "3");
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_TRUE(::kill(first, 0) == -1 && errno == ESRCH);

  // When the new worker fails too, the operation gives up after it.
  pid_t second = PidOf(Echo(Fake(R"({"exit_after_answer":true})")));
  ASSERT_TRUE(Eventually([&] { return ProcessGone(second); }));
  {
    ScopedEnv dies_at_once("FAKE_VESKARN_EXIT_AFTER", "0");
    Result<EvaluateResult> r = sup_->Evaluate(Context::Background(), "1");
    ASSERT_FALSE(r.has_value());
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("worker write: ") ||
                msg.starts_with("worker stdout EOF (worker crashed or exited)"))
        << msg;
  }
  // The dead second worker and the third that replaced it, no more.
  EXPECT_EQ(Starts().size(), 3u);
  EXPECT_GT(PidOf(Echo()), 0);
}

TEST_F(SupervisorTest, NavigateAfterALostWorkerIsRefusedOnceWithWhy) {
  pid_t first = PidOf(Echo(Fake(R"({"exit_after_answer":true})")));
  ASSERT_TRUE(Eventually([&] { return ProcessGone(first); }));
  // An answer with no place for the loss (a script's value) says nothing,
  // so the loss is still owed to the caller.
  const pid_t second = PidOf(Echo());
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  Result<NavigateResult> refused = sup_->Navigate(Context::Background(), "http://a.test/", "", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(),
              StartsWith("veskarn: navigate: nothing was loaded: the worker had ended (it had "
                         "exited: write stdin: "));
  EXPECT_THAT(refused.error().message(), HasSubstr(std::string(kResetNote)));
  // The new worker never saw that navigation; the next one goes to it.
  for (const Logged& r : Requests()) EXPECT_NE(r.method, "navigate");
  ASSERT_TRUE(sup_->Navigate(Context::Background(), "http://a.test/", "", 0).has_value());
  EXPECT_EQ(Requests().back().method, "navigate");
  EXPECT_EQ(Requests().back().pid, second);
  EXPECT_EQ(Starts().size(), 2u);
}

// The reads that need no page carry the loss of a worker in their first
// answer after it; a dialog arming, whose answer has no place for it, is
// refused once without reaching the new worker. The next call of each is an
// ordinary one.
TEST_F(SupervisorTest, FirstReadOrDialogAfterALostWorkerSaysItOnce) {
  const Context bg = Context::Background();
  struct Case {
    const char* method;
    // The loss as the call's answer tells it; "" when it does not.
    std::function<std::string(Supervisor&)> call;
    bool refused;
  };
  const Case cases[] = {
      {"console_messages",
       [&](Supervisor& s) {
         Result<ConsoleMessagesResult> r = s.ConsoleMessages(bg, false);
         EXPECT_TRUE(r.has_value());
         if (!r || r->messages.empty() || r->messages[0].level != kLevelSession)
           return std::string();
         // New to the reader, as the entries of the worker are, and dated
         // when it is told.
         EXPECT_TRUE(r->messages[0].is_new);
         EXPECT_EQ(r->messages[0].timestamp, "2026-03-04T05:06:07.25Z");
         EXPECT_EQ(r->new_since_previous_read, static_cast<int64_t>(r->messages.size()));
         return r->messages[0].text;
       },
       false},
      {"network_requests",
       [&](Supervisor& s) {
         Result<NetworkRequestsResult> r = s.NetworkRequests(bg, 10);
         EXPECT_TRUE(r.has_value());
         return r ? r->session_lost : std::string();
       },
       false},
      {"dialog",
       [&](Supervisor& s) {
         Status st = s.Dialog(bg, "accept", "");
         return st ? std::string() : st.error().message();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const pid_t lost = PidOf(Echo(Fake(R"({"exit_after_answer":true})")));
    ASSERT_TRUE(Eventually([&] { return ProcessGone(lost); }));
    const std::string told = c.call(*sup_);
    EXPECT_THAT(told, HasSubstr("the worker had ended (it had exited: write stdin: "));
    EXPECT_THAT(told, HasSubstr(std::string(kResetNote)));
    EXPECT_EQ(c.call(*sup_), "");
    const pid_t fresh = sup_->WorkerPID();
    int seen = 0;
    for (const Logged& r : Requests()) seen += r.pid == fresh && r.method == c.method;
    EXPECT_EQ(seen, c.refused ? 1 : 2);
  }
}

TEST_F(SupervisorTest, NewWorkersGetGuardrailThenNavScope) {
  Context bg = Context::Background();
  // Scope first: the worker it starts gets the scope by replay and again
  // from the call itself.
  ASSERT_TRUE(sup_->ConfigureNavScope(bg, "enforce", "http://127.0.0.1:8080/app"));
  ASSERT_TRUE(sup_->ConfigureGuardrail(bg, "warn", {"/admin/*", "/billing"}));
  pid_t first = sup_->WorkerPID();
  sup_->Close();
  Echo();
  pid_t second = sup_->WorkerPID();

  const std::string scope = R"({"mode":"enforce","target_url":"http://127.0.0.1:8080/app"})";
  const std::string guard = R"({"mode":"warn","patterns":["/admin/*","/billing"]})";
  std::vector<Logged> reqs = Requests();
  std::vector<std::tuple<pid_t, std::string, std::string>> got;
  for (const Logged& l : reqs) {
    got.emplace_back(l.pid, l.method, l.method == "evaluate" ? "" : l.params);
  }
  using T = std::tuple<pid_t, std::string, std::string>;
  EXPECT_EQ(got, (std::vector<T>{
                     T{first, "configure_navscope", scope},
                     T{first, "configure_navscope", scope},
                     T{first, "configure_guardrail", guard},
                     T{second, "configure_guardrail", guard},
                     T{second, "configure_navscope", scope},
                     T{second, "evaluate", ""},
                 }));
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].id, std::to_string(i + 1));
}

TEST_F(SupervisorTest, ReplayFailures) {
  Context bg = Context::Background();
  // A replay the worker refuses only warns: the worker stays and serves.
  Status refused = sup_->ConfigureGuardrail(bg, Fake(R"({"error":"configure_guardrail: no"})"), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "veskarn: configure_guardrail: no");
  pid_t pid = sup_->WorkerPID();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(PidOf(Echo()), pid);

  // A replay that ends the worker fails the start, and so the operation;
  // the settings stay stored, so every start fails until they change.
  Status crashed = sup_->ConfigureGuardrail(bg, Fake(R"({"crash":true})"), {});
  ASSERT_FALSE(crashed.has_value());
  // The running worker got the new settings first, and died of them.
  EXPECT_EQ(crashed.error().message(),
            "worker stdout EOF (worker crashed or exited); the browser session was reset and "
            "logins in it are gone");
  sup_->Close();
  Result<EvaluateResult> r = sup_->Evaluate(bg, "1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "worker start: worker stdout EOF (worker crashed or exited); the browser session was "
            "reset and logins in it are gone");
  EXPECT_EQ(sup_->WorkerPID(), -1);

  ASSERT_TRUE(sup_->ConfigureGuardrail(bg, "off", {}));
  EXPECT_GT(PidOf(Echo()), 0);
}

TEST_F(SupervisorTest, EveryOperationSendsItsMethodAndParams) {
  Context bg = Context::Background();
  ASSERT_TRUE(sup_->Click(bg, "aria-ref=e1", "right", 2, 700));
  ASSERT_TRUE(sup_->ConsoleMessages(bg, true));
  ASSERT_TRUE(sup_->Dialog(bg, "accept", "yes"));
  ASSERT_TRUE(sup_->Evaluate(bg, "document.title"));
  ASSERT_TRUE(sup_->GoBack(bg, "load"));
  ASSERT_TRUE(sup_->Hover(bg, "#menu", 100));
  ASSERT_TRUE(sup_->Navigate(bg, "http://127.0.0.1:9/", "networkidle", 0));
  ASSERT_TRUE(sup_->NetworkRequests(bg, 50));
  ASSERT_TRUE(sup_->PressKey(bg, "Enter", ""));
  ASSERT_TRUE(sup_->Resize(bg, 800, 600));
  ASSERT_TRUE(sup_->Screenshot(bg, true));
  ASSERT_TRUE(sup_->SelectOption(bg, "select", {"a", "b"}, 0));
  ASSERT_TRUE(sup_->Snapshot(bg, true));
  ASSERT_TRUE(sup_->TakeScreenshot(bg, "http://127.0.0.1:9/x", false));
  ASSERT_TRUE(sup_->Type(bg, "#q", "hi", 12.5, true, 300));
  ASSERT_TRUE(sup_->WaitFor(bg, ".done", "hidden", 900));
  ASSERT_TRUE(sup_->TakeScreenshotBase64(bg, "", false));
  ASSERT_TRUE(sup_->ConfigureGuardrail(bg, "enforce", {}));
  ASSERT_TRUE(sup_->ConfigureNavScope(bg, "off", ""));

  std::vector<std::pair<std::string, std::string>> want = {
      {"click", R"({"selector":"aria-ref=e1","button":"right","click_count":2,"timeout_ms":700})"},
      {"console_messages", R"({"clear_after_read":true})"},
      {"dialog", R"({"action":"accept","prompt_text":"yes"})"},
      {"evaluate", R"({"expression":"document.title"})"},
      {"go_back", R"({"wait_until":"load","timeout_ms":0})"},
      {"hover", R"({"selector":"#menu","timeout_ms":100})"},
      {"navigate", R"({"url":"http://127.0.0.1:9/","wait_until":"networkidle","timeout_ms":0})"},
      {"network_requests", R"({"limit":50})"},
      {"press_key", R"({"key":"Enter","selector":"","timeout_ms":0})"},
      {"resize", R"({"width":800,"height":600})"},
      {"take_screenshot", R"({"url":"","full_page":true,"timeout_ms":25000})"},
      {"select_option", R"({"selector":"select","value":["a","b"],"timeout_ms":0})"},
      {"snapshot", R"({"interesting_only":true,"timeout_ms":0})"},
      {"take_screenshot", R"({"url":"http://127.0.0.1:9/x","full_page":false,"timeout_ms":25000})"},
      {"type",
       R"({"selector":"#q","text":"hi","delay_ms":12.5,"clear_first":true,"timeout_ms":300})"},
      {"wait_for", R"({"selector":".done","state":"hidden","timeout_ms":900})"},
      {"take_screenshot", R"({"url":"","full_page":false,"timeout_ms":25000})"},
      {"configure_guardrail", R"({"mode":"enforce","patterns":[]})"},
      {"configure_navscope", R"({"mode":"off","target_url":""})"},
  };
  std::vector<Logged> reqs = Requests();
  ASSERT_EQ(reqs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].first);
    EXPECT_EQ(reqs[i].params, want[i].second) << want[i].first;
  }
}

TEST_F(SupervisorTest, AnswersDecodeIntoRecords) {
  Context bg = Context::Background();
  Result<ClickResult> click = sup_->Click(
      bg,
      Fake(R"({"data":{"clicked":true,"box":{"x":1,"y":2,"width":3,"height":4},)"
           R"("generation":5,"new_tab":{"url":"http://a/","blocked":true},"extra":1}})"),
      "", 0, 0);
  ASSERT_TRUE(click.has_value()) << click.error().message();
  EXPECT_TRUE(click->clicked);
  EXPECT_EQ(click->box, (ElementBox{1, 2, 3, 4}));
  EXPECT_EQ(click->generation, 5u);
  EXPECT_EQ(click->new_tab, (NewTabInfo{"http://a/", true}));

  Result<std::string> png = sup_->Screenshot(bg, false);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  EXPECT_EQ(*png, std::string("\x89PNG\r\n\x1a\n", 8));
  Result<std::string> b64 = sup_->TakeScreenshotBase64(bg, "", false);
  ASSERT_TRUE(b64.has_value());
  EXPECT_EQ(*b64, "iVBORw0KGgo=");

  pid_t pid = sup_->WorkerPID();
  struct Case {
    std::function<Status()> call;
    const char* want;
  };
  auto status = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return Ok();
  };
  const Case cases[] = {
      {[&] { return status(sup_->Click(bg, Fake(R"({"data":{"clicked":"yes"}})"), "", 0, 0)); },
       "parse click response: json: cannot unmarshal string into field ClickResult.clicked of "
       "type bool"},
      {[&] { return status(sup_->Hover(bg, Fake(R"({"raw":"{\"id\":\"9\"}"})"), 0)); },
       "parse hover response: unexpected end of JSON input"},
      {[&] { return status(sup_->TakeScreenshot(bg, Fake(R"({"data":"iVBO!w0K"})"), false)); },
       "decode worker base64: illegal base64 data at input byte 4"},
      {[&] { return status(sup_->TakeScreenshot(bg, Fake(R"({"data":"iVBORw0KGgo"})"), false)); },
       "decode worker base64: illegal base64 data at input byte 8"},
      {[&] { return status(sup_->TakeScreenshotBase64(bg, Fake(R"({"data":5})"), false)); },
       "parse screenshot response: json: cannot unmarshal number into value of type string"},
  };
  for (const Case& c : cases) {
    Status st = c.call();
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Undecodable data costs the call, not the worker.
  EXPECT_EQ(sup_->WorkerPID(), pid);
  // Dialog and the configure calls never read "data".
  EXPECT_TRUE(sup_->Dialog(bg, Fake(R"({"raw":"{}"})"), ""));
}

TEST(SupervisorLookupTest, FindsTheWorkerProgram) {
  char tmpl[] = "/tmp/qv_lookup_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string fake = std::getenv(kEnvVeskarn) ? std::getenv(kEnvVeskarn) : "";

  {
    // Taken unchanged, whether or not it exists; the failure comes at start.
    ScopedEnv env(kEnvVeskarn, "/nonexistent/veskarn");
    Result<std::unique_ptr<Supervisor>> s = NewSupervisor({});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->WorkerBin(), "/nonexistent/veskarn");
    Result<EvaluateResult> r = (*s)->Evaluate(Context::Background(), "1");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith("worker start: start worker: "));
    EXPECT_EQ((*s)->WorkerPID(), -1);
  }
  {
    // Not beside the test program, so found on PATH.
    std::filesystem::create_symlink(fake, dir + "/veskarn");
    ScopedEnv env(kEnvVeskarn, "");
    ScopedEnv path("PATH", ("/nonexistent:" + dir).c_str());
    Result<std::unique_ptr<Supervisor>> s = NewSupervisor({});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ((*s)->WorkerBin(), dir + "/veskarn");
  }
  {
    ScopedEnv env(kEnvVeskarn, nullptr);
    ScopedEnv path("PATH", "/nonexistent");
    Result<std::unique_ptr<Supervisor>> s = NewSupervisor({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(),
              "veskarn binary not found: not found alongside executable or in PATH (set "
              "QUORVALENT_VESKARN env to override)");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::browser
