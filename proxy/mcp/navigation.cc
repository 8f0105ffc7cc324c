// chrome.navigate and chrome.take_screenshot: the two tools that load a URL
// the agent names, behind the scheme, host-scope and sensitive-area gates.

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "proxy/base/base64.h"
#include "proxy/base/log.h"
#include "proxy/base/quote.h"
#include "proxy/mcp/argument_checks.h"
#include "proxy/mcp/effects.h"
#include "proxy/mcp/gates.h"
#include "proxy/mcp/handlers.h"
#include "proxy/mcp/request_uri.h"

namespace qv::mcp {
namespace {

constexpr std::string_view kNavigate = "chrome.navigate";
constexpr std::string_view kTakeScreenshot = "chrome.take_screenshot";
// A live upload outlives the tool call that started it, so it carries a
// deadline of its own.
constexpr auto kLiveUploadTimeout = std::chrono::seconds(15);

// The upload of one live frame, after the tool call has returned.
void StartLiveUpload(const std::shared_ptr<ToolServerState>& s, std::string png) {
  std::shared_ptr<ToolServerState> state = s;
  s->run_background([state, png = std::move(png)] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLiveUploadTimeout);
    Result<std::string> url =
        UploadPNGViaTempFile(ctx, *state->uploader, state->session_id, png, kUploadContextLive);
    cancel();
    if (!url) {
      LogDebug("mcp: screenshot upload failed", {{"err", url.error().message()}});
      return;
    }
    state->trackers.last_uploaded_frame.Update(std::move(*url), state->Now());
  });
}

}  // namespace

CallToolResult HandleNavigate(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                              const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (auto refused = BrowserArgumentRefusal("chrome.navigate", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  std::string url = StrParam(req, "url");
  std::string load;
  if (auto blocked = PassNavigationGates(s, url, kNavigate, load)) return std::move(*blocked);

  std::string wait_until = StrParam(req, "wait_until");
  LogDebug("mcp: chrome.navigate", {{"url", url}, {"wait_until", wait_until}});
  // Only navigations inside the scope say anything about the target site.
  bool in_scope =
      !s.host_policy || s.host_policy->CheckHost(url).decision == navscope::DecisionAllow;

  Result<browser::NavigateResult> res = s.browser->Navigate(ctx, load, wait_until, 0);
  if (!res) {
    LogDebug("mcp: navigate error", {{"err", res.error().message()}});
    // A navigation the browser's own policies refused (a redirect off the
    // site, into a sensitive area) found the target answering.
    const std::string& msg = res.error().message();
    const bool refused = msg.find(navscope::kBlockedNavigationNotice) != std::string::npos ||
                         msg.find(guardrail::kBlockedRequestNotice) != std::string::npos;
    if (in_scope && !refused) s.trackers.outcome.RecordNavigationOutcome("unreachable", msg);
    s.trackers.last_effects.Update(kNavigate, {});
    return mcpserver::ErrorResult("navigate failed: " + res.error().message());
  }
  // A page that moved on at once is where the next calls act.
  s.trackers.current_url.Update(res->moved_to.empty() ? res->url : res->moved_to);
  s.trackers.last_effects.Update(kNavigate, res->effects);
  // The requested URL stands as the URL before, so a redirect to another
  // site is reported.
  ObserveScopeAfterInteraction(s, kNavigate, load, res->url);
  if (in_scope) {
    if (res->status.value_or(0) >= 400) {
      s.trackers.outcome.RecordNavigationOutcome("http_error",
                                                 fmt::format("HTTP {}", *res->status));
    } else {
      s.trackers.outcome.RecordNavigationOutcome("ok", "");
    }
  }
  std::optional<json::Value> outcome = SessionOutcomePayload(&s.trackers.outcome);
  const browser::NavigateResult& r = *res;
  return JSONResult(s.encoder, [&](json::Writer& w) {
    w.BeginObject().Field("url", r.url).Field("title", r.title);
    if (r.status) w.Field("status", *r.status);
    if (r.same_document) {
      w.Field("same_document", true)
          .Field("navigation_note",
                 "only the fragment changed: nothing was reloaded and the server was not asked "
                 "again, so the document, its state and its scripts are as they were");
    }
    if (!r.moved_to.empty()) {
      w.Field("moved_to", r.moved_to)
          .Field("navigation_note",
                 fmt::format("the page moved on at once by itself (a script or a refresh) to {}, "
                             "so the title of {} could not be read; call chrome.snapshot to see "
                             "the page it is on now",
                             r.moved_to, r.url));
    }
    if (r.download) {
      w.Key("download");
      browser::WriteJSON(w, *r.download);
    }
    if (outcome) w.Field("session_outcome", *outcome);
    browser::WriteEffectFields(w, r.effects);
    if (!r.effects.empty()) w.Field("notice", browser::EffectsNotice(r.effects));
    w.EndObject();
  });
}

CallToolResult HandleTakeScreenshot(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                                    const CallToolRequest& req) {
  ToolServerState& s = *sp;
  std::string url = StrParam(req, "url");
  bool full_page = BoolParam(req, "full_page");
  Result<std::string> png;
  // For a capture by URL: the address asked for, and where its page ended.
  std::string requested;
  std::string landed;
  std::string lost;
  double scale = 1;
  if (!url.empty()) {
    if (Status form = CheckRequestURI(url); !form) {
      return mcpserver::ErrorResult(fmt::format("invalid params: url {} is not a valid URI: {}",
                                                Quote(url), form.error().message()));
    }
    std::string load;
    if (auto blocked = PassNavigationGates(s, url, kTakeScreenshot, load)) {
      return std::move(*blocked);
    }
    LogDebug("mcp: chrome.take_screenshot (url)", {{"url", url}, {"full_page", full_page}});
    Result<browser::Capture> capture = s.browser->CaptureURL(ctx, load, full_page);
    if (capture) {
      png = std::move(capture->png);
      landed = std::move(capture->url);
      lost = std::move(capture->session_lost);
      scale = capture->scale;
      requested = std::move(load);
    } else {
      png = Err(capture.error());
    }
  } else {
    LogDebug("mcp: chrome.take_screenshot (current page)", {{"full_page", full_page}});
    Result<browser::Capture> capture = s.browser->CaptureCurrent(ctx, full_page);
    if (capture) {
      png = std::move(capture->png);
      scale = capture->scale;
    } else {
      png = Err(capture.error());
    }
  }
  if (!png) {
    LogDebug("mcp: screenshot error", {{"err", png.error().message()}});
    return mcpserver::ErrorResult("screenshot failed: " + png.error().message());
  }
  // A capture whose redirects led off the scope reached another host: it
  // is told like a page that went there, and the answer says so.
  std::string elsewhere;
  if (!landed.empty()) {
    ObserveScopeAfterInteraction(s, kTakeScreenshot, requested, landed);
    if (landed != requested && s.host_policy &&
        s.host_policy->CheckHost(landed).decision != navscope::DecisionAllow) {
      elsewhere = fmt::format(" — the page ended on {}, outside the session's target scope {}",
                              landed, Quote(s.host_policy->TargetHost()));
    }
  }
  if (!png->empty()) {
    if (s.PublishesSessionEvents()) s.sink->PublishScreenshot(s.session_id, *png, "image/png");
    if (s.uploader && !s.session_id.empty()) StartLiveUpload(sp, *png);
  }
  LogDebug("mcp: screenshot ok", {{"png_bytes", static_cast<int64_t>(png->size())}});
  if (!lost.empty()) elsewhere += " — " + lost;
  // The dashboard and the upload have the whole image; the agent gets it
  // only when it fits what a client and a model take.
  if (std::optional<std::string> refused = ImageTooLarge(*png, full_page)) {
    return mcpserver::ErrorResult(*refused + elsewhere);
  }
  // A page too long for one image came shrunk; the agent is told, so that
  // it reads sizes on the picture as the page's own times the factor.
  std::string scaled =
      scale < 1 ? fmt::format(", scaled to {:.2g} of the page's size to fit {} px a side", scale,
                              kMaxImageSide)
                : "";
  return mcpserver::ImageResult(
      fmt::format("Screenshot ({} bytes){}{}", png->size(), scaled, elsewhere), Base64Encode(*png),
      "image/png");
}

}  // namespace qv::mcp
