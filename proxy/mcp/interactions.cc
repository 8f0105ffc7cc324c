// The tools that act on the persistent page: the four element interactions
// with their shared pipeline (failure classes and events, knowledge marking,
// dependency tracking, the annotation for record_action), the calls that may
// move the page (press_key, go_back, evaluate) and the plain calls
// (wait_for, resize).

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "proxy/base/quote.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/utf8.h"
#include "proxy/browser/protocol.h"
#include "proxy/browser/selector.h"
#include "proxy/mcp/argument_checks.h"
#include "proxy/mcp/effects.h"
#include "proxy/mcp/failure_class.h"
#include "proxy/mcp/gates.h"
#include "proxy/mcp/handlers.h"
#include "proxy/mcp/snapshot_signals.h"

namespace qv::mcp {

std::string_view FailureClassOf(std::string_view text) {
  struct Marker {
    std::string_view needle;
    std::string_view cls;
  };
  // The first six head the worker's translated errors; the last three are
  // browser-engine texts that reach us untranslated.
  static constexpr Marker kMarkers[] = {
      {"stale_ref:", "stale_ref"},
      {"ambiguous_selector:", "ambiguous_selector"},
      {"cannot_click_option:", "cannot_click_option"},
      {"invalid_css_syntax:", "invalid_css_syntax"},
      {"matched 0 elements:", "matched_0_elements"},
      {"covered_element:", "covered_element"},
      {"Invalid frame in aria-ref selector", "stale_ref"},
      {"is not a valid selector", "invalid_css_syntax"},
      {"while parsing css selector", "invalid_css_syntax"},
  };
  for (const Marker& m : kMarkers) {
    if (text.find(m.needle) != std::string_view::npos) return m.cls;
  }
  return "other";
}

namespace {

constexpr std::string_view kAriaRefPrefix = "aria-ref=";

// A result object's JSON text with "off_limits" added when `off_limits`
// is not empty (see OffLimitsAfterAction).
std::string WithOffLimits(std::string text, const std::string& off_limits) {
  if (off_limits.empty() || text.size() < 2 || text.back() != '}') return text;
  text.pop_back();
  text += ",\"off_limits\":";
  json::AppendQuoted(text, off_limits);
  text += '}';
  return text;
}

std::string BoxJSON(const browser::ElementBox& box) {
  return EncodeJSON([&](json::Writer& w) { browser::WriteJSON(w, box); });
}

// What a successful browser call of an element interaction gave.
struct InteractionSuccess {
  AnnotationData ann;
  RawFields own;  // the tool's own result keys
  std::optional<browser::NewTabInfo> new_tab;
};

struct InteractionKind {
  std::string_view tool;  // "chrome.click"
  std::string_view verb;  // "click"
  bool reports_click_point = false;
};

// The "observed_interaction" object of a success.
json::Value ObservedPayload(const InteractionKind& kind, const std::string& selector,
                            const AnnotationData& ann, std::optional<int64_t> element_id,
                            SystemTime now) {
  json::Object m;
  m["tool"] = kind.tool;
  m["selector"] = selector;
  m["selector_kind"] = selector.starts_with(kAriaRefPrefix) ? "aria_ref" : "css";
  m["outcome"] = "success";
  m["failure_class"] = "";
  m["ts"] = FormatRFC3339Nano(now);
  m["generation"] = json::Value(static_cast<unsigned long long>(ann.generation));
  if (ann.box) {
    if (kind.reports_click_point) {
      m["click_x"] = ann.click_x;
      m["click_y"] = ann.click_y;
    }
    m["element_bbox"] = BoxJSON(*ann.box);
    m["viewport_width"] = ann.viewport_width;
    m["viewport_height"] = ann.viewport_height;
  }
  if (!ann.url_before.empty()) m["url_before"] = ann.url_before;
  if (!ann.url_after.empty()) m["url_after"] = ann.url_after;
  if (element_id) m["proxy_element_id"] = *element_id;
  // What the interaction caused is told once, beside this object in the
  // answer (the session's history keeps it with the observation).
  return json::Value(std::move(m));
}

// The pipeline shared by click, type, hover and select_option, from the
// browser call on (arguments have been checked).
CallToolResult RunInteraction(
    ToolServerState& s, const Context& ctx, const InteractionKind& kind,
    const std::string& selector,
    const std::function<Result<InteractionSuccess>(const Context&)>& call) {
  SystemTime t0 = s.Now();
  Result<InteractionSuccess> res = call(ctx);
  if (!res) {
    std::string text = std::string(kind.verb) + " failed: " + res.error().message();
    std::string cls(FailureClassOf(text));
    if (s.sink) {
      InteractionFailureEvent failure;
      failure.tool = std::string(kind.tool);
      failure.selector = selector;
      failure.failure_class = cls;
      failure.ts = s.Now();
      s.sink->PublishInteractionFailure(s.session_id, failure);
      InteractionObservedEvent observed;
      observed.tool = std::string(kind.tool);
      observed.selector = selector;
      observed.outcome = "failure";
      observed.failure_class = cls;
      observed.ts = s.Now();
      s.sink->PublishInteractionObserved(s.session_id, observed);
    }
    s.trackers.last_effects.Update(kind.tool, {});
    return mcpserver::ErrorResult(text);
  }
  InteractionSuccess& ok = *res;
  const AnnotationData& ann = ok.ann;
  s.trackers.current_url.Update(ann.url_after);
  ObserveScopeAfterInteraction(s, kind.tool, ann.url_before, ann.url_after);
  // A tab the interaction opened went somewhere too: off the scope it is
  // told like the page's own move.
  if (ok.new_tab) ObserveScopeAfterInteraction(s, kind.tool, ann.url_before, ok.new_tab->url);
  const std::string off_limits = OffLimitsAfterAction(s, kind.tool, ann.url_before, ann.url_after);
  std::optional<ExploredMark> mark =
      MarkExploredFromRef(ctx, s.store.get(), &s.trackers.snapshot_index, selector);
  if (mark) s.trackers.dependencies.RecordInteraction(mark->element_id, ann.generation);
  s.trackers.last_interaction.Update(ann, t0);
  s.trackers.last_effects.Update(kind.tool, ann.effects);
  if (s.sink) {
    InteractionObservedEvent observed;
    observed.tool = std::string(kind.tool);
    observed.selector = selector;
    observed.outcome = "success";
    observed.ts = s.Now();
    observed.box = ann.box;
    observed.click_x = ann.click_x;
    observed.click_y = ann.click_y;
    observed.viewport_width = ann.viewport_width;
    observed.viewport_height = ann.viewport_height;
    observed.url_before = ann.url_before;
    observed.url_after = ann.url_after;
    observed.effects = ann.effects;
    s.sink->PublishInteractionObserved(s.session_id, observed);
  }

  RawFields fields = std::move(ok.own);
  std::optional<int64_t> element_id;
  if (mark) element_id = mark->element_id;
  fields["observed_interaction"] =
      json::Encode(ObservedPayload(kind, selector, ann, element_id, s.Now()));
  if (mark && mark->completed) {
    fields["queue_item_auto_completed"] = EncodeJSON([&](json::Writer& w) {
      w.BeginObject().Field("queue_id", mark->completed->queue_id);
      if (!mark->completed->target_url.empty()) w.Field("target_url", mark->completed->target_url);
      w.EndObject();
    });
  }
  AddEffectFields(fields, ann.effects);
  if (!off_limits.empty()) fields["off_limits"] = json::Encode(json::Value(off_limits));
  if (ok.new_tab) {
    fields["new_tab"] = EncodeJSON([&](json::Writer& w) { browser::WriteJSON(w, *ok.new_tab); });
  }
  return JSONResult(s.encoder, [&](json::Writer& w) { WriteRawFields(w, fields); });
}

template <typename R>
AnnotationData AnnotationOf(const R& r) {
  AnnotationData ann;
  ann.box = r.box;
  ann.viewport_width = r.viewport_width;
  ann.viewport_height = r.viewport_height;
  ann.url_before = r.url_before;
  ann.url_after = r.url_after;
  ann.generation = r.generation;
  ann.effects = r.effects;
  return ann;
}

}  // namespace

CallToolResult HandleClick(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                           const CallToolRequest& req) {
  if (auto refused = BrowserArgumentRefusal("chrome.click", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  std::string selector = browser::NormalizeSelector(StrParam(req, "selector"));
  std::string button = StrParam(req, "button");
  int64_t click_count = IntParam(req, "click_count");
  int64_t timeout_ms = TimeoutMsFromRequest(req);
  static constexpr InteractionKind kKind{"chrome.click", "click", true};
  return RunInteraction(
      *sp, ctx, kKind, selector, [&](const Context& c) -> Result<InteractionSuccess> {
        auto r = sp->browser->Click(c, selector, button, click_count, timeout_ms);
        if (!r) return std::unexpected(r.error());
        InteractionSuccess ok;
        ok.ann = AnnotationOf(*r);
        ok.ann.click_x = r->click_x;
        ok.ann.click_y = r->click_y;
        ok.own["clicked"] = r->clicked ? "true" : "false";
        ok.new_tab = r->new_tab;
        if (r->download) {
          ok.own["download"] =
              EncodeJSON([&](json::Writer& w) { browser::WriteJSON(w, *r->download); });
        }
        return ok;
      });
}

std::optional<std::string> TypingDelayRefusal(double delay_ms, std::string_view text) {
  if (!(delay_ms > 0)) return std::nullopt;
  const size_t chars = RuneCount(text);
  const double total_ms = delay_ms * static_cast<double>(chars);
  constexpr int64_t kLimit = browser::kMaxTypingDelayMs;
  if (total_ms <= static_cast<double>(kLimit)) return std::nullopt;
  const double per_key = std::floor(static_cast<double>(kLimit) / static_cast<double>(chars));
  const double at_delay = std::floor(static_cast<double>(kLimit) / delay_ms);
  std::string fits;
  if (per_key >= 1) {
    fits = fmt::format("a delay_ms of at most {} fits this text", json::FormatNumber(per_key));
  } else {
    fits = "no delay fits a text this long";
  }
  if (at_delay >= 1) {
    fits += fmt::format(
        ", or at most {} characters per call at this delay (type the rest in further "
        "chrome.type calls without clear_first)",
        json::FormatNumber(at_delay));
  }
  const std::string took =
      std::isfinite(total_ms) && total_ms < 1e15
          ? fmt::format("comes to {} s of typing", json::FormatNumber(std::ceil(total_ms / 1000)))
          : "comes to more typing than any call can hold";
  return fmt::format(
      "type: delay_ms {} between the keys of {} characters {}, more than the {} s a call may "
      "spend on keystroke delays so that it answers within its bound; {}; delay_ms 0 fills the "
      "text at once",
      json::FormatNumber(delay_ms), chars, took, kLimit / 1000, fits);
}

CallToolResult HandleType(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                          const CallToolRequest& req) {
  if (auto refused = BrowserArgumentRefusal("chrome.type", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  std::string selector = browser::NormalizeSelector(StrParam(req, "selector"));
  std::string text = StrParam(req, "text");
  double delay_ms = json::ArgNumber(req.arguments, "delay_ms").value_or(0);
  bool clear_first = BoolParam(req, "clear_first");
  int64_t timeout_ms = TimeoutMsFromRequest(req);
  static constexpr InteractionKind kKind{"chrome.type", "type", false};
  return RunInteraction(
      *sp, ctx, kKind, selector, [&](const Context& c) -> Result<InteractionSuccess> {
        auto r = sp->browser->Type(c, selector, text, delay_ms, clear_first, timeout_ms);
        if (!r) return std::unexpected(r.error());
        InteractionSuccess ok;
        ok.ann = AnnotationOf(*r);
        ok.own["typed"] = std::to_string(r->typed);
        return ok;
      });
}

CallToolResult HandleHover(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                           const CallToolRequest& req) {
  if (auto refused = BrowserArgumentRefusal("chrome.hover", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  std::string selector = browser::NormalizeSelector(StrParam(req, "selector"));
  int64_t timeout_ms = TimeoutMsFromRequest(req);
  static constexpr InteractionKind kKind{"chrome.hover", "hover", false};
  return RunInteraction(*sp, ctx, kKind, selector,
                        [&](const Context& c) -> Result<InteractionSuccess> {
                          auto r = sp->browser->Hover(c, selector, timeout_ms);
                          if (!r) return std::unexpected(r.error());
                          InteractionSuccess ok;
                          ok.ann = AnnotationOf(*r);
                          ok.own["hovered"] = r->hovered ? "true" : "false";
                          return ok;
                        });
}

CallToolResult HandleSelectOption(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                                  const CallToolRequest& req) {
  if (auto refused = BrowserArgumentRefusal("chrome.select_option", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  std::string selector = browser::NormalizeSelector(StrParam(req, "selector"));
  std::vector<std::string> values =
      json::ArgStringList(req.arguments, "values").value_or(std::vector<std::string>{});
  int64_t timeout_ms = TimeoutMsFromRequest(req);
  static constexpr InteractionKind kKind{"chrome.select_option", "select_option", false};
  return RunInteraction(*sp, ctx, kKind, selector,
                        [&](const Context& c) -> Result<InteractionSuccess> {
                          auto r = sp->browser->SelectOption(c, selector, values, timeout_ms);
                          if (!r) return std::unexpected(r.error());
                          InteractionSuccess ok;
                          ok.ann = AnnotationOf(*r);
                          json::Array selected(r->selected.begin(), r->selected.end());
                          ok.own["selected"] = json::Encode(json::Value(std::move(selected)));
                          return ok;
                        });
}

CallToolResult HandlePressKey(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                              const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (auto refused = BrowserArgumentRefusal("chrome.press_key", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  std::string key = StrParam(req, "key");
  std::string selector = StrParam(req, "selector");
  if (!selector.empty()) selector = browser::NormalizeSelector(selector);
  auto r = s.browser->PressKey(ctx, key, selector);
  if (!r) {
    s.trackers.last_effects.Update("chrome.press_key", {});
    return mcpserver::ErrorResult("press_key failed: " + r.error().message());
  }
  s.trackers.last_effects.Update("chrome.press_key", r->effects);
  s.trackers.current_url.Update(r->url_after);
  ObserveScopeAfterInteraction(s, "chrome.press_key", r->url_before, r->url_after);
  const std::string off = OffLimitsAfterAction(s, "chrome.press_key", r->url_before, r->url_after);
  return JSONResult(s.encoder,
                    [&](json::Writer& w) { w.Raw(WithOffLimits(WithEffectsNotice(*r), off)); });
}

CallToolResult HandleGoBack(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                            const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (auto refused = BrowserArgumentRefusal("chrome.go_back", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  auto r = s.browser->GoBack(ctx, StrParam(req, "wait_until"));
  if (!r) {
    s.trackers.last_effects.Update("chrome.go_back", {});
    return mcpserver::ErrorResult("go_back failed: " + r.error().message());
  }
  s.trackers.last_effects.Update("chrome.go_back", r->effects);
  s.trackers.current_url.Update(r->url);
  ObserveScopeAfterInteraction(s, "chrome.go_back", r->url_before, r->url);
  const std::string off = OffLimitsAfterAction(s, "chrome.go_back", r->url_before, r->url);
  return JSONResult(s.encoder,
                    [&](json::Writer& w) { w.Raw(WithOffLimits(WithEffectsNotice(*r), off)); });
}

CallToolResult HandleEvaluate(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                              const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (auto refused = BrowserArgumentRefusal("chrome.evaluate", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  std::string expression = StrParam(req, "expression");
  auto r = s.browser->Evaluate(ctx, expression);
  if (!r) {
    s.trackers.last_effects.Update("chrome.evaluate", {});
    return mcpserver::ErrorResult("evaluate failed: " + r.error().message());
  }
  s.trackers.last_effects.Update("chrome.evaluate", r->effects);
  s.trackers.current_url.Update(r->url_after);
  ObserveScopeAfterInteraction(s, "chrome.evaluate", r->url_before, r->url_after);
  const std::string off = OffLimitsAfterAction(s, "chrome.evaluate", r->url_before, r->url_after);
  return JSONResult(s.encoder, [&](json::Writer& w) {
    json::Writer answer;
    WriteBoundedEvaluate(answer, *r);
    w.Raw(WithOffLimits(answer.Take(), off));
  });
}

CallToolResult HandleWaitFor(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                             const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (auto refused = BrowserArgumentRefusal("chrome.wait_for", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  std::string selector = browser::NormalizeSelector(StrParam(req, "selector"));
  std::string state = StrParam(req, "state");
  auto r = s.browser->WaitFor(ctx, selector, state, TimeoutMsFromRequest(req));
  if (!r) return mcpserver::ErrorResult("wait_for failed: " + r.error().message());
  return JSONResult(s.encoder, [&](json::Writer& w) { browser::WriteJSON(w, *r); });
}

CallToolResult HandleResize(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                            const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (auto refused = BrowserArgumentRefusal("chrome.resize", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  auto r = s.browser->Resize(ctx, IntParam(req, "width"), IntParam(req, "height"));
  if (!r) return mcpserver::ErrorResult("resize failed: " + r.error().message());
  return JSONResult(s.encoder, [&](json::Writer& w) { browser::WriteJSON(w, *r); });
}

}  // namespace qv::mcp
