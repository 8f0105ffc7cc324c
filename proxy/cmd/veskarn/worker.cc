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
#include "proxy/base/utf8.h"
#include "proxy/browser/aria_snapshot.h"
#include "proxy/browser/protocol.h"
#include "proxy/browser/records.h"
#include "proxy/browser/selector.h"
#include "proxy/cmd/veskarn/limits.h"
#include "proxy/cmd/veskarn/params.h"
#include "proxy/cmd/veskarn/translate.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/lib/playwright/protocol.h"

namespace qv::veskarn {

namespace {

using std::chrono::milliseconds;
namespace pw = qv::playwright;

// Limits of the driver calls whose time the methods do not set themselves.
constexpr milliseconds kTitleTimeout{5000};
constexpr milliseconds kBoxTimeout{500};
constexpr milliseconds kProbeTimeout{5000};
constexpr milliseconds kScreenshotTimeout{20000};
constexpr milliseconds kKeyboardTimeout{10000};
constexpr milliseconds kViewportTimeout{10000};
// The driver is never told to give up on a script; this bounds how long an
// abandoned evaluation keeps its task.
constexpr milliseconds kEvaluateCallTimeout{30000};
constexpr milliseconds kNewTabLoadWait{3000};
// How long an abandoned snapshot's page is worked on before the call that
// abandoned it is answered, and how long each look at it waits for the
// page to answer.
constexpr milliseconds kFreePageLimit{4000};
constexpr milliseconds kFreePageProbe{500};
// How long a browser whose contexts ended may take to be known as ended.
constexpr milliseconds kBrowserEndWait{3000};
// How long a download may take to arrive, and how long a click waits for
// the one it started before it answers without its size.
constexpr milliseconds kDownloadWait{600000};
constexpr milliseconds kDownloadReportWait{3000};
// All page probes of one interaction error's translation together.
constexpr milliseconds kTranslationBudget{8000};
// The count that tells whether a reference still resolves.
constexpr milliseconds kRefCheckTimeout{2000};

using browser::kSessionResetNote;
// Said when only the page went: its browser context, with the session's
// cookies and storage, stays for the next page.
constexpr std::string_view kSessionKeptNote =
    "the browser session (cookies, storage, logins) is kept for the next page";

constexpr int64_t kMinViewport = 200;
constexpr int64_t kMaxViewport = 4000;

const char* const kPageEvents[] = {"console", "dialog", "request", "response", "requestFailed"};

// The methods whose answers tell what they caused.
bool IsPageAction(std::string_view method) {
  static constexpr std::string_view kActions[] = {
      "click", "type", "hover", "select_option", "press_key", "navigate", "go_back", "evaluate"};
  return std::find(std::begin(kActions), std::end(kActions), method) != std::end(kActions);
}

std::string WaitUntil(std::string_view s) {
  if (s == "load" || s == "networkidle") return std::string(s);
  return "domcontentloaded";
}

std::string JSONString(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

std::optional<int64_t> ParseContentLength(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view v = TrimSpace(*header);
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  const char* begin = v.data();
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || begin == v.data() + v.size()) {
    return std::nullopt;
  }
  return n;
}

// The page seen by the error translation. All its probes together get
// kTranslationBudget, so a failed interaction answers within its own wait
// plus that budget, which the supervisor's deadline for the call allows for.
class FrameProbe : public PageProbe {
 public:
  explicit FrameProbe(std::shared_ptr<pw::Frame> frame)
      : frame_(std::move(frame)), until_(std::chrono::steady_clock::now() + kTranslationBudget) {}
  Result<int64_t> Count(const std::string& selector) override {
    Result<milliseconds> t = Left(kProbeTimeout);
    if (!t) return Err(t.error());
    return frame_->QueryCount(ctx_, selector, *t);
  }
  Result<std::string> FirstTagName(const std::string& selector) override {
    Result<milliseconds> t = Left(kProbeTimeout);
    if (!t) return Err(t.error());
    Result<json::Value> v =
        frame_->EvalOnSelector(ctx_, selector + " >> nth=0", "el => el.tagName.toLowerCase()", *t);
    if (!v) return Err(v.error());
    if (!v->is_string()) return Err("tag name is not a string");
    return v->as_string();
  }
  Result<std::string> Snapshot() override {
    Result<milliseconds> t = Left(kTranslationBudget);
    if (!t) return Err(t.error());
    return frame_->AriaSnapshot(ctx_, "body", *t);
  }

 private:
  // `own`, cut to what is left of the budget.
  Result<milliseconds> Left(milliseconds own) const {
    const auto left =
        std::chrono::duration_cast<milliseconds>(until_ - std::chrono::steady_clock::now());
    if (left < milliseconds(100)) return Err("no time left to look at the page");
    return std::min(own, left);
  }

  std::shared_ptr<pw::Frame> frame_;
  const std::chrono::steady_clock::time_point until_;
  Context ctx_ = Context::Background();
};

// The page seen by the check of a reference before an interaction: a
// count only, within kRefCheckTimeout.
class RefProbe : public PageProbe {
 public:
  RefProbe(std::shared_ptr<pw::Frame> frame, Context ctx)
      : frame_(std::move(frame)), ctx_(std::move(ctx)) {}
  Result<int64_t> Count(const std::string& selector) override {
    if (!frame_) return Err("no main frame");
    return frame_->QueryCount(ctx_, selector, Scaled(kRefCheckTimeout));
  }
  Result<std::string> FirstTagName(const std::string&) override { return Err("not asked"); }
  Result<std::string> Snapshot() override { return Err("not asked"); }

 private:
  std::shared_ptr<pw::Frame> frame_;
  Context ctx_;
};

// How far typing key by key went: the characters typed, and why it stopped
// before the end (ok when it did not).
struct Typed {
  size_t keys = 0;
  Status status = Ok();
  // The error is worded for the agent already (the time for the text ran
  // out, the element lost the keys): it is not translated again.
  bool worded = false;
};

// Types `text` into the element one character per driver call, so that
// typing that stops (the element went, the call was cancelled, the time for
// the text ran out) knows exactly how many characters went in. Keys are
// started until `budget` has passed; each waits up to `wait` for its
// element, and holds each key down for `delay`, as the driver's own typing
// does.
Typed TypeKeyByKey(const Context& ctx, pw::Frame& frame, const std::string& selector,
                   std::string_view text, milliseconds delay, milliseconds wait,
                   milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  Typed t;
  for (size_t pos = 0; pos < text.size();) {
    if (std::chrono::steady_clock::now() >= until) {
      t.status = Err(fmt::format("type {}: the {}ms allowed for the text ran out", Quote(selector),
                                 budget.count()));
      t.worded = true;
      return t;
    }
    const size_t len = std::max<size_t>(1, DecodeRune(text, pos).size);
    if (Status st = frame.Type(ctx, selector, std::string(text.substr(pos, len)), delay, wait);
        !st) {
      t.status = std::move(st);
      return t;
    }
    ++t.keys;
    pos += len;
  }
  return t;
}

// Counts, on the element itself, the characters that reach it: a key the
// driver presses (its keydown) or a character it inserts without a key (an
// input event outside a key press). The counter lives on the element, so it
// is read even after the page took the element away.
constexpr const char* kCountTypedKeys = R"js(el => {
  if (!el.__qvTyped) {
    const s = el.__qvTyped = { n: 0, down: false };
    const len = t => [...(t || '')].length;
    el.addEventListener('keydown', e => { if (len(e.key) === 1) { s.n++; s.down = true; } }, true);
    el.addEventListener('keyup', () => { s.down = false; }, true);
    el.addEventListener('input', e => {
      if (!s.down && e.inputType === 'insertText') s.n += len(e.data);
    }, true);
  }
  el.__qvTyped.n = 0;
  el.__qvTyped.down = false;
})js";
constexpr const char* kReadTypedKeys = "el => el.__qvTyped ? el.__qvTyped.n : -1";

Result<json::Value> EvalOnHandle(const Context& ctx, pw::ElementHandle& el, const char* fn) {
  Result<json::Value> r = el.Call(
      ctx, "evaluateExpression",
      json::Object{{"expression", fn}, {"isFunction", true}, {"arg", pw::UndefinedArgument()}},
      kProbeTimeout);
  if (!r) return Err(r.error());
  const json::Value* v = r->Find("value");
  return v != nullptr ? pw::DecodeSerializedValue(*v) : json::Value();
}

// Types `text` into the element in one driver call, which holds each key
// down for `delay` and takes no more time than the driver's own typing; the
// call may take `budget` in all. The element counts what reaches it, so a
// text that stops early (the time ran out, the element went or lost the
// focus) still says how many characters went in. When the counter cannot
// be set up, the text is typed key by key instead.
Typed TypeWhole(const Context& ctx, pw::Frame& frame, const std::string& selector,
                std::string_view text, milliseconds delay, milliseconds wait, milliseconds budget) {
  Typed t;
  Result<std::shared_ptr<pw::ElementHandle>> el =
      frame.WaitForElement(ctx, selector, "attached", wait);
  if (!el) {
    t.status = Err(el.error());
    return t;
  }
  if (!*el) {
    t.status = Err(fmt::format("no element matches {}", Quote(selector)));
    return t;
  }
  std::shared_ptr<pw::ElementHandle> handle = *el;
  // The handle goes with the answer; nothing waits for its release.
  struct Release {
    std::shared_ptr<pw::ElementHandle> h;
    ~Release() { h->CallAsync("dispose", json::Object{}, kCloseTimeout); }
  } release{handle};
  if (!EvalOnHandle(ctx, *handle, kCountTypedKeys)) {
    return TypeKeyByKey(ctx, frame, selector, text, delay, wait, budget);
  }
  Status st = frame.Type(ctx, selector, std::string(text), delay, budget);
  // Read after the driver stopped: the page has handled every key it was
  // sent by the time it answers this.
  Result<json::Value> n = EvalOnHandle(Context::Background(), *handle, kReadTypedKeys);
  const size_t total = RuneCount(text);
  const size_t reached =
      n && n->is_number() && n->number() >= 0 ? static_cast<size_t>(n->number()) : total;
  t.keys = std::min(reached, total);
  if (!st) {
    // Keys went in, so the element was there: the driver's timeout is the
    // time for the whole text.
    if (Is(st.error(), pw::kErrTimeout) && t.keys > 0) {
      t.status = Err(fmt::format("type {}: the {}ms allowed for the text ran out", Quote(selector),
                                 budget.count()));
      t.worded = true;
    } else {
      t.status = std::move(st);
    }
    return t;
  }
  if (t.keys < total) {
    t.status = Err(fmt::format(
        "type {}: the element left the page or lost the keyboard focus while it was typed into",
        Quote(selector)));
    t.worded = true;
  }
  return t;
}

}  // namespace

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

void Worker::StartTask(std::function<void()> fn) {
  {
    MutexLock lock(tasks_mu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    MutexLock lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  }).detach();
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
  page_lost_.clear();
  context_lost_ = false;
  return page_;
}

void Worker::AttachListeners(const PagePtr& page) {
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
  StartTask([this, number, info, artifact = d.artifact]() mutable {
    Result<json::Value> r =
        artifact->Call(Context::Background(), "pathAfterFinished", json::Object{}, kDownloadWait);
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
  StartTask([this, tab, generation, to_front] {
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
    bool blocked = false;
    bool out_of_scope = false;
    std::optional<Refusal> refused = frame_id ? interception_.TakeRefusal(*frame_id) : std::nullopt;
    if (refused) {
      url = refused->url;
      blocked = true;
      out_of_scope = refused->text.starts_with(navscope::kBlockedNavigationNotice);
    } else if (std::optional<navscope::HostPolicy> scope = policies_.NavScope()) {
      blocked = out_of_scope = scope->CheckHost(url).decision == navscope::DecisionBlock;
    }
    session_.AppendConsole(kLevelNewTab,
                           fmt::format("Quorvalent: a new browser tab opened: {}{}", url,
                                       out_of_scope ? " (blocked by nav_scope_mode=enforce)" : ""));
    session_.CompletePopup(generation, url, blocked);
    // Nothing reads a tab after its report, and each open one holds a
    // renderer: close it, and keep the current page in front.
    if (!tab->IsClosed()) IgnoreError(tab->Close(ctx, kCloseTimeout));  // it goes with its context
    to_front();
  });
}

// ---- Shared pieces of the interactions -----------------------------------------

Error Worker::InteractionError(const PagePtr& page, std::string_view what,
                               const std::string& selector, const Error& err) {
  FrameProbe probe(page->MainFrame());
  std::string t = TranslateInteractionError(selector, err.message(), probe);
  if (!t.empty()) return Error(std::move(t));
  return Error::WithCause(fmt::format("{} {}: {}", what, Quote(selector), err.message()), err);
}

std::optional<Error> Worker::StaleRef(const PagePtr& page, const std::string& selector) {
  if (!selector.starts_with("aria-ref=")) return std::nullopt;
  // One count, answered at once whatever the page shows: a reference the
  // last snapshot gave resolves at once or not at all, and the driver would
  // otherwise wait the whole interaction timeout to find it gone.
  RefProbe probe(page->MainFrame(), call_ctx_);
  std::string stale = StaleRefBeforeAction(selector, probe);
  if (stale.empty()) return std::nullopt;
  return Error(std::move(stale));
}

Worker::Annotation Worker::Measure(const PagePtr& page, const std::string& selector,
                                   const Context& ctx) {
  Annotation a;
  const auto start = std::chrono::steady_clock::now();
  const milliseconds budget = Scaled(kBoxTimeout);
  std::shared_ptr<pw::Frame> frame = page->MainFrame();
  Result<std::shared_ptr<pw::ElementHandle>> el =
      frame ? frame->WaitForElement(ctx, selector, "attached", budget)
            : Result<std::shared_ptr<pw::ElementHandle>>(Err("no main frame"));
  if (el && *el) {
    const auto used =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    Result<std::optional<pw::Rect>> box =
        (*el)->BoundingBox(ctx, std::max(budget - used, milliseconds(1)));
    if (box && *box) {
      a.box = browser::ElementBox{(*box)->x, (*box)->y, (*box)->width, (*box)->height};
    }
    // Nothing waits for the handle's release: the answer is the box, and a
    // handle the page does not release goes with its document.
    (*el)->CallAsync("dispose", json::Object{}, kCloseTimeout);
  }
  if (std::optional<pw::Size> vp = page->ViewportSize()) {
    a.viewport_width = vp->width;
    a.viewport_height = vp->height;
  }
  return a;
}

// ---- navigate, take_screenshot -------------------------------------------------------

MethodResult Worker::Navigate(const Params& params) {
  const uint64_t gen = session_.BumpCallGeneration("navigate");
  const int64_t mark = session_.EffectsMark();
  Result<browser::NavigateParams> p = DecodeParams<browser::NavigateParams>("navigate", params);
  if (!p) return Err(p.error());
  if (p->url.empty()) return Err("navigate: url is required");
  if (Status st = navscope::AllowedScheme(p->url); !st) return Err(st.error());
  if (std::string block = policies_.CheckGuardrail(p->url); !block.empty()) return Err(block);
  const std::string wait = WaitUntil(p->wait_until);
  Result<PagePtr> page = EnsureCurrentPage();
  if (!page) return Err(Wrap(page.error(), "ensure page"));
  session_.ResetNetworkNoticeCap();
  const milliseconds timeout(p->timeout_ms > 0 ? p->timeout_ms : 25000);
  const Context ctx = call_ctx_;
  const std::string url_before = (*page)->Url();
  interception_.TakeRefusal(page_frame_);  // one left by an earlier call
  Result<std::shared_ptr<pw::Response>> resp = (*page)->Goto(ctx, p->url, wait, timeout);
  if (std::optional<Refusal> refused = interception_.TakeRefusal(page_frame_);
      refused && refused->generation == gen) {
    // A hop of the navigation was refused before it went out; the page
    // stays as it was.
    return Err("navigate: " + refused->text);
  }
  if (!resp) return NavigateFailed(*page, gen, url_before, wait, resp.error());
  browser::NavigateResult r;
  r.title = LoadedTitle(*page, ctx);
  if (*resp) {
    r.url = (*resp)->Url();
    if (const int64_t status = (*resp)->Status(); status != 0) r.status = status;
  } else {
    r.url = p->url;
  }
  r.effects = session_.EffectsSince(mark);
  return browser::ToJSON(r);
}

MethodResult Worker::NavigateFailed(const PagePtr& page, uint64_t generation,
                                    const std::string& url_before, const std::string& wait,
                                    const Error& err) {
  if (!page->IsClosed() && session_.BeforeUnloadDismissedAt(generation)) {
    return Err(fmt::format(
        "navigate: the page stayed at {} because its beforeunload dialog was dismissed, which "
        "cancelled the navigation ({}). The page keeps its state and login; to leave it, call "
        "chrome.dialog with action=accept, then chrome.navigate again.",
        page->Url(), err.message()));
  }
  const bool cancelled = call_ctx_.Done();
  // Once the new document has committed, the page is usable whatever the
  // wait did (an image that never finishes, a script that keeps the page
  // busy): keep it. What tells is the driver's own navigation events (the
  // frame's URL and its load states, which start over with each committed
  // document), never a question to the page, which a busy page cannot
  // answer.
  const std::shared_ptr<pw::Frame> frame = page->MainFrame();
  const bool committed =
      frame && (page->Url() != url_before || !frame->HasLoadState(wait == "load" ? "load" : wait));
  if (committed && !page->IsClosed() && (cancelled || Is(err, pw::kErrTimeout))) {
    return Err(fmt::format(
        "navigate: {} The navigation committed, so the page stays open at {} with its state and "
        "login; it only did not reach \"{}\" {}.",
        err.message(), page->Url(), wait, cancelled ? "before the call was cancelled" : "in time"));
  }
  // The page may be stuck half-way: the next navigation opens a fresh one
  // in the same browser context, which keeps the session's cookies.
  const std::string why =
      fmt::format("the last navigation {} before it committed, so its page was closed",
                  cancelled ? "was cancelled" : "failed");
  DropCurrentPage(true, why);
  std::string advice = CertificateAdvice(err.message());
  if (!advice.empty()) advice.insert(0, " ");
  if (!LiveContext()) {
    return Err(fmt::format("navigate: {} — the page was closed: {}{}", err.message(),
                           kSessionResetNote, advice));
  }
  return Err(fmt::format(
      "navigate: {} — the page was closed and the next chrome.navigate opens a fresh one; {}{}",
      err.message(), kSessionKeptNote, advice));
}

MethodResult Worker::TakeScreenshot(const Params& params) {
  Result<browser::ScreenshotParams> p =
      DecodeParams<browser::ScreenshotParams>("take_screenshot", params);
  if (!p) return Err(p.error());
  if (!p->url.empty()) {
    if (Status st = navscope::AllowedScheme(p->url); !st) return Err(st.error());
    if (std::string block = policies_.CheckGuardrail(p->url); !block.empty()) return Err(block);
    // The answer tells where the page ended: a redirect may have led it to
    // another host, which the tool server reports.
    std::string landed;
    Result<std::string> b64 =
        launcher_.TakeScreenshotBase64(call_ctx_, p->url, p->full_page, &landed);
    if (!b64) return Err(b64.error());
    json::Writer w;
    w.BeginObject().Field("png", *b64).Field("url", landed);
    // The capture's own page came from a browser started afresh: the loss
    // of the session before it is told here, once.
    if (std::string lost = TakeUntoldLoss(); !lost.empty()) w.Field("session_lost", lost);
    w.EndObject();
    return w.Take();
  }
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("take_screenshot"));
  Result<std::string> png = page->Screenshot(call_ctx_, p->full_page, kScreenshotTimeout);
  if (!png) return Err(Wrap(png.error(), "screenshot current page"));
  return JSONString(Base64Encode(*png));
}

// ---- click, type, hover, select_option ------------------------------------------

MethodResult Worker::Click(const Params& params) {
  const uint64_t gen = session_.BumpCallGeneration("click");
  const int64_t mark = session_.EffectsMark();
  Result<browser::ClickParams> p = DecodeParams<browser::ClickParams>("click", params);
  if (!p) return Err(p.error());
  const std::string sel = browser::NormalizeSelector(p->selector);
  if (sel.empty()) return Err("click: selector is required");
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("click"));
  const milliseconds timeout(InteractionTimeoutMs(p->timeout_ms));
  pw::Frame::ClickOptions opts;
  opts.button = p->button == "right" || p->button == "middle" ? p->button : "left";
  opts.click_count = p->click_count > 0 ? p->click_count : 1;
  if (std::optional<Error> stale = StaleRef(page, sel)) return Err(*stale);
  browser::ClickResult r;
  r.url_before = page->Url();
  if (Status st = page->MainFrame()->Click(call_ctx_, sel, opts, timeout); !st) {
    return Err(InteractionError(page, "click", sel, st.error()));
  }
  // The look for a tab the click opened asks nothing of the page, and the
  // box asks nothing of the tab: the box is measured (and the URL after it
  // read) on a thread of its own while this one looks.
  std::future<std::pair<Annotation, std::string>> measured =
      std::async(std::launch::async, [this, page, sel, ctx = call_ctx_] {
        Annotation a = Measure(page, sel, ctx);
        return std::make_pair(std::move(a), page->Url());
      });
  std::optional<ObservedPopup> tab = session_.TakeLastPopupForGeneration(gen);
  auto [a, url_after] = measured.get();
  // A box that took longer than the look leaves the tab that time more to
  // appear, as when the look came after the box.
  if (!tab) tab = session_.TakeLastPopupForGeneration(gen, milliseconds(0));
  r.url_after = std::move(url_after);
  r.clicked = true;
  r.box = a.box;
  if (a.box) {
    r.click_x = a.box->x + a.box->width * 0.5;
    r.click_y = a.box->y + a.box->height * 0.5;
  }
  r.viewport_width = a.viewport_width;
  r.viewport_height = a.viewport_height;
  r.generation = gen;
  if (tab) r.new_tab = browser::NewTabInfo{tab->url, tab->blocked};
  r.download = session_.DownloadForGeneration(gen, kDownloadReportWait);
  r.effects = session_.EffectsSince(mark);
  return browser::ToJSON(r);
}

MethodResult Worker::Type(const Params& params) {
  const uint64_t gen = session_.BumpCallGeneration("type");
  const int64_t mark = session_.EffectsMark();
  Result<browser::TypeParams> p = DecodeParams<browser::TypeParams>("type", params);
  if (!p) return Err(p.error());
  const std::string sel = browser::NormalizeSelector(p->selector);
  if (sel.empty()) return Err("type: selector is required");
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("type"));
  const milliseconds timeout(InteractionTimeoutMs(p->timeout_ms));
  const Context ctx = call_ctx_;
  std::shared_ptr<pw::Frame> frame = page->MainFrame();
  if (std::optional<Error> stale = StaleRef(page, sel)) return Err(*stale);
  browser::TypeResult r;
  r.url_before = page->Url();
  if (p->clear_first) {
    if (Status st = frame->Fill(ctx, sel, "", timeout); !st) {
      return Err(InteractionError(page, "clear", sel, st.error()));
    }
  }
  if (p->delay_ms > 0) {
    const milliseconds delay(std::max<int64_t>(1, std::llround(std::min(p->delay_ms, 60000.0))));
    // Long enough for every key of the text, not only for the element.
    const milliseconds budget(browser::TypingWaitMs(timeout.count(), p->text, p->delay_ms));
    const Typed typed = TypeWhole(ctx, *frame, sel, p->text, delay, timeout, budget);
    if (!typed.status) {
      const Error err = typed.worded ? typed.status.error()
                                     : InteractionError(page, "type", sel, typed.status.error());
      // Typing that was cut leaves what it typed in the field.
      return Err(
          Error::WithCause(fmt::format("{} ({} of the {} characters were typed before it stopped)",
                                       err.message(), typed.keys, RuneCount(p->text)),
                           err));
    }
  } else if (Status st = frame->Fill(ctx, sel, p->text, timeout); !st) {
    return Err(InteractionError(page, "fill", sel, st.error()));
  }
  Annotation a = Measure(page, sel, call_ctx_);
  r.url_after = page->Url();
  r.typed = static_cast<int64_t>(RuneCount(p->text));
  r.box = a.box;
  r.viewport_width = a.viewport_width;
  r.viewport_height = a.viewport_height;
  r.generation = gen;
  r.effects = session_.EffectsSince(mark);
  return browser::ToJSON(r);
}

MethodResult Worker::Hover(const Params& params) {
  const uint64_t gen = session_.BumpCallGeneration("hover");
  const int64_t mark = session_.EffectsMark();
  Result<browser::HoverParams> p = DecodeParams<browser::HoverParams>("hover", params);
  if (!p) return Err(p.error());
  const std::string sel = browser::NormalizeSelector(p->selector);
  if (sel.empty()) return Err("hover: selector is required");
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("hover"));
  const milliseconds timeout(InteractionTimeoutMs(p->timeout_ms));
  if (std::optional<Error> stale = StaleRef(page, sel)) return Err(*stale);
  browser::HoverResult r;
  r.url_before = page->Url();
  if (Status st = page->MainFrame()->Hover(call_ctx_, sel, timeout); !st) {
    return Err(InteractionError(page, "hover", sel, st.error()));
  }
  Annotation a = Measure(page, sel, call_ctx_);
  r.url_after = page->Url();
  r.hovered = true;
  r.box = a.box;
  r.viewport_width = a.viewport_width;
  r.viewport_height = a.viewport_height;
  r.generation = gen;
  r.effects = session_.EffectsSince(mark);
  return browser::ToJSON(r);
}

MethodResult Worker::SelectOption(const Params& params) {
  const uint64_t gen = session_.BumpCallGeneration("select_option");
  const int64_t mark = session_.EffectsMark();
  Result<browser::SelectOptionParams> p =
      DecodeParams<browser::SelectOptionParams>("select_option", params);
  if (!p) return Err(p.error());
  const std::string sel = browser::NormalizeSelector(p->selector);
  if (sel.empty()) return Err("select_option: selector is required");
  if (p->value.empty()) return Err("select_option: value is required");
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("select_option"));
  const milliseconds timeout(InteractionTimeoutMs(p->timeout_ms));
  if (std::optional<Error> stale = StaleRef(page, sel)) return Err(*stale);
  browser::SelectOptionResult r;
  r.url_before = page->Url();
  Result<std::vector<std::string>> selected =
      page->MainFrame()->SelectOption(call_ctx_, sel, p->value, timeout);
  if (!selected) return Err(InteractionError(page, "select_option", sel, selected.error()));
  Annotation a = Measure(page, sel, call_ctx_);
  r.url_after = page->Url();
  r.selected = std::move(*selected);
  r.box = a.box;
  r.viewport_width = a.viewport_width;
  r.viewport_height = a.viewport_height;
  r.generation = gen;
  r.effects = session_.EffectsSince(mark);
  return browser::ToJSON(r);
}

// ---- press_key, go_back, resize, wait_for, evaluate ---------------------------------

MethodResult Worker::PressKey(const Params& params) {
  session_.BumpCallGeneration("press_key");
  const int64_t mark = session_.EffectsMark();
  Result<browser::PressKeyParams> p = DecodeParams<browser::PressKeyParams>("press_key", params);
  if (!p) return Err(p.error());
  const std::string sel = browser::NormalizeSelector(p->selector);
  if (p->key.empty()) return Err("press_key: key is required");
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("press_key"));
  const std::string before = page->Url();
  const Context ctx = call_ctx_;
  Status st = sel.empty()
                  ? page->KeyboardPress(ctx, p->key, kKeyboardTimeout)
                  : page->MainFrame()->Press(
                        ctx, sel, p->key, milliseconds(p->timeout_ms > 0 ? p->timeout_ms : 10000));
  if (!st) return Err(fmt::format("press_key {}: {}", Quote(p->key), st.error().message()));
  json::Writer w;
  w.BeginObject()
      .Field("pressed", p->key)
      .Field("url_before", before)
      .Field("url_after", page->Url());
  browser::WriteEffectFields(w, session_.EffectsSince(mark));
  w.EndObject();
  return w.Take();
}

MethodResult Worker::GoBack(const Params& params) {
  session_.BumpCallGeneration("go_back");
  const int64_t mark = session_.EffectsMark();
  Result<browser::GoBackParams> p = DecodeParams<browser::GoBackParams>("go_back", params);
  if (!p) return Err(p.error());
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("go_back"));
  browser::GoBackResult r;
  r.url_before = page->Url();
  Result<std::shared_ptr<pw::Response>> resp = page->GoBack(
      call_ctx_, WaitUntil(p->wait_until), milliseconds(p->timeout_ms > 0 ? p->timeout_ms : 10000));
  if (!resp) return Err(Wrap(resp.error(), "go_back"));
  // Steps within one document (a pushState entry, a #hash) and the step back
  // to the page's first, blank entry bring no response, yet the page moved:
  // the URL it is at now is the answer.
  r.url = page->Url();
  r.navigated = *resp != nullptr || r.url != r.url_before;
  r.effects = session_.EffectsSince(mark);
  return browser::ToJSON(r);
}

MethodResult Worker::Resize(const Params& params) {
  session_.BumpCallGeneration("resize");
  Result<browser::ResizeParams> p = DecodeParams<browser::ResizeParams>("resize", params);
  if (!p) return Err(p.error());
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("resize"));
  auto in_range = [](int64_t v) { return v >= kMinViewport && v <= kMaxViewport; };
  if (!in_range(p->width) || !in_range(p->height)) {
    return Err(fmt::format("resize: width and height must both be between {} and {} (got {}x{})",
                           kMinViewport, kMaxViewport, p->width, p->height));
  }
  if (Status st = page->SetViewportSize(call_ctx_, {p->width, p->height}, kViewportTimeout); !st) {
    return Err(Wrap(st.error(), "resize"));
  }
  browser::ResizeResult r{p->width, p->height};
  if (std::optional<pw::Size> vp = page->ViewportSize()) r = {vp->width, vp->height};
  return browser::ToJSON(r);
}

MethodResult Worker::WaitFor(const Params& params) {
  Result<browser::WaitForParams> p = DecodeParams<browser::WaitForParams>("wait_for", params);
  if (!p) return Err(p.error());
  const std::string sel = browser::NormalizeSelector(p->selector);
  if (sel.empty()) return Err("wait_for: selector is required");
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("wait_for"));
  // No state, the default; a state the wait does not know is refused, as
  // waiting for "visible" in its place would answer a question not asked.
  const std::string state = p->state.empty() ? "visible" : p->state;
  if (state != "visible" && state != "hidden" && state != "attached" && state != "detached") {
    return Err(
        fmt::format("wait_for: state must be one of visible, hidden, attached, detached, got {}",
                    Quote(p->state)));
  }
  if (Status st = page->MainFrame()->WaitForSelector(
          call_ctx_, sel, state, milliseconds(InteractionTimeoutMs(p->timeout_ms)));
      !st) {
    return Err(fmt::format("wait_for {}: {}", Quote(sel), st.error().message()));
  }
  return browser::ToJSON(browser::WaitForResult{true});
}

MethodResult Worker::Evaluate(const Params& params) {
  session_.BumpCallGeneration("evaluate");
  const int64_t mark = session_.EffectsMark();
  // Requests after the script, whatever its outcome, belong to the page again.
  struct Rebump {
    Session& s;
    ~Rebump() { s.BumpCallGeneration(""); }
  } rebump{session_};
  Result<browser::EvaluateParams> p = DecodeParams<browser::EvaluateParams>("evaluate", params);
  if (!p) return Err(p.error());
  if (p->expression.empty()) return Err("evaluate: expression is required");
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("evaluate"));
  browser::EvaluateResult r;
  r.url_before = page->Url();

  // One-slot queue shared with the task; a late answer lands here unread.
  struct Slot {
    Mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<json::Value>> value QV_GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  StartTask([page, slot, expr = p->expression, ctx = call_ctx_] {
    Result<json::Value> v = page->EvaluateExpression(ctx, expr, kEvaluateCallTimeout);
    MutexLock lock(slot->mu);
    slot->value = std::move(v);
    slot->cv.notify_all();
  });
  UniqueMutexLock lock(slot->mu);
  if (!slot->cv.wait_for(lock, kEvaluateLimit,
                         [&]() QV_REQUIRES(slot->mu) { return slot->value.has_value(); })) {
    return Err(BusyPageText("script_timeout"));
  }
  Result<json::Value> v = std::move(*slot->value);
  lock.unlock();
  if (!v) return Err(Wrap(v.error(), "evaluate"));
  // The page answered: nothing holds it any more.
  page_busy_since_.reset();
  r.result = std::move(*v);
  r.url_after = page->Url();
  r.effects = session_.EffectsSince(mark);
  return browser::ToJSON(r);
}

// ---- snapshot, console_messages, network_requests, dialog -------------------------

MethodResult Worker::Snapshot(const Params& params) {
  Result<browser::SnapshotParams> p = DecodeParams<browser::SnapshotParams>("snapshot", params);
  if (!p) return Err(p.error());
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("snapshot"));
  const Context ctx = call_ctx_;
  const std::string url = page->Url();
  std::shared_ptr<pw::Frame> frame = page->MainFrame();
  // The count goes out beside the snapshot, not after it: the page answers
  // it while the driver still works on the snapshot.
  auto counted = std::make_shared<std::promise<std::optional<int64_t>>>();
  std::future<std::optional<int64_t>> count = counted->get_future();
  frame->CallAsync(
      "queryCount", json::Object{{"selector", "input[type=password]"}}, kProbeTimeout,
      [counted](Result<json::Value> r) {
        const json::Value* v = r ? r->Find("value") : nullptr;
        counted->set_value(v != nullptr && v->is_number()
                               ? std::optional<int64_t>(static_cast<int64_t>(v->number()))
                               : std::nullopt);
      });
  Result<std::string> text =
      frame->AriaSnapshot(ctx, "body", milliseconds(SnapshotTimeoutMs(p->timeout_ms)));
  if (!text) {
    // The page goes on computing an abandoned snapshot, and answers nothing
    // else until it is done.
    if (Is(text.error(), pw::kErrTimeout) || ctx.Done()) {
      if (FreePage(ScriptStopper())) {
        page_busy_since_.reset();
      } else if (!page_busy_since_) {
        page_busy_since_ = std::chrono::steady_clock::now();
      }
    }
    return Err(Wrap(text.error(), "snapshot"));
  }
  // The text and its nodes go out together in one answer line: a page of
  // many small nodes is cut further than the text's own limit.
  browser::SnapshotResult r =
      FitSnapshot(std::move(*text), kMaxSnapshotBytes, browser::kMaxLineBytes);
  r.url = url;
  r.generation = session_.CurrentCallInfo().generation;
  // The driver gives up on the count after kProbeTimeout; a count that is
  // not there by then is left out.
  if (count.wait_for(kProbeTimeout + kAnswerTimeout) == std::future_status::ready) {
    r.password_input_count = count.get();
  }
  if (std::optional<pw::Size> vp = page->ViewportSize()) {
    r.viewport_width = vp->width;
    r.viewport_height = vp->height;
  }
  return browser::ToJSON(r);
}

void Worker::OpenScriptStopper(const PagePtr& page) {
  auto opened = std::make_shared<std::promise<std::string>>();
  stopper_ = opened->get_future().share();
  std::shared_ptr<pw::BrowserContext> bctx = page->GetContext();
  if (!bctx) {
    opened->set_value("");
    return;
  }
  bctx->CallAsync(
      "newCDPSession", json::Object{{"page", json::Object{{"guid", page->guid()}}}}, kSetupTimeout,
      [opened](Result<json::Value> session) {
        const json::Value* ref = session ? session->Find("session") : nullptr;
        const json::Value* guid = ref != nullptr ? ref->Find("guid") : nullptr;
        if (guid == nullptr || !guid->is_string()) {
          LogWarn("veskarn: no debugging session to stop an abandoned snapshot with",
                  {{"err", session ? "no session in the answer" : session.error().message()}});
          opened->set_value("");
          return;
        }
        opened->set_value(guid->as_string());
      });
}

std::string Worker::ScriptStopper() {
  if (!stopper_.valid()) return "";
  if (stopper_.wait_for(kSetupTimeout + kAnswerTimeout) != std::future_status::ready) return "";
  return stopper_.get();
}

std::string Worker::LoadedTitle(const PagePtr& page, const Context& ctx) {
  // Asked of the browser, which holds the title the page has set so far: a
  // page still laying out a large document runs no script until it is done,
  // and the navigation's answer need not wait for that. The browser names an
  // untitled page by its address, so a title that stands in the address is
  // asked of the page itself.
  const std::string stopper = ScriptStopper();
  std::shared_ptr<pw::Connection> conn = launcher_.DriverConnection();
  if (!stopper.empty() && conn) {
    Result<json::Value> r =
        conn->Call(ctx, stopper, "send",
                   json::Object{{"method", "Target.getTargetInfo"}, {"params", json::Object{}}},
                   kTitleTimeout);
    const json::Value* result = r ? r->Find("result") : nullptr;
    const json::Value* info = result != nullptr ? result->Find("targetInfo") : nullptr;
    if (info != nullptr) {
      const std::optional<std::string> title = json::ArgString(*info, "title");
      if (title && !title->empty() && page->Url().find(*title) == std::string::npos) {
        return *title;
      }
    }
  }
  Result<std::string> title = page->Title(ctx, kTitleTimeout);
  return title ? *title : "";
}

void Worker::StopPageScript(const std::string& stopper) {
  // The driver gives up waiting for a snapshot that runs out of time, but
  // the page goes on computing it, and until it is done the page answers
  // nothing else: not even a navigation away can start. Ending the script
  // that runs in the page, through the browser's debugging protocol, frees
  // it at once.
  std::shared_ptr<pw::Connection> conn = launcher_.DriverConnection();
  if (stopper.empty() || !conn) return;
  Result<json::Value> stopped =
      conn->Call(Context::Background(), stopper, "send",
                 json::Object{{"method", "Runtime.terminateExecution"}, {"params", json::Object{}}},
                 kSetupTimeout);
  if (!stopped) {
    LogWarn("veskarn: cannot stop the abandoned snapshot", {{"err", stopped.error().message()}});
  }
}

bool Worker::FreePage(const std::string& stopper) {
  std::shared_ptr<pw::Connection> conn = launcher_.DriverConnection();
  if (stopper.empty() || !conn) return false;
  const auto until = std::chrono::steady_clock::now() + kFreePageLimit;
  do {
    StopPageScript(stopper);
    // The page's own world answers only once no script holds the page.
    auto [probe, done] = Context::WithTimeout(Context::Background(), kFreePageProbe);
    Result<json::Value> answered = conn->Call(
        probe, stopper, "send",
        json::Object{{"method", "Runtime.evaluate"}, {"params", json::Object{{"expression", "1"}}}},
        kFreePageProbe);
    done();
    if (answered) return true;
  } while (std::chrono::steady_clock::now() < until);
  LogWarn("veskarn: the page is still busy with an abandoned snapshot");
  return false;
}

std::string Worker::BusyPageText(std::string_view error) {
  if (!page_busy_since_) return std::string(error);
  const auto held = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - *page_busy_since_);
  return fmt::format(
      "{}: the page is still busy with a snapshot that was cancelled {}s ago and could not be "
      "stopped; it answers nothing until that work ends. Try again in a few seconds, or "
      "chrome.navigate to load the page afresh",
      error, held.count());
}

MethodResult Worker::ConsoleMessages(const Params& params) {
  Result<browser::ConsoleMessagesParams> p =
      DecodeParams<browser::ConsoleMessagesParams>("console_messages", params);
  if (!p) return Err(p.error());
  // The notice of a loss not told yet stands among the entries read.
  loss_untold_ = false;
  return browser::ToJSON(session_.ReadConsole(p->clear_after_read));
}

MethodResult Worker::NetworkRequests(const Params& params) {
  Result<browser::NetworkRequestsParams> p =
      DecodeParams<browser::NetworkRequestsParams>("network_requests", params);
  if (!p) return Err(p.error());
  browser::NetworkRequestsResult r = session_.ReadNetwork(p->limit);
  r.session_lost = TakeUntoldLoss();
  return browser::ToJSON(r);
}

MethodResult Worker::Dialog(const Params& params) {
  Result<browser::DialogParams> p = DecodeParams<browser::DialogParams>("dialog", params);
  if (!p) return Err(p.error());
  if (p->action != "accept" && p->action != "dismiss") {
    return Err(
        fmt::format("dialog: action must be \"accept\" or \"dismiss\", got {}", Quote(p->action)));
  }
  session_.ArmDialog({p->action, p->prompt_text});
  json::Writer w;
  w.BeginObject().Field("armed_for_next_dialog", p->action).EndObject();
  return w.Take();
}

}  // namespace qv::veskarn
