// The service command's dispatch and how `service run --dry-run` combines
// flags, the settings file and the environment; nothing is started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/commands.h"
#include "proxy/internal/logging/logging.h"
#include "proxy/internal/svc/service.h"
#include "proxy/testing/support/command_fixture.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::entry {
namespace {

using cmdtest::Call;
using cmdtest::Outcome;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::ScopedEnv;

// Must match PrintServiceUsage byte for byte; the second usage line is indented by 31 spaces so
// that it lines up under the first line's flags.
const std::string kUsage =
    "quorvalent-proxy service\n\n"
    "Long-running daemon mode. Invoked by systemd/launchd/SCM after install --service.\n\n"
    "Usage:\n"
    "  quorvalent-proxy service run [--broker-url=<ws>] [--label=<name>] "
    "[--storage=auto|keyring|file]\n"
    "                               [--session-id=<id>] [--verbose] [--dry-run]\n"
    "      Start the long-running tunnel agent.\n\n";

// Only the first argument picks the subcommand: "--help run" prints help, and "--dry-run" is
// rejected because flags are parsed only after "run".
TEST(ServiceCommandTest, DispatchesItsOneSubcommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help", "run"}, 0, kUsage, ""},
      {{"start"}, 2, "", "error: unknown service subcommand \"start\"\n\n" + kUsage},
      {{"--dry-run"}, 2, "", "error: unknown service subcommand \"--dry-run\"\n\n" + kUsage},
  };
  for (const Case& c : cases) {
    // Call runs the command and captures its status, stdout and stderr into an Outcome.
    Outcome r = Call(RunService, c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

// Each test gets a temporary HOME and data folder. The machine label and API URL are set to fixed
// values, and every other variable the run reads is unset, so the host's environment cannot change
// the expected lines.
class ServiceRunDryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-cmd-service.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    data_ = home_ + "/data";
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_DATA_DIR", data_));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_MACHINE_LABEL", "testbox"));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_API_URL", "http://127.0.0.1:1"));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_WEBUI_ENABLED", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_BROKER_URL", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_WEBUI_BIND", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_LOG_LEVEL", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("QUORVALENT_ENV", nullptr));
    // A resolved revision, so setting up the JSON logger warns about nothing.
    env_.push_back(
        std::make_unique<ScopedEnv>("SOURCE_COMMIT", "0123456789abcdef0123456789abcdef01234567"));
  }

  void TearDown() override {
    // Clearing env_ restores the saved variables before the folder they pointed into is removed.
    env_.clear();
    std::filesystem::remove_all(home_);
  }

  // The dry-run line among what the command printed (the JSON logger writes
  // to the same stream).
  static std::string DryRunLine(const std::string& out) {
    // rfind with position 0 matches only at the line's start, so this is a prefix test that skips
    // the JSON log lines sharing stdout.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("service run (dry-run): ", 0) == 0) return line;
    }
    // A missing line returns text that contains the whole output, so the equality check that
    // follows fails and shows what was printed.
    return "(no dry-run line in: " + out + ")";
  }

  std::string home_;
  std::string data_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ServiceRunDryRunTest, CombinesFlagsSettingsAndEnvironment) {
  const std::string defaults =
      "service run (dry-run): api=http://127.0.0.1:1 broker=(default) label=testbox "
      "storage=auto session_id=agent-testbox webui=enabled-127.0.0.1:9100 "
      "nav_scope_mode=warn guardrail_mode=enforce";
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // config.yaml, when there is one
    std::optional<std::string> webui_env;
    std::vector<std::string> args;
    std::string line;
    std::string level;                  // the log level the run leaves set
    std::vector<std::string> env = {};  // NAME=value set for the case
  };
  // In the second case, an explicit --webui-port 9100 still loses to the settings' 9200. The run
  // compares the flag's value with 9100 and cannot tell whether the flag was given. Only a
  // different value, such as 9101, wins.
  const Case cases[] = {
      {"no settings file", std::nullopt, std::nullopt, {}, defaults, "info"},
      {"settings port wins over the default flag value",
       "webui:\n  port: 9200\n",
       std::nullopt,
       {"--webui-port", "9100"},
       "service run (dry-run): api=http://127.0.0.1:1 broker=(default) label=testbox "
       "storage=auto session_id=agent-testbox webui=enabled-127.0.0.1:9200 "
       "nav_scope_mode=warn guardrail_mode=enforce",
       "info"},
      {"another flag port wins over the settings",
       "webui:\n  port: 9200\n",
       std::nullopt,
       {"--webui-port=9101"},
       "service run (dry-run): api=http://127.0.0.1:1 broker=(default) label=testbox "
       "storage=auto session_id=agent-testbox webui=enabled-127.0.0.1:9101 "
       "nav_scope_mode=warn guardrail_mode=enforce",
       "info"},
      {"environment No with blanks switches the dashboard off",
       std::nullopt,
       " No ",
       {},
       "service run (dry-run): api=http://127.0.0.1:1 broker=(default) label=testbox "
       "storage=auto session_id=agent-testbox webui=disabled:9100 "
       "nav_scope_mode=warn guardrail_mode=enforce",
       "info"},
      {"environment off does not", std::nullopt, "off", {}, defaults, "info"},
      {"--no-webui",
       std::nullopt,
       std::nullopt,
       {"--no-webui"},
       "service run (dry-run): api=http://127.0.0.1:1 broker=(default) label=testbox "
       "storage=auto session_id=agent-testbox webui=disabled:9100 "
       "nav_scope_mode=warn guardrail_mode=enforce",
       "info"},
      {"settings switch the dashboard off and set the modes and level",
       "webui:\n  enabled: false\nnav_scope_mode: \"off\"\nguardrail_mode: warn\n"
       "log_level: warn\n",
       std::nullopt,
       {},
       "service run (dry-run): api=http://127.0.0.1:1 broker=(default) label=testbox "
       "storage=auto session_id=agent-testbox webui=disabled:9100 "
       "nav_scope_mode=off guardrail_mode=warn",
       "warn"},
      {"modes without a value keep their defaults",
       "nav_scope_mode:\nguardrail_mode: ~\n",
       std::nullopt,
       {},
       defaults,
       "info"},
      {"modes are shown as the run reads them",
       "nav_scope_mode: \" Enforce \"\nguardrail_mode: WARN\n",
       std::nullopt,
       {},
       "service run (dry-run): api=http://127.0.0.1:1 broker=(default) label=testbox "
       "storage=auto session_id=agent-testbox webui=enabled-127.0.0.1:9100 "
       "nav_scope_mode=enforce guardrail_mode=warn",
       "info"},
      {"a level the parser refuses is ignored",
       "log_level: loud\n",
       std::nullopt,
       {},
       defaults,
       "info"},
      {"--verbose wins over the settings level",
       "log_level: warn\n",
       std::nullopt,
       {"--verbose"},
       defaults,
       "debug"},
      {"flags are shown as given",
       std::nullopt,
       std::nullopt,
       {"--api-url", "", "--broker-url", "ws://127.0.0.1:2/x", "--label", "lab", "--storage",
        "file", "--session-id", "s-1"},
       "service run (dry-run): api=(default) broker=ws://127.0.0.1:2/x label=lab storage=file "
       "session_id=s-1 webui=enabled-127.0.0.1:9100 nav_scope_mode=warn guardrail_mode=enforce",
       "info"},
      {"the broker from the environment is the one the run dials",
       std::nullopt,
       std::nullopt,
       {},
       "service run (dry-run): api=http://127.0.0.1:1 broker=wss://127.0.0.1:3/proxy/connect "
       "label=testbox storage=auto session_id=agent-testbox webui=enabled-127.0.0.1:9100 "
       "nav_scope_mode=warn guardrail_mode=enforce",
       "info",
       {"QUORVALENT_BROKER_URL=wss://127.0.0.1:3/proxy/connect"}},
      {"the broker flag wins over the environment",
       std::nullopt,
       std::nullopt,
       {"--broker-url", "ws://127.0.0.1:2/x"},
       "service run (dry-run): api=http://127.0.0.1:1 broker=ws://127.0.0.1:2/x label=testbox "
       "storage=auto session_id=agent-testbox webui=enabled-127.0.0.1:9100 "
       "nav_scope_mode=warn guardrail_mode=enforce",
       "info",
       {"QUORVALENT_BROKER_URL=wss://127.0.0.1:3/proxy/connect"}},
      {"the dashboard's address from the environment",
       std::nullopt,
       std::nullopt,
       {},
       "service run (dry-run): api=http://127.0.0.1:1 broker=(default) label=testbox "
       "storage=auto session_id=agent-testbox webui=enabled-127.0.0.2:9100 "
       "nav_scope_mode=warn guardrail_mode=enforce",
       "info",
       {"QUORVALENT_WEBUI_BIND=127.0.0.2"}},
      {"the label and the API from the environment",
       std::nullopt,
       std::nullopt,
       {},
       "service run (dry-run): api=http://127.0.0.1:4 broker=(default) label=envbox "
       "storage=auto session_id=agent-envbox webui=enabled-127.0.0.1:9100 "
       "nav_scope_mode=warn guardrail_mode=enforce",
       "info",
       {"QUORVALENT_API_URL=http://127.0.0.1:4", "QUORVALENT_MACHINE_LABEL=envbox"}},
  };
  // The data folder is removed and any settings file rewritten on each pass, so no case sees
  // another case's config.yaml.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    if (c.settings) {
      ASSERT_TRUE(MakeDirs(data_));
      ASSERT_TRUE(WriteFileAtomic(data_ + "/config.yaml", *c.settings));
    }
    ScopedEnv webui("QUORVALENT_WEBUI_ENABLED", c.webui_env);
    std::vector<std::string> names;
    for (const std::string& kv : c.env) names.push_back(kv.substr(0, kv.find('=')));
    // Declared after names, so these are destroyed first and restore their variables while the
    // name strings they were built from still exist.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (size_t i = 0; i < c.env.size(); ++i) {
      env.push_back(
          std::make_unique<ScopedEnv>(names[i].c_str(), c.env[i].substr(names[i].size() + 1)));
    }
    // --dry-run comes right after "run" and the case's own flags follow it, so no case connects to
    // anything.
    std::vector<std::string> args{"run", "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Call(RunService, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(DryRunLine(r.out), c.line);
    // The log level is global and outlives the command, so reading it afterwards shows which of
    // the settings file, the default and --verbose took effect.
    EXPECT_EQ(logging::LogLevel(), c.level);
  }
}

// A mode the run cannot read stops the service before it does anything,
// naming the file, the key, the value and what may be written; it never
// becomes the default in silence.
TEST_F(ServiceRunDryRunTest, ModeThatDoesNotParseStopsTheRun) {
  const std::string allowed = " is not a mode; write one of off, warn or enforce";
  const std::string runs_on =
      " (a quote left open runs on into the lines after it: close it on the same line)";
  struct Case {
    const char* settings;
    std::string refusal;  // after "settings file <path>: "
  };
  // Values are quoted as the run read them: a number becomes the text "2", and an empty string
  // stays empty rather than falling back to the default.
  const Case cases[] = {
      {"nav_scope_mode: enforced\n", "nav_scope_mode \"enforced\"" + allowed},
      {"nav_scope_mode: \"\"\n", "nav_scope_mode \"\"" + allowed},
      {"guardrail_mode: \"\"\n", "guardrail_mode \"\"" + allowed},
      {"guardrail_mode: strict\n", "guardrail_mode \"strict\"" + allowed},
      {"nav_scope_mode: 2\n", "nav_scope_mode \"2\"" + allowed},
      {"nav_scope_mode: \"enforce\nguardrail_mode: enforce\n",
       "nav_scope_mode \"enforce guardrail_mode: enforce \"" + allowed + runs_on},
      {"nav_scope_mode: enforce\nguardrail_mode: 'warn\nlog_level: debug\n",
       "guardrail_mode \"warn log_level: debug \"" + allowed + runs_on},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    std::filesystem::remove_all(data_);
    ASSERT_TRUE(MakeDirs(data_));
    ASSERT_TRUE(WriteFileAtomic(data_ + "/config.yaml", c.settings));
    // The refusal happens even under --dry-run and before the dry-run line is printed.
    Outcome r = Call(RunService, {"run", "--dry-run"});
    // A restart reads the same file: the unit is told not to restart.
    EXPECT_EQ(r.status, svc::kExitNoRestart);
    EXPECT_EQ(r.err, "service run: settings file " + data_ + "/config.yaml: " + c.refusal + "\n");
    EXPECT_EQ(r.out.find("dry-run"), std::string::npos) << r.out;
  }
}

TEST_F(ServiceRunDryRunTest, FlagErrorsAndHelp) {
  // A non-numeric port fails flag parsing: status 2, with the parser's message and the usage on
  // stderr.
  Outcome bad = Call(RunService, {"run", "--webui-port", "many"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("invalid value \"many\" for flag -webui-port"));
  EXPECT_THAT(bad.err, HasSubstr("Usage of service run:"));

  // Flag help exits 0 and goes to stderr, leaving stdout empty.
  Outcome help = Call(RunService, {"run", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, IsEmpty());
  EXPECT_THAT(help.err, HasSubstr("Broker WebSocket URL (default: $QUORVALENT_BROKER_URL or "));
}

TEST(WebUIEnvDisabledTest, OnlyFalseZeroOrNoSwitchesOff) {
  struct Case {
    const char* value;
    bool disabled;
  };
  // Values are trimmed and lowercased before the comparison, so " FALSE\n" counts as false. Only
  // false, 0 and no switch the dashboard off; off, n and disabled leave it on.
  const Case cases[] = {{nullptr, false}, {"", false},        {"false", true}, {" FALSE\n", true},
                        {"0", true},      {"no", true},       {" No ", true},  {"off", false},
                        {"n", false},     {"disabled", false}};
  for (const Case& c : cases) {
    ScopedEnv env("QUORVALENT_WEBUI_ENABLED", c.value);
    EXPECT_EQ(WebUIEnvDisabled(), c.disabled) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace qv::entry
