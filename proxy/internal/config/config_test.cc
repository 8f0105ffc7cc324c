/*
 * Tests the settings module only through its public calls. Load and LoadOrDefaults read files
 * written into fresh temporary folders, Validate runs on altered configs, Save is checked by
 * reading back its text and file modes, and Stage is driven by setting QUORVALENT_ENV while a
 * capturing logger records the warning. Each case gets its own TempDir, so no file carries over
 * between cases. The concurrency test runs saves and loads from several threads to check that the
 * save lock and the atomic write leave exactly one whole file.
 */
#include "proxy/internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/base/log.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Owns a fresh, uniquely named folder under the system temp directory and removes it, with
// everything inside, when it leaves scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv_config_XXXXXX").string();
    // mkdtemp overwrites the six X's in tmpl's own buffer with a unique name, creates that folder
    // and returns the same buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Puts raw YAML text at dir's config.yaml, skipping encoding so that each case controls every byte
// Load sees.
void WriteConfig(const std::string& dir, const std::string& text) {
  ASSERT_TRUE(WriteFileAtomic(Path(dir), text));
}

// The second folder does not exist at all, and the test expects Load to treat it like a missing
// file and return the defaults rather than an error.
TEST(ConfigLoad, MissingFileGivesDefaults) {
  TempDir tmp;
  for (const std::string& dir : {tmp.path(), tmp.path() + "/not/there"}) {
    Result<Config> cfg = Load(dir);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->webui.port, 9100);
    EXPECT_TRUE(cfg->webui.enabled);
    EXPECT_EQ(cfg->log_level, "info");
    EXPECT_TRUE(cfg->headless);
    EXPECT_EQ(cfg->nav_scope_mode, "warn");
    EXPECT_EQ(cfg->guardrail_mode, "enforce");
  }
}

TEST(ConfigLoad, DecodesOverDefaults) {
  struct Case {
    const char* name;
    const char* text;
    Config want;
  };
  // Builds an expected Config by applying one change to the defaults, so each case names only what
  // its text sets.
  auto with = [](auto change) {
    Config c;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"empty file", "", Config{}},
      {"comments only", "# nothing set\n", Config{}},
      {"null document", "~\n", Config{}},
      {"only webui port", "webui:\n  port: 9200\n", with([](Config& c) { c.webui.port = 9200; })},
      {"only webui enabled", "webui:\n  enabled: false\n",
       with([](Config& c) { c.webui.enabled = false; })},
      {"empty values keep defaults", "webui:\nlog_level:\n", Config{}},
      {"unknown keys ignored",
       "unknown: 1\nlog_level: debug\nextra:\n  nested: [1, 2]\nwebui:\n  colour: blue\n",
       with([](Config& c) { c.log_level = "debug"; })},
      {"every key",
       "webui:\n  port: 1024\n  enabled: no\nlog_level: error\nheadless: false\n"
       "nav_scope_mode: off\nguardrail_mode: warn\n",
       with([](Config& c) {
         // "enabled: no" is an unquoted YAML boolean, so DecodeBool gives false, while "off" under
         // nav_scope_mode goes through DecodeText and stays the text "off".
         c.webui = {1024, false};
         c.log_level = "error";
         c.headless = false;
         c.nav_scope_mode = "off";
         c.guardrail_mode = "warn";
       })},
      // Loading never validates: the settings page must see what is there.
      {"invalid values kept", "webui: {port: 80}\nnav_scope_mode: Enforce\nlog_level: INFO\n",
       with([](Config& c) {
         // Port 80 is under Validate's floor of 1024, and "Enforce" and "INFO" miss its
         // exact-match lists, yet Load keeps all three because it never validates.
         c.webui.port = 80;
         c.nav_scope_mode = "Enforce";
         c.log_level = "INFO";
       })},
      // A merge key brings in its anchor's members; the mapping's own keys
      // win, and of several merged mappings the first.
      {"merge key", "base: &b {nav_scope_mode: enforce, guardrail_mode: warn}\n<<: *b\n",
       with([](Config& c) {
         // The root sets neither key itself, so Members appends both from *b.
         c.nav_scope_mode = "enforce";
         c.guardrail_mode = "warn";
       })},
      {"own key over merged", "base: &b {nav_scope_mode: enforce}\n<<: *b\nnav_scope_mode: off\n",
       with([](Config& c) { c.nav_scope_mode = "off"; })},
      {"merge list, first wins",
       "a: &a {guardrail_mode: off}\nb: &b {guardrail_mode: warn, log_level: debug}\n"
       "<<: [*a, *b]\n",
       with([](Config& c) {
         // Both mappings set guardrail_mode, but *a comes first in the merged list, so b's "warn"
         // finds the key already present and is skipped. log_level comes only from *b.
         c.guardrail_mode = "off";
         c.log_level = "debug";
       })},
      {"merge inside webui", "p: &p {port: 9300}\nwebui:\n  <<: *p\n  enabled: false\n",
       with([](Config& c) {
         // DecodeWebUI resolves the merge with its own Members call, taking port from *p and
         // enabled from the mapping itself.
         c.webui.port = 9300;
         c.webui.enabled = false;
       })},
      {"merge of a merge", "a: &a {nav_scope_mode: enforce}\nb: &b {<<: *a}\n<<: *b\n",
       with([](Config& c) { c.nav_scope_mode = "enforce"; })},
      {"quoted << is a plain key", "\"<<\": {nav_scope_mode: enforce}\n", Config{}},
  };
  // A fresh folder per case keeps one case's file from leaking into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteConfig(tmp.path(), c.text);
    Result<Config> got = Load(tmp.path());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConfigLoad, UndecodableFileFails) {
  // Quoted "9200" fails because IsQuoted marks it as text. 99999999999 decodes as a long long but
  // exceeds INT_MAX. Two documents are refused once LoadAll returns two nodes. "<<" naming a
  // scalar is rejected by Members.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"port not a number", "webui:\n  port: abc\n"},
      {"port quoted", "webui:\n  port: \"9200\"\n"},
      {"port a fraction", "webui:\n  port: 9200.5\n"},
      {"port beyond int", "webui:\n  port: 99999999999\n"},
      {"top-level list", "- webui\n- log_level\n"},
      {"top-level text", "just some words\n"},
      {"webui a list", "webui: [1, 2]\n"},
      {"log level a mapping", "log_level: {a: b}\n"},
      {"headless not a boolean", "headless: maybe\n"},
      {"broken syntax", "webui: [unclosed\n"},
      {"bad indentation", "webui:\n  port: 1\n bad: 2\n"},
      // A second document would be settings nobody applies.
      {"two documents", "nav_scope_mode: warn\n---\nnav_scope_mode: enforce\n"},
      {"merge of a text", "<<: enforce\n"},
      {"merge list holding a text", "a: &a {log_level: debug}\n<<: [*a, off]\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    WriteConfig(tmp.path(), text);
    Result<Config> got = Load(tmp.path());
    ASSERT_FALSE(got);
    // The prefix comes from Load wrapping Decode's reason.
    EXPECT_THAT(got.error().message(), StartsWith("parse config.yaml: "));
    // LoadOrDefaults hides every one of these failures behind the defaults.
    EXPECT_EQ(LoadOrDefaults(tmp.path()), Defaults());
  }
}

TEST(ConfigLoad, UnreadableFileIsAnErrorButNotMissing) {
  TempDir tmp;
  // A folder where the file should be: it exists, yet cannot be read as one.
  fs::create_directory(Path(tmp.path()));
  Result<Config> got = Load(tmp.path());
  ASSERT_FALSE(got);
  // The read error passes through Load unchanged, so it must not be the not-exist kind that Load
  // would have turned into defaults.
  EXPECT_FALSE(Is(got.error(), kErrNotExist));
  EXPECT_THAT(got.error().message(), HasSubstr("config.yaml"));
  EXPECT_EQ(LoadOrDefaults(tmp.path()), Defaults());
}

// Validate reports only the first failing rule, in the order port, log level, navigation mode,
// guardrail mode. Cases that break two values prove that the earlier rule wins.
TEST(ConfigValidate, RulesInOrder) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    std::optional<std::string> want;  // nullopt: valid
  };
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, std::nullopt},
      {"port 1024", [](Config& c) { c.webui.port = 1024; }, std::nullopt},
      {"port 65535", [](Config& c) { c.webui.port = 65535; }, std::nullopt},
      {"port 1023", [](Config& c) { c.webui.port = 1023; },
       "webui.port must be between 1024 and 65535, got 1023"},
      {"port 65536", [](Config& c) { c.webui.port = 65536; },
       "webui.port must be between 1024 and 65535, got 65536"},
      {"port before level",
       [](Config& c) {
         // Both values are bad, and only the port message appears because the port is checked
         // first.
         c.webui.port = 0;
         c.log_level = "loud";
       },
       "webui.port must be between 1024 and 65535, got 0"},
      {"level warning", [](Config& c) { c.log_level = "warning"; },
       "log_level must be one of debug/info/warn/error, got \"warning\""},
      {"level upper case", [](Config& c) { c.log_level = "INFO"; },
       "log_level must be one of debug/info/warn/error, got \"INFO\""},
      {"level with blank", [](Config& c) { c.log_level = " info"; },
       "log_level must be one of debug/info/warn/error, got \" info\""},
      {"empty nav mode stops before guardrail",
       [](Config& c) {
         // An empty text is in no allowed list, so the nav rule fails and the bad guardrail value
         // is never reached.
         c.nav_scope_mode = "";
         c.guardrail_mode = "bad";
       },
       "nav_scope_mode must be one of off/warn/enforce, got \"\""},
      {"nav mode capital", [](Config& c) { c.nav_scope_mode = "Warn"; },
       "nav_scope_mode must be one of off/warn/enforce, got \"Warn\""},
      {"guardrail mode", [](Config& c) { c.guardrail_mode = "block\n"; },
       "guardrail_mode must be one of off/warn/enforce, got \"block\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    c.change(cfg);
    Status s = cfg.Validate();
    if (!c.want) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), *c.want);
    }
  }
}

TEST(ConfigSave, WritesEveryKeyAndReadsBack) {
  TempDir tmp;
  // Neither a nor b exists yet, so Save must create both levels.
  const std::string dir = tmp.path() + "/a/b";
  Config cfg;
  cfg.webui = {9300, false};
  cfg.log_level = "debug";
  cfg.headless = false;
  cfg.nav_scope_mode = "enforce";
  cfg.guardrail_mode = "off";
  ASSERT_TRUE(Save(dir, cfg));

  Result<std::string> text = ReadFile(Path(dir));
  ASSERT_TRUE(text);
  // "off" is written double-quoted because IsOldBool lists it, so an older YAML reader gets text
  // back rather than false. "debug" and "enforce" stay plain.
  EXPECT_EQ(*text,
            "webui:\n"
            "    port: 9300\n"
            "    enabled: false\n"
            "log_level: debug\n"
            "headless: false\n"
            "nav_scope_mode: enforce\n"
            "guardrail_mode: \"off\"\n");
  // The quoted "off" decodes back as text, so the loaded Config equals the saved one field for
  // field.
  Result<Config> back = Load(dir);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg);

  struct stat st;
  ASSERT_EQ(::stat(Path(dir).c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits. The file's 0600 and the folder's 0700 are
  // the modes Save passes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ConfigSave, InvalidSettingsNeverTouchTheDisk) {
  TempDir tmp;
  Config good;
  good.log_level = "warn";
  ASSERT_TRUE(Save(tmp.path(), good));
  Config bad;
  bad.nav_scope_mode = "Warn";
  // Validate fails before the lock, MakeDirs or Encode, so the earlier good file must survive
  // untouched.
  Status s = Save(tmp.path(), bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "nav_scope_mode must be one of off/warn/enforce, got \"Warn\"");
  EXPECT_EQ(LoadOrDefaults(tmp.path()), good);

  TempDir fresh;
  const std::string dir = fresh.path() + "/never";
  // A refused save must not even create the missing folder.
  EXPECT_FALSE(Save(dir, bad));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ConfigSave, ConcurrentSavesLeaveOneWholeFileAndNoTemporaries) {
  TempDir tmp;
  constexpr int kThreads = 6;
  constexpr int kSaves = 25;
  std::vector<Config> variants;
  for (int t = 0; t < kThreads; ++t) {
    Config c;
    // Each variant differs in port and usually in text fields. For example, thread 0 gives port
    // 2000, "error", "off", and thread 3 gives 2003, "debug", "off".
    c.webui.port = 2000 + t;
    c.log_level = t % 2 ? "debug" : "error";
    c.guardrail_mode = t % 3 ? "warn" : "off";
    variants.push_back(c);
  }
  std::vector<std::string> failures;
  std::mutex failures_mu;
  {
    // The jthreads join when this block ends, so every save and load has finished before the
    // checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSaves; ++i) {
          // Loading right after each save, while other threads keep writing, checks that the
          // atomic write never exposes a half-written file.
          Status s = Save(tmp.path(), variants[t]);
          // A reader in the middle of the saves sees a whole file every time.
          Result<Config> now = Load(tmp.path());
          // The failure list is shared by all threads, so every push happens under failures_mu.
          std::lock_guard<std::mutex> l(failures_mu);
          if (!s) failures.push_back(s.error().message());
          if (!now) failures.push_back(now.error().message());
        }
      });
    }
  }
  EXPECT_THAT(failures, ::testing::IsEmpty());
  Result<Config> last = Load(tmp.path());
  ASSERT_TRUE(last);
  // The final file must equal one variant whole, with no fields mixed from two saves.
  EXPECT_THAT(variants, ::testing::Contains(*last));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  // Only config.yaml may remain, so no temporary from the writer is left behind.
  EXPECT_THAT(names, ::testing::ElementsAre("config.yaml"));
}

// Captures what is logged through the process's logger.
class CaptureLogger : public Logger {
 public:
  // Reporting every level as enabled means nothing is filtered before Log. lines is guarded by mu
  // because logging may come from any thread.
  bool Enabled(LogLevel) const override { return true; }
  void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back({level, std::string(msg), attrs});
  }
  struct Line {
    LogLevel level;
    std::string msg;
    LogAttrs attrs;
  };
  std::mutex mu;
  std::vector<Line> lines;
};

TEST(ConfigStage, FromEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
    bool warns;
  };
  // " QA " is returned with its blanks, because only the trimmed, lower-cased copy is matched
  // against the known spellings, and an unknown value is returned raw.
  const std::vector<Case> cases = {
      {std::nullopt, "", false},
      {"", "", false},
      {"  \t", "", false},
      {"prod", "prod", false},
      {" Production ", "prod", false},
      {"STAGING", "staging", false},
      {"stage", "staging", false},
      {"stg", "staging", false},
      {"test", "test", false},
      {"Dev", "dev", false},
      {"development", "dev", false},
      {"qa", "qa", true},
      {" QA ", " QA ", true},
  };
  auto capture = std::make_shared<CaptureLogger>();
  // Installs the capture as the process's logger for the whole loop.
  SetLogger(capture);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    if (c.env) {
      ::setenv("QUORVALENT_ENV", c.env->c_str(), 1);
    } else {
      ::unsetenv("QUORVALENT_ENV");
    }
    // Cleared before each Stage call, so the count reflects that call alone.
    capture->lines.clear();
    EXPECT_EQ(Stage(), c.want);
    if (!c.warns) {
      EXPECT_TRUE(capture->lines.empty());
      continue;
    }
    ASSERT_EQ(capture->lines.size(), 1u);
    const auto& line = capture->lines[0];
    EXPECT_EQ(line.level, LogLevel::kWarn);
    EXPECT_EQ(line.msg, "config.Stage: unrecognised QUORVALENT_ENV, returning raw value unchanged");
    ASSERT_EQ(line.attrs.size(), 1u);
    EXPECT_EQ(line.attrs[0].key, "QUORVALENT_ENV");
    // The logged attribute carries the raw, untrimmed value, matching what Stage returns.
    EXPECT_EQ(line.attrs[0].value, json::Value(*c.env));
  }
  // Replaces the capture logger and clears the variable, so later tests do not inherit either.
  SetLogger(nullptr);
  ::unsetenv("QUORVALENT_ENV");
}

}  // namespace
}  // namespace qv::config
