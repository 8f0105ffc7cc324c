// Error reporting for the root modes and the sentry-test command, and the
// build revision that both error reports and every log line carry.
//
// Reporting is set up only when SENTRY_DSN is set; until then (and when the
// client cannot start) captures are dropped and Flush has nothing to wait
// for. InitSentry runs once, before the tasks of a mode start; captures may
// then come from any thread.
#ifndef QV_INTERNAL_OBSERVABILITY_OBSERVABILITY_H_
#define QV_INTERNAL_OBSERVABILITY_OBSERVABILITY_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/base/error.h"

namespace qv::errorreport {
class Transport;
struct Event;
}  // namespace qv::errorreport

namespace qv::observability {

// How long the modes wait for pending reports before they end.
inline constexpr std::chrono::milliseconds kFlushTimeout{2000};

// Records the revision the program was built from, the fallback of
// ResolveGitCommit. The program calls it once at start, before any thread.
void SetBuiltInCommit(std::string_view commit);
// SOURCE_COMMIT trimmed when not blank, else GIT_COMMIT trimmed when not
// blank, else the built-in revision when it is a real one, else "unknown".
std::string ResolveGitCommit();
// Whether `commit` (trimmed, any case) is "", "head" or "unknown".
bool IsPlaceholderRevision(std::string_view commit);
// Logs the warning "build provenance unavailable" when `commit` is a
// placeholder; nothing otherwise.
void WarnIfUnresolved(std::string_view commit, std::string_view service);
// "quorvalent@" followed by the first 12 characters of `commit`.
std::string ReleaseName(std::string_view commit);
// The deployment stage, "dev" when there is none.
std::string EnvironmentName();

// Replaces the four credential headers of the event's request (exact keys
// "Authorization", "Cookie", "Set-Cookie", "Proxy-Authorization") with
// "[redacted]"; the hook every report passes. Always keeps the event.
bool RedactRequestHeaders(errorreport::Event& event);

// Sets up reporting for `service` from SENTRY_DSN; never fails (problems
// are only logged). A second call replaces the first client.
void InitSentry(std::string_view service);
// The same over the given transport (null: HTTP).
void InitSentry(std::string_view service, std::shared_ptr<errorreport::Transport> transport);

// Whether reporting is on.
bool Enabled();

// Reports `err` as an exception; returns the event id, "" when reporting
// is off or the report was dropped.
std::string CaptureError(const Error& err);
// Reports an exception with the given text.
std::string CaptureException(std::string_view text);

// Waits up to `timeout` for pending reports; true when none is left.
bool Flush(std::chrono::milliseconds timeout = kFlushTimeout);

// How many reports the service has accepted since InitSentry (0 when
// reporting is off). A report that failed or was dropped does not count.
size_t DeliveredCount();

// Stops reporting: what is still queued is dropped. Call Flush first.
void Close();

}  // namespace qv::observability

#endif  // QV_INTERNAL_OBSERVABILITY_OBSERVABILITY_H_
