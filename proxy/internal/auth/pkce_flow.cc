// The browser flow: authorization code with PKCE, received on a loopback
// listener.
#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "proxy/base/held_secrets.h"
#include "proxy/base/lists.h"
#include "proxy/base/mutex.h"
#include "proxy/base/query.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/internal/auth/callback_server.h"
#include "proxy/internal/auth/internal.h"

namespace qv::auth {

Result<Tokens> PKCEConfig::Login(const Context& ctx) const {
  auto pair = NewPKCEPair();
  if (!pair) return Err(pair.error());
  auto state = internal::RandomURLText(16);
  if (!state) return Err(state.error());
  auto started = CallbackServer::Start(*state);
  if (!started) return Err(started.error());
  std::unique_ptr<CallbackServer> server = std::move(*started);
  // The listener goes away on every way out, after the exchange on success.
  struct Closer {
    CallbackServer* s;
    ~Closer() { s->Shutdown(); }
  } closer{server.get()};

  const std::string redirect = fmt::format("http://127.0.0.1:{}/callback", server->port());
  Values query{{"client_id", {client_id}},
               {"code_challenge", {pair->challenge}},
               {"code_challenge_method", {"S256"}},
               {"redirect_uri", {redirect}},
               {"response_type", {"code"}},
               {"scope", {JoinStrings(scopes, " ")}},
               {"state", {*state}}};
  if (!machine_label.empty()) query["machine_label"] = {machine_label};
  const std::string url = client.base_url + "/api/auth/proxy/authorize?" + EncodeValues(query);

  // The desktop opener is not waited for; when it ends with a failure
  // before the callback came, that failure ends the wait. The watch is
  // disarmed before the listener goes away, since the opener may outlive
  // this call.
  struct OpenerWatch {
    Mutex mu;
    CallbackServer* server QV_GUARDED_BY(mu) = nullptr;
  };
  auto watch = std::make_shared<OpenerWatch>();
  {
    MutexLock lock(watch->mu);
    watch->server = server.get();
  }
  struct Disarm {
    OpenerWatch* w;
    ~Disarm() {
      MutexLock lock(w->mu);
      w->server = nullptr;
    }
  } disarm{watch.get()};
  std::optional<StartedOpener> opener;
  // The user gave up (at any wait): an opener still waiting for the
  // browser goes too.
  struct KillOnCancel {
    const Context& ctx;
    std::optional<StartedOpener>& opener;
    ~KillOnCancel() {
      if (opener && ctx.Done()) opener->Kill();
    }
  } kill_on_cancel{ctx, opener};
  auto launch_error = [](const Error& cause) {
    return Error::WithCause(fmt::format("{}: {}", kErrBrowserLaunch.text, cause.message()),
                            Error(kErrBrowserLaunch));
  };
  Status opened = Ok();
  if (open_browser) {
    opened = open_browser(url);
  } else {
    auto launched = StartOpenURL(url, [watch, launch_error](Status outcome) {
      if (outcome) return;
      MutexLock lock(watch->mu);
      if (watch->server != nullptr) {
        watch->server->Offer(CallbackResult{.err = launch_error(outcome.error())});
      }
    });
    if (launched) {
      opener = std::move(*launched);
    } else {
      opened = Err(launched.error());
    }
  }
  if (!opened) {
    server->Shutdown();
    return Err(launch_error(opened.error()));
  }
  std::fputs("Opening browser for login\u2026\nWaiting for login callback.\n", stderr);
  std::fflush(stderr);

  auto got = server->Wait(ctx);
  if (!got) return Err(got.error());
  if (got->err) return Err(*got->err);
  if (got->code.empty()) return Err(kErrNoCode);
  if (got->state != *state) return Err("state mismatch \u2014 possible CSRF");

  // A refusal of the exchange may quote either.
  HoldSecret(got->code);
  HoldSecret(pair->verifier);
  constexpr std::string_view kTokenPath = "/api/auth/proxy/token";
  Values form{{"client_id", {client_id}},
              {"code", {got->code}},
              {"code_verifier", {pair->verifier}},
              {"grant_type", {"authorization_code"}},
              {"redirect_uri", {redirect}}};
  json::Value answer;
  if (auto posted = client.PostForm(ctx, kTokenPath, form, &answer); !posted) {
    return Err(posted.error());
  }
  auto decoded = internal::DecodeTokenAnswer(kTokenPath, answer);
  if (!decoded) return Err(decoded.error());
  return internal::TokensFromAnswer(kTokenPath, *decoded, client.WallNow(), machine_label, scopes);
}

}  // namespace qv::auth
