/*
 * Keeps one process-wide error-reporting client behind a mutex. InitSentry builds that client from
 * SENTRY_DSN, the resolved revision, the release name and the stage, and swaps it in. The capture,
 * flush and count calls take a shared_ptr copy under the lock and then use it outside the lock, so
 * a concurrent InitSentry or Close cannot free a client while a call is still using it. The
 * revision comes from SOURCE_COMMIT, then GIT_COMMIT, then the value stored by SetBuiltInCommit.
 */
#include "proxy/internal/observability/observability.h"

#include <mutex>
#include <utility>

#include "proxy/base/ascii.h"
#include "proxy/base/env.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/base/space.h"
#include "proxy/internal/config/config.h"
#include "proxy/lib/errorreport/errorreport.h"

namespace qv::observability {

namespace {

constexpr std::string_view kReleasePrefix = "quorvalent@";
// For example, a 40-character commit gives "quorvalent@0123456789ab". A shorter one such as "abc"
// is kept whole, because substr clamps to the string's length.
constexpr size_t kReleaseCommitChars = 12;
constexpr std::string_view kRedacted = "[redacted]";

// The mutex guards only the pointer; the client's own calls run outside it.
struct State {
  Mutex mu;
  std::shared_ptr<errorreport::Client> client QV_GUARDED_BY(mu);
};

State& G() {
  // Never destroyed: a mode may still capture while the process exits.
  static State* s = new State();
  return *s;
}

// Returns a copy, so the caller keeps the client alive after the lock is released even if Close or
// InitSentry swaps it out meanwhile.
std::shared_ptr<errorreport::Client> CurrentClient() {
  State& s = G();
  MutexLock l(s.mu);
  return s.client;
}

// Starts empty, which counts as a placeholder, so ResolveGitCommit falls through to "unknown"
// until SetBuiltInCommit stores a real value.
std::string& BuiltInCommit() {
  static std::string* commit = new std::string();
  return *commit;
}

std::string EnvTrimmed(const char* name) { return std::string(TrimSpace(EnvValue(name))); }

}  // namespace

void SetBuiltInCommit(std::string_view commit) { BuiltInCommit() = std::string(TrimSpace(commit)); }

std::string ResolveGitCommit() {
  // The environment values are not checked for placeholders: a SOURCE_COMMIT of " HEAD " yields
  // "HEAD" and still wins over the built-in revision.
  if (std::string v = EnvTrimmed("SOURCE_COMMIT"); !v.empty()) return v;
  if (std::string v = EnvTrimmed("GIT_COMMIT"); !v.empty()) return v;
  if (const std::string& built = BuiltInCommit(); !IsPlaceholderRevision(built)) return built;
  return "unknown";
}

bool IsPlaceholderRevision(std::string_view commit) {
  // Trimming and lowercasing make " HeAd " and "Unknown" count as placeholders too.
  const std::string v = ToLowerASCII(TrimSpace(commit));
  return v.empty() || v == "head" || v == "unknown";
}

void WarnIfUnresolved(std::string_view commit, std::string_view service) {
  if (!IsPlaceholderRevision(commit)) return;
  LogWarn("build provenance unavailable",
          {{"service", service},
           {"resolved_commit", commit},
           {"consequence", "Sentry release attribution and log release tags will be meaningless"},
           {"see", "README.md, section \"Build values\""}});
}

std::string ReleaseName(std::string_view commit) {
  std::string out(kReleasePrefix);
  out.append(commit.substr(0, kReleaseCommitChars));
  return out;
}

std::string EnvironmentName() {
  std::string stage = config::Stage();
  // An empty stage maps to "dev".
  return stage.empty() ? "dev" : stage;
}

bool RedactRequestHeaders(errorreport::Event& event) {
  if (!event.request) return true;
  // Lookups are exact-case, so a lowercase "cookie" header is left as it is. Returning true means
  // the event is always sent.
  for (const char* key : {"Authorization", "Cookie", "Set-Cookie", "Proxy-Authorization"}) {
    auto it = event.request->headers.find(key);
    if (it != event.request->headers.end()) it->second = kRedacted;
  }
  return true;
}

void InitSentry(std::string_view service) { InitSentry(service, nullptr); }

void InitSentry(std::string_view service, std::shared_ptr<errorreport::Transport> transport) {
  const std::string dsn = EnvValue("SENTRY_DSN");
  if (dsn.empty()) {
    LogInfo("sentry disabled", {{"service", service}, {"reason", "SENTRY_DSN unset"}});
    return;
  }
  // The revision is resolved only once a DSN is present, so a run with reporting off logs no
  // provenance warning.
  const std::string commit = ResolveGitCommit();
  WarnIfUnresolved(commit, service);
  const std::string release = ReleaseName(commit);
  const std::string env = EnvironmentName();

  errorreport::Options opts;
  opts.dsn = dsn;
  opts.release = release;
  opts.environment = env;
  opts.attach_stacktrace = true;
  // About one in ten traces is sampled.
  opts.traces_sample_rate = 0.1;
  opts.before_send = RedactRequestHeaders;
  opts.transport = std::move(transport);
  Result<std::unique_ptr<errorreport::Client>> client = errorreport::Client::New(std::move(opts));
  // On failure the previously installed client, if any, stays in place.
  if (!client) {
    LogError("sentry init failed", {{"err", client.error().message()}});
    return;
  }
  (*client)->SetTag("service", std::string(service));
  std::shared_ptr<errorreport::Client> old;
  {
    State& s = G();
    MutexLock l(s.mu);
    // The mutex is held only for the pointer swap; the old client is closed after the lock is
    // released, so captures waiting on the mutex are not held up by that Close.
    old = std::exchange(s.client, std::shared_ptr<errorreport::Client>(std::move(*client)));
  }
  if (old) old->Close();
  LogInfo("sentry initialized", {{"service", service}, {"release", release}, {"env", env}});
}

bool Enabled() { return CurrentClient() != nullptr; }

std::string CaptureError(const Error& err) {
  std::shared_ptr<errorreport::Client> c = CurrentClient();
  return c ? c->CaptureError(err) : "";
}

std::string CaptureException(std::string_view text) {
  std::shared_ptr<errorreport::Client> c = CurrentClient();
  return c ? c->CaptureException("error", text) : "";
}

bool Flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<errorreport::Client> c = CurrentClient();
  // With no client nothing can be pending, so this reports success.
  return c ? c->Flush(timeout) : true;
}

size_t DeliveredCount() {
  std::shared_ptr<errorreport::Client> c = CurrentClient();
  return c ? c->SentCount() : 0;
}

void Close() {
  std::shared_ptr<errorreport::Client> c;
  {
    State& s = G();
    MutexLock l(s.mu);
    // Clearing the pointer first makes later captures return "" while the old client is closed.
    // Callers already holding a copy keep it until they release it.
    c = std::exchange(s.client, nullptr);
  }
  if (c) c->Close();
}

}  // namespace qv::observability
