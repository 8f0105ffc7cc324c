/*
 * Builds argv and an environment for the proxy binary in tunnel or service-run mode, lets
 * extra_env override defaults by name, and merges the result onto this process's environment
 * through ChildEnv before starting a RunningProgram.
 */
#include "proxy/testing/tunnelmodes/tunnel_modes.h"

#include "proxy/testing/support/programs.h"

namespace qv::testsupport {

std::string TunnelModeName(TunnelMode mode) {
  return mode == TunnelMode::kTunnel ? "Tunnel" : "ServiceRun";
}

std::string DataDirOf(const std::string& dir) { return dir + "/data"; }

std::unique_ptr<RunningProgram> StartInTunnelMode(TunnelMode mode, const std::string& broker_url,
                                                  const std::string& dir,
                                                  const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = {"QUORVALENT_DEV_BEARER=dev-token",
                                  "QUORVALENT_VESKARN=" + BuildPath("tests/fake_veskarn"),
                                  "SENTRY_DSN=",
                                  "HOME=" + dir,
                                  "XDG_CONFIG_HOME=" + dir + "/.config",
                                  "QUORVALENT_DATA_DIR=" + DataDirOf(dir),
                                  "QUORVALENT_API_URL=http://127.0.0.1:1",
                                  "QUORVALENT_DISABLE_UPDATE_CHECK=1",
                                  "QUORVALENT_MACHINE_LABEL=testbox"};
  std::vector<std::string> argv = {BuildPath("bin/quorvalent-proxy")};
  if (mode == TunnelMode::kTunnel) {
    // Tunnel mode takes the broker and the data folder on its command line; service run reads both
    // from the environment.
    argv.insert(argv.end(), {"--tunnel", "--test-token-from-env", "--broker-url", broker_url,
                             "--session-id", "conn-1", "--data-dir", DataDirOf(dir)});
  } else {
    argv.insert(argv.end(), {"service", "run", "--no-webui"});
    env.push_back("QUORVALENT_BROKER_URL=" + broker_url);
  }
  // A later NAME= replaces an earlier one.
  for (const std::string& kv : extra_env) {
    // The name keeps its '=', so overriding "HOME=" leaves a "HOMEDIR=" entry alone.
    const std::string name = kv.substr(0, kv.find('=') + 1);
    // Removes the default and any earlier extra of that name, so the last one given wins.
    std::erase_if(env, [&name](const std::string& e) { return e.starts_with(name); });
    env.push_back(kv);
  }
  // ChildEnv puts these entries in place of this process's variables of the same names.
  return std::make_unique<RunningProgram>(argv, ChildEnv(env));
}

}  // namespace qv::testsupport
