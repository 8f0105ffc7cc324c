// What the worker's method files share: the limits of its calls and the
// small helpers more than one of them uses.
#ifndef QV_CMD_VESKARN_WORKER_INTERNAL_H_
#define QV_CMD_VESKARN_WORKER_INTERNAL_H_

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
#include "proxy/cmd/veskarn/worker.h"
#include "proxy/internal/navscope/navscope.h"
#include "proxy/lib/playwright/protocol.h"

namespace qv::veskarn::worker_internal {

using std::chrono::milliseconds;
namespace pw = qv::playwright;

// Limits of the driver calls whose time the methods do not set themselves.
inline constexpr milliseconds kTitleTimeout{5000};
inline constexpr milliseconds kBoxTimeout{500};
inline constexpr milliseconds kProbeTimeout{5000};
inline constexpr milliseconds kScreenshotTimeout{20000};
inline constexpr milliseconds kKeyboardTimeout{10000};
inline constexpr milliseconds kViewportTimeout{10000};
// The driver is never told to give up on a script; this bounds how long an
// abandoned evaluation keeps its task.
inline constexpr milliseconds kEvaluateCallTimeout{30000};
inline constexpr milliseconds kNewTabLoadWait{3000};
// The browser's answer that tells a click's tabs are all told.
inline constexpr milliseconds kTabLookTimeout{2000};
// The look after an action for a tab or download it set going: kActionLook
// after the action (a timer of the page's some tens of milliseconds), kept
// open kActionLookAfterRequest past each of the action's requests, at most
// kActionLookMax; looked at every kActionLookSlice.
inline constexpr milliseconds kActionLook{80};
inline constexpr milliseconds kActionLookAfterRequest{150};
inline constexpr milliseconds kActionLookMax{2000};
inline constexpr milliseconds kActionLookSlice{20};
// How long a navigation the browser aborted is looked at for the download
// it became.
inline constexpr milliseconds kNavigationDownloadLook{300};
// Where the browser shows its page for a navigation that failed, and how
// long it may take to show it.
inline constexpr std::string_view kErrorPageURL = "chrome-error://";
inline constexpr milliseconds kErrorPageWait{3000};
// How long a browser whose contexts ended may take to be known as ended.
inline constexpr milliseconds kBrowserEndWait{3000};
// How long a download may take to arrive, and how long a click waits for
// the one it started before it answers without its size.
inline constexpr milliseconds kDownloadWait{600000};
inline constexpr milliseconds kDownloadReportWait{3000};
// All page probes of one interaction error's translation together.
inline constexpr milliseconds kTranslationBudget{8000};
// The lookup of an interaction's element, which also tells whether a
// reference still resolves.
inline constexpr milliseconds kRefCheckTimeout{2000};

using browser::kSessionResetNote;
// Said when only the page went: its browser context, with the session's
// cookies and storage, stays for the next page.
inline constexpr std::string_view kSessionKeptNote =
    "the browser session (cookies, storage, logins) is kept for the next page";

inline constexpr int64_t kMinViewport = 200;
inline constexpr int64_t kMaxViewport = 4000;

inline const char* const kPageEvents[] = {"console", "dialog", "request", "response",
                                          "requestFailed"};

// The methods whose answers tell what they caused.
inline bool IsPageAction(std::string_view method) {
  static constexpr std::string_view kActions[] = {
      "click", "type", "hover", "select_option", "press_key", "navigate", "go_back", "evaluate"};
  return std::find(std::begin(kActions), std::end(kActions), method) != std::end(kActions);
}

inline std::string WaitUntil(std::string_view s) {
  if (s == "load" || s == "networkidle") return std::string(s);
  return "domcontentloaded";
}

inline std::string JSONString(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

inline std::optional<int64_t> ParseContentLength(const std::optional<std::string>& header) {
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
inline Typed TypeKeyByKey(const Context& ctx, pw::Frame& frame, const std::string& selector,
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
// driver presses (its keydown; a line break goes in as the Enter key) or a
// character it inserts without a key (a tab, say: the insertion the
// browser announces outside a key press, counted whether or not the page
// then puts it in itself, as a code editor does). The counter lives on the
// element, so it is read even after the page took the element away.
inline constexpr const char* kCountTypedKeys = R"js(el => {
  if (!el.__qvTyped) {
    const s = el.__qvTyped = { n: 0, down: false };
    const len = t => [...(t || '')].length;
    const typed = k => len(k) === 1 || k === 'Enter';
    el.addEventListener('keydown', e => { if (typed(e.key)) { s.n++; s.down = true; } }, true);
    el.addEventListener('keyup', () => { s.down = false; }, true);
    el.addEventListener('beforeinput', e => {
      if (!s.down && e.inputType === 'insertText') s.n += len(e.data);
    }, true);
  }
  el.__qvTyped.n = 0;
  el.__qvTyped.down = false;
})js";
inline constexpr const char* kReadTypedKeys = "el => el.__qvTyped ? el.__qvTyped.n : -1";

inline Result<json::Value> EvalOnHandle(const Context& ctx, pw::ElementHandle& el, const char* fn) {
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
inline Typed TypeWhole(const Context& ctx, pw::Frame& frame, const std::string& selector,
                       std::string_view text, milliseconds delay, milliseconds wait,
                       milliseconds budget) {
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

}  // namespace qv::veskarn::worker_internal

#endif  // QV_CMD_VESKARN_WORKER_INTERNAL_H_
