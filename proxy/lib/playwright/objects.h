// The driver's objects that the worker uses, as typed handles over the
// generic Object of connection.h: Playwright, BrowserType, Browser,
// BrowserContext, Page, Frame, ElementHandle, Request, Response, Route,
// Dialog and CDPSession, plus the console message and page error records.
//
// Each blocking call takes the caller's Context and a timeout (sent to the
// driver as the call's timeout); it returns the driver's answer or its error
// text. Listener lists (on_*) run on the reader thread; see connection.h for
// what a listener may do.
//
// Page events: the driver sends console, dialog, request, response, request
// failure and page error events on the browser context's channel with a
// reference to the page; the context delivers each to its own listeners and
// to those of that page. Console, dialog, request, response and request
// failure events are only sent once subscribed (Page::UpdateSubscription or
// BrowserContext::UpdateSubscription); page errors and new pages always are,
// and so are the request events of navigations and the response and failure
// events of every request the driver has already announced (routed ones
// included).
//
// A dialog that no listener of the page or its context takes is dismissed
// (a "beforeunload" one accepted) and a route that no listener takes is let
// through, as the driver's own client does, so neither can stall the page.
//
// Listeners are dropped when their object is disposed or the connection
// ends. Until then a listener that holds a shared_ptr to its own object keeps
// it alive: capture a weak_ptr instead.
#ifndef QV_LIB_PLAYWRIGHT_OBJECTS_H_
#define QV_LIB_PLAYWRIGHT_OBJECTS_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/lib/playwright/connection.h"

namespace qv::playwright {

class Browser;
class BrowserContext;
class CDPSession;
class BrowserType;
class Dialog;
class ElementHandle;
class Frame;
class Page;
class Request;
class Response;
class Route;

// The selector for the first element `selector` matches (a locator's first()).
inline std::string FirstMatch(std::string_view selector) {
  return std::string(selector) + " >> nth=0";
}

struct Size {
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A console message of a page (or of a worker: then `page` is null).
struct ConsoleMessage {
  std::string type;  // "log", "error", "warning", ...
  std::string text;
  std::string location_url;
  int64_t line = 0;
  int64_t column = 0;
  double timestamp = 0;  // milliseconds since the epoch, as the driver says
  std::shared_ptr<Page> page;
};

// A download a page started. The driver saves the file in its artifacts
// folder; the artifact's "pathAfterFinished" answers its path once the
// download is complete.
struct Download {
  std::string url;
  std::string suggested_filename;
  std::shared_ptr<Object> artifact;  // null when the driver named none
};

// An uncaught error in a page.
struct PageError {
  std::string name;  // "Error", "TypeError", ...
  std::string message;
  std::string stack;
  std::shared_ptr<Page> page;
};

// The root object: holds the browser types.
class Playwright : public Object {
 public:
  // The Chromium browser type (null if the driver named none).
  std::shared_ptr<BrowserType> Chromium() const;

 private:
  friend struct internal::Factory;
  using Object::Object;
};

struct LaunchOptions {
  bool headless = true;
  std::string executable_path;    // empty: the driver's own Chromium
  std::vector<std::string> args;  // extra command-line switches
  // Switches of the driver's own set it leaves out, each matched whole
  // (the exact text, value included).
  std::vector<std::string> ignore_default_args;
  // A profile folder of the caller's (its preferences written beforehand):
  // the browser is launched on it as its persistent profile. Empty: the
  // driver makes a fresh one.
  std::string user_data_dir;
};

class BrowserType : public Object {
 public:
  std::string Name() const { return InitString("name"); }
  // The driver's own browser executable (which need not be installed).
  std::string ExecutablePath() const { return InitString("executablePath"); }
  // Launches the browser.
  Result<std::shared_ptr<Browser>> Launch(const Context& ctx, const LaunchOptions& options,
                                          milliseconds timeout);

 private:
  friend struct internal::Factory;
  using Object::Object;
};

struct ContextOptions {
  std::optional<Size> viewport;  // nullopt: the driver's default (1280x720)
};

class Browser : public Object {
 public:
  std::string Version() const { return InitString("version"); }
  // A new browser context (its own cookies and storage).
  Result<std::shared_ptr<BrowserContext>> NewContext(const Context& ctx,
                                                     const ContextOptions& options,
                                                     milliseconds timeout);
  // A page in a new context of its own; closing the page closes the context.
  Result<std::shared_ptr<Page>> NewPage(const Context& ctx, milliseconds timeout);
  // A debugging-protocol session on the browser itself (it sees every
  // target of every context).
  Result<std::shared_ptr<CDPSession>> NewBrowserCDPSession(const Context& ctx,
                                                           milliseconds timeout);
  Status Close(const Context& ctx, milliseconds timeout);
  // Whether the driver reported the browser closed or disconnected.
  bool IsClosed() const;

  Listeners<> on_close;

 private:
  friend struct internal::Factory;
  using Object::Object;
  void OnEvent(std::string_view method, const json::Value& params) override;
  void OnGone() override;

  mutable Mutex mu_;
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

class BrowserContext : public Object {
 public:
  Result<std::shared_ptr<Page>> NewPage(const Context& ctx, milliseconds timeout);
  // A debugging-protocol session on `page` of this context.
  Result<std::shared_ptr<CDPSession>> NewCDPSession(const Context& ctx, const Page& page,
                                                    milliseconds timeout);
  Status Close(const Context& ctx, milliseconds timeout);
  bool IsClosed() const;
  // Routes every request whose URL matches one of the glob patterns
  // ("**/*" for all) to the on_route listeners. Every routed request must be
  // continued or aborted, or it hangs.
  Status SetNetworkInterceptionPatterns(const Context& ctx, const std::vector<std::string>& globs,
                                        milliseconds timeout);
  // Asks for (or stops) the driver's events of one kind for every page of
  // the context: "console", "dialog", "request", "response", "requestFailed".
  Status UpdateSubscription(const Context& ctx, std::string_view event, bool enabled,
                            milliseconds timeout);
  // The context's own HTTP client ("APIRequestContext": its "fetch" sends
  // with the context's cookies and stores the cookies it receives), or null
  // when the driver named none.
  std::shared_ptr<Object> RequestContext() const;

  Listeners<std::shared_ptr<Page>> on_page;
  Listeners<std::shared_ptr<Route>> on_route;
  Listeners<ConsoleMessage> on_console;
  Listeners<std::shared_ptr<Dialog>> on_dialog;
  Listeners<std::shared_ptr<Request>> on_request;
  Listeners<std::shared_ptr<Response>> on_response;
  Listeners<std::shared_ptr<Request>> on_request_failed;
  Listeners<PageError> on_page_error;
  Listeners<> on_close;

 private:
  friend struct internal::Factory;
  using Object::Object;
  void OnEvent(std::string_view method, const json::Value& params) override;
  void OnGone() override;
  // Notes a request that has its response or its failure; past
  // kKeptSettledRequests the oldest is forgotten.
  void Settled(const std::shared_ptr<Request>& request, const std::shared_ptr<Response>& response);

  // The driver keeps every request and response of the context for ten
  // thousand later ones of each; this side keeps the latest settled ones
  // (a navigation's answer names its response right after its event) and
  // forgets the rest.
  static constexpr size_t kKeptSettledRequests = 256;
  Mutex settled_mu_;
  std::deque<std::string> settled_ QV_GUARDED_BY(settled_mu_);

  mutable Mutex mu_;
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

// Load states: "load", "domcontentloaded", "networkidle", "commit".
class Frame : public Object {
 public:
  // The frame's URL, kept current from the driver's navigation events.
  std::string Url() const;
  std::string Name() const;
  // The parent frame, null for a main frame.
  std::shared_ptr<Frame> ParentFrame() const { return parent_; }
  // The page the frame belongs to (null until known, or once it is gone).
  std::shared_ptr<Page> GetPage() const;
  // Whether the frame has reached the load state (as far as events told).
  bool HasLoadState(std::string_view state) const;
  bool IsDetached() const;
  // How many documents the frame has committed since it was made, as far
  // as events told: a step within one document (a #fragment, pushState)
  // does not count.
  uint64_t Documents() const;

  // Navigates; the main resource's response, or null when there was none
  // (same-document navigations, about:blank).
  Result<std::shared_ptr<Response>> Goto(const Context& ctx, const std::string& url,
                                         std::string_view wait_until, milliseconds timeout);
  Result<std::string> Title(const Context& ctx, milliseconds timeout);
  // Evaluates a script expression (or, with `is_function`, a function's
  // source called without argument); promises are awaited. The value as
  // plain JSON (see DecodeSerializedValue).
  Result<json::Value> EvaluateExpression(const Context& ctx, const std::string& expression,
                                         milliseconds timeout, bool is_function = false);
  // Waits until the frame has reached `state`, from the cached states and
  // the driver's events; fails with kErrTimeout ("Timeout %dms exceeded.").
  Status WaitForLoadState(const Context& ctx, std::string_view state, milliseconds timeout);

  // Locator actions; all send strict: true, so a selector that matches more
  // than one element fails instead of acting on the first.
  struct ClickOptions {
    std::string button;  // "left" (when empty), "right" or "middle"
    int64_t click_count = 1;
  };
  Status Click(const Context& ctx, const std::string& selector, const ClickOptions& options,
               milliseconds timeout);
  Status Fill(const Context& ctx, const std::string& selector, const std::string& value,
              milliseconds timeout);
  // Types key by key with `delay` between keys.
  Status Type(const Context& ctx, const std::string& selector, const std::string& text,
              milliseconds delay, milliseconds timeout);
  Status Hover(const Context& ctx, const std::string& selector, milliseconds timeout);
  Status Press(const Context& ctx, const std::string& selector, const std::string& key,
               milliseconds timeout);
  // Selects the options whose value attributes are `values`; the values the
  // driver reports selected.
  Result<std::vector<std::string>> SelectOption(const Context& ctx, const std::string& selector,
                                                const std::vector<std::string>& values,
                                                milliseconds timeout);
  // Waits for the element to be "attached", "detached", "visible" or "hidden".
  Status WaitForSelector(const Context& ctx, const std::string& selector, std::string_view state,
                         milliseconds timeout);
  // Waits for the element in `state` and returns a handle to it (null for
  // the states in which there is none).
  Result<std::shared_ptr<ElementHandle>> WaitForElement(const Context& ctx,
                                                        const std::string& selector,
                                                        std::string_view state,
                                                        milliseconds timeout);
  // The one element the selector matches now, or null when none does
  // (never waits for one; more than one match is an error).
  Result<std::shared_ptr<ElementHandle>> QueryElement(const Context& ctx,
                                                      const std::string& selector,
                                                      milliseconds timeout);
  // How many elements match now (never waits for one).
  Result<int64_t> QueryCount(const Context& ctx, const std::string& selector, milliseconds timeout);
  // Runs a function's source on the one element the selector matches.
  Result<json::Value> EvalOnSelector(const Context& ctx, const std::string& selector,
                                     const std::string& function_source, milliseconds timeout);
  // The accessibility snapshot of the element in "ai" mode (lines carry
  // element references such as [ref=e3]).
  Result<std::string> AriaSnapshot(const Context& ctx, const std::string& selector,
                                   milliseconds timeout);
  // The element's bounding box: waits for it to be attached, measures and
  // releases the handle; nullopt when it has no box (not rendered).
  Result<std::optional<Rect>> BoundingBox(const Context& ctx, const std::string& selector,
                                          milliseconds timeout);

 private:
  friend struct internal::Factory;
  friend class Page;
  using Object::Object;
  void OnCreated() override;
  void OnEvent(std::string_view method, const json::Value& params) override;
  void OnGone() override;
  void SetPage(const std::shared_ptr<Page>& page);
  void MarkDetached();

  std::shared_ptr<Frame> parent_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::string url_ QV_GUARDED_BY(mu_);
  std::string name_ QV_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> load_states_ QV_GUARDED_BY(mu_);
  uint64_t documents_ QV_GUARDED_BY(mu_) = 0;
  std::weak_ptr<Page> page_ QV_GUARDED_BY(mu_);
  bool detached_ QV_GUARDED_BY(mu_) = false;
};

class Page : public Object {
 public:
  std::shared_ptr<Frame> MainFrame() const { return main_frame_; }
  // The browser context the page lives in (null once it is gone).
  std::shared_ptr<BrowserContext> GetContext() const { return context_.lock(); }
  // The page that opened this one (popups), or null.
  std::shared_ptr<Page> Opener() const { return opener_; }
  bool IsClosed() const;
  // The main frame's current URL.
  std::string Url() const;
  // The viewport size, kept current from the driver; nullopt without one.
  std::optional<Size> ViewportSize() const;

  // Navigation and script calls of the main frame.
  Result<std::shared_ptr<Response>> Goto(const Context& ctx, const std::string& url,
                                         std::string_view wait_until, milliseconds timeout);
  Result<std::string> Title(const Context& ctx, milliseconds timeout);
  Result<json::Value> EvaluateExpression(const Context& ctx, const std::string& expression,
                                         milliseconds timeout);
  Status WaitForLoadState(const Context& ctx, std::string_view state, milliseconds timeout);

  // One step back in the history; the response, or null when it did not
  // navigate (no history).
  Result<std::shared_ptr<Response>> GoBack(const Context& ctx, std::string_view wait_until,
                                           milliseconds timeout);
  // A PNG of the viewport, or of the whole scrollable page.
  Result<std::string> Screenshot(const Context& ctx, bool full_page, milliseconds timeout);
  Status SetViewportSize(const Context& ctx, Size size, milliseconds timeout);
  // Presses a key (or chord such as "Control+A") on the page's keyboard.
  Status KeyboardPress(const Context& ctx, const std::string& key, milliseconds timeout);
  // Closes the page, and its context when the page was opened with one of
  // its own (Browser::NewPage).
  Status Close(const Context& ctx, milliseconds timeout);
  // Asks for (or stops) one kind of event for this page: "console",
  // "dialog", "request", "response", "requestFailed".
  Status UpdateSubscription(const Context& ctx, std::string_view event, bool enabled,
                            milliseconds timeout);

  Listeners<ConsoleMessage> on_console;
  Listeners<std::shared_ptr<Dialog>> on_dialog;
  Listeners<std::shared_ptr<Request>> on_request;
  Listeners<std::shared_ptr<Response>> on_response;
  Listeners<std::shared_ptr<Request>> on_request_failed;
  Listeners<PageError> on_page_error;
  // A page this page opened.
  Listeners<std::shared_ptr<Page>> on_popup;
  Listeners<Download> on_download;
  Listeners<> on_close;
  Listeners<> on_crash;

 private:
  friend struct internal::Factory;
  friend class Browser;
  using Object::Object;
  void OnCreated() override;
  void OnEvent(std::string_view method, const json::Value& params) override;
  void OnGone() override;

  std::shared_ptr<Frame> main_frame_;
  std::weak_ptr<BrowserContext> context_;
  std::shared_ptr<Page> opener_;
  mutable Mutex mu_;
  bool closed_ QV_GUARDED_BY(mu_) = false;
  std::optional<Size> viewport_ QV_GUARDED_BY(mu_);
  std::shared_ptr<BrowserContext> owned_context_ QV_GUARDED_BY(mu_);
};

class ElementHandle : public Object {
 public:
  // The box in CSS pixels of the viewport; nullopt when not rendered.
  Result<std::optional<Rect>> BoundingBox(const Context& ctx, milliseconds timeout);
  // Releases the handle in the page.
  Status Dispose(const Context& ctx, milliseconds timeout);

 private:
  friend struct internal::Factory;
  using Object::Object;
};

class Request : public Object {
 public:
  std::string Method() const { return InitString("method"); }
  std::string Url() const { return InitString("url"); }
  // "document", "xhr", "fetch", "image", ...
  std::string ResourceType() const { return InitString("resourceType"); }
  bool IsNavigationRequest() const;
  // The frame that issued it (null for service workers).
  std::shared_ptr<Frame> GetFrame() const { return frame_; }
  // The failure text of a failed request ("net::ERR_FAILED"), empty else.
  std::string FailureText() const;

 private:
  friend struct internal::Factory;
  friend class BrowserContext;
  using Object::Object;
  void OnCreated() override;
  void SetFailureText(std::string text);

  std::shared_ptr<Frame> frame_;
  mutable Mutex mu_;
  std::string failure_text_ QV_GUARDED_BY(mu_);
};

class Response : public Object {
 public:
  int64_t Status() const;
  std::string StatusText() const { return InitString("statusText"); }
  std::string Url() const { return InitString("url"); }
  std::shared_ptr<Request> GetRequest() const { return request_; }
  // The headers with lower-cased names, in the order given.
  std::vector<std::pair<std::string, std::string>> Headers() const;
  // The first header named `name` (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;

 private:
  friend struct internal::Factory;
  using Object::Object;
  void OnCreated() override;

  std::shared_ptr<Request> request_;
};

class Route : public Object {
 public:
  std::shared_ptr<Request> GetRequest() const { return request_; }
  // Lets the request go on unchanged.
  Status Continue(const Context& ctx, milliseconds timeout);
  // Fails the request with `error_code` ("failed", "aborted", ...).
  Status Abort(const Context& ctx, std::string_view error_code, milliseconds timeout);
  // The same without waiting; usable from a listener.
  void ContinueAsync(milliseconds timeout, std::function<void(Status)> done = nullptr);
  void AbortAsync(std::string_view error_code, milliseconds timeout,
                  std::function<void(Status)> done = nullptr);

 private:
  friend struct internal::Factory;
  using Object::Object;
  void OnCreated() override;

  std::shared_ptr<Request> request_;
};

// A session of the browser's debugging protocol, opened through the driver.
class CDPSession : public Object {
 public:
  // Sends the protocol command `method`; its result.
  Result<json::Value> Send(const Context& ctx, std::string_view method, json::Value params,
                           milliseconds timeout);
  // The same without waiting (`done` gets the command's result); usable
  // from a listener.
  void SendAsync(std::string_view method, json::Value params, milliseconds timeout,
                 Callback done = nullptr);
  Status Detach(const Context& ctx, milliseconds timeout);

  // Every protocol event of the session: its method and params.
  Listeners<std::string, json::Value> on_event;
  Listeners<> on_close;

 private:
  friend struct internal::Factory;
  using Object::Object;
  void OnEvent(std::string_view method, const json::Value& params) override;
  void OnGone() override;
};

class Dialog : public Object {
 public:
  // "alert", "confirm", "prompt" or "beforeunload".
  std::string Type() const { return InitString("type"); }
  std::string Message() const { return InitString("message"); }
  std::string DefaultValue() const { return InitString("defaultValue"); }
  std::shared_ptr<Page> GetPage() const { return page_; }
  // Accepts; a prompt receives `prompt_text` when one is given.
  Status Accept(const Context& ctx, const std::optional<std::string>& prompt_text,
                milliseconds timeout);
  Status Dismiss(const Context& ctx, milliseconds timeout);
  // The same without waiting; usable from a listener.
  void AcceptAsync(const std::optional<std::string>& prompt_text, milliseconds timeout,
                   std::function<void(Status)> done = nullptr);
  void DismissAsync(milliseconds timeout, std::function<void(Status)> done = nullptr);

 private:
  friend struct internal::Factory;
  using Object::Object;
  void OnCreated() override;

  std::shared_ptr<Page> page_;
};

namespace internal {
struct Factory {
  // The typed object for a __create__ of `type` (a plain Object for types
  // this side does not use).
  static std::shared_ptr<Object> New(std::weak_ptr<Core> core, const std::string& type,
                                     const std::string& guid, json::Value initializer);
};
}  // namespace internal

}  // namespace qv::playwright

#endif  // QV_LIB_PLAYWRIGHT_OBJECTS_H_
