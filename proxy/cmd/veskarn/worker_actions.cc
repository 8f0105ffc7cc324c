// The worker's page actions: navigate and screenshots, the element
// interactions, keys, history, the viewport, waits and scripts.
#include "proxy/cmd/veskarn/page_shot.h"
#include "proxy/cmd/veskarn/worker.h"
#include "proxy/cmd/veskarn/worker_internal.h"

namespace qv::veskarn {

using namespace worker_internal;  // NOLINT(build/namespaces)

// ---- Shared pieces of the interactions -----------------------------------------

namespace {

using ElementPtr = std::shared_ptr<pw::ElementHandle>;

// The element an interaction acts on, looked up while the action runs. The
// page answers in the action's idle time (the driver waits for the element
// to hold still over two frames), and the box after the action then takes
// one short trip: a first lookup in a document after an action costs the
// page far more than one during it. The lookup answers at once whatever the
// page shows, so it also tells whether a reference still resolves. An
// untaken handle is released when this is dropped.
class ElementAhead {
 public:
  ElementAhead(std::shared_ptr<pw::Frame> frame, std::string selector, Context ctx) {
    auto found = std::make_shared<std::promise<Result<ElementPtr>>>();
    pending_ = found->get_future();
    started_ = RunDetached(
        "the element lookup",
        [found, frame = std::move(frame), selector = std::move(selector), ctx = std::move(ctx)] {
          if (!frame) return found->set_value(Err("no main frame"));
          found->set_value(frame->QueryElement(ctx, selector, kRefCheckTimeout));
        });
    if (!started_) found->set_value(Err(started_.error()));
  }
  ElementAhead(const ElementAhead&) = delete;
  ElementAhead& operator=(const ElementAhead&) = delete;
  ~ElementAhead() {
    // Nothing waits for the release: a handle the page does not release goes
    // with its document.
    if (ElementPtr el = Take()) el->CallAsync("dispose", json::Object{}, kCloseTimeout);
  }

  // What the lookup found: the element, null when nothing matched, or the
  // driver's error. Waits for it.
  const Result<ElementPtr>& Found() {
    if (!found_) found_ = pending_.get();
    return *found_;
  }
  // Whether the lookup has a thread; the action fails without one.
  const Status& started() const { return started_; }
  // The element (null when none was found), once; the caller releases it.
  ElementPtr Take() {
    const Result<ElementPtr>& found = Found();
    if (taken_ || !found) return nullptr;
    taken_ = true;
    return *found;
  }

 private:
  std::future<Result<ElementPtr>> pending_;
  Status started_;
  std::optional<Result<ElementPtr>> found_;
  bool taken_ = false;
};

// The lookup's answer, read as the count of the matches of its selector.
class AheadProbe : public PageProbe {
 public:
  explicit AheadProbe(ElementAhead& ahead) : ahead_(ahead) {}
  Result<int64_t> Count(const std::string&) override {
    const Result<ElementPtr>& found = ahead_.Found();
    if (!found) return Err(found.error());
    return *found ? 1 : 0;
  }
  Result<std::string> FirstTagName(const std::string&) override { return Err("not asked"); }
  Result<std::string> Snapshot() override { return Err("not asked"); }

 private:
  ElementAhead& ahead_;
};

// What every element action's answer takes from the element as the action
// left it, and from what the action caused.
template <typename Answer, typename Measured, typename Effects>
void FillElementAnswer(Answer& r, const Measured& a, uint64_t gen, Effects effects) {
  r.box = a.box;
  r.viewport_width = a.viewport_width;
  r.viewport_height = a.viewport_height;
  r.generation = gen;
  r.effects = std::move(effects);
}

// Why `what` cannot act: the lookup had no thread, or it found nothing for
// a reference (stale_ref): a reference the last snapshot gave resolves at
// once or not at all, and the driver would otherwise wait the whole
// interaction timeout to find it gone.
std::optional<Error> StaleRef(ElementAhead& ahead, const std::string& selector,
                              std::string_view what) {
  if (!ahead.started()) return Wrap(ahead.started().error(), what);
  if (!selector.starts_with("aria-ref=")) return std::nullopt;
  AheadProbe probe(ahead);
  std::string stale = StaleRefBeforeAction(selector, probe);
  if (stale.empty()) return std::nullopt;
  return Error(std::move(stale));
}

}  // namespace

Error Worker::InteractionError(const PagePtr& page, std::string_view what,
                               const std::string& selector, const Error& err) {
  FrameProbe probe(page->MainFrame());
  std::string t = TranslateInteractionError(selector, err.message(), probe);
  if (!t.empty()) return Error(std::move(t));
  return Error::WithCause(fmt::format("{} {}: {}", what, Quote(selector), err.message()), err);
}

Worker::Annotation Worker::Measure(const PagePtr& page, const std::string& selector,
                                   const Context& ctx, uint64_t documents,
                                   const ElementPtr& early) {
  Annotation a;
  if (std::optional<pw::Size> vp = page->ViewportSize()) {
    a.viewport_width = vp->width;
    a.viewport_height = vp->height;
  }
  std::shared_ptr<pw::Frame> frame = page->MainFrame();
  // The action loaded another document: what it acted on went with the old
  // one, and whatever the selector finds on the new one is another element.
  auto navigated = [&] { return frame && frame->Documents() != documents; };
  if (navigated()) {
    if (early) early->CallAsync("dispose", json::Object{}, kCloseTimeout);
    return a;
  }
  const auto start = std::chrono::steady_clock::now();
  if (early) {
    Result<std::optional<pw::Rect>> box = early->BoundingBox(ctx, kBoxTimeout);
    early->CallAsync("dispose", json::Object{}, kCloseTimeout);
    if (box && *box) {
      a.box = browser::ElementBox{(*box)->x, (*box)->y, (*box)->width, (*box)->height};
      return a;
    }
    // The action took that element out of the page (or hid it), or its
    // document is going: the selector is asked again below, on this
    // document only.
    if (navigated()) return a;
  }
  const milliseconds budget = kBoxTimeout;
  auto left = [&] {
    const auto used =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    return std::max(budget - used, milliseconds(1));
  };
  // The element the action just used is there in nearly every case, and a
  // plain query finds it at once. Only when it is not (the action re-drew
  // it, or moved the page) is it waited for, within the same budget.
  Result<std::shared_ptr<pw::ElementHandle>> el =
      frame ? frame->QueryElement(ctx, selector, budget)
            : Result<std::shared_ptr<pw::ElementHandle>>(Err("no main frame"));
  if (frame && (!el || !*el)) el = frame->WaitForElement(ctx, selector, "attached", left());
  if (el && *el) {
    Result<std::optional<pw::Rect>> box = (*el)->BoundingBox(ctx, left());
    // A document committed meanwhile may have given the match.
    if (box && *box && !navigated()) {
      a.box = browser::ElementBox{(*box)->x, (*box)->y, (*box)->width, (*box)->height};
    }
    // Nothing waits for the handle's release: the answer is the box, and a
    // handle the page does not release goes with its document.
    (*el)->CallAsync("dispose", json::Object{}, kCloseTimeout);
  }
  return a;
}

std::optional<ObservedPopup> Worker::TabOpenedBy(uint64_t generation, const Context& ctx,
                                                 std::chrono::steady_clock::time_point action_end) {
  // The browser makes a tab while the page handles the input that opens it
  // (a script's window.open, a link or form with a target, a middle-click),
  // so it is made before the action's answer, and the browser tells of it
  // (the interception's target events) before it answers any later
  // question: one question answered is the sign that no tab of this call
  // is still untold. The question is the page's own target, which the
  // browser answers without the page.
  const std::string stopper = ScriptStopper();
  std::shared_ptr<pw::Connection> conn = launcher_.DriverConnection();
  const bool told =
      !stopper.empty() && conn &&
      conn->Call(ctx, stopper, "send",
                 json::Object{{"method", "Target.getTargetInfo"}, {"params", json::Object{}}},
                 kTabLookTimeout)
          .has_value();
  // Without that sign the tab is looked for a while, as its record may
  // still be on its way.
  std::optional<ObservedPopup> tab =
      told ? session_.TakeLastPopupForGeneration(generation, milliseconds(0))
           : session_.TakeLastPopupForGeneration(generation);
  if (tab) return tab;
  // What the action set going opens its tab or download a moment later: a
  // timer it set, the answer to a request it sent (a sign-in button that
  // fetches, then opens its popup), a download link whose file the browser
  // asks for after the click. The look lasts kActionLook after the action,
  // and kActionLookAfterRequest past the end of each of its requests, at
  // most kActionLookMax in all.
  const auto hard_end = action_end + kActionLookMax;
  auto look_end = action_end + kActionLook;
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (session_.RequestPendingAt(generation)) {
      look_end = std::max(look_end, now + kActionLookAfterRequest);
    }
    const auto until = std::min(look_end, hard_end);
    if (now >= until) return std::nullopt;
    if (session_.DownloadForGeneration(generation, milliseconds(0))) return std::nullopt;
    const auto slice =
        std::min(std::chrono::duration_cast<milliseconds>(until - now), kActionLookSlice);
    tab = session_.TakeLastPopupForGeneration(generation, std::max(slice, milliseconds(1)));
    if (tab) return tab;
  }
}

// ---- navigate, take_screenshot -------------------------------------------------------

namespace {

// Whether a navigation's failure is the browser's own abort: another
// navigation of the frame took its place, or the address gave the frame no
// document (a 204, a file).
bool Aborted(const Error& err) {
  const std::string& m = err.message();
  return m.find("net::ERR_ABORTED") != std::string::npos ||
         m.find("Download is starting") != std::string::npos ||
         m.find("is interrupted by another navigation") != std::string::npos;
}

}  // namespace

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
  const std::shared_ptr<pw::Frame> frame = (*page)->MainFrame();
  uint64_t documents = 0;
  interception_.TakeRefusal(page_frame_);  // one left by an earlier call
  // The navigation asked for is asked once more when a navigation the page
  // started itself (a timer that sets its location) took its place.
  int replaced = 0;
  Result<std::shared_ptr<pw::Response>> resp = Err("not navigated");
  for (;;) {
    // Documents count from the ask that is answered: the page's own one
    // that replaced an earlier ask is not the page moving on.
    documents = frame ? frame->Documents() : 0;
    resp = (*page)->Goto(ctx, p->url, wait, timeout);
    if (std::optional<Refusal> refused = interception_.TakeRefusal(page_frame_);
        refused && refused->generation == gen) {
      // A hop of the navigation was refused before it went out; the page
      // stays as it was.
      return Err("navigate: " + refused->text);
    }
    if (resp || !Aborted(resp.error()) || ctx.Done() || (*page)->IsClosed()) break;
    // An address answered with a file or with no content gives the frame no
    // document; asking again would only fetch it again.
    if (AwaitNavigationDownload(gen) || NoDocumentStatus(session_.DocumentStatusAt(gen))) break;
    if (session_.BeforeUnloadDismissedAt(gen)) break;
    if (++replaced == 2) break;
    LogWarn("veskarn: the page's own navigation replaced the one asked for; asking again",
            {{"url", p->url}, {"page_url", (*page)->Url()}});
  }
  if (!resp) {
    if (std::optional<browser::DownloadInfo> d =
            session_.DownloadForGeneration(gen, kDownloadReportWait)) {
      // The address was a file: the browser downloads it and the page stays
      // as it was, as a click on a link to it would leave it.
      browser::NavigateResult r;
      r.url = (*page)->Url();
      r.title = LoadedTitle(*page, ctx);
      r.download = std::move(*d);
      r.effects = session_.EffectsSince(mark);
      return browser::ToJSON(r);
    }
    return NavigateFailed(*page, gen, p->url, url_before, wait, replaced == 2, resp.error());
  }
  PagesWork();
  browser::NavigateResult r;
  r.title = LoadedTitle(*page, ctx);
  // The documents the frame committed while it loaded and while its title
  // was read: one for a load, none for a step to a fragment of the same
  // document. A second one is the page moving on by itself, whose title
  // may be the one just read.
  const uint64_t committed = frame ? frame->Documents() - documents : 1;
  if (*resp) {
    r.url = (*resp)->Url();
    if (const int64_t status = (*resp)->Status(); status != 0) r.status = status;
  } else {
    r.url = p->url;
    r.same_document = frame && committed == 0;
  }
  if (committed > 1) {
    r.moved_to = (*page)->Url();
    r.title.clear();
  }
  r.effects = session_.EffectsSince(mark);
  return browser::ToJSON(r);
}

bool Worker::AwaitNavigationDownload(uint64_t generation) {
  // The browser tells of the download a moment after the navigation that
  // became one failed.
  const auto until = std::chrono::steady_clock::now() + kNavigationDownloadLook;
  for (;;) {
    if (session_.DownloadForGeneration(generation, milliseconds(0))) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kActionLookSlice);
  }
}

bool Worker::NoDocumentStatus(std::optional<int64_t> status) {
  return status && (*status == 204 || *status == 205);
}

void Worker::StopLoading() {
  const std::string stopper = ScriptStopper();
  std::shared_ptr<pw::Connection> conn = launcher_.DriverConnection();
  if (stopper.empty() || !conn) return;
  IgnoreError(conn->Call(Context::Background(), stopper, "send",
                         json::Object{{"method", "Page.stopLoading"}, {"params", json::Object{}}},
                         kSetupTimeout));
}

MethodResult Worker::NavigateFailed(const PagePtr& page, uint64_t generation,
                                    const std::string& target, const std::string& url_before,
                                    const std::string& wait, bool replaced_twice,
                                    const Error& err) {
  if (!page->IsClosed() && session_.BeforeUnloadDismissedAt(generation)) {
    return Err(fmt::format(
        "navigate: the page stayed at {} because its beforeunload dialog was dismissed, which "
        "cancelled the navigation ({}). The page keeps its state and login; to leave it, call "
        "chrome.dialog with action=accept, then chrome.navigate again.",
        page->Url(), err.message()));
  }
  if (page_crashed_.load()) {
    // A crashed page holds nothing any more (a browser shows its crash page
    // in the tab): it goes, and the next call opens a fresh one, counting
    // the crash towards a browser that can no longer keep pages.
    DropCurrentPage(true, "the page crashed during the last navigation");
    return Err(fmt::format(
        "navigate: {} — the page crashed and the next chrome.navigate opens a fresh one; {}",
        err.message(), kSessionKeptNote));
  }
  if (page->IsClosed()) {
    DropCurrentPage(false, "the page closed during the last navigation");
    if (!LiveContext()) {
      return Err(
          fmt::format("navigate: {} — the page closed: {}", err.message(), kSessionResetNote));
    }
    return Err(fmt::format(
        "navigate: {} — the page closed during the navigation and the next chrome.navigate opens "
        "a fresh one; {}",
        err.message(), kSessionKeptNote));
  }
  const bool cancelled = call_ctx_.Done();
  // Once the new document has committed, the page is usable whatever the
  // wait did (an image that never finishes, a script that keeps the page
  // busy). What tells is the driver's own navigation events (the frame's
  // URL and its load states, which start over with each committed
  // document), never a question to the page, which a busy page cannot
  // answer.
  const std::shared_ptr<pw::Frame> frame = page->MainFrame();
  const bool committed =
      frame && (page->Url() != url_before || !frame->HasLoadState(wait == "load" ? "load" : wait));
  if (committed && (cancelled || Is(err, pw::kErrTimeout))) {
    return Err(fmt::format(
        "navigate: {} The navigation committed, so the page stays open at {} with its state and "
        "login; it only did not reach \"{}\" {}.",
        err.message(), page->Url(), wait, cancelled ? "before the call was cancelled" : "in time"));
  }
  // The tab stays, as a browser keeps it: the page it had until a new
  // document commits, the browser's error page after a failed one, and its
  // history either way.
  if (const std::optional<int64_t> status = session_.DocumentStatusAt(generation);
      NoDocumentStatus(status)) {
    return Err(fmt::format(
        "navigate: {} answered {} with no content, so nothing was loaded: the page stays at {} as "
        "it was, with its state, history and login",
        target, *status, page->Url()));
  }
  if (!committed && (cancelled || Is(err, pw::kErrTimeout))) {
    // A navigation still on its way would replace the page later, under
    // whatever the agent does next: it is stopped, as the browser's stop
    // button would.
    StopLoading();
    return Err(fmt::format(
        "navigate: {} The navigation {} before {} answered, so it was stopped: the page stays at "
        "{} as it was, with its state, history and login.",
        err.message(), cancelled ? "was cancelled" : "timed out", target, page->Url()));
  }
  std::string advice = CertificateAdvice(err.message());
  if (!advice.empty()) advice.insert(0, " ");
  if (replaced_twice) {
    return Err(fmt::format(
        "navigate: {} — the page kept starting navigations of its own (it is now at {}), which "
        "replaced the navigation to {} twice: the tab stays at {} with its state, history and "
        "login; call chrome.navigate again, or stop what the page does first",
        err.message(), page->Url(), target, page->Url()));
  }
  if (!AwaitErrorPage(page)) {
    return Err(fmt::format(
        "navigate: {} — nothing was loaded: the page stays at {} as it was, with its state, "
        "history and login{}",
        err.message(), page->Url(), advice));
  }
  return Err(fmt::format(
      "navigate: {} — the tab shows the browser's error page for {} in place of {}; the app's "
      "state, history and login stay, and chrome.go_back returns to it{}",
      err.message(), target, url_before, advice));
}

bool Worker::AwaitErrorPage(const PagePtr& page) {
  // The browser puts its error page into the tab a moment after it tells
  // of the failure, in a renderer of its own: until it has, the page
  // answers nothing (a go_back would fail), so the answer waits for it.
  const auto until = std::chrono::steady_clock::now() + kErrorPageWait;
  while (!page->Url().starts_with(kErrorPageURL)) {
    if (page->IsClosed() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kActionLookSlice);
  }
  IgnoreError(page->WaitForLoadState(Context::Background(), "load", kErrorPageWait));
  return true;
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
    double scale = 1;
    Result<std::string> b64 =
        launcher_.TakeScreenshotBase64(call_ctx_, p->url, p->full_page, &landed, &scale);
    if (!b64) return Err(b64.error());
    json::Writer w;
    w.BeginObject().Field("png", *b64).Field("url", landed);
    if (scale < 1) w.Field("scale", scale);
    // The capture's own page came from a browser started afresh: the loss
    // of the session before it is told here, once.
    if (std::string lost = TakeUntoldLoss(); !lost.empty()) w.Field("session_lost", lost);
    w.EndObject();
    return w.Take();
  }
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("take_screenshot"));
  Result<PageShot> shot = TakePageShot(call_ctx_, *page, p->full_page, kScreenshotTimeout);
  if (!shot) return Err(Wrap(shot.error(), "screenshot current page"));
  // A picture at the page's own size is the bare image; a shrunk one says
  // by how much.
  if (shot->scale >= 1) return JSONString(Base64Encode(shot->png));
  json::Writer w;
  w.BeginObject().Field("png", Base64Encode(shot->png)).Field("scale", shot->scale).EndObject();
  return w.Take();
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
  ElementAhead ahead(page->MainFrame(), sel, call_ctx_);
  if (std::optional<Error> stale = StaleRef(ahead, sel, "click")) return Err(*stale);
  browser::ClickResult r;
  r.url_before = page->Url();
  const uint64_t documents = page->MainFrame()->Documents();
  if (Status st = page->MainFrame()->Click(call_ctx_, sel, opts, timeout); !st) {
    return Err(InteractionError(page, "click", sel, st.error()));
  }
  const auto clicked_at = std::chrono::steady_clock::now();
  // The look for a tab the click opened asks nothing of the page, and the
  // box asks nothing of the tab: the box is measured (and the URL after it
  // read) on a thread of its own while this one looks.
  auto box = std::make_shared<std::promise<std::pair<Annotation, std::string>>>();
  std::future<std::pair<Annotation, std::string>> measured = box->get_future();
  auto measure = [this, page, sel, ctx = call_ctx_, documents, el = ahead.Take(), box] {
    Annotation a = Measure(page, sel, ctx, documents, el);
    box->set_value(std::make_pair(std::move(a), page->Url()));
  };
  // The click is done: without a thread for the box it is measured after
  // the look, and the answer comes all the same.
  const bool apart = RunDetached("the measure of the box", measure).has_value();
  std::optional<ObservedPopup> tab = TabOpenedBy(gen, call_ctx_, clicked_at);
  if (!apart) measure();
  auto [a, url_after] = measured.get();
  // A tab told while the box was measured belongs to this click too.
  if (!tab) tab = session_.TakeLastPopupForGeneration(gen, milliseconds(0));
  r.url_after = std::move(url_after);
  r.clicked = true;
  if (a.box) {
    r.click_x = a.box->x + a.box->width * 0.5;
    r.click_y = a.box->y + a.box->height * 0.5;
  }
  if (tab) r.new_tab = browser::NewTabInfo{tab->url, tab->blocked};
  r.download = session_.DownloadForGeneration(gen, kDownloadReportWait);
  FillElementAnswer(r, a, gen, session_.EffectsSince(mark));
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
  ElementAhead ahead(frame, sel, ctx);
  if (std::optional<Error> stale = StaleRef(ahead, sel, "type")) return Err(*stale);
  browser::TypeResult r;
  r.url_before = page->Url();
  const uint64_t documents = page->MainFrame()->Documents();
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
  Annotation a = Measure(page, sel, call_ctx_, documents, ahead.Take());
  r.url_after = page->Url();
  r.typed = static_cast<int64_t>(RuneCount(p->text));
  FillElementAnswer(r, a, gen, session_.EffectsSince(mark));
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
  ElementAhead ahead(page->MainFrame(), sel, call_ctx_);
  if (std::optional<Error> stale = StaleRef(ahead, sel, "hover")) return Err(*stale);
  browser::HoverResult r;
  r.url_before = page->Url();
  const uint64_t documents = page->MainFrame()->Documents();
  if (Status st = page->MainFrame()->Hover(call_ctx_, sel, timeout); !st) {
    return Err(InteractionError(page, "hover", sel, st.error()));
  }
  Annotation a = Measure(page, sel, call_ctx_, documents, ahead.Take());
  r.url_after = page->Url();
  r.hovered = true;
  FillElementAnswer(r, a, gen, session_.EffectsSince(mark));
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
  ElementAhead ahead(page->MainFrame(), sel, call_ctx_);
  if (std::optional<Error> stale = StaleRef(ahead, sel, "select_option")) return Err(*stale);
  browser::SelectOptionResult r;
  r.url_before = page->Url();
  const uint64_t documents = page->MainFrame()->Documents();
  Result<std::vector<std::string>> selected =
      page->MainFrame()->SelectOption(call_ctx_, sel, p->value, timeout);
  if (!selected) return Err(InteractionError(page, "select_option", sel, selected.error()));
  Annotation a = Measure(page, sel, call_ctx_, documents, ahead.Take());
  r.url_after = page->Url();
  r.selected = std::move(*selected);
  FillElementAnswer(r, a, gen, session_.EffectsSince(mark));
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
  Status task = StartTask("the script", [page, slot, expr = p->expression, ctx = call_ctx_] {
    Result<json::Value> v = page->EvaluateExpression(ctx, expr, kEvaluateCallTimeout);
    MutexLock lock(slot->mu);
    slot->value = std::move(v);
    slot->cv.notify_all();
  });
  if (!task) return Err(Wrap(task.error(), "evaluate"));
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
  // A result of many megabytes is cut here, inside the answer line's bound,
  // so the agent gets its beginning and its size rather than a refusal; the
  // tool server shows no more of it than an answer holds anyway.
  browser::CutEvaluateResult(r, kMaxEvaluateAnswerBytes);
  return browser::ToJSON(r);
}

}  // namespace qv::veskarn
