// The worker's reads of the page: the snapshot, the console and network
// buffers, and the dialog the next action may raise.
#include "proxy/cmd/veskarn/snapshot_cut.h"
#include "proxy/cmd/veskarn/worker.h"
#include "proxy/cmd/veskarn/worker_internal.h"

namespace qv::veskarn {

using namespace worker_internal;  // NOLINT(build/namespaces)

// ---- snapshot, console_messages, network_requests, dialog -------------------------

namespace {

// How long a snapshot waits to learn whether its walk was cut: the page is
// free by then, so the answer is quick, but it must not be lost to a
// snapshot's time that is almost used up.
constexpr milliseconds kLiftWaitLeast{200};
constexpr milliseconds kLiftWaitMost{2000};
// How long a snapshot waits for a document the page has committed but not
// yet read (a reload, a link it followed), at most: a third of its time,
// and never more than this.
constexpr milliseconds kDocumentReadWait{10000};

// The time from now until `end`, 0 when it has passed.
milliseconds Left(std::chrono::steady_clock::time_point end) {
  return std::max(std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()),
                  milliseconds(0));
}

}  // namespace

std::optional<WalkLimit> Worker::LimitWalk(const PagePtr& page, const Context& ctx,
                                           std::chrono::steady_clock::time_point walk_end,
                                           std::chrono::steady_clock::time_point arm_end,
                                           bool* page_busy) {
  *page_busy = false;
  // The session is asked for when the page opens; a snapshot does not wait
  // for it longer than it may spend on setting the limit.
  if (!stopper_.valid() || stopper_.wait_for(Left(arm_end)) != std::future_status::ready) {
    return std::nullopt;
  }
  const std::string stopper = stopper_.get();
  std::shared_ptr<pw::Connection> conn = launcher_.DriverConnection();
  if (stopper.empty() || !conn) return std::nullopt;
  return WalkLimit::Arm(*conn, stopper, page->guid(), walk_end, ctx, arm_end, page_busy);
}

MethodResult Worker::Snapshot(const Params& params) {
  Result<browser::SnapshotParams> p = DecodeParams<browser::SnapshotParams>("snapshot", params);
  if (!p) return Err(p.error());
  PagePtr page = LivePage();
  if (!page) return Err(NoPage("snapshot"));
  const Context ctx = call_ctx_;
  const milliseconds total(SnapshotTimeoutMs(p->timeout_ms));
  std::shared_ptr<pw::Frame> frame = page->MainFrame();
  // A document just committed has no tree yet, or only its start: the
  // snapshot waits until the page has read it, for a while, rather than
  // answer an empty page. The wait goes by the driver's load events, never
  // a question to the page. Whether it was read in full is told in the
  // answer.
  std::string still_loading;
  auto await_document = [&]() -> Status {
    still_loading.clear();
    if (frame->HasLoadState("domcontentloaded")) return Ok();
    const milliseconds wait = std::min(kDocumentReadWait, total / 3);
    if (Status read = frame->WaitForLoadState(ctx, "domcontentloaded", wait); !read) {
      if (ctx.Done()) return Err(Wrap(read.error(), "snapshot"));
      still_loading = StillLoadingText(wait);
    }
    return Ok();
  };
  if (Status st = await_document(); !st) return Err(st.error());
  const uint64_t documents = frame->Documents();
  const auto started = std::chrono::steady_clock::now();
  const SnapshotBudget budget = BudgetFor(total);
  std::string url = page->Url();
  // The count goes out beside the snapshot, not after it: the page answers
  // it while the driver still works on the snapshot.
  std::future<std::optional<int64_t>> count;
  auto send_count = [&] {
    auto counted = std::make_shared<std::promise<std::optional<int64_t>>>();
    count = counted->get_future();
    frame->CallAsync(
        "queryCount", json::Object{{"selector", "input[type=password]"}}, kProbeTimeout,
        [counted](Result<json::Value> r) {
          const json::Value* v = r ? r->Find("value") : nullptr;
          counted->set_value(v != nullptr && v->is_number()
                                 ? std::optional<int64_t>(static_cast<int64_t>(v->number()))
                                 : std::nullopt);
        });
  };
  send_count();
  // Setting the limit waits while the page is held (laying out a large
  // document, or running a script of its own): no walk could start then
  // either. A page held for most of the time gets no walk at all, since one
  // started that late could not be cut in time.
  bool page_busy = false;
  std::optional<WalkLimit> limit =
      LimitWalk(page, ctx, started + budget.walk, started + budget.walk * 4 / 5, &page_busy);
  auto driver_time = [&] {
    const auto used =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    return std::max(budget.driver - used, milliseconds(1));
  };
  Result<std::string> text = Err(Error("the page was busy"));
  if (!page_busy) text = frame->AriaSnapshot(ctx, "body", driver_time());
  // The page changed documents while it was read (a reload, or a link the
  // page followed, committed meanwhile): what was read, or the failure,
  // belongs to the document that went. The new one is read instead, once,
  // when it is there; the limit went with the old document.
  if (!page_busy && frame->Documents() != documents && !ctx.Done()) {
    limit.reset();
    if (Status st = await_document(); !st) return Err(st.error());
    url = page->Url();
    send_count();
    text = frame->AriaSnapshot(ctx, "body", driver_time());
  }
  // The last line of a text cut by time; it stays when the text is also
  // cut to size.
  std::string time_note = still_loading.empty() ? "" : fmt::format("- note: \"{}\"", still_loading);
  bool nothing_ready = false;
  if (!text) {
    const bool timed_out = page_busy || Is(text.error(), pw::kErrTimeout);
    // A walk the driver stopped waiting for goes on in the page, and is not
    // stopped from outside: that would leave the driver unable to see the
    // page's changes for the rest of the document's life. Under a limit it
    // ends by itself at its deadline; until it ends the page answers
    // nothing else.
    if (limit) limit->LiftLater();
    if (ctx.Done() && !page_busy) {
      page_busy_since_ = std::chrono::steady_clock::now();
      page_busy_until_.reset();
      if (limit) page_busy_until_ = started + budget.walk;
    }
    // A document not read yet may have no body to walk.
    if (!still_loading.empty() && !ctx.Done()) {
      return Err(fmt::format("snapshot: {} ({})", still_loading, text.error().message()));
    }
    if (!timed_out || ctx.Done()) return Err(Wrap(text.error(), "snapshot"));
    text = NothingReadyNote(total);
    nothing_ready = true;
  } else if (limit) {
    const std::optional<WalkCut> cut =
        limit->Lift(std::clamp(Left(started + total), kLiftWaitLeast, kLiftWaitMost));
    if (cut) {
      time_note = SlowSnapshotNote(*cut, total) + (time_note.empty() ? "" : "\n") + time_note;
    }
  }
  // The text and its nodes go out together in one answer line: a page of
  // many small nodes is cut further than the text's own limit.
  const size_t room = time_note.size() + 1;
  browser::SnapshotResult r =
      FitSnapshot(std::move(*text), kMaxSnapshotBytes - room, browser::kMaxLineBytes - 2 * room);
  if (!time_note.empty()) {
    if (!r.snapshot.empty() && !r.snapshot.ends_with('\n')) r.snapshot += '\n';
    r.snapshot += time_note;
  }
  r.truncated = r.truncated || !time_note.empty() || nothing_ready;
  r.url = url;
  r.generation = session_.CurrentCallInfo().generation;
  // The driver gives up on the count after kProbeTimeout; a count that is
  // not there by then, or by the end of the snapshot's time, is left out.
  if (count.wait_for(std::min<milliseconds>(kProbeTimeout + kAnswerTimeout,
                                            Left(started + total))) == std::future_status::ready) {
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

std::string Worker::BusyPageText(std::string_view error) {
  if (!page_busy_since_) return std::string(error);
  const auto now = std::chrono::steady_clock::now();
  if (page_busy_until_ && *page_busy_until_ <= now) return std::string(error);
  const auto held = std::chrono::duration_cast<std::chrono::seconds>(now - *page_busy_since_);
  std::string ends = "when it has read the whole page";
  if (page_busy_until_) {
    ends = fmt::format(
        "by itself within {}s at the most",
        std::chrono::duration_cast<std::chrono::seconds>(*page_busy_until_ - now).count() + 1);
  }
  return fmt::format(
      "{}: the page is still busy with a snapshot that was cancelled {}s ago; that work ends {} "
      "and the page answers nothing until then. Try again after that, or chrome.navigate to load "
      "the page afresh",
      error, held.count(), ends);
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
