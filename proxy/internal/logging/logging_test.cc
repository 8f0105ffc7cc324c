/*
 * Tests for the JSON logger's line format and key order, level parsing and filtering at run time,
 * the initial level from the verbose flag and the environment, the fixed attributes, the ring's
 * bounds and cutting, the choice of stream, and the plain line logger before and after InitJSON.
 * The fixture starts each test at level info and, afterwards, clears the process logger and resets
 * the level, because both are process-wide. It also unsets the four variables the package reads,
 * so each case sets only what it tests. Tests that call InitJSON collect lines in lines_ through a
 * sink; ring tests use their own LogRing.
 */
#include "proxy/internal/logging/logging.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/utf8.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testsupport::ScopedEnv;

// Records every message whatever its level, so a test can see what reached the logger that was
// installed before InitJSON.
class CaptureLogger : public ::qv::Logger {
 public:
  bool Enabled(::qv::LogLevel) const override { return true; }
  void Log(::qv::LogLevel, std::string_view msg, const LogAttrs&) override {
    msgs.emplace_back(msg);
  }
  std::vector<std::string> msgs;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetLevel("info")); }
  // The installed logger's sink captures this fixture's `this`, so it is removed before the
  // fixture goes away.
  void TearDown() override {
    SetLogger(nullptr);
    (void)SetLevel("info");
  }

  // Installs the JSON logger with lines collected in `lines_`.
  void InitCollecting(bool verbose = false) {
    InitJSON("proxy", verbose, [this](std::string_view line) { lines_.emplace_back(line); });
  }

  std::vector<std::string> lines_;
  // Unset so that "env", "release" and the initial level depend only on what each case sets.
  ScopedEnv no_source_{"SOURCE_COMMIT", std::nullopt};
  ScopedEnv no_git_{"GIT_COMMIT", std::nullopt};
  ScopedEnv no_stage_{"QUORVALENT_ENV", std::nullopt};
  ScopedEnv no_level_{"QUORVALENT_LOG_LEVEL", std::nullopt};
};

TEST_F(LoggingTest, LineHasKeysInOrder) {
  // The expected "ts" shows 1767323045 seconds as 2026-01-02T03:04:05Z and 120 ns as ".00000012",
  // with the trailing zero dropped.
  FakeClock clock(SystemTime(std::chrono::seconds(1767323045)) + std::chrono::nanoseconds(120));
  std::vector<std::string> out;
  LogRing ring;
  auto logger =
      NewJSONLogger([&](std::string_view l) { out.emplace_back(l); }, &ring,
                    {{"service", "proxy"}, {"env", "dev"}, {"release", "quorvalent@x"}}, &clock);
  logger->Log(::qv::LogLevel::kWarn, "svc: <broken> & gone",
              {{"err", "boom"}, {"n", 3}, {"ok", true}, {"level", "mine"}, {"ms", 1.5}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0],
            "{\"ts\":\"2026-01-02T03:04:05.00000012Z\",\"level\":\"warn\","
            "\"msg\":\"svc: \\u003cbroken\\u003e \\u0026 gone\",\"service\":\"proxy\","
            "\"env\":\"dev\",\"release\":\"quorvalent@x\",\"err\":\"boom\",\"n\":3,\"ok\":true,"
            "\"level\":\"mine\",\"ms\":1.5}\n");
  EXPECT_EQ(ring.Snapshot(), out[0]);
}

TEST_F(LoggingTest, SetLevelAndLogLevel) {
  struct Case {
    const char* name;
    bool ok;
    int value;
    const char* reported;
  };
  // The order matters: the failing cases follow "error" and still expect 8, which shows that a
  // rejected name leaves the level unchanged. " Warning\t" shows trimming and case folding.
  const std::vector<Case> cases = {
      {"debug", true, -4, "debug"}, {"info", true, 0, "info"},   {" Warning\t", true, 4, "warn"},
      {"WARN", true, 4, "warn"},    {"error", true, 8, "error"}, {"trace", false, 8, "error"},
      {"", false, 8, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = SetLevel(c.name);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      // The message quotes the name as it was passed, untrimmed.
      EXPECT_EQ(s.error().message(), fmt::format("invalid log level \"{}\"", c.name));
    }
    EXPECT_EQ(LevelValue(), c.value);
    EXPECT_EQ(LogLevel(), c.reported);
  }
}

TEST_F(LoggingTest, LevelFiltersAndChangesAtRunTime) {
  InitCollecting();
  auto all = [] {
    LogDebug("d");
    LogInfo("i");
    LogWarn("w");
    LogError("e");
  };
  auto levels = [this] {
    std::vector<std::string> got;
    for (const std::string& l : lines_) {
      Result<json::Value> v = json::Parse(l);
      EXPECT_TRUE(v);
      got.push_back(v->Find("level")->as_string());
    }
    lines_.clear();
    return got;
  };
  all();
  EXPECT_THAT(levels(), ElementsAre("info", "warn", "error"));
  ASSERT_TRUE(SetLevel("error"));
  all();
  EXPECT_THAT(levels(), ElementsAre("error"));
  ASSERT_TRUE(SetLevel("debug"));
  all();
  EXPECT_THAT(levels(), ElementsAre("debug", "info", "warn", "error"));
  // 2 is below warn (4), so it is named from info with distance 2-0, giving "info+2"; -6 is below
  // info, so debug with -6-(-4) gives "debug-2".
  EXPECT_EQ(LevelName(2), "info+2");
  EXPECT_EQ(LevelName(-6), "debug-2");
}

TEST_F(LoggingTest, InitialLevelFromVerboseAndEnvironment) {
  struct Case {
    std::optional<std::string> env;
    bool verbose;
    const char* want;
  };
  // The environment wins only with debug, warn or warning; "error" and "info" fall back to the
  // verbose choice, and " debug" is not trimmed, so it is ignored.
  const std::vector<Case> cases = {
      {std::nullopt, false, "info"}, {std::nullopt, true, "debug"}, {"error", false, "info"},
      {"error", true, "debug"},      {"WARNING", true, "warn"},     {"warn", false, "warn"},
      {"Debug", false, "debug"},     {" debug", false, "info"},     {"info", true, "debug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + (c.verbose ? " verbose" : ""));
    ScopedEnv env("QUORVALENT_LOG_LEVEL", c.env);
    // Starting at error shows that InitJSON sets the level itself rather than keeping the one
    // before.
    ASSERT_TRUE(SetLevel("error"));
    InitCollecting(c.verbose);
    EXPECT_EQ(LogLevel(), c.want);
  }
}

TEST_F(LoggingTest, FixedAttributesFromEnvironment) {
  struct Case {
    std::optional<std::string> source, git, stage;
    const char* env;
    const char* release;
    bool warns;
  };
  // The cases cover: nothing set gives dev and unknown with a warning; a trimmed SOURCE_COMMIT is
  // cut to 12 characters and preferred to GIT_COMMIT; a blank one falls back to GIT_COMMIT, and "
  // Production " becomes prod; "HEAD" is used but still warns.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "dev", "quorvalent@unknown", true},
      {" 0123456789abcdef0123 ", "fedcba", "staging", "staging", "quorvalent@0123456789ab", false},
      {"  ", "abc", " Production ", "prod", "quorvalent@abc", false},
      {"HEAD", "abc", "test", "test", "quorvalent@HEAD", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    ScopedEnv s("SOURCE_COMMIT", c.source), g("GIT_COMMIT", c.git), st("QUORVALENT_ENV", c.stage);
    // CanonicalAttrs runs before SetLogger, so its warnings land in this logger and not in lines_.
    auto before = std::make_shared<CaptureLogger>();
    SetLogger(before);
    lines_.clear();
    InitCollecting();
    LogInfo("hello");
    ASSERT_EQ(lines_.size(), 1u);
    Result<json::Value> v = json::Parse(lines_[0]);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Find("service")->as_string(), "proxy");
    EXPECT_EQ(v->Find("env")->as_string(), c.env);
    EXPECT_EQ(v->Find("release")->as_string(), c.release);
    // Set-up warnings go to the logger that was current before the switch.
    if (c.warns) {
      EXPECT_THAT(before->msgs, ElementsAre("build provenance unavailable"));
    } else {
      EXPECT_THAT(before->msgs, IsEmpty());
    }
  }
}

TEST(LogRing, CutsLinesAndHoldsBounds) {
  {
    LogRing ring;
    std::string input = "a\nb\nc";
    EXPECT_EQ(ring.Write(input), 5u);
    EXPECT_EQ(input, "a\nb\nc");
    // The last piece "c" has no newline and is stored as is; the snapshot joins the pieces
    // unchanged.
    EXPECT_EQ(ring.Snapshot(), "a\nb\nc");
    ring.Write("\n\n");  // the empty piece after the first newline is skipped
    EXPECT_EQ(ring.Snapshot(), "a\nb\nc\n\n");
  }
  {
    LogRing ring;
    for (int i = 0; i < 1001; ++i) ring.Write(fmt::format("line {}\n", i));
    std::string snap = ring.Snapshot();
    EXPECT_EQ(std::count(snap.begin(), snap.end(), '\n'), 1000);
    EXPECT_TRUE(snap.starts_with("line 1\n"));
    EXPECT_TRUE(snap.ends_with("line 1000\n"));
  }
  {
    LogRing ring;
    const std::string line = std::string(1999, 'x') + "\n";
    // 600 lines of 2000 bytes would be 1,200,000 bytes; the bound 1<<20 is 1,048,576, and 524
    // lines (1,048,000) fit where 525 (1,050,000) do not.
    for (int i = 0; i < 600; ++i) ring.Write(line);
    EXPECT_EQ(ring.Snapshot().size(), 524u * 2000u);
  }
  {
    LogRing ring;
    const std::string big = std::string(5000, 'y') + "\n";
    // Write reports the whole input even though only 4095 'y' and a newline are stored.
    EXPECT_EQ(ring.Write(big), 5001u);
    std::string snap = ring.Snapshot();
    EXPECT_EQ(snap.size(), 4096u);
    EXPECT_EQ(snap, std::string(4095, 'y') + "\n");
  }
  {
    // A two-byte character straddling the cut is left out whole.
    LogRing ring;
    // The two-byte character takes bytes 4094 and 4095, and the cut at 4095 would split it, so
    // only the 4094 'a' remain before the added newline.
    const std::string big = std::string(4094, 'a') + "\xc3\xa9" + std::string(100, 'b') + "\n";
    ring.Write(big);
    std::string snap = ring.Snapshot();
    EXPECT_EQ(snap, std::string(4094, 'a') + "\n");
    EXPECT_TRUE(ValidUTF8(snap));
  }
  {
    // Exactly 4096 bytes is kept as it is.
    LogRing ring;
    const std::string edge = std::string(4095, 'z') + "\n";
    ring.Write(edge);
    EXPECT_EQ(ring.Snapshot(), edge);
  }
}

TEST_F(LoggingTest, ProcessRingGetsWholeLinesAfterTheStream) {
  InitCollecting();
  const std::string text(5000, 'q');
  LogInfo("big", {{"blob", text}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_GT(lines_[0].size(), 5000u);
  std::string snap = RingSnapshot();
  ASSERT_GE(snap.size(), 4096u);
  // The sink gets the whole line of more than 5000 bytes; the ring's last entry is its first 4095
  // bytes plus a newline, an exact cut because the line is ASCII.
  EXPECT_EQ(snap.substr(snap.size() - 4096), lines_[0].substr(0, 4095) + "\n");
}

// Runs `fn` with standard output and standard error sent to files, and
// returns what each received.
std::pair<std::string, std::string> CaptureStdStreams(const std::function<void()>& fn) {
  namespace fs = std::filesystem;
  // mkdtemp fills in the X's of the buffer it is given, so the template must be a writable string.
  std::string dir_tmpl = (fs::temp_directory_path() / "qv_logging_XXXXXX").string();
  const std::string dir = ::mkdtemp(dir_tmpl.data());
  const std::string out_path = dir + "/out", err_path = dir + "/err";
  // Flushing first keeps output buffered earlier from ending up in the capture files.
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = ::dup(1), saved_err = ::dup(2);
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, out_fd, err_fd}) ::close(fd);
  std::pair<std::string, std::string> got{ReadFile(out_path).value_or(""),
                                          ReadFile(err_path).value_or("")};
  fs::remove_all(dir);
  return got;
}

TEST_F(LoggingTest, StreamChoiceKeepsTheOtherStreamClean) {
  auto [out, err] = CaptureStdStreams([] {
    // verbose lets the debug line through; after InitJSON, Print's line goes to the same stream as
    // a JSON info line.
    InitJSON("proxy", true, Stream::kStderr);
    LogDebug("mcp: to stderr");
    Print("auth: plain line");
  });
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, HasSubstr("\"msg\":\"mcp: to stderr\""));
  EXPECT_THAT(err, HasSubstr("\"level\":\"info\",\"msg\":\"auth: plain line\""));

  std::tie(out, err) = CaptureStdStreams([] {
    InitJSON("proxy", false, Stream::kStdout);
    LogInfo("svc: to stdout");
  });
  EXPECT_THAT(out, MatchesRegex("\\{\"ts\":\"[^\"]+Z\",\"level\":\"info\",\"msg\":\"svc: to "
                                "stdout\",\"service\":\"proxy\",.*\\}\n"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("svc: to stdout")));
}

TEST_F(LoggingTest, PlainLinesBecomeInfoLinesAfterInit) {
  InitCollecting();
  // Only one final newline is removed; the embedded newline in the third line stays in "msg",
  // escaped, so the output is still one line per message.
  Print("auth: refreshed\n");
  Printf("auth: next refresh in {}s", 30);
  StandardLogger()("auth: two\nlines\n");
  ASSERT_EQ(lines_.size(), 3u);
  std::vector<std::string> msgs;
  for (const std::string& l : lines_) {
    Result<json::Value> v = json::Parse(l);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Find("level")->as_string(), "info");
    msgs.push_back(v->Find("msg")->as_string());
  }
  EXPECT_THAT(msgs,
              ElementsAre("auth: refreshed", "auth: next refresh in 30s", "auth: two\nlines"));

  // Plain lines obey the level like any other info line.
  lines_.clear();
  // Print logs at info, so after InitJSON level warn filters it like any other info line.
  ASSERT_TRUE(SetLevel("warn"));
  Print("auth: hidden");
  EXPECT_THAT(lines_, IsEmpty());
}

TEST(PlainLogger, BeforeInitWritesTimestampedTextToStderr) {
  // The threadsafe style runs the statement in a newly started process, where InitJSON has not
  // run, even if earlier tests in this binary called it; _Exit(0) gives the expected code without
  // running exit handlers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, where InitJSON has not run.
  EXPECT_EXIT(
      {
        Print("auth: hello");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} auth: hello\n$");
}

}  // namespace
}  // namespace qv::logging
