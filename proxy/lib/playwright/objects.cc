/*
 * Client-side objects of the Playwright driver protocol. Each command builds a JSON parameter
 * object, sends it with Call or CallAsync, and turns the answer into a Status, a decoded value, or
 * another object found by guid through ResolveAs. Driver events reach OnEvent, where objects
 * update state under their mutex and fan the event out to their signals; OnGone marks an object
 * closed and clears its signals without emitting. Factory::New picks the class for each driver
 * type name, and OnCreated then links each new object to the objects its initializer names.
 */
#include "proxy/lib/playwright/objects.h"

#include <fmt/format.h>

#include <chrono>

#include "proxy/base/ascii.h"
#include "proxy/lib/playwright/protocol.h"

namespace qv::playwright {

namespace {

// Only an exact name matches; the result is null when the member is absent.
const json::Value* Member(const json::Value& obj, std::string_view name) {
  return obj.FindExact(name);
}

// Absent and non-string members both come back as "", so callers cannot tell them from a real
// empty string.
std::string MemberString(const json::Value& obj, std::string_view name) {
  const json::Value* v = Member(obj, name);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

// Absent and non-number members both give 0.
double MemberNumber(const json::Value& obj, std::string_view name) {
  const json::Value* v = Member(obj, name);
  return v != nullptr && v->is_number() ? v->number() : 0;
}

// True only for a present boolean true; absent, false or any other type gives false.
bool MemberBool(const json::Value& obj, std::string_view name) {
  const json::Value* v = Member(obj, name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Absent or non-object gives nullopt; a missing width or height becomes 0, and the cast truncates
// toward zero, e.g. 1280.7 gives 1280.
std::optional<Size> ParseSize(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return Size{static_cast<int64_t>(MemberNumber(*v, "width")),
              static_cast<int64_t>(MemberNumber(*v, "height"))};
}

// Unlike ParseSize, the rectangle keeps fractional coordinates.
std::optional<Rect> ParseRect(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return Rect{MemberNumber(*v, "x"), MemberNumber(*v, "y"), MemberNumber(*v, "width"),
              MemberNumber(*v, "height")};
}

// Widths and heights go out as JSON integers, not doubles.
json::Value SizeValue(Size s) {
  return json::Object{{"width", static_cast<long long>(s.width)},
                      {"height", static_cast<long long>(s.height)}};
}

// The answer's value is dropped; only success or the error is kept.
Status ToStatus(const Result<json::Value>& r) {
  if (!r) return Err(r.error());
  return Ok();
}

std::function<void(Result<json::Value>)> StatusCallback(std::function<void(Status)> done) {
  // A null done gives a null callback, so CallAsync is handed no callback at all.
  if (!done) return nullptr;
  return [done = std::move(done)](Result<json::Value> r) { done(ToStatus(r)); };
}

Status Missing(std::string_view what) {
  return Err(fmt::format("playwright: the driver's answer names no {}", what));
}

// A plain object, for the root and for types this side does not use.
class GenericObject : public Object {
 public:
  GenericObject(std::weak_ptr<internal::Core> core, std::string type, std::string guid,
                json::Value init)
      : Object(std::move(core), std::move(type), std::move(guid), std::move(init)) {}
};

}  // namespace

// ---- Playwright, BrowserType, Browser ---------------------------------------

std::shared_ptr<BrowserType> Playwright::Chromium() const {
  return ResolveAs<BrowserType>(Init("chromium"));
}

// Only options that are set are sent. A non-empty user_data_dir switches the call to
// launchPersistentContext, yet the answer is still read for its "browser" member.
Result<std::shared_ptr<Browser>> BrowserType::Launch(const Context& ctx,
                                                     const LaunchOptions& options,
                                                     milliseconds timeout) {
  json::Object params{{"headless", options.headless}};
  if (!options.executable_path.empty()) params["executablePath"] = options.executable_path;
  if (!options.args.empty()) {
    json::Array args;
    for (const std::string& a : options.args) args.emplace_back(a);
    params["args"] = std::move(args);
  }
  if (!options.ignore_default_args.empty()) {
    json::Array ignore;
    for (const std::string& a : options.ignore_default_args) ignore.emplace_back(a);
    params["ignoreDefaultArgs"] = std::move(ignore);
  }
  const bool persistent = !options.user_data_dir.empty();
  if (persistent) params["userDataDir"] = options.user_data_dir;
  Result<json::Value> r =
      Call(ctx, persistent ? "launchPersistentContext" : "launch", std::move(params), timeout);
  if (!r) return Err(r.error());
  auto browser = ResolveAs<Browser>(Member(*r, "browser"));
  // Missing yields a Status; its error is moved into this Result type.
  if (!browser) return Err(Missing("browser").error());
  return browser;
}

// The viewport is the only context option sent; without it the driver picks its own.
Result<std::shared_ptr<BrowserContext>> Browser::NewContext(const Context& ctx,
                                                            const ContextOptions& options,
                                                            milliseconds timeout) {
  json::Object params;
  if (options.viewport) params["viewport"] = SizeValue(*options.viewport);
  Result<json::Value> r = Call(ctx, "newContext", std::move(params), timeout);
  if (!r) return Err(r.error());
  auto context = ResolveAs<BrowserContext>(Member(*r, "context"));
  if (!context) return Err(Missing("browser context").error());
  return context;
}

// One timeout covers both calls: the page gets what the context left, at least 1 ms. With 30000 ms
// and a context made in 1200 ms, NewPage gets 28800 ms; if the context used it all, 1 ms.
Result<std::shared_ptr<Page>> Browser::NewPage(const Context& ctx, milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<BrowserContext>> context = NewContext(ctx, {}, timeout);
  if (!context) return Err(context.error());
  const auto used =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  Result<std::shared_ptr<Page>> page =
      (*context)->NewPage(ctx, std::max(timeout - used, milliseconds(1)));
  if (!page) {
    // The page's failure is the answer; a context that will not close goes
    // with the browser.
    IgnoreError((*context)->Close(ctx, milliseconds(5000)));
    return Err(page.error());
  }
  // The page owns its private context, so Page::Close closes that context too; the field is set
  // under the page's mutex, where Close reads it.
  MutexLock lock((*page)->mu_);
  (*page)->owned_context_ = *context;
  return page;
}

Result<std::shared_ptr<CDPSession>> Browser::NewBrowserCDPSession(const Context& ctx,
                                                                  milliseconds timeout) {
  Result<json::Value> r = Call(ctx, "newBrowserCDPSession", json::Object{}, timeout);
  if (!r) return Err(r.error());
  auto session = ResolveAs<CDPSession>(Member(*r, "session"));
  if (!session) return Err(Missing("debugging session").error());
  return session;
}

Status Browser::Close(const Context& ctx, milliseconds timeout) {
  return ToStatus(Call(ctx, "close", json::Object{}, timeout));
}

bool Browser::IsClosed() const {
  MutexLock lock(mu_);
  return closed_;
}

// closed_ is set before on_close runs, so handlers already see IsClosed() as true.
void Browser::OnEvent(std::string_view method, const json::Value& params) {
  if (method != "close") return;
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  on_close.Emit();
}

// Handlers are dropped, not called: an object gone without a close event emits nothing.
void Browser::OnGone() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  on_close.Clear();
}

// ---- BrowserContext ----------------------------------------------------------

Result<std::shared_ptr<Page>> BrowserContext::NewPage(const Context& ctx, milliseconds timeout) {
  Result<json::Value> r = Call(ctx, "newPage", json::Object{}, timeout);
  if (!r) return Err(r.error());
  auto page = ResolveAs<Page>(Member(*r, "page"));
  if (!page) return Err(Missing("page").error());
  return page;
}

Result<std::shared_ptr<CDPSession>> BrowserContext::NewCDPSession(const Context& ctx,
                                                                  const Page& page,
                                                                  milliseconds timeout) {
  Result<json::Value> r = Call(
      ctx, "newCDPSession", json::Object{{"page", json::Object{{"guid", page.guid()}}}}, timeout);
  if (!r) return Err(r.error());
  auto session = ResolveAs<CDPSession>(Member(*r, "session"));
  if (!session) return Err(Missing("debugging session").error());
  return session;
}

Status BrowserContext::Close(const Context& ctx, milliseconds timeout) {
  return ToStatus(Call(ctx, "close", json::Object{}, timeout));
}

bool BrowserContext::IsClosed() const {
  MutexLock lock(mu_);
  return closed_;
}

Status BrowserContext::SetNetworkInterceptionPatterns(const Context& ctx,
                                                      const std::vector<std::string>& globs,
                                                      milliseconds timeout) {
  json::Array patterns;
  for (const std::string& g : globs) patterns.emplace_back(json::Object{{"glob", g}});
  return ToStatus(Call(ctx, "setNetworkInterceptionPatterns",
                       json::Object{{"patterns", std::move(patterns)}}, timeout));
}

Status BrowserContext::UpdateSubscription(const Context& ctx, std::string_view event, bool enabled,
                                          milliseconds timeout) {
  return ToStatus(Call(ctx, "updateSubscription",
                       json::Object{{"event", event}, {"enabled", enabled}}, timeout));
}

std::shared_ptr<Object> BrowserContext::RequestContext() const {
  return Resolve(Init("requestContext"));
}

// Keeps a first-in, first-out list of guids of settled requests and responses; beyond 2 *
// kKeptSettledRequests entries the oldest are forgotten. A response adds two guids, its own and
// then its request's, hence the factor of two.
void BrowserContext::Settled(const std::shared_ptr<Request>& request,
                             const std::shared_ptr<Response>& response) {
  std::vector<std::string> forget;
  {
    MutexLock lock(settled_mu_);
    if (response) settled_.push_back(response->guid());
    if (request) settled_.push_back(request->guid());
    while (settled_.size() > 2 * kKeptSettledRequests) {
      forget.push_back(std::move(settled_.front()));
      settled_.pop_front();
    }
  }
  // ForgetObject runs after settled_mu_ is released.
  for (const std::string& guid : forget) ForgetObject(guid);
}

void BrowserContext::OnEvent(std::string_view method, const json::Value& params) {
  // How long an answer this side sends on its own (a fallback) may take.
  constexpr milliseconds kAutoAnswerTimeout{30000};
  // The page is resolved once for every event kind; it is null when the event names none.
  auto page = ResolveAs<Page>(Member(params, "page"));
  if (method == "console") {
    ConsoleMessage m;
    m.type = MemberString(params, "type");
    m.text = MemberString(params, "text");
    if (const json::Value* loc = Member(params, "location")) {
      m.location_url = MemberString(*loc, "url");
      m.line = static_cast<int64_t>(MemberNumber(*loc, "lineNumber"));
      m.column = static_cast<int64_t>(MemberNumber(*loc, "columnNumber"));
    }
    m.timestamp = MemberNumber(params, "timestamp");
    m.page = page;
    // The page's handlers run before the context's, and both get the same message.
    if (page) page->on_console.Emit(m);
    on_console.Emit(m);
    // Each argument of the message arrives as a handle that the driver keeps
    // (and this side registers) until its own collection at 100,000 handles.
    // Nothing here reads them, so they are released at once, which keeps a
    // chatty page from growing both processes.
    if (const json::Value* args = Member(params, "args"); args != nullptr && args->is_array()) {
      for (const json::Value& a : args->as_array()) {
        if (auto handle = Resolve(&a))
          handle->CallAsync("dispose", json::Object{}, kAutoAnswerTimeout);
      }
    }
  } else if (method == "pageError") {
    // A page error comes in one of two shapes: an "error" object with name, message and stack, or
    // a thrown "value" that is decoded and kept as its string or, for anything else, as JSON text.
    PageError e;
    if (const json::Value* err = Member(params, "error")) {
      if (const json::Value* inner = Member(*err, "error"); inner != nullptr) {
        e.name = MemberString(*inner, "name");
        e.message = MemberString(*inner, "message");
        e.stack = MemberString(*inner, "stack");
      } else if (const json::Value* v = Member(*err, "value"); v != nullptr) {
        json::Value thrown = DecodeSerializedValue(*v);
        e.message = thrown.is_string() ? thrown.as_string() : json::Encode(thrown);
      }
    }
    e.page = page;
    if (page) page->on_page_error.Emit(e);
    on_page_error.Emit(e);
  } else if (method == "request" || method == "requestFailed") {
    auto request = ResolveAs<Request>(Member(params, "request"));
    if (!request) return;
    if (method == "request") {
      if (page) page->on_request.Emit(request);
      on_request.Emit(request);
    } else {
      // The failure text is set before handlers run, so they can read it through FailureText.
      request->SetFailureText(MemberString(params, "failureText"));
      if (page) page->on_request_failed.Emit(request);
      on_request_failed.Emit(request);
      // A failed request settles with no response.
      Settled(request, nullptr);
    }
  } else if (method == "response") {
    auto response = ResolveAs<Response>(Member(params, "response"));
    if (!response) return;
    if (page) page->on_response.Emit(response);
    on_response.Emit(response);
    // A response also settles the request it answers.
    Settled(response->GetRequest(), response);
  } else if (method == "dialog") {
    auto dialog = ResolveAs<Dialog>(Member(params, "dialog"));
    if (!dialog) return;
    bool taken = false;
    if (auto p = dialog->GetPage()) taken = p->on_dialog.Emit(dialog);
    // The context's Emit sits left of ||, so its handlers run even when a page handler already
    // took the dialog.
    taken = on_dialog.Emit(dialog) || taken;
    // Nobody answers it: the page would stay blocked, so answer as the
    // driver's own client does.
    if (!taken) {
      // Unanswered beforeunload dialogs are accepted so the page may leave; any other kind is
      // dismissed.
      if (dialog->Type() == "beforeunload") {
        dialog->AcceptAsync(std::nullopt, kAutoAnswerTimeout);
      } else {
        dialog->DismissAsync(kAutoAnswerTimeout);
      }
    }
  } else if (method == "route") {
    auto route = ResolveAs<Route>(Member(params, "route"));
    if (!route) return;
    // A route no handler took goes on as a fallback, sending isFallback true.
    if (!on_route.Emit(route)) {
      route->CallAsync("continue", json::Object{{"isFallback", true}}, kAutoAnswerTimeout);
    }
  } else if (method == "page") {
    if (!page) return;
    on_page.Emit(page);
    // A popup is reported to its opener only while that opener is still open.
    if (auto opener = page->Opener(); opener && !opener->IsClosed()) opener->on_popup.Emit(page);
  } else if (method == "close") {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    on_close.Emit();
  }
}

void BrowserContext::OnGone() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  on_page.Clear();
  on_route.Clear();
  on_console.Clear();
  on_dialog.Clear();
  on_request.Clear();
  on_response.Clear();
  on_request_failed.Clear();
  on_page_error.Clear();
  on_close.Clear();
}

// ---- Frame ---------------------------------------------------------------------

void Frame::OnCreated() {
  // The parent is resolved before mu_ is taken; url, name and load states come from the
  // initializer under the lock.
  parent_ = ResolveAs<Frame>(Init("parentFrame"));
  MutexLock lock(mu_);
  url_ = InitString("url");
  name_ = InitString("name");
  if (const json::Value* states = Init("loadStates"); states != nullptr && states->is_array()) {
    for (const json::Value& s : states->as_array()) {
      if (s.is_string()) load_states_.insert(s.as_string());
    }
  }
}

void Frame::OnEvent(std::string_view method, const json::Value& params) {
  // The whole event is handled under mu_, so readers never see a url and name from different
  // navigations.
  MutexLock lock(mu_);
  if (method == "navigated") {
    url_ = MemberString(params, "url");
    name_ = MemberString(params, "name");
    // The driver marks a committed new document; a failed navigation is
    // told with its error and commits nothing.
    if (Member(params, "newDocument") != nullptr && Member(params, "error") == nullptr) {
      ++documents_;
    }
  } else if (method == "loadstate") {
    if (const json::Value* add = Member(params, "add"); add != nullptr && add->is_string()) {
      load_states_.insert(add->as_string());
    }
    if (const json::Value* rm = Member(params, "remove"); rm != nullptr && rm->is_string()) {
      load_states_.erase(rm->as_string());
    }
    // Any load-state change wakes WaitForLoadState callers to check again.
    cv_.notify_all();
  }
}

void Frame::OnGone() { MarkDetached(); }

// Waking waiters lets WaitForLoadState end at once with a detach error instead of running to its
// timeout.
void Frame::MarkDetached() {
  MutexLock lock(mu_);
  detached_ = true;
  cv_.notify_all();
}

void Frame::SetPage(const std::shared_ptr<Page>& page) {
  MutexLock lock(mu_);
  // The page is held weakly; GetPage returns null once it is gone.
  page_ = page;
}

std::string Frame::Url() const {
  MutexLock lock(mu_);
  return url_;
}

std::string Frame::Name() const {
  MutexLock lock(mu_);
  return name_;
}

std::shared_ptr<Page> Frame::GetPage() const {
  MutexLock lock(mu_);
  return page_.lock();
}

bool Frame::HasLoadState(std::string_view state) const {
  MutexLock lock(mu_);
  return load_states_.contains(state);
}

uint64_t Frame::Documents() const {
  MutexLock lock(mu_);
  return documents_;
}

bool Frame::IsDetached() const {
  MutexLock lock(mu_);
  return detached_;
}

// Returns at once when the state is already reached. Otherwise it waits until the state arrives,
// the frame detaches or the deadline or the caller's ctx ends, then reports in that order: state
// reached, detach (or the connection's end), the caller's own ctx error, else "Timeout 5000ms
// exceeded." for a 5000 ms timeout.
Status Frame::WaitForLoadState(const Context& ctx, std::string_view state, milliseconds timeout) {
  if (state != "load" && state != "domcontentloaded" && state != "networkidle" &&
      state != "commit") {
    return Err(fmt::format("state: expected one of (load|domcontentloaded|networkidle|commit)"));
  }
  if (OnEventThread()) {
    // Load states arrive as events on this very thread: waiting here would
    // only ever time out.
    return Err(
        "playwright: waitForLoadState: cannot wait on the event thread; hand the work to "
        "another thread");
  }
  UniqueMutexLock lock(mu_);
  if (load_states_.contains(state)) return Ok();
  // wait_ctx is derived from ctx, so both the caller's cancellation and this timeout end the wait.
  auto [wait_ctx, cancel] = Context::WithTimeout(ctx, timeout);
  wait_ctx.WaitOn(cv_, lock,
                  [&]() QV_REQUIRES(mu_) { return load_states_.contains(state) || detached_; });
  // cancel releases the timer once the wait is over.
  cancel();
  if (load_states_.contains(state)) return Ok();
  if (detached_) {
    // mu_ is released before ConnectionEnded is asked.
    lock.unlock();
    // A connection that ended is reported instead of the detach it caused.
    if (auto ended = ConnectionEnded()) return Err(*ended);
    return Err(Error::WithCause("Navigating frame was detached", Error(kErrTargetClosed)));
  }
  // The caller's own ctx error is checked before this method's timeout.
  if (auto e = ctx.Err()) return Err(Wrap(*e, "playwright: waitForLoadState"));
  return Err(
      Error::WithCause(fmt::format("Timeout {}ms exceeded.", timeout.count()), Error(kErrTimeout)));
}

// waitUntil is left out when empty so the driver uses its own default; a navigation with no
// response yields a null pointer, not an error.
Result<std::shared_ptr<Response>> Frame::Goto(const Context& ctx, const std::string& url,
                                              std::string_view wait_until, milliseconds timeout) {
  json::Object params{{"url", url}};
  if (!wait_until.empty()) params["waitUntil"] = wait_until;
  Result<json::Value> r = Call(ctx, "goto", std::move(params), timeout);
  if (!r) return Err(r.error());
  return ResolveAs<Response>(Member(*r, "response"));
}

Result<std::string> Frame::Title(const Context& ctx, milliseconds timeout) {
  Result<json::Value> r = Call(ctx, "title", json::Object{}, timeout);
  if (!r) return Err(r.error());
  return MemberString(*r, "value");
}

Result<json::Value> Frame::EvaluateExpression(const Context& ctx, const std::string& expression,
                                              milliseconds timeout, bool is_function) {
  // The expression runs with an undefined argument; an answer with no value decodes to an empty
  // json::Value.
  Result<json::Value> r = Call(
      ctx, "evaluateExpression",
      json::Object{
          {"expression", expression}, {"isFunction", is_function}, {"arg", UndefinedArgument()}},
      timeout);
  if (!r) return Err(r.error());
  const json::Value* v = Member(*r, "value");
  return v != nullptr ? DecodeSerializedValue(*v) : json::Value();
}

Status Frame::Click(const Context& ctx, const std::string& selector, const ClickOptions& options,
                    milliseconds timeout) {
  // An empty button means "left"; every selector command here sends strict: true, except
  // queryCount and ariaSnapshot.
  const std::string button = options.button.empty() ? "left" : options.button;
  return ToStatus(Call(ctx, "click",
                       json::Object{{"selector", selector},
                                    {"strict", true},
                                    {"button", button},
                                    {"clickCount", static_cast<long long>(options.click_count)}},
                       timeout));
}

Status Frame::Fill(const Context& ctx, const std::string& selector, const std::string& value,
                   milliseconds timeout) {
  return ToStatus(Call(ctx, "fill",
                       json::Object{{"selector", selector}, {"strict", true}, {"value", value}},
                       timeout));
}

Status Frame::Type(const Context& ctx, const std::string& selector, const std::string& text,
                   milliseconds delay, milliseconds timeout) {
  // The delay goes out as a number of milliseconds.
  return ToStatus(Call(ctx, "type",
                       json::Object{{"selector", selector},
                                    {"strict", true},
                                    {"text", text},
                                    {"delay", static_cast<double>(delay.count())}},
                       timeout));
}

Status Frame::Hover(const Context& ctx, const std::string& selector, milliseconds timeout) {
  return ToStatus(
      Call(ctx, "hover", json::Object{{"selector", selector}, {"strict", true}}, timeout));
}

Status Frame::Press(const Context& ctx, const std::string& selector, const std::string& key,
                    milliseconds timeout) {
  return ToStatus(Call(
      ctx, "press", json::Object{{"selector", selector}, {"strict", true}, {"key", key}}, timeout));
}

// Each wanted value is sent as {"value": v}; of the answer, only string entries are returned, in
// the driver's order.
Result<std::vector<std::string>> Frame::SelectOption(const Context& ctx,
                                                     const std::string& selector,
                                                     const std::vector<std::string>& values,
                                                     milliseconds timeout) {
  json::Array options;
  for (const std::string& v : values) options.emplace_back(json::Object{{"value", v}});
  Result<json::Value> r =
      Call(ctx, "selectOption",
           json::Object{{"selector", selector}, {"strict", true}, {"options", std::move(options)}},
           timeout);
  if (!r) return Err(r.error());
  std::vector<std::string> selected;
  if (const json::Value* vs = Member(*r, "values"); vs != nullptr && vs->is_array()) {
    for (const json::Value& v : vs->as_array()) {
      if (v.is_string()) selected.push_back(v.as_string());
    }
  }
  return selected;
}

Status Frame::WaitForSelector(const Context& ctx, const std::string& selector,
                              std::string_view state, milliseconds timeout) {
  // omitReturnValue asks the driver for no handle; WaitForElement below omits it to get one.
  return ToStatus(Call(
      ctx, "waitForSelector",
      json::Object{
          {"selector", selector}, {"strict", true}, {"state", state}, {"omitReturnValue", true}},
      timeout));
}

Result<std::shared_ptr<ElementHandle>> Frame::WaitForElement(const Context& ctx,
                                                             const std::string& selector,
                                                             std::string_view state,
                                                             milliseconds timeout) {
  Result<json::Value> r =
      Call(ctx, "waitForSelector",
           json::Object{{"selector", selector}, {"strict", true}, {"state", state}}, timeout);
  if (!r) return Err(r.error());
  return ResolveAs<ElementHandle>(Member(*r, "element"));
}

Result<std::shared_ptr<ElementHandle>> Frame::QueryElement(const Context& ctx,
                                                           const std::string& selector,
                                                           milliseconds timeout) {
  Result<json::Value> r =
      Call(ctx, "querySelector", json::Object{{"selector", selector}, {"strict", true}}, timeout);
  if (!r) return Err(r.error());
  return ResolveAs<ElementHandle>(Member(*r, "element"));
}

// The count is read as a number and truncated; an absent value gives 0.
Result<int64_t> Frame::QueryCount(const Context& ctx, const std::string& selector,
                                  milliseconds timeout) {
  Result<json::Value> r = Call(ctx, "queryCount", json::Object{{"selector", selector}}, timeout);
  if (!r) return Err(r.error());
  return static_cast<int64_t>(MemberNumber(*r, "value"));
}

Result<json::Value> Frame::EvalOnSelector(const Context& ctx, const std::string& selector,
                                          const std::string& function_source,
                                          milliseconds timeout) {
  Result<json::Value> r = Call(ctx, "evalOnSelector",
                               json::Object{{"selector", selector},
                                            {"strict", true},
                                            {"expression", function_source},
                                            {"isFunction", true},
                                            {"arg", UndefinedArgument()}},
                               timeout);
  if (!r) return Err(r.error());
  const json::Value* v = Member(*r, "value");
  return v != nullptr ? DecodeSerializedValue(*v) : json::Value();
}

Result<std::string> Frame::AriaSnapshot(const Context& ctx, const std::string& selector,
                                        milliseconds timeout) {
  // Mode "ai" is sent with the selector; an absent snapshot yields "".
  Result<json::Value> r =
      Call(ctx, "ariaSnapshot", json::Object{{"selector", selector}, {"mode", "ai"}}, timeout);
  if (!r) return Err(r.error());
  return MemberString(*r, "snapshot");
}

// Like Browser::NewPage, one timeout is split: the box query gets what the wait left, at least 1
// ms. An answer with no element is an error naming the selector.
Result<std::optional<Rect>> Frame::BoundingBox(const Context& ctx, const std::string& selector,
                                               milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<ElementHandle>> el = WaitForElement(ctx, selector, "attached", timeout);
  if (!el) return Err(el.error());
  if (!*el) return Err(fmt::format("Could not resolve {} to DOM Element", selector));
  const auto used =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  Result<std::optional<Rect>> box =
      (*el)->BoundingBox(ctx, std::max(timeout - used, milliseconds(1)));
  // The box is the answer; a handle not released goes with its page.
  IgnoreError((*el)->Dispose(ctx, milliseconds(5000)));
  return box;
}

// ---- Page ------------------------------------------------------------------------

void Page::OnCreated() {
  // context_ is the object this page was created under, or null if that is not a BrowserContext;
  // the main frame is pointed back at this page before the state is read under mu_.
  main_frame_ = ResolveAs<Frame>(Init("mainFrame"));
  context_ = std::dynamic_pointer_cast<BrowserContext>(CreatedUnder());
  opener_ = ResolveAs<Page>(Init("opener"));
  // shared_from_this needs the page to be owned by a shared_ptr already, as Factory::New does.
  auto self = std::static_pointer_cast<Page>(shared_from_this());
  if (main_frame_) main_frame_->SetPage(self);
  MutexLock lock(mu_);
  if (const json::Value* c = Init("isClosed"); c != nullptr && c->is_bool()) closed_ = c->as_bool();
  viewport_ = ParseSize(Init("viewportSize"));
}

// On close, the main frame is marked detached as well, which ends any WaitForLoadState on it; then
// on_close runs.
void Page::OnEvent(std::string_view method, const json::Value& params) {
  if (method == "close") {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    if (main_frame_) main_frame_->MarkDetached();
    on_close.Emit();
  } else if (method == "crash") {
    on_crash.Emit();
  } else if (method == "viewportSizeChanged") {
    MutexLock lock(mu_);
    // A change without a size member leaves the viewport as nullopt.
    viewport_ = ParseSize(Member(params, "viewportSize"));
  } else if (method == "frameAttached") {
    if (auto f = ResolveAs<Frame>(Member(params, "frame"))) {
      // Frames attached later are linked to this page as the main frame is in OnCreated.
      f->SetPage(std::static_pointer_cast<Page>(shared_from_this()));
    }
  } else if (method == "frameDetached") {
    if (auto f = ResolveAs<Frame>(Member(params, "frame"))) f->MarkDetached();
  } else if (method == "download") {
    Download d;
    d.url = MemberString(params, "url");
    d.suggested_filename = MemberString(params, "suggestedFilename");
    d.artifact = ResolveAs<Object>(Member(params, "artifact"));
    on_download.Emit(d);
  }
}

void Page::OnGone() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  on_console.Clear();
  on_dialog.Clear();
  on_request.Clear();
  on_response.Clear();
  on_request_failed.Clear();
  on_page_error.Clear();
  on_popup.Clear();
  on_download.Clear();
  on_close.Clear();
  on_crash.Clear();
}

bool Page::IsClosed() const {
  MutexLock lock(mu_);
  return closed_;
}

// A page without a main frame reports an empty url.
std::string Page::Url() const { return main_frame_ ? main_frame_->Url() : ""; }

std::optional<Size> Page::ViewportSize() const {
  MutexLock lock(mu_);
  return viewport_;
}

namespace {
Status NoMainFrame() { return Err("playwright: the page has no main frame"); }
}  // namespace

// Each of these main-frame calls fails with NoMainFrame when the initializer named no main frame.
Result<std::shared_ptr<Response>> Page::Goto(const Context& ctx, const std::string& url,
                                             std::string_view wait_until, milliseconds timeout) {
  if (!main_frame_) return Err(NoMainFrame().error());
  return main_frame_->Goto(ctx, url, wait_until, timeout);
}

Result<std::string> Page::Title(const Context& ctx, milliseconds timeout) {
  if (!main_frame_) return Err(NoMainFrame().error());
  return main_frame_->Title(ctx, timeout);
}

Result<json::Value> Page::EvaluateExpression(const Context& ctx, const std::string& expression,
                                             milliseconds timeout) {
  if (!main_frame_) return Err(NoMainFrame().error());
  return main_frame_->EvaluateExpression(ctx, expression, timeout);
}

Status Page::WaitForLoadState(const Context& ctx, std::string_view state, milliseconds timeout) {
  if (!main_frame_) return NoMainFrame();
  return main_frame_->WaitForLoadState(ctx, state, timeout);
}

Result<std::shared_ptr<Response>> Page::GoBack(const Context& ctx, std::string_view wait_until,
                                               milliseconds timeout) {
  json::Object params;
  if (!wait_until.empty()) params["waitUntil"] = wait_until;
  Result<json::Value> r = Call(ctx, "goBack", std::move(params), timeout);
  if (!r) return Err(r.error());
  return ResolveAs<Response>(Member(*r, "response"));
}

Result<std::string> Page::Screenshot(const Context& ctx, bool full_page, milliseconds timeout) {
  Result<json::Value> r =
      Call(ctx, "screenshot", json::Object{{"type", "png"}, {"fullPage", full_page}}, timeout);
  if (!r) return Err(r.error());
  // The PNG arrives base64-encoded; data that does not decode is an error.
  std::optional<std::string> png = DecodeBase64(MemberString(*r, "binary"));
  if (!png) return Err("playwright: screenshot: the driver sent no valid image data");
  return std::move(*png);
}

Status Page::SetViewportSize(const Context& ctx, Size size, milliseconds timeout) {
  // The cached viewport changes only after the driver accepted the new size.
  Status s = ToStatus(
      Call(ctx, "setViewportSize", json::Object{{"viewportSize", SizeValue(size)}}, timeout));
  if (s) {
    MutexLock lock(mu_);
    viewport_ = size;
  }
  return s;
}

Status Page::KeyboardPress(const Context& ctx, const std::string& key, milliseconds timeout) {
  return ToStatus(Call(ctx, "keyboardPress", json::Object{{"key", key}}, timeout));
}

// The owned context is moved out under the lock, so a second Close finds none. The page closes
// first, then the context; the page's error wins, and the context's is returned only when the page
// closed cleanly.
Status Page::Close(const Context& ctx, milliseconds timeout) {
  // Taken first: the page's own close may already end the context.
  std::shared_ptr<BrowserContext> owned;
  {
    MutexLock lock(mu_);
    owned = std::move(owned_context_);
  }
  Status s = ToStatus(Call(ctx, "close", json::Object{}, timeout));
  if (owned) {
    Status c = owned->Close(ctx, timeout);
    if (s && !c) return c;
  }
  return s;
}

Status Page::UpdateSubscription(const Context& ctx, std::string_view event, bool enabled,
                                milliseconds timeout) {
  return ToStatus(Call(ctx, "updateSubscription",
                       json::Object{{"event", event}, {"enabled", enabled}}, timeout));
}

// ---- ElementHandle, Request, Response, Route, Dialog ---------------------------

Result<std::optional<Rect>> ElementHandle::BoundingBox(const Context& ctx, milliseconds timeout) {
  // An absent or non-object value yields a successful nullopt, not an error.
  Result<json::Value> r = Call(ctx, "boundingBox", json::Object{}, timeout);
  if (!r) return Err(r.error());
  return ParseRect(Member(*r, "value"));
}

Status ElementHandle::Dispose(const Context& ctx, milliseconds timeout) {
  return ToStatus(Call(ctx, "dispose", json::Object{}, timeout));
}

void Request::OnCreated() {
  frame_ = ResolveAs<Frame>(Init("frame"));
  // The kept members include isNavigationRequest, which IsNavigationRequest reads from the
  // initializer.
  KeepInitMembers({"method", "url", "resourceType", "isNavigationRequest"});
}

bool Request::IsNavigationRequest() const {
  return MemberBool(initializer(), "isNavigationRequest");
}

std::string Request::FailureText() const {
  MutexLock lock(mu_);
  return failure_text_;
}

void Request::SetFailureText(std::string text) {
  MutexLock lock(mu_);
  failure_text_ = std::move(text);
}

void Response::OnCreated() {
  request_ = ResolveAs<Request>(Init("request"));
  KeepInitMembers({"status", "statusText", "url", "headers"});
}

// The status is read from the initializer; absent gives 0.
int64_t Response::Status() const {
  return static_cast<int64_t>(MemberNumber(initializer(), "status"));
}

// Names are lower-cased; order and repeated headers are kept as the driver sent them.
std::vector<std::pair<std::string, std::string>> Response::Headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (const json::Value* hs = Init("headers"); hs != nullptr && hs->is_array()) {
    for (const json::Value& h : hs->as_array()) {
      out.emplace_back(ToLowerASCII(MemberString(h, "name")), MemberString(h, "value"));
    }
  }
  return out;
}

// Case-insensitive, first match wins: "Content-Type" finds "content-type"; a repeated header
// yields only its first value.
std::optional<std::string> Response::Header(std::string_view name) const {
  const std::string want = ToLowerASCII(name);
  for (auto& [k, v] : Headers()) {
    if (k == want) return v;
  }
  return std::nullopt;
}

void Route::OnCreated() { request_ = ResolveAs<Request>(Init("request")); }

Status Route::Continue(const Context& ctx, milliseconds timeout) {
  // isFallback false here, unlike the automatic continue in BrowserContext::OnEvent.
  return ToStatus(Call(ctx, "continue", json::Object{{"isFallback", false}}, timeout));
}

Status Route::Abort(const Context& ctx, std::string_view error_code, milliseconds timeout) {
  return ToStatus(Call(ctx, "abort", json::Object{{"errorCode", error_code}}, timeout));
}

void Route::ContinueAsync(milliseconds timeout, std::function<void(Status)> done) {
  CallAsync("continue", json::Object{{"isFallback", false}}, timeout,
            StatusCallback(std::move(done)));
}

void Route::AbortAsync(std::string_view error_code, milliseconds timeout,
                       std::function<void(Status)> done) {
  CallAsync("abort", json::Object{{"errorCode", error_code}}, timeout,
            StatusCallback(std::move(done)));
}

void Dialog::OnCreated() { page_ = ResolveAs<Page>(Init("page")); }

namespace {
// promptText is sent only when given, so an empty string still counts as given.
json::Value AcceptParams(const std::optional<std::string>& prompt_text) {
  json::Object params;
  if (prompt_text) params["promptText"] = *prompt_text;
  return params;
}
}  // namespace

Status Dialog::Accept(const Context& ctx, const std::optional<std::string>& prompt_text,
                      milliseconds timeout) {
  return ToStatus(Call(ctx, "accept", AcceptParams(prompt_text), timeout));
}

Status Dialog::Dismiss(const Context& ctx, milliseconds timeout) {
  return ToStatus(Call(ctx, "dismiss", json::Object{}, timeout));
}

void Dialog::AcceptAsync(const std::optional<std::string>& prompt_text, milliseconds timeout,
                         std::function<void(Status)> done) {
  CallAsync("accept", AcceptParams(prompt_text), timeout, StatusCallback(std::move(done)));
}

void Dialog::DismissAsync(milliseconds timeout, std::function<void(Status)> done) {
  CallAsync("dismiss", json::Object{}, timeout, StatusCallback(std::move(done)));
}

// ---- CDPSession -------------------------------------------------------------------

Result<json::Value> CDPSession::Send(const Context& ctx, std::string_view method,
                                     json::Value params, milliseconds timeout) {
  Result<json::Value> r =
      Call(ctx, "send",
           json::Object{{"method", std::string(method)}, {"params", std::move(params)}}, timeout);
  // Only the "result" member is returned; an answer without one gives an empty object.
  if (!r) return Err(r.error());
  const json::Value* result = Member(*r, "result");
  return result != nullptr ? *result : json::Value(json::Object{});
}

void CDPSession::SendAsync(std::string_view method, json::Value params, milliseconds timeout,
                           Callback done) {
  // The async form unwraps "result" the same way, and errors reach done unchanged.
  Callback unwrap = nullptr;
  if (done) {
    unwrap = [done = std::move(done)](Result<json::Value> r) {
      if (!r) return done(std::move(r));
      const json::Value* result = Member(*r, "result");
      done(result != nullptr ? *result : json::Value(json::Object{}));
    };
  }
  CallAsync("send", json::Object{{"method", std::string(method)}, {"params", std::move(params)}},
            timeout, std::move(unwrap));
}

Status CDPSession::Detach(const Context& ctx, milliseconds timeout) {
  return ToStatus(Call(ctx, "detach", json::Object{}, timeout));
}

// "close" runs on_close; an "event" is forwarded as its protocol method name and params (an empty
// object if none). Events with no string method and any other event kind are dropped.
void CDPSession::OnEvent(std::string_view method, const json::Value& params) {
  if (method == "close") {
    on_close.Emit();
    return;
  }
  if (method != "event") return;
  const json::Value* name = Member(params, "method");
  if (name == nullptr || !name->is_string()) return;
  const json::Value* p = Member(params, "params");
  on_event.Emit(name->as_string(), p != nullptr ? *p : json::Value(json::Object{}));
}

void CDPSession::OnGone() {
  on_event.Clear();
  on_close.Clear();
}

// ---- Factory -----------------------------------------------------------------------

namespace internal {

std::shared_ptr<Object> Factory::New(std::weak_ptr<Core> core, const std::string& type,
                                     const std::string& guid, json::Value init) {
  // The null pointer only picks T for the template lambda; core and init are moved into the one
  // object made per call.
  auto make = [&]<typename T>(T*) -> std::shared_ptr<Object> {
    return std::shared_ptr<T>(new T(std::move(core), type, guid, std::move(init)));
  };
  if (type == "Playwright") return make(static_cast<Playwright*>(nullptr));
  if (type == "BrowserType") return make(static_cast<BrowserType*>(nullptr));
  if (type == "Browser") return make(static_cast<Browser*>(nullptr));
  if (type == "BrowserContext") return make(static_cast<BrowserContext*>(nullptr));
  if (type == "Page") return make(static_cast<Page*>(nullptr));
  if (type == "Frame") return make(static_cast<Frame*>(nullptr));
  if (type == "ElementHandle") return make(static_cast<ElementHandle*>(nullptr));
  if (type == "Request") return make(static_cast<Request*>(nullptr));
  if (type == "Response") return make(static_cast<Response*>(nullptr));
  if (type == "Route") return make(static_cast<Route*>(nullptr));
  if (type == "Dialog") return make(static_cast<Dialog*>(nullptr));
  if (type == "CDPSession") return make(static_cast<CDPSession*>(nullptr));
  // Any type name not listed becomes a GenericObject, so every object the driver creates is still
  // represented.
  return std::make_shared<GenericObject>(std::move(core), type, guid, std::move(init));
}

}  // namespace internal

}  // namespace qv::playwright
