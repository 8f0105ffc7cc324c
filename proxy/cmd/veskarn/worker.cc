#include "proxy/cmd/veskarn/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "proxy/base/ascii.h"
#include "proxy/base/base64.h"
#include "proxy/base/env.h"
#include "proxy/base/log.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"
#include "proxy/base/thread.h"
#include "proxy/base/utf8.h"
#include "proxy/browser/aria_snapshot.h"
#include "proxy/browser/protocol.h"
#include "proxy/browser/records.h"
#include "proxy/browser/selector.h"
#include "proxy/cmd/veskarn/limits.h"
#include "proxy/cmd/veskarn/params.h"
#include "proxy/cmd/veskarn/translate.h"
#include "proxy/cmd/veskarn/worker_internal.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/lib/playwright/protocol.h"

namespace qv::veskarn {

using namespace worker_internal;  // NOLINT(build/namespaces)

int64_t SnapshotTimeoutMs(int64_t timeout_ms) {
  if (timeout_ms <= 0) return kSnapshotDefaultMs;
  return std::min(timeout_ms, kSnapshotMaxMs);
}

std::string CutSnapshot(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The note's own length depends on the count it gives; the count's
  // digits are at most those of the whole.
  auto note = [&](size_t kept) {
    return fmt::format(
        "- note: \"the snapshot was cut here: the page's text is {} bytes and the first {} are "
        "shown ({} left out), over what one answer holds; snapshot a part of the page "
        "(chrome.evaluate can read one element's text, or scroll and narrow the view)\"",
        text.size(), kept, text.size() - kept);
  };
  const size_t room = note(text.size()).size() + 1;
  std::string_view kept = text.substr(0, limit > room ? limit - room : 0);
  // Whole lines only: a cut line could end inside a name or a reference.
  if (const size_t nl = kept.rfind('\n'); nl != std::string_view::npos) {
    kept = kept.substr(0, nl + 1);
  } else {
    kept = {};
  }
  std::string out(kept);
  out += note(kept.size());
  return out;
}

browser::SnapshotResult FitSnapshot(std::string text, size_t text_limit, size_t line_limit) {
  browser::SnapshotResult r;
  // What the rest of the answer line takes besides the text and the nodes
  // (the envelope, the page's address, the counts).
  constexpr size_t kEnvelope = 64 * 1024;
  const size_t room = line_limit > kEnvelope ? line_limit - kEnvelope : 0;
  size_t limit = text_limit;
  for (;;) {
    r.truncated = text.size() > limit;
    r.snapshot = r.truncated ? CutSnapshot(text, limit) : text;
    r.nodes = browser::ParseAriaSnapshot(r.snapshot);
    const size_t size = browser::ToJSON(r).size();
    if (size <= room || limit == 0) return r;
    // The nodes repeat the text several times over: cut the text in the
    // proportion the line overran by, and a little more, and parse again.
    const size_t smaller = static_cast<size_t>(static_cast<double>(std::min(limit, text.size())) *
                                               (static_cast<double>(room) / size) * 0.95);
    limit = smaller < limit ? smaller : limit / 2;
  }
}

int64_t InteractionTimeoutMs(int64_t timeout_ms) {
  const int64_t t = timeout_ms > 0 ? timeout_ms : 5000;
  return std::min<int64_t>(t, 30000);
}

Worker::Worker(Launcher& launcher) : launcher_(launcher), interception_(policies_, session_) {
  ThrowAwayHooks hooks;
  hooks.started = [this](const std::shared_ptr<pw::Browser>& browser) {
    return interception_.Attach(browser);
  };
  // The launcher captures one page at a time, under its own lock.
  hooks.prepare = [this](const PagePtr& page) -> Status {
    Result<std::string> id = Interception::FrameIdOf(page);
    if (!id) return Err(Wrap(id.error(), "capture page"));
    capture_frame_ = *id;
    interception_.SetCapturePage(*id);
    interception_.TakeRefusal(*id);  // one left by an earlier capture
    return Ok();
  };
  hooks.refusal = [this](const PagePtr&) -> std::optional<std::string> {
    if (std::optional<Refusal> r = interception_.TakeRefusal(capture_frame_)) return r->text;
    return std::nullopt;
  };
  launcher_.SetThrowAwayHooks(std::move(hooks));
}

Worker::~Worker() {
  UniqueMutexLock lock(tasks_mu_);
  tasks_cv_.wait_for(lock, std::chrono::seconds(10),
                     [this]() QV_REQUIRES(tasks_mu_) { return tasks_ == 0; });
}

Status Worker::StartTask(std::string_view what, std::function<void()> fn) {
  // The count goes up under the lock the task's end takes, and only once
  // its thread exists.
  MutexLock lock(tasks_mu_);
  Status started = RunDetached(what, [this, fn = std::move(fn)] {
    fn();
    MutexLock lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  });
  if (started) ++tasks_;
  return started;
}

void Worker::BeginRequest(std::string_view id) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  MutexLock lock(call_mu_);
  call_id_ = std::string(id);
  call_ctx_ = ctx;
  call_cancel_ = cancel;
}

void Worker::Cancel(std::string_view id) {
  CancelFunc cancel;
  {
    MutexLock lock(call_mu_);
    if (id.empty() || id != call_id_) return;
    cancel = call_cancel_;
  }
  cancel();
}

MethodResult Worker::Dispatch(const std::string& method, const Params& params) {
  // A page or browser that ended before this call is dropped first, so only
  // one that ends during it rewords the call's failure below.
  if (!LivePage()) LiveContext();
  // The loss stands in the console from now on, for whoever reads it.
  if (loss_notice_due_) {
    loss_notice_due_ = false;
    session_.AppendConsole(browser::kLevelSession, browser::SessionLostNotice(page_lost_));
  }
  std::optional<std::string> refused = LossRefusal(method);
  const int64_t mark = session_.EffectsMark();
  MethodResult r = refused ? MethodResult(Err(std::move(*refused))) : Run(method, params);
  // A failed action tells what it caused as well: a refused request or a
  // dismissed dialog may be why it failed.
  if (!r && IsPageAction(method)) {
    if (browser::ActionEffects e = session_.EffectsSince(mark); !e.empty()) {
      r = Err(Error::WithCause(
          fmt::format("{} (meanwhile: {})", r.error().message(), browser::EffectsNotice(e)),
          r.error()));
    }
  }
  {
    // Nothing of a later request may cancel what runs after this call.
    MutexLock lock(call_mu_);
    call_id_.clear();
    call_ctx_ = Context::Background();
    call_cancel_ = CancelFunc();
  }
  CollectPageGarbage(method);
  // A call that failed because the browser or its driver ended under it
  // says that the page and its logins are gone, as the next call would;
  // the driver's own words stay its cause. A page the call let go of on
  // purpose keeps the call's own words.
  if (!r && page_ != nullptr && LivePage() == nullptr) {
    r = Err(Error::WithCause(NoPage(method), r.error()));
  }
  if (!r && r.error().message().find(browser::kSessionResetNote) != std::string::npos) {
    loss_untold_ = false;
  }
  return r;
}

std::optional<std::string> Worker::LossRefusal(const std::string& method) {
  // A navigation on a browser that ended since the last answer would load
  // signed out, and its answer has no place to say so.
  if (method == "navigate") return LostSessionRefusal();
  // Nor has the answer of an armed dialog; and there is no page left for
  // that dialog to come from.
  if (method == "dialog" && context_lost_ && loss_untold_) {
    return browser::DialogRefusedAfterLoss(page_lost_);
  }
  return std::nullopt;
}

MethodResult Worker::Run(const std::string& method, const Params& params) {
  if (method == "navigate") return Navigate(params);
  if (method == "take_screenshot") return TakeScreenshot(params);
  if (method == "click") return Click(params);
  if (method == "type") return Type(params);
  if (method == "hover") return Hover(params);
  if (method == "select_option") return SelectOption(params);
  if (method == "press_key") return PressKey(params);
  if (method == "go_back") return GoBack(params);
  if (method == "resize") return Resize(params);
  if (method == "wait_for") return WaitFor(params);
  if (method == "evaluate") return Evaluate(params);
  if (method == "snapshot") return Snapshot(params);
  if (method == "console_messages") return ConsoleMessages(params);
  if (method == "network_requests") return NetworkRequests(params);
  if (method == "dialog") return Dialog(params);
  if (method == "configure_guardrail") return Configured(policies_.ConfigureGuardrail(params));
  if (method == "configure_navscope") return Configured(policies_.ConfigureNavScope(params));
  return Err("unknown method: " + method);
}

MethodResult Worker::Configured(Result<std::string> answer) {
  if (!answer) return Err(answer.error());
  // A policy that cannot reach the browser would leave it deciding by the
  // old one; the running browser is not used any further then.
  if (Status st = interception_.Refresh(); !st) {
    LogWarn("veskarn: the browser's requests cannot follow the new policy; closing it",
            {{"err", st.error().message()}});
    DropCurrentPage(false);
    launcher_.Close();
    page_lost_ = "its requests could not follow the new policy";
    // The policy is kept and holds on the next browser; the caller learns
    // that the pages it had open are gone.
    return Err(fmt::format(
        "the policy is set, but the open browser's requests could not follow it, so the browser "
        "and its pages were closed; the next chrome.navigate opens a fresh one ({})",
        st.error().message()));
  }
  return answer;
}

// ---- The current page --------------------------------------------------------

namespace {

// Whether `browser` is known as ended within `within`.
bool BrowserEnds(const std::shared_ptr<pw::Browser>& browser, milliseconds within) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> told = ended->get_future();
  auto once = std::make_shared<std::once_flag>();
  browser->on_close.Add([ended, once] { std::call_once(*once, [&] { ended->set_value(); }); });
  if (browser->IsClosed() || browser->disposed()) return true;
  return told.wait_for(within) == std::future_status::ready || browser->IsClosed() ||
         browser->disposed();
}

// Why a page went that closed or crashed on its own.
constexpr std::string_view kPageClosedWhy = "the page was closed or crashed";

// Why the browser that held `o` is gone, as the next answer says it.
std::string BrowserEndedWhy(const pw::Object& o) {
  if (std::optional<Error> end = o.ConnectionEnded()) {
    return fmt::format("the browser's driver ended ({})", end->message());
  }
  return "Chromium closed or crashed";
}

}  // namespace

namespace {

// The renderer keeps what a page has left behind (every document it
// navigated away from, with what the driver's scripts built in it, and the
// trees each snapshot made) until a full collection, which it seldom runs
// on its own while calls keep it busy: without one it grows by about a
// megabyte a navigation. The worker asks for one every kCollectEvery calls'
// worth of work, a navigation counting kDocumentWeight, so at most a few
// documents wait for it. On a small page it takes the renderer about 20 ms,
// and it is sent without waiting, beside the answer.
constexpr int kCollectEvery = 25;
constexpr int kDocumentWeight = 5;
constexpr milliseconds kCollectTimeout{30000};

// What `method` gives the page's renderer to do, in calls.
int RendererWork(std::string_view method) {
  if (method == "navigate" || method == "go_back") return kDocumentWeight;
  static constexpr std::string_view kPageCalls[] = {
      "take_screenshot", "click",  "type",     "hover",    "select_option",
      "press_key",       "resize", "wait_for", "evaluate", "snapshot"};
  return std::find(std::begin(kPageCalls), std::end(kPageCalls), method) != std::end(kPageCalls)
             ? 1
             : 0;
}

}  // namespace

void Worker::CollectPageGarbage(std::string_view method) {
  if (!page_) return;
  collect_due_ += RendererWork(method);
  if (collect_due_ < kCollectEvery) return;
  // The page's debugging session may still be on its way; the next call
  // tries again.
  if (!stopper_.valid() || stopper_.wait_for(milliseconds(0)) != std::future_status::ready) return;
  const std::string guid = stopper_.get();
  std::shared_ptr<pw::Connection> conn = launcher_.DriverConnection();
  std::shared_ptr<pw::CDPSession> cdp = conn ? conn->FindAs<pw::CDPSession>(guid) : nullptr;
  if (!cdp) return;
  collect_due_ = 0;
  // The driver keeps the page's latest console messages and errors for
  // readers of its own, which this worker never asks for: their texts are
  // let go of with the renderer's garbage.
  page_->CallAsync("clearConsoleMessages", json::Object{}, kCollectTimeout);
  page_->CallAsync("clearPageErrors", json::Object{}, kCollectTimeout);
  cdp->SendAsync("HeapProfiler.collectGarbage", json::Object{}, kCollectTimeout,
                 [](Result<json::Value> r) {
                   if (!r) {
                     LogWarn("veskarn: the page's renderer did not collect its garbage",
                             {{"err", r.error().message()}});
                   }
                 });
}

Worker::PagePtr Worker::LivePage() {
  if (!page_) return nullptr;
  const bool browser_gone = page_->ConnectionEnded() || launcher_.Epoch() != page_epoch_;
  if (browser_gone || page_->IsClosed() || page_->disposed()) {
    LogWarn("veskarn: current page is gone; dropping it",
            {{"browser_gone", browser_gone ? "true" : "false"}});
    const std::string why = BrowserEndedWhy(*page_);
    DropCurrentPage(false, std::string(kPageClosedWhy));
    if (browser_gone || !LiveContext()) {
      context_.reset();
      page_lost_ = why;
      NoteContextLost();
    }
  }
  return page_;
}

std::shared_ptr<pw::BrowserContext> Worker::LiveContext() {
  if (context_ && (context_->IsClosed() || context_->disposed() || context_->ConnectionEnded() ||
                   launcher_.Epoch() != context_epoch_)) {
    // A page seen closed just before its browser ended went with the
    // browser, which is the news; a reason set on purpose stands.
    if (page_lost_.empty() || page_lost_ == kPageClosedWhy) {
      page_lost_ = BrowserEndedWhy(*context_);
    }
    context_.reset();
    NoteContextLost();
  }
  return context_;
}

void Worker::NoteContextLost() {
  if (!loss_untold_) loss_notice_due_ = true;
  context_lost_ = true;
  loss_untold_ = true;
}

std::string Worker::TakeUntoldLoss() {
  if (!loss_untold_) return "";
  loss_untold_ = false;
  return browser::SessionLostNotice(page_lost_);
}

std::optional<std::string> Worker::LostSessionRefusal() {
  if (!LivePage()) LiveContext();
  if (!context_lost_ || !loss_untold_) return std::nullopt;
  // A navigation counts as one whatever comes of it.
  session_.BumpCallGeneration("navigate");
  const std::string why = page_lost_;
  if (Result<PagePtr> page = EnsureCurrentPage(); !page) {
    return fmt::format("navigate: {}: {}, and a new browser could not be started: {}", why,
                       kSessionResetNote, page.error().message());
  }
  return fmt::format(
      "navigate: nothing was loaded: {}, so the browser was restarted and {}. A fresh page is "
      "open; sign in again where the site needs it, then call chrome.navigate again.",
      why, kSessionResetNote);
}

std::string Worker::NoPage(std::string_view method) const {
  if (page_lost_.empty())
    return fmt::format("{}: no current page — call chrome.navigate first", method);
  if (context_lost_) {
    return fmt::format("{}: no current page — {}: {}; call chrome.navigate first", method,
                       page_lost_, kSessionResetNote);
  }
  return fmt::format("{}: no current page — {}; {}; call chrome.navigate first", method, page_lost_,
                     kSessionKeptNote);
}

void Worker::DropCurrentPage(bool close, std::string why) {
  {
    MutexLock lock(front_mu_);
    front_.reset();
  }
  // A page that will not close is gone for this worker all the same.
  if (page_ && close) IgnoreError(page_->Close(Context::Background(), kCloseTimeout));
  page_.reset();
  stopper_ = {};
  if (!why.empty()) page_lost_ = std::move(why);
}

Result<Worker::PagePtr> Worker::EnsureCurrentPage() {
  if (PagePtr p = LivePage()) return p;
  if (page_crashed_.exchange(false)) ++page_failures_;
  Result<PagePtr> page = OpenPage();
  if (page || ++page_failures_ < kPageFailuresBeforeRestart) return page;
  LogWarn("veskarn: the browser can no longer open or keep pages; restarting it",
          {{"err", page.error().message()}});
  page_failures_ = 0;
  DropCurrentPage(false);
  context_.reset();
  launcher_.Close();
  page_lost_ =
      fmt::format("the browser could no longer open or keep pages ({})", page.error().message());
  NoteContextLost();
  if (Result<PagePtr> fresh = OpenPage(); !fresh) {
    return Err(fmt::format("{}: {}, and a new browser could not be started: {}", page_lost_,
                           kSessionResetNote, fresh.error().message()));
  }
  // Nothing was loaded in the fresh page: the agent signs in again first.
  return Err(fmt::format(
      "{}, so the session's browser was restarted and {}. A fresh page is open; sign in again "
      "where the site needs it, then call chrome.navigate again.",
      page_lost_, kSessionResetNote));
}

Result<Worker::PagePtr> Worker::OpenPage() {
  Result<std::shared_ptr<pw::Browser>> br = launcher_.Browser();
  if (!br) return Err(Wrap(br.error(), "get browser"));
  uint64_t epoch = launcher_.Epoch();
  const Context ctx = Context::Background();
  std::shared_ptr<pw::BrowserContext> bctx = LiveContext();
  const bool fresh_context = bctx == nullptr;
  if (fresh_context) {
    Result<std::shared_ptr<pw::BrowserContext>> made = (*br)->NewContext(ctx, {}, kNewPageTimeout);
    // The driver tells a browser's contexts of its end before the browser
    // itself: one that has just ended may still be handed out. Once it is
    // known as ended, the launcher starts a new one.
    if (!made && context_lost_ && BrowserEnds(*br, kBrowserEndWait)) {
      br = launcher_.Browser();
      if (!br) return Err(Wrap(br.error(), "get browser"));
      epoch = launcher_.Epoch();
      made = (*br)->NewContext(ctx, {}, kNewPageTimeout);
    }
    if (!made) return Err(Wrap(made.error(), "new page"));
    bctx = *made;
  }
  Result<PagePtr> page = bctx->NewPage(ctx, kNewPageTimeout);
  // What a failed start made goes again (the kept context stays); the
  // start's own failure is the one reported.
  auto failed = [&](const Error& err) -> Result<PagePtr> {
    if (page) IgnoreError((*page)->Close(ctx, kCloseTimeout));
    if (fresh_context) IgnoreError(bctx->Close(ctx, kCloseTimeout));
    return Err(Wrap(err, "new page"));
  };
  if (!page) return failed(page.error());
  AttachListeners(*page);
  for (const char* event : kPageEvents) {
    if (Status st = (*page)->UpdateSubscription(ctx, event, true, kSetupTimeout); !st) {
      return failed(st.error());
    }
  }
  // Its refusals are found by its main frame's id; a page without one
  // could not tell a refusal from a failure.
  Result<std::string> frame_id = Interception::FrameIdOf(*page);
  if (!frame_id) return failed(frame_id.error());
  interception_.SetCurrentPage(*frame_id);
  page_frame_ = *frame_id;
  OpenScriptStopper(*page);
  {
    MutexLock lock(front_mu_);
    front_ = *page;
  }
  if (fresh_context) {
    // Every page of the context but the current one is a tab it opened: by
    // script, a link or form target, or a middle-click. While no page is
    // current (the next one of the kept context is being made) nothing
    // opens tabs, and the page being made is not one.
    bctx->on_page.Add([this](std::shared_ptr<pw::Page> tab) {
      std::shared_ptr<pw::Page> own;
      {
        MutexLock lock(front_mu_);
        own = front_.lock();
      }
      if (own && own->guid() != tab->guid()) OnPopup(tab, own);
    });
    context_ = bctx;
    context_epoch_ = epoch;
  }
  page_ = *page;
  page_epoch_ = epoch;
  collect_due_ = 0;
  page_lost_.clear();
  context_lost_ = false;
  return page_;
}

void Worker::AttachListeners(const PagePtr& page) {
  page->on_crash.Add([this] { page_crashed_.store(true); });
  page->on_console.Add([this](pw::ConsoleMessage m) {
    // The browser fetches a tab's icon itself, and a site without one makes
    // it log a failed load on every navigation: noise of the browser's own,
    // left out of the console as the icon fetch is left out of the requests.
    if (IsFaviconLoadFailure(m.type, m.location_url)) return;
    session_.AppendConsole(m.type, m.text);
  });
  page->on_page_error.Add(
      [this](pw::PageError e) { session_.AppendConsole("error", "Uncaught " + e.message); });
  page->on_request.Add([this](std::shared_ptr<pw::Request> req) {
    const std::string url = req->Url();
    const std::string type = req->ResourceType();
    if (IsTrackedRequest(type, url)) session_.RecordRequest(req->guid(), req->Method(), url, type);
  });
  page->on_response.Add([this](std::shared_ptr<pw::Response> resp) {
    std::shared_ptr<pw::Request> req = resp->GetRequest();
    if (!req) return;
    const std::string url = req->Url();
    if (!IsTrackedRequest(req->ResourceType(), url)) return;
    const int64_t status = resp->Status();
    session_.ResolveResponse(req->guid(), status,
                             ParseContentLength(resp->Header("content-length")));
    if (status >= 400) {
      session_.EmitNetworkNotice(fmt::format("{} {} {}", ToUpperASCII(req->Method()), status, url));
    }
  });
  page->on_request_failed.Add([this](std::shared_ptr<pw::Request> req) {
    const bool aborted = session_.TakeAborted(RefusedRequestKey(req->Method(), req->Url()));
    const std::string url = req->Url();
    if (!IsTrackedRequest(req->ResourceType(), url)) return;
    std::string text = req->FailureText();
    if (text.empty()) text = "request failed";
    // A request whose response arrived (a 404, a body the page never read)
    // and whose body is cut off later, by the next navigation for one, did
    // not fail.
    if (!session_.ResolveFailure(req->guid(), text)) return;
    if (!aborted) {
      session_.EmitNetworkNotice(
          fmt::format("{} FAILED {} — {}", ToUpperASCII(req->Method()), url, text));
    }
  });
  page->on_dialog.Add([this](std::shared_ptr<pw::Dialog> d) { OnDialog(d); });
  page->on_download.Add([this](pw::Download d) { OnDownload(d); });
}

void Worker::OnDownload(const pw::Download& d) {
  browser::DownloadInfo info{d.suggested_filename, d.url, "", -1, false, ""};
  const int64_t number = session_.RecordDownload(session_.CurrentCallInfo().generation, info);
  session_.AppendConsole(kLevelDownload,
                         fmt::format("Quorvalent: the page started a download: {} from {}",
                                     Quote(d.suggested_filename), d.url));
  if (!d.artifact) return;
  // The file is kept in the worker's temporary folder, which goes with the
  // browser; its path is known once it has arrived.
  Status task =
      StartTask("the wait for a download", [this, number, info, artifact = d.artifact]() mutable {
        Result<json::Value> r = artifact->Call(Context::Background(), "pathAfterFinished",
                                               json::Object{}, kDownloadWait);
        const json::Value* v = r ? r->Find("value") : nullptr;
        if (v != nullptr && v->is_string()) {
          info.path = v->as_string();
          std::error_code ec;
          const auto size = std::filesystem::file_size(info.path, ec);
          if (!ec) info.size = static_cast<int64_t>(size);
          info.complete = true;
        } else {
          info.failure = r ? "the download did not complete" : r.error().message();
        }
        session_.CompleteDownload(number, info);
      });
  if (!task) {
    info.failure = task.error().message();
    session_.CompleteDownload(number, info);
  }
}

void Worker::OnDialog(const std::shared_ptr<pw::Dialog>& dialog) {
  const std::string type = dialog->Type();
  const std::string message = dialog->Message();
  if (std::optional<DialogDisposition> armed = session_.TakeDialog()) {
    const std::string action = armed->action;
    auto on_done = [action](Status st) {
      if (!st)
        LogWarn("veskarn: armed dialog action failed",
                {{"action", action}, {"err", st.error().message()}});
    };
    if (action == "accept") {
      std::optional<std::string> text;
      if (!armed->prompt_text.empty()) text = armed->prompt_text;
      dialog->AcceptAsync(text, kAnswerTimeout, on_done);
    } else {
      // Noted before the answer goes out: the navigation it cancels fails
      // right after, and must find the page kept on purpose.
      if (type == "beforeunload") {
        session_.NoteBeforeUnloadDismissed(session_.CurrentCallInfo().generation);
      }
      session_.NoteDismissedDialog({type, message, true});
      dialog->DismissAsync(kAnswerTimeout, on_done);
    }
    session_.AppendConsole(
        kLevelDialog, fmt::format("A {} dialog {} was {}ed (armed via chrome.dialog before this "
                                  "action).",
                                  type, Quote(message), action));
    return;
  }
  if (type == "beforeunload") {
    // Dismissing it would cancel the navigation, and the failed navigation
    // would then throw the page (and the user's login) away.
    dialog->AcceptAsync(std::nullopt, kAnswerTimeout);
    session_.AppendConsole(
        kLevelDialog,
        fmt::format("A {} dialog {} appeared and was auto-accepted so the navigation could go on "
                    "(no chrome.dialog call was armed before this action). Call chrome.dialog "
                    "with action=dismiss before your next action if you want to stay on the page.",
                    type, Quote(message)));
    return;
  }
  session_.NoteDismissedDialog({type, message, false});
  dialog->DismissAsync(kAnswerTimeout);
  session_.AppendConsole(
      kLevelDialog,
      fmt::format("A {} dialog {} appeared and was auto-dismissed (no chrome.dialog call was "
                  "armed before this action). Call chrome.dialog with action=accept or "
                  "action=dismiss before your next action if you want to control it.",
                  type, Quote(message)));
}

void Worker::OnPopup(const std::shared_ptr<pw::Page>& tab, const std::weak_ptr<pw::Page>& own) {
  const uint64_t generation = session_.CurrentCallInfo().generation;
  // A new tab takes the foreground, and a page in the background gets its
  // timers and frames throttled: every later action on it would crawl.
  auto to_front = [own] {
    if (std::shared_ptr<pw::Page> p = own.lock(); p && !p->IsClosed()) {
      p->CallAsync("bringToFront", json::Object{}, kAnswerTimeout);
    }
  };
  to_front();
  KeepTab(tab);
  Status task = StartTask("the watch on a new tab", [this, tab, generation, to_front] {
    const Context ctx = Context::Background();
    const auto deadline = std::chrono::steady_clock::now() + kNewTabLoadWait;
    // Keyed as the interception keys the tab it saw navigate first.
    // A tab the browser names no frame for keeps what the interception
    // told of it.
    Result<std::string> frame_id = Interception::FrameIdOf(tab);
    if (frame_id) {
      session_.RecordPopup({tab->Url(), false, generation, *frame_id, false});
    } else {
      LogWarn("veskarn: no frame id for a new tab", {{"err", frame_id.error().message()}});
    }
    // A tab that does not load in time is reported where it stands.
    IgnoreError(tab->WaitForLoadState(ctx, "domcontentloaded", kNewTabLoadWait));
    // The blank start page is loaded at once; the tab's own address may
    // still be on its way.
    while (tab->Url() == "about:blank" && !tab->IsClosed() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (tab->Url() != "about:blank") {
      IgnoreError(tab->WaitForLoadState(ctx, "domcontentloaded", kNewTabLoadWait));
    }
    std::string url = tab->Url();
    // Blocked means a policy refused the tab's navigation, nothing less: a
    // tab the page closed at once, or one still loading, was not refused.
    bool blocked = false;
    bool out_of_scope = false;
    std::optional<Refusal> refused = frame_id ? interception_.TakeRefusal(*frame_id) : std::nullopt;
    if (refused) {
      url = refused->url;
      blocked = true;
      out_of_scope = refused->text.starts_with(navscope::kBlockedNavigationNotice);
    }
    session_.AppendConsole(kLevelNewTab,
                           fmt::format("Quorvalent: a new browser tab opened: {}{}", url,
                                       out_of_scope ? " (blocked by nav_scope_mode=enforce)" : ""));
    session_.CompletePopup(generation, url, blocked);
    // The tab stays open for the page that opened it (a sign-in popup posts
    // back to its opener and closes itself); the agent's page stays in front.
    to_front();
  });
  if (!task) {
    LogWarn("veskarn: a new tab is not watched", {{"err", task.error().message()}});
    session_.AppendConsole(kLevelNewTab,
                           fmt::format("Quorvalent: a new browser tab opened: {} ({})", tab->Url(),
                                       task.error().message()));
  }
}

void Worker::KeepTab(const std::shared_ptr<pw::Page>& tab) {
  std::shared_ptr<pw::Page> oldest;
  {
    MutexLock lock(tabs_mu_);
    std::erase_if(tabs_, [](const std::weak_ptr<pw::Page>& t) {
      std::shared_ptr<pw::Page> p = t.lock();
      return !p || p->IsClosed() || p->disposed();
    });
    if (tabs_.size() >= browser::kMaxOpenTabs) {
      oldest = tabs_.front().lock();
      tabs_.pop_front();
    }
    tabs_.push_back(tab);
  }
  if (!oldest) return;
  // Each open tab holds a renderer: past the bound the oldest goes, and the
  // answer of the action that opened this one says so.
  session_.NoteClosedTab(oldest->Url());
  session_.AppendConsole(
      kLevelNewTab,
      fmt::format("Quorvalent: closed the oldest tab the page had opened ({}) to keep at most {} "
                  "open",
                  oldest->Url(), browser::kMaxOpenTabs));
  oldest->CallAsync("close", json::Object{}, kCloseTimeout);
}

}  // namespace qv::veskarn
