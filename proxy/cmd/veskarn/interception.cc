#include "proxy/cmd/veskarn/interception.h"

#include <chrono>

#include "proxy/base/ascii.h"
#include "proxy/base/log.h"
#include "proxy/cmd/veskarn/limits.h"

namespace qv::veskarn {

namespace {

using std::chrono::milliseconds;
namespace pw = qv::playwright;

// Refusals kept for pages that never asked for theirs (tabs closed early).
constexpr size_t kMaxRefusals = 64;
// Frames whose kind is remembered before the memory starts over.
constexpr size_t kMaxFrames = 4096;

// What is paused: main-frame documents (the scope), and every request that
// may change state (the guardrail); documents are paused for both.
constexpr int kPauseDocuments = 1;
constexpr int kPauseMutating = 2;

// The requests a policy can refuse, paused before they are sent; each
// redirect hop is paused again, at the address the browser resolved for it.
// The scope judges main-frame documents only, the guardrail state-changing
// methods only, which the Fetch standard allows for documents (forms),
// fetch and XHR, beacons and pings, reports, and what the browser files as
// "other"; scripts, styles, images, fonts, media, manifests, text tracks,
// event streams, prefetches and sockets are always fetched with GET and go
// on without a pause, so the pages the policies allow load as fast as
// without them.
json::Value PausePatterns(int kinds) {
  json::Array patterns;
  auto pause = [&](const char* type) {
    patterns.push_back(
        json::Object{{"urlPattern", "*"}, {"resourceType", type}, {"requestStage", "Request"}});
  };
  pause("Document");
  if (kinds & kPauseMutating) {
    for (const char* type : {"XHR", "Fetch", "Ping", "CSPViolationReport", "Other"}) pause(type);
  }
  return json::Object{{"patterns", std::move(patterns)}};
}

std::string StringAt(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

}  // namespace

std::string RefusedRequestKey(std::string_view method, std::string_view url) {
  std::string key = ToUpperASCII(method);
  key += ' ';
  key += url;
  return key;
}

Status Interception::Attach(const std::shared_ptr<pw::Browser>& browser) {
  Result<std::shared_ptr<pw::CDPSession>> cdp =
      browser->NewBrowserCDPSession(Context::Background(), kSetupTimeout);
  if (!cdp) return Err(Wrap(cdp.error(), "open the browser's request interception"));
  std::weak_ptr<pw::CDPSession> weak = *cdp;
  (*cdp)->on_event.Add([this, weak](const std::string& method, const json::Value& params) {
    if (std::shared_ptr<pw::CDPSession> s = weak.lock(); s && s == Current()) {
      OnEvent(method, params);
    }
  });
  {
    MutexLock lock(mu_);
    cdp_ = *cdp;
    pausing_ = 0;
    frames_.clear();
    refusals_.clear();
  }
  // The browser tells of every page and frame target as it makes it: a
  // paused document is then known as a page's own or a frame's without a
  // question per frame, and a tab is known from the moment it exists, before
  // its driver object does.
  if (Result<json::Value> r = (*cdp)->Send(Context::Background(), "Target.setDiscoverTargets",
                                           json::Object{{"discover", true}}, kSetupTimeout);
      !r) {
    LogWarn("veskarn: the browser does not tell of its targets; frames are asked for one by one",
            {{"err", r.error().message()}});
  }
  return Refresh();
}

std::shared_ptr<pw::CDPSession> Interception::Current() {
  MutexLock lock(mu_);
  return cdp_;
}

Status Interception::Refresh() {
  std::shared_ptr<pw::CDPSession> cdp;
  const int want = (policies_.DecidesScope() ? kPauseDocuments : 0) |
                   (policies_.DecidesGuardrail() ? kPauseDocuments | kPauseMutating : 0);
  {
    MutexLock lock(mu_);
    if (!cdp_ || pausing_ == want) return Ok();
    cdp = cdp_;
  }
  // Off means off: without anything to decide the browser runs with no
  // interception at all. A new Fetch.enable replaces the patterns before.
  Result<json::Value> r =
      want != 0
          ? cdp->Send(Context::Background(), "Fetch.enable", PausePatterns(want), kSetupTimeout)
          : cdp->Send(Context::Background(), "Fetch.disable", json::Object{}, kSetupTimeout);
  if (!r) return Err(Wrap(r.error(), want != 0 ? "pause the browser's requests" : "stop pausing"));
  MutexLock lock(mu_);
  if (cdp_ == cdp) pausing_ = want;
  return Ok();
}

Result<std::string> Interception::FrameIdOf(const std::shared_ptr<pw::Page>& page) {
  std::shared_ptr<pw::BrowserContext> bctx = page->GetContext();
  if (!bctx) return Err("the page has no browser context");
  const Context ctx = Context::Background();
  Result<std::shared_ptr<pw::CDPSession>> cdp = bctx->NewCDPSession(ctx, *page, kSetupTimeout);
  if (!cdp) return Err(cdp.error());
  Result<json::Value> info =
      (*cdp)->Send(ctx, "Target.getTargetInfo", json::Object{}, kSetupTimeout);
  // A session that will not detach ends with its page.
  IgnoreError((*cdp)->Detach(ctx, kSetupTimeout));
  if (!info) return Err(info.error());
  const json::Value* ti = info->Find("targetInfo");
  std::string id = ti != nullptr ? StringAt(*ti, "targetId") : "";
  if (id.empty()) return Err("the browser names no target for the page");
  return id;
}

void Interception::SetCurrentPage(const std::string& frame_id) {
  MutexLock lock(mu_);
  current_page_ = frame_id;
}

void Interception::SetCapturePage(const std::string& frame_id) {
  MutexLock lock(mu_);
  capture_page_ = frame_id;
}

std::optional<Refusal> Interception::TakeRefusal(const std::string& frame_id) {
  MutexLock lock(mu_);
  auto it = refusals_.find(frame_id);
  if (it == refusals_.end()) return std::nullopt;
  Refusal r = std::move(it->second);
  refusals_.erase(it);
  return r;
}

void Interception::NoteRefusal(const std::string& frame_id, Refusal r) {
  MutexLock lock(mu_);
  if (refusals_.size() >= kMaxRefusals && !refusals_.contains(frame_id)) {
    refusals_.erase(refusals_.begin());
  }
  refusals_[frame_id] = std::move(r);
}

std::optional<bool> Interception::KnownMainFrame(const std::string& frame_id) {
  MutexLock lock(mu_);
  auto it = frames_.find(frame_id);
  if (it == frames_.end()) return std::nullopt;
  return it->second.main;
}

void Interception::RememberFrame(const std::string& frame_id, bool main, std::string context) {
  MutexLock lock(mu_);
  if (frames_.size() >= kMaxFrames) frames_.clear();
  Frame& f = frames_[frame_id];
  f.main = main;
  if (!context.empty()) f.context = std::move(context);
}

void Interception::OnEvent(const std::string& method, const json::Value& params) {
  if (method == "Fetch.requestPaused") {
    OnPaused(params);
  } else if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    if (const json::Value* info = params.Find("targetInfo")) OnTarget(*info);
  } else if (method == "Target.targetDestroyed") {
    MutexLock lock(mu_);
    frames_.erase(StringAt(params, "targetId"));
  }
}

void Interception::OnTarget(const json::Value& info) {
  const std::string id = StringAt(info, "targetId");
  const std::string type = StringAt(info, "type");
  if (id.empty() || (type != "page" && type != "iframe")) return;
  const std::string context = StringAt(info, "browserContextId");
  bool tab = false;
  {
    MutexLock lock(mu_);
    const bool known = frames_.contains(id);
    if (frames_.size() >= kMaxFrames) frames_.clear();
    Frame& f = frames_[id];
    f.main = type == "page";
    if (!context.empty()) f.context = context;
    // A page new in the worker's page's browser context is a tab that page
    // opened (by script, a link or form target, or a middle-click), told
    // here the moment it exists, so that the click that opened it finds it
    // however long the driver takes to hand over its page.
    if (!known && f.main && id != current_page_ && id != capture_page_ && !context.empty()) {
      auto own = frames_.find(current_page_);
      tab = own != frames_.end() && own->second.context == context;
    }
  }
  if (tab) {
    std::string url = StringAt(info, "url");
    if (url.empty()) url = "about:blank";
    session_.RecordPopup({std::move(url), false, session_.CurrentCallInfo().generation, id, false});
  }
}

// Runs on the driver's reader thread; every answer goes out without
// waiting, so one slow request never holds up the others.
void Interception::OnPaused(const json::Value& params) {
  std::shared_ptr<pw::CDPSession> cdp = Current();
  if (!cdp) return;
  Paused p;
  p.request_id = StringAt(params, "requestId");
  p.frame_id = StringAt(params, "frameId");
  if (const json::Value* req = params.Find("request")) {
    p.facts.method = StringAt(*req, "method");
    // Without the fragment: the decision is about what the server receives.
    p.facts.url = StringAt(*req, "url");
  }
  p.facts.navigation = StringAt(params, "resourceType") == "Document";
  if (!p.facts.navigation || p.frame_id.empty()) {
    Decide(cdp, p);
    return;
  }
  if (std::optional<bool> main = KnownMainFrame(p.frame_id)) {
    p.facts.main_frame = *main;
    Decide(cdp, p);
    return;
  }
  // A page's main frame is the page's target and has its id; a frame the
  // browser names no target for, or a frame target, is a sub-frame.
  cdp->SendAsync("Target.getTargetInfo", json::Object{{"targetId", p.frame_id}}, kAnswerTimeout,
                 [this, cdp, p](Result<json::Value> r) mutable {
                   const json::Value* ti = r ? r->Find("targetInfo") : nullptr;
                   p.facts.main_frame = ti != nullptr && StringAt(*ti, "type") == "page";
                   RememberFrame(p.frame_id, p.facts.main_frame,
                                 ti != nullptr ? StringAt(*ti, "browserContextId") : "");
                   Decide(cdp, p);
                 });
}

void Interception::Decide(const std::shared_ptr<pw::CDPSession>& cdp, const Paused& p) {
  RouteDecision d = policies_.DecideRoute(p.facts);
  for (const LogLine& l : d.logs) LogWarn(l.msg, l.attrs);
  for (const Notice& n : d.notices) session_.AppendConsole(n.level, n.text);
  if (d.refused) session_.NoteRefusedRequest(*d.refused);
  bool cancel = false;
  if (p.facts.navigation && p.facts.main_frame) {
    bool tab = false;
    {
      MutexLock lock(mu_);
      cancel = p.frame_id == current_page_;
      tab = !cancel && p.frame_id != capture_page_;
    }
    const uint64_t generation = session_.CurrentCallInfo().generation;
    if (tab) session_.RecordPopup({p.facts.url, d.abort, generation, p.frame_id, d.abort});
    if (d.abort) {
      NoteRefusal(p.frame_id,
                  {generation, p.facts.url, d.notices.empty() ? "" : d.notices.back().text});
    }
  }
  if (!d.abort) {
    cdp->SendAsync("Fetch.continueRequest", json::Object{{"requestId", p.request_id}},
                   kAnswerTimeout);
    return;
  }
  // The request's failure is the policy's own answer; the network notes
  // leave it out.
  session_.MarkAborted(RefusedRequestKey(p.facts.method, p.facts.url));
  // A cancelled navigation commits nothing: the worker's page keeps the
  // document and address it shows. A tab or the capture page shows the
  // browser's own "blocked" page instead.
  cdp->SendAsync("Fetch.failRequest",
                 json::Object{{"requestId", p.request_id},
                              {"errorReason", cancel ? "Aborted" : "BlockedByClient"}},
                 kAnswerTimeout);
}

}  // namespace qv::veskarn
