// The device flow: a user code shown on the terminal, approved in any
// browser, while the program polls the token endpoint.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "proxy/base/lists.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/auth/internal.h"

namespace qv::auth {
namespace {

// Polling starts at kDefaultInterval; each slow_down adds kSlowDownStep and is capped at
// kMaxInterval, while a larger interval from the server is used as given until the first
// slow_down.
constexpr std::string_view kDeviceCodePath = "/api/auth/proxy/device/code";
constexpr std::string_view kDeviceTokenPath = "/api/auth/proxy/device/token";
constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::chrono::seconds kDefaultInterval{5};
constexpr std::chrono::seconds kSlowDownStep{5};
constexpr std::chrono::seconds kMaxInterval{60};

}  // namespace

// Blocks for d unless the context ends first, then returns the context's error, or kCanceled when
// the context reports none.
Status ContextSleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(d))) {
    return Err(ctx.Err().value_or(Error(kCanceled)));
  }
  return Ok();
}

Result<Tokens> DeviceConfig::Login(const Context& ctx) const {
  // The clock and sleep hooks are optional; unset, the real clock and ContextSleep are used, which
  // lets tests run the whole flow on fake time.
  auto clock_now = [this] { return now ? now() : RealClock().Now(); };
  auto pause = [this](const Context& c, std::chrono::nanoseconds d) {
    return sleep ? sleep(c, d) : ContextSleep(c, d);
  };
  std::ostream& prompt = out != nullptr ? *out : std::cerr;

  Values form{{"client_id", {client_id}}, {"scope", {JoinStrings(scopes, " ")}}};
  if (!machine_label.empty()) form["machine_label"] = {machine_label};
  json::Value answer;
  // A failed device-code request is returned unchanged, before anything is printed, so the user
  // sees no prompt without a code.
  if (auto posted = client.PostForm(ctx, kDeviceCodePath, form, &answer); !posted) {
    return Err(posted.error());
  }
  auto start = internal::DecodeDeviceStart(kDeviceCodePath, answer);
  if (!start) return Err(start.error());
  // A missing interval, and one that would poll without pause, both mean
  // the usual five seconds.
  std::chrono::nanoseconds wait =
      start->interval > 0 ? std::chrono::nanoseconds(
                                std::chrono::seconds(std::min<int64_t>(start->interval, 1 << 30)))
                          : std::chrono::nanoseconds(kDefaultInterval);

  // The server's texts go to the user's terminal.
  prompt << fmt::format("\nOpen {} and enter code: {}\n",
                        internal::Printable(start->verification_uri),
                        internal::Printable(start->user_code));
  if (!start->verification_uri_complete.empty()) {
    prompt << fmt::format("Or open directly: {}\n",
                          internal::Printable(start->verification_uri_complete));
  }
  prompt << fmt::format("Waiting for approval (expires in {} s)\u2026\n\n", start->expires_in);
  prompt.flush();

  // The code's lifetime is clamped between 0 and 2^30 seconds; with 0, or no expires_in, the
  // deadline equals now and the loop ends with kErrExpiredToken before any poll.
  const SystemTime deadline = clock_now() + std::chrono::seconds(std::max<int64_t>(
                                                0, std::min<int64_t>(start->expires_in, 1 << 30)));
  Values poll{{"client_id", {client_id}},
              {"device_code", {start->device_code}},
              {"grant_type", {std::string(kDeviceGrantType)}}};
  for (;;) {
    // Checked before each sleep: with expires_in 12 and interval 5 the polls go out at 5, 10 and
    // 15 seconds, and the check at 15 ends the flow.
    if (!(clock_now() < deadline)) return Err(kErrExpiredToken);
    // Every poll, the first included, follows a full wait; a cancelled context ends the flow here
    // with its error.
    if (auto slept = pause(ctx, wait); !slept) return Err(slept.error());
    json::Value got;
    Status posted = client.PostForm(ctx, kDeviceTokenPath, poll, &got);
    if (posted) {
      auto decoded = internal::DecodeTokenAnswer(kDeviceTokenPath, got);
      if (!decoded) return Err(decoded.error());
      // The expiry counts from the clock at the successful poll, not from the start of the flow.
      return internal::TokensFromAnswer(kDeviceTokenPath, *decoded, clock_now(), machine_label,
                                        scopes);
    }
    auto oe = AsOAuthError(posted.error());
    // Errors that are not OAuth answers, such as an HTTP 503, are returned unchanged.
    if (!oe) return Err(posted.error());
    if (oe->code == "authorization_pending") continue;
    if (oe->code == "slow_down") {
      // Example: interval 58 becomes min(63, 60) = 60; interval 90 is used once, then drops to 60.
      wait = std::min<std::chrono::nanoseconds>(wait + kSlowDownStep, kMaxInterval);
      continue;
    }
    if (oe->code == "access_denied") return Err(kErrAccessDenied);
    if (oe->code == "expired_token") return Err(kErrExpiredToken);
    return Err(posted.error());
  }
}

}  // namespace qv::auth
