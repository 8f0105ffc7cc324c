#include "proxy/cmd/veskarn/interception.h"

#include <chrono>

#include "proxy/base/ascii.h"
#include "proxy/base/log.h"
#include "proxy/cmd/veskarn/limits.h"
#include "proxy/cmd/veskarn/prefilter.h"

namespace qv::veskarn {

namespace {

using std::chrono::milliseconds;
namespace pw = qv::playwright;

// Refusals kept for pages that never asked for theirs (tabs closed early).
constexpr size_t kMaxRefusals = 64;
// Frames whose kind is remembered before the memory starts over.
constexpr size_t kMaxFrames = 4096;

std::string StringAt(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

// An address no request ever has (the browser fetches no about: page from
// the network): what is paused while nothing is to be decided.
constexpr std::string_view kPausesNothing = "about:quorvalent-pauses-nothing";

const std::vector<guardrail::CompiledPattern> kNoPatterns;

}  // namespace

// The requests a policy can refuse, paused before they are sent; each
// redirect hop is matched again, at the address the browser resolved for
// it. The scope judges every main-frame document and prefetch (the browser
// pauses documents of every frame alike; sub-frames are let go at once),
// the guardrail every request whose address could spell one of its paths.
json::Value PausePatterns(const Policies& policies) {
  json::Array patterns;
  // A null `type` pauses every kind of request at that address.
  auto pause = [&](std::string_view url, const char* type) {
    json::Object p;
    p["urlPattern"] = std::string(url);
    p["requestStage"] = "Request";
    if (type != nullptr) p["resourceType"] = type;
    patterns.push_back(std::move(p));
  };
  // The browser files prefetches as "other", or (a Link header's or a link
  // element's) as "fetch" beside the pages' own fetch() calls: those are
  // paused where they leave the target's host, so a page's calls to its own
  // host, uploads above all, still go without a pause. Only where the scope
  // refuses: in warn such a prefetch would go all the same, and the pause
  // would cost every call the page makes to other hosts.
  const bool scope = policies.DecidesScope();
  if (scope) {
    pause("*", "Document");
    pause("*", "Other");
    const std::optional<navscope::HostPolicy> hp = policies.NavScope();
    if (hp && !hp->Refusal().empty()) {
      pause("*", "Fetch");
    } else if (hp && hp->PolicyMode() == navscope::Mode::kEnforce) {
      for (const std::string& glob : OtherHostPauseGlobs(hp->TargetHost())) pause(glob, "Fetch");
    }
  }
  // Each address pattern once, for every kind: the browser matches every
  // pattern that applies to a request's kind against its whole address, so
  // a pattern per kind would multiply what a long address costs the
  // browser's own thread (where every answer to the driver also passes)
  // with the number of kinds. Requests of the kinds that only ever GET are
  // paused here only when their address could spell a sensitive path, and
  // are let go at once.
  if (policies.DecidesGuardrail()) {
    const std::optional<guardrail::Policy> g = policies.GuardrailPolicy();
    for (const std::string& glob : GuardrailPauseGlobs(g ? g->patterns() : kNoPatterns)) {
      pause(glob, nullptr);
    }
  }
  if (patterns.empty()) pause(kPausesNothing, "Document");
  return json::Object{{"patterns", std::move(patterns)}};
}

std::optional<PauseChange> PauseChangeFor(const Policies& policies, std::string_view pausing) {
  PauseChange change{PausePatterns(policies), ""};
  change.key = json::Encode(change.patterns);
  if (change.key == pausing) return std::nullopt;
  return change;
}

namespace {

// Whether the paused request is a prefetch: its kind, or the purpose the
// browser writes on a speculative fetch.
bool IsPrefetch(const json::Value& params, const json::Value* request) {
  if (StringAt(params, "resourceType") == "Prefetch") return true;
  const json::Value* headers = request != nullptr ? request->Find("headers") : nullptr;
  if (headers == nullptr || !headers->is_object()) return false;
  for (const auto& [name, value] : headers->as_object()) {
    const std::string n = ToLowerASCII(name);
    if ((n == "sec-purpose" || n == "purpose") && value.is_string() &&
        ToLowerASCII(value.as_string()).find("prefetch") != std::string::npos) {
      return true;
    }
  }
  return false;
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
    pausing_.clear();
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
  std::string pausing;
  {
    MutexLock lock(mu_);
    if (!cdp_) return Ok();
    cdp = cdp_;
    pausing = pausing_;
  }
  // The policies are read without mu_, as the decisions read them.
  std::optional<PauseChange> change = PauseChangeFor(policies_, pausing);
  if (!change) return Ok();
  // Never Fetch.disable (see the header): a new Fetch.enable replaces the
  // patterns in place, for the documents and workers that exist already as
  // for those to come, before its answer returns.
  if (Result<json::Value> r = cdp->Send(Context::Background(), "Fetch.enable",
                                        std::move(change->patterns), kSetupTimeout);
      !r) {
    return Err(Wrap(r.error(), "pause the browser's requests"));
  }
  MutexLock lock(mu_);
  if (cdp_ == cdp) pausing_ = std::move(change->key);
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

bool LookupSaysMainFrame(const Result<json::Value>& answer) {
  if (!answer) {
    return answer.error().message().find("No target with given id") == std::string::npos;
  }
  const json::Value* ti = answer->Find("targetInfo");
  if (ti == nullptr || !ti->is_object()) return true;
  return StringAt(*ti, "type") != "iframe";
}

// Runs on the driver's reader thread: reads what the decision needs and
// hands it to the decision thread, so that nothing long runs here.
void Interception::OnPaused(const json::Value& params) {
  std::shared_ptr<pw::CDPSession> cdp = Current();
  if (!cdp) return;
  Paused p;
  p.request_id = StringAt(params, "requestId");
  p.frame_id = StringAt(params, "frameId");
  const json::Value* req = params.Find("request");
  if (req != nullptr) {
    p.facts.method = StringAt(*req, "method");
    // Without the fragment: the decision is about what the server receives.
    p.facts.url = StringAt(*req, "url");
  }
  p.facts.navigation = StringAt(params, "resourceType") == "Document";
  if (IsPrefetch(params, req)) {
    // A prefetch fetches what a main frame may show next: it is held to
    // what that navigation would be held to, so nothing of a place the
    // policies refuse is fetched ahead either.
    p.speculative = true;
    p.facts.navigation = true;
    p.facts.main_frame = true;
  }
  if (!decisions_.Post([this, cdp, p = std::move(p)]() mutable { Judge(cdp, std::move(p)); })) {
    // The worker is closing, or no thread could be had to judge it: nothing
    // leaves unjudged.
    cdp->SendAsync(
        "Fetch.failRequest",
        json::Object{{"requestId", StringAt(params, "requestId")}, {"errorReason", "Aborted"}},
        kAnswerTimeout);
  }
}

void Interception::Judge(const std::shared_ptr<pw::CDPSession>& cdp, Paused p) {
  if (!p.facts.navigation || p.speculative) {
    Decide(cdp, p);
    return;
  }
  // A document without a frame id is no sub-frame's.
  if (p.frame_id.empty()) {
    p.facts.main_frame = true;
    Decide(cdp, p);
    return;
  }
  if (std::optional<bool> main = KnownMainFrame(p.frame_id)) {
    p.facts.main_frame = *main;
    Decide(cdp, p);
    return;
  }
  cdp->SendAsync("Target.getTargetInfo", json::Object{{"targetId", p.frame_id}}, kAnswerTimeout,
                 [this, cdp, p](Result<json::Value> r) mutable {
                   p.facts.main_frame = LookupSaysMainFrame(r);
                   const json::Value* ti = r ? r->Find("targetInfo") : nullptr;
                   // Only a frame the browser placed is remembered; one it
                   // could not tell of is asked for again next time.
                   if (r) {
                     RememberFrame(p.frame_id, p.facts.main_frame,
                                   ti != nullptr ? StringAt(*ti, "browserContextId") : "");
                   }
                   // The answer arrives on the reader thread.
                   const std::string id = p.request_id;
                   if (!decisions_.Post([this, cdp, p = std::move(p)] { Decide(cdp, p); })) {
                     cdp->SendAsync("Fetch.failRequest",
                                    json::Object{{"requestId", id}, {"errorReason", "Aborted"}},
                                    kAnswerTimeout);
                   }
                 });
}

void Interception::Decide(const std::shared_ptr<pw::CDPSession>& cdp, const Paused& p) {
  RouteDecision d = policies_.DecideRoute(p.facts);
  // A page may send addresses of megabytes, as often as it likes: what is
  // told of them (the log, and the refusals the next tool answer lists)
  // quotes their beginning, as the console notices do.
  for (LogLine& l : d.logs) {
    for (LogAttr& a : l.attrs) {
      if (a.value.is_string()) a.value = CutConsoleText(a.value.as_string());
    }
    LogWarn(l.msg, l.attrs);
  }
  for (const Notice& n : d.notices) session_.AppendConsole(n.level, n.text);
  if (d.refused) {
    d.refused->url = CutConsoleText(d.refused->url);
    session_.NoteRefusedRequest(*d.refused);
  }
  bool cancel = false;
  if (p.facts.navigation && p.facts.main_frame && !p.speculative) {
    bool tab = false;
    {
      MutexLock lock(mu_);
      cancel = p.frame_id == current_page_;
      tab = !cancel && p.frame_id != capture_page_;
    }
    const uint64_t generation = session_.CurrentCallInfo().generation;
    if (tab) session_.RecordPopup({p.facts.url, d.abort, generation, p.frame_id, d.abort});
    if (d.abort) {
      NoteRefusal(p.frame_id, {generation, CutConsoleText(p.facts.url),
                               d.notices.empty() ? "" : CutConsoleText(d.notices.back().text)});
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
