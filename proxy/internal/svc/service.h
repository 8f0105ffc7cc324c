// The long-running service behind `quorvalent-proxy service run`: it signs
// in with the stored login (or a static bearer), keeps the broker tunnel up,
// opens a fresh knowledge store, policies and tool server for every session
// the broker announces, and runs the local dashboard beside it.
//
// Run builds every part in a fixed order and, on every way out, stops the
// parts it built in the reverse order. RunLinux adds the signal handling of
// the real program. Both block the calling thread for the life of the
// service.
#ifndef QV_INTERNAL_SVC_SERVICE_H_
#define QV_INTERNAL_SVC_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/log.h"

namespace qv::svc {

// The built-in cloud endpoints, used when neither the configuration nor the
// environment names one.
inline constexpr std::string_view kDefaultAPIURL = "https://api.quorvalent.com";
inline constexpr std::string_view kDefaultBrokerURL = "wss://broker.quorvalent.com/proxy/connect";

// How long the service waits before it dials again after the broker refused
// it in a way a prompt redial only meets again (another session under this
// label, a request it calls malformed, a refused static bearer); a random
// part of up to half as much again is added, so two machines that refuse
// each other do not keep meeting.
inline constexpr std::chrono::minutes kRejoinWait{3};

// The failure of a run that a restart would only meet again (settings the
// service cannot use, a login without the tunnel scope): `service run`
// exits with kExitNoRestart for it, a status its unit does not restart on.
inline const Sentinel kErrNoRestart{"svc: a restart would not help"};
inline constexpr int kExitNoRestart = 78;

// The dashboard's switch and address.
struct WebUIOptions {
  bool enabled = false;
  int64_t port = 0;
  // Empty: the dashboard's own default host (loopback).
  std::string bind_host;
};

// The service's settings, passed by value. Empty fields get their defaults
// inside Run (see each field).
struct Config {
  // QUORVALENT_API_URL, else kDefaultAPIURL.
  std::string api_url;
  // QUORVALENT_BROKER_URL, else kDefaultBrokerURL.
  std::string broker_url;
  // DefaultMachineLabel().
  std::string label;
  // "auto", "keyring" or "file"; "auto".
  std::string storage;
  // paths::DataDir().
  std::string data_dir;
  // The tunnel connection's own session id; "agent-" + label.
  std::string session_id;
  WebUIOptions webui;
  // Every line of the run goes here; null: the process's logger.
  std::shared_ptr<Logger> logger;
  // A static bearer token that replaces the stored login when not empty.
  std::string bearer_override;
  // The policy modes as configured (parsed, and defaulted with a warning
  // when invalid, by Run).
  std::string nav_scope_mode;
  std::string guardrail_mode;
  // The program's version, for the update check.
  std::string version;
  // The wait before a redial after a refusal no prompt redial cures; zero:
  // kRejoinWait.
  std::chrono::nanoseconds rejoin_wait{0};
};

// Runs the service under a context that the first SIGINT or SIGTERM
// cancels; Run's result. SIGINT and SIGTERM must already be blocked in every
// thread (see SignalWatcher) or be blocked by this call before any thread
// starts.
Status RunLinux(Config cfg);

// Builds, serves and stops the service. Success when the tunnel loop ended
// because `ctx` ended; otherwise the first fatal error ("svc: ..."), which
// wraps kErrNoRestart when a restart would meet it again. What a restart
// cannot cure but time can (no stored login, a refused login, the broker's
// refusals) is waited out instead: the service stays up, records why
// (ReadServiceWaiting, the dashboard) and goes on when the cause is gone.
Status Run(const Context& ctx, Config cfg);

}  // namespace qv::svc

#endif  // QV_INTERNAL_SVC_SERVICE_H_
