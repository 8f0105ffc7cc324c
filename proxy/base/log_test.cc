#include "proxy/base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "proxy/base/rfc3339.h"

namespace qv {
namespace {

// A text logger whose lines land in `lines`.
std::shared_ptr<Logger> Capture(LogLevel min, std::vector<std::string>& lines) {
  return NewTextLogger(min, [&lines](std::string_view line) { lines.emplace_back(line); });
}

// The line without its "time=... " prefix, after checking that prefix.
std::string WithoutTime(const std::string& line) {
  // RFC 3339 in UTC with milliseconds; 'd' stands for a digit.
  const std::string shape = "time=dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < shape.size()) return "bad time prefix: " + line;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                    : line[i] == shape[i];
    if (!ok) return "bad time prefix: " + line;
  }
  return line.substr(shape.size());
}

TEST(LogTest, TextLineFormat) {
  std::vector<std::string> lines;
  auto logger = Capture(LogLevel::kInfo, lines);
  logger->Log(LogLevel::kWarn, "page loaded",
              {{"url", "http://127.0.0.1:8080/a?b=c"},
               {"count", 10},
               {"ratio", 1.5},
               {"ok", true},
               {"none", nullptr},
               {"ids", json::Array{1, 2}},
               {"obj", json::Object{{"a", 1}}}});
  ASSERT_EQ(lines.size(), 1u);
  Result<SystemTime> t = ParseRFC3339(lines[0].substr(5, 24));
  ASSERT_TRUE(t) << lines[0];
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *t), std::chrono::minutes(1))
      << "the time must be UTC now";
  EXPECT_EQ(WithoutTime(lines[0]),
            "level=WARN msg=\"page loaded\" url=\"http://127.0.0.1:8080/a?b=c\" count=10 "
            "ratio=1.5 ok=true none=null ids=[1,2] obj=\"{\\\"a\\\":1}\"");
}

TEST(LogTest, LinesTakeTheirTimeFromTheLoggersClock) {
  FakeClock clock(std::chrono::sys_days{std::chrono::year{2031} / 2 / 3} + std::chrono::hours(4) +
                  std::chrono::milliseconds(5));
  std::vector<std::string> lines;
  auto logger = NewTextLogger(
      LogLevel::kInfo, [&lines](std::string_view line) { lines.emplace_back(line); }, clock);
  logger->Log(LogLevel::kInfo, "one", {});
  clock.Advance(std::chrono::minutes(1));
  logger->Log(LogLevel::kInfo, "two", {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("time=2031-02-03T04:00:00.005Z ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("time=2031-02-03T04:01:00.005Z ")) << lines[1];
}

TEST(LogTest, QuotesOnlyWhatWouldNotReadBackAsOneToken) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bell\a", "\"bell\\a\""},
      {"del\x7f", "\"del\\x7f\""},
      {"C:\\dir", "C:\\dir"},  // a lone backslash reads back fine
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
  };
  for (const auto& [value, want] : cases) {
    std::vector<std::string> lines;
    Capture(LogLevel::kDebug, lines)->Log(LogLevel::kInfo, "m", {{"v", value}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(WithoutTime(lines[0]), "level=INFO msg=m v=" + want) << value;
  }
  std::vector<std::string> lines;
  Capture(LogLevel::kDebug, lines)->Log(LogLevel::kInfo, "", {{"a key", 1}});
  EXPECT_EQ(WithoutTime(lines.at(0)), "level=INFO msg=\"\" \"a key\"=1");
}

TEST(LogTest, LevelFiltering) {
  std::vector<std::string> lines;
  auto logger = Capture(LogLevel::kWarn, lines);
  EXPECT_FALSE(logger->Enabled(LogLevel::kDebug));
  EXPECT_FALSE(logger->Enabled(LogLevel::kInfo));
  EXPECT_TRUE(logger->Enabled(LogLevel::kWarn));
  EXPECT_TRUE(logger->Enabled(LogLevel::kError));
  for (LogLevel l : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
    logger->Log(l, "x", {});
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(WithoutTime(lines[0]), "level=WARN msg=x");
  EXPECT_EQ(WithoutTime(lines[1]), "level=ERROR msg=x");

  lines.clear();
  Capture(LogLevel::kDebug, lines)->Log(LogLevel::kDebug, "x", {});
  EXPECT_EQ(WithoutTime(lines.at(0)), "level=DEBUG msg=x");
}

class RecordingLogger : public Logger {
 public:
  bool Enabled(LogLevel level) const override { return level >= LogLevel::kInfo; }
  void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) override {
    msgs.emplace_back(msg);
  }
  std::vector<std::string> msgs;
};

TEST(LogTest, InstalledLoggerReceivesEnabledLines) {
  auto rec = std::make_shared<RecordingLogger>();
  SetLogger(rec);
  EXPECT_EQ(GetLogger(), rec);
  LogDebug("dropped");
  LogInfo("kept", {{"k", "v"}});
  LogError("also kept");
  EXPECT_EQ(rec->msgs, (std::vector<std::string>{"kept", "also kept"}));

  SetLogger(nullptr);
  std::shared_ptr<Logger> builtin = GetLogger();
  ASSERT_NE(builtin, nullptr);
  EXPECT_NE(builtin, rec);
  EXPECT_FALSE(builtin->Enabled(LogLevel::kInfo));
  EXPECT_TRUE(builtin->Enabled(LogLevel::kWarn));
  LogInfo("not recorded");
  EXPECT_EQ(rec->msgs.size(), 2u);
}

// Every line passes one redaction on its way to any logger: the message and
// every text attribute, at any depth.
TEST(LogTest, URLsLoseTheirSecretsOnTheWayToAnyLogger) {
  std::vector<std::string> lines;
  auto text = Capture(LogLevel::kDebug, lines);
  LogTo(text, LogLevel::kDebug, "visit http://u:pw1@h/?token=tk1",
        {{"url", "https://h/a?access_token=tk2"},
         {"nested", json::Object{{"list", json::Array{"ws://u:pw2@h/", 5}}}},
         {"n", 7}});
  ASSERT_EQ(lines.size(), 1u);
  for (const char* secret : {"pw1", "tk1", "tk2", "pw2"}) {
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret << " in " << lines[0];
  }
  EXPECT_THAT(lines[0], ::testing::HasSubstr("https://h/a?access_token=***"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("n=7"));

  auto rec = std::make_shared<RecordingLogger>();
  SetLogger(rec);
  LogWarn("dial ws://u:pw3@h/x failed");
  SetLogger(nullptr);
  EXPECT_EQ(rec->msgs, (std::vector<std::string>{"dial ws://***@h/x failed"}));
}

}  // namespace
}  // namespace qv
