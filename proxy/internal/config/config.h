// The settings file config.yaml: its model, the built-in defaults, reading,
// checking and writing, plus the deployment stage from QUORVALENT_ENV.
//
// The service reads the file at start, the settings page reads and writes it
// while the service runs, the root modes read their two policy modes from
// their own data folder. Every function here is safe from any thread; saves
// of the process are serialised, so two at the same moment never interleave.
#ifndef QV_INTERNAL_CONFIG_CONFIG_H_
#define QV_INTERNAL_CONFIG_CONFIG_H_

#include <string>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/internal/policymode/policymode.h"

namespace qv::config {

// The "webui" mapping of the file.
struct WebUIConfig {
  int port = 9100;
  bool enabled = true;

  friend bool operator==(const WebUIConfig&, const WebUIConfig&) = default;
};

// The whole file; the member initialisers are the built-in defaults.
struct Config {
  WebUIConfig webui;
  std::string log_level = "info";
  // Shown and saved by the settings page; nothing else reads it.
  bool headless = true;
  std::string nav_scope_mode = "warn";
  std::string guardrail_mode = "enforce";

  // Nothing when every rule holds, else the message of the first rule that
  // fails (port range, log level, navigation-scope mode, guardrail mode).
  Status Validate() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The two policy modes a run applies, read from the settings' texts.
struct PolicyModes {
  policymode::Mode nav_scope = policymode::Mode::kWarn;
  policymode::Mode guardrail = policymode::Mode::kEnforce;
};

// The modes `cfg` sets, each read as the run reads it (white space around
// it and letter case aside), or the refusal of the first one that names no
// mode: its key, its value and the allowed values. A mode is applied or
// refused, never replaced by a default: a typo must not weaken a policy.
Result<PolicyModes> ReadPolicyModes(const Config& cfg);

// The built-in defaults.
Config Defaults();

// The settings file inside `dir`: "<dir>/config.yaml".
std::string Path(std::string_view dir);

// The settings of `dir`: the defaults when the file does not exist, the
// file's keys over the defaults otherwise (absent keys keep their default,
// unknown keys are ignored). A read failure other than a missing file is
// returned unchanged; a file that does not decode fails with
// "parse config.yaml: <reason>". The values are not validated.
Result<Config> Load(std::string_view dir);

// Load(dir), or the built-in defaults when the file cannot be read or
// decoded (the service's start-up reads the file this way).
Config LoadOrDefaults(std::string_view dir);

// Validates `cfg` (its error is returned unchanged, before the disk is
// touched), creates `dir` (0700) when needed and replaces config.yaml
// atomically with every key written (mode 0600).
Status Save(std::string_view dir, const Config& cfg);

// The deployment stage from QUORVALENT_ENV: "prod", "staging", "test" or
// "dev" for their known spellings (trimmed, any case), "" when unset or
// blank, and the raw value for anything else (with a warning logged through
// the process's logger).
std::string Stage();

}  // namespace qv::config

#endif  // QV_INTERNAL_CONFIG_CONFIG_H_
