// The scoutrix.* tools: the agent's access to the project's exploration
// knowledge graph. Most translate arguments into one store operation;
// record_action attaches what the proxy itself observed around the last
// element interaction, and report_bug attaches a screenshot to the bug.

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <string>

#include "proxy/base/ascii.h"
#include "proxy/base/env.h"
#include "proxy/base/log.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/space.h"
#include "proxy/base/utf8.h"
#include "proxy/mcp/effects.h"
#include "proxy/mcp/handlers.h"
#include "proxy/mcp/snapshot_signals.h"

namespace qv::mcp {

// Whether report_bug may take a fresh screenshot: QUORVALENT_REPORT_BUG_SCREENSHOT
// set to "0", "false" or "off" (any case, blanks around) switches it off.
bool ReportBugScreenshotCaptureEnabled() {
  std::string s = ToLowerASCII(TrimSpace(EnvValue("QUORVALENT_REPORT_BUG_SCREENSHOT")));
  return s != "0" && s != "false" && s != "off";
}

namespace {

// How long after the start of an interaction a live frame still shows it.
constexpr auto kEvidenceWindow = std::chrono::seconds(30);
// How long record_action lets the page's console and network settle.
constexpr auto kSettleWait = std::chrono::milliseconds(300);

constexpr char kStepLimitMessage[] =
    "This session's configured step limit (max_steps_per_session) has been reached. Wrap up "
    "now: finish reporting any in-progress findings, then stop taking further actions so the "
    "session ends cleanly.";

// The most a knowledge tool's answer may hold as text: the bound of the
// agent tools, since no agent can use a larger answer.
constexpr size_t kMaxAnswerBytes = kMaxAnswerTextBytes;
// The most of one text field of a listed row that a page shows.
constexpr size_t kMaxListedFieldBytes = 64 * 1024;

size_t TextBytes(const CallToolResult& r) {
  size_t n = 0;
  for (const mcpserver::Content& c : r.content) n += c.text.size() + c.data.size();
  return n;
}

CallToolResult TooLarge(size_t bytes) {
  return mcpserver::ErrorResult(fmt::format(
      "knowledge answer too large to show: {} bytes as text, the limit is {} bytes; narrow the "
      "request",
      bytes, kMaxAnswerBytes));
}

// A map answer, refused when its text passes the bound.
CallToolResult MapResult(const ToolServerState& s, const json::Object& m) {
  CallToolResult r = ValueResult(s.encoder, json::Value(m));
  if (!r.is_error && TextBytes(r) > kMaxAnswerBytes) return TooLarge(TextBytes(r));
  return r;
}

// The answer of a write that already happened: when the evidence it echoes
// would pass the bound, the echo is left out (it is stored all the same),
// so the agent still learns the new row's id.
CallToolResult WriteResult(const ToolServerState& s, json::Object m) {
  CallToolResult r = ValueResult(s.encoder, json::Value(m));
  if (r.is_error || TextBytes(r) <= kMaxAnswerBytes) return r;
  m.erase("console_snapshot");
  m.erase("network_snapshot");
  m["snapshots_omitted"] =
      "console_snapshot and network_snapshot are stored, but too large to show here";
  return MapResult(s, m);
}

// One page of a listing (`key` holds its rows): a long text field of a row
// is cut, and rows are dropped from the end until the answer fits the
// bound; "count" and "next_offset" then describe what is shown, so reading
// on from "next_offset" misses nothing.
CallToolResult PageResult(const ToolServerState& s, json::Object m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_array()) return MapResult(s, m);
  json::Array rows = std::move(it->second.as_array());
  for (json::Value& row : rows) {
    if (!row.is_object()) continue;
    json::Array cut;
    for (auto& [name, value] : row.as_object()) {
      if (!value.is_string() || value.as_string().size() <= kMaxListedFieldBytes) continue;
      value = std::string(CutUTF8(value.as_string(), kMaxListedFieldBytes)) + "\u2026";
      cut.emplace_back(name);
    }
    if (!cut.empty()) row.as_object()["truncated_fields"] = std::move(cut);
  }
  const int64_t offset = m["offset"].is_number() ? m["offset"].as_int() : 0;
  const int64_t total = m["total"].is_number() ? m["total"].as_int() : 0;
  for (;;) {
    int64_t shown = static_cast<int64_t>(rows.size());
    m["count"] = shown;
    if (offset + shown < total) {
      m["next_offset"] = offset + shown;
    } else {
      m.erase("next_offset");
    }
    m[key] = rows;
    CallToolResult r = ValueResult(s.encoder, json::Value(m));
    if (r.is_error || TextBytes(r) <= kMaxAnswerBytes || rows.size() <= 1) {
      if (!r.is_error && TextBytes(r) > kMaxAnswerBytes) return TooLarge(TextBytes(r));
      return r;
    }
    rows.resize(rows.size() / 2);
  }
}

CallToolResult StoreError(const ToolServerState& s, const Error& err) {
  return StoreErrorResult(s.encoder, err.message());
}

// A store read answered as its map, or {"error": text}.
CallToolResult MapOrError(const ToolServerState& s, const Result<json::Object>& r) {
  if (!r) return StoreError(s, r.error());
  return MapResult(s, *r);
}

// The console messages of one interaction (its generation) as a JSON array.
// Reading moves the worker's last-read mark, like any console read.
std::string BuildConsoleSnapshot(const ToolServerState& s, const Context& ctx,
                                 uint64_t generation) {
  if (!s.browser || generation == 0) return "[]";
  s.clock->SleepOrDone(ctx, kSettleWait);
  auto res = s.browser->ConsoleMessages(ctx, false);
  if (!res) {
    LogDebug("record_action: console snapshot fetch failed, storing empty",
             {{"err", res.error().message()}});
    return "[]";
  }
  return EncodeJSON([&](json::Writer& w) {
    w.BeginArray();
    for (const browser::ConsoleMessage& m : res->messages) {
      if (m.generation == generation) browser::WriteJSON(w, m);
    }
    w.EndArray();
  });
}

std::string BuildNetworkSnapshot(const ToolServerState& s, const Context& ctx,
                                 uint64_t generation) {
  if (!s.browser || generation == 0) return "[]";
  s.clock->SleepOrDone(ctx, kSettleWait);
  auto res = s.browser->NetworkRequests(ctx, 0);
  if (!res) {
    LogDebug("record_action: network snapshot fetch failed, storing empty",
             {{"err", res.error().message()}});
    return "[]";
  }
  return EncodeJSON([&](json::Writer& w) {
    w.BeginArray();
    for (const browser::NetworkRequest& r : res->requests) {
      if (r.generation == generation) browser::WriteJSON(w, r);
    }
    w.EndArray();
  });
}

// The page id of an observed URL; absent when it is not registered or the
// lookup fails.
std::optional<int64_t> ResolveObservedPage(const ToolServerState& s, const Context& ctx,
                                           const std::string& url, std::string_view which) {
  auto page = s.store->ResolvePageIDByURL(ctx, url);
  if (!page) {
    LogDebug(fmt::format("record_action: resolve {}_id failed", which),
             {{"err", page.error().message()}});
    return std::nullopt;
  }
  if (!page->has_value()) {
    LogDebug(fmt::format("record_action: {} URL not a registered page, leaving NULL", which),
             {{"url", url}});
    return std::nullopt;
  }
  return *page;
}

}  // namespace

CallToolResult HandleRegisterPage(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                                  const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  knowledge::RegisterPageInput in;
  in.url = StrParam(req, "url");
  if (in.url.empty()) return mcpserver::ErrorResult("register_page: url is required");
  in.title = StrParam(req, "title");
  in.ai_description = StrParam(req, "ai_description");
  in.confidence = IntParam(req, "confidence");
  in.url_type = StrParam(req, "url_type");
  in.url_pattern = StrParam(req, "url_pattern");
  in.data_persistence = StrParam(req, "data_persistence");
  auto r = s.store->RegisterPage(ctx, in);
  if (!r) return StoreError(s, r.error());
  if (s.PublishesSessionEvents()) s.sink->PublishPage(s.session_id, PageEvent{in.url, in.title});
  return MapResult(s, {{"page_id", r->page_id}, {"is_new", r->is_new}});
}

CallToolResult HandleRegisterElements(const std::shared_ptr<ToolServerState>& sp,
                                      const Context& ctx, const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  int64_t page_id = IntParam(req, "page_id");
  if (page_id == 0) return mcpserver::ErrorResult("register_elements: page_id is required");
  std::string text = StrParam(req, "elements");
  if (text.empty()) return mcpserver::ErrorResult("register_elements: elements is required");

  auto invalid = [&](std::string_view why) {
    return StoreErrorResult(s.encoder, "elements: invalid JSON: " + std::string(why));
  };
  Result<json::Value> parsed = json::Parse(text);
  if (!parsed) return invalid(parsed.error().message());
  std::vector<knowledge::ElementInput> inputs;
  if (!parsed->is_null()) {
    if (!parsed->is_array()) return invalid("expected an array of element objects");
    for (const json::Value& item : parsed->as_array()) {
      if (item.is_null()) {
        inputs.emplace_back();
        continue;
      }
      if (!item.is_object()) return invalid("expected an array of element objects");
      const json::Object& o = item.as_object();
      auto str = [&](std::string_view key) {
        auto it = o.find(key);
        return it != o.end() && it->second.is_string() ? it->second.as_string() : std::string();
      };
      knowledge::ElementInput in;
      in.element_type = str("element_type");
      in.label = str("label");
      in.location = str("location");
      in.ai_purpose = str("ai_purpose");
      in.state = str("state");
      in.depends_on_data = str("depends_on_data");
      in.depends_on_elements = str("depends_on_elements");
      in.data_source = str("data_source");
      if (auto it = o.find("confidence"); it != o.end() && it->second.is_number()) {
        in.confidence = json::TruncateToInt64(it->second.number()).value_or(0);
      }
      if (auto it = o.find("is_dynamic"); it != o.end() && it->second.is_bool()) {
        in.is_dynamic = it->second.as_bool();
      }
      inputs.push_back(std::move(in));
    }
  }
  auto r = s.store->RegisterElements(ctx, page_id, inputs);
  if (!r) return StoreError(s, r.error());
  json::Array ids(r->element_ids.begin(), r->element_ids.end());
  return MapResult(s, {{"element_ids", std::move(ids)}, {"count", r->count}});
}

CallToolResult HandleRecordAction(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                                  const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  knowledge::RecordActionInput in;
  in.element_id = NonZero(IntParam(req, "element_id"));
  in.action_type = StrParam(req, "action_type");
  if (in.action_type.empty())
    return mcpserver::ErrorResult("record_action: action_type is required");

  // The last element interaction of the session, however old: it is never
  // cleared, so two actions recorded after one interaction carry the same
  // observations.
  auto [ann, at] = s.trackers.last_interaction.SnapshotWithTime();
  auto [frame_url, uploaded_at] = s.trackers.last_uploaded_frame.Snapshot();
  // A live frame shows the interaction only when it was uploaded after the
  // interaction started, and not much later.
  if (!frame_url.empty() && at != SystemTime{} && uploaded_at > at &&
      uploaded_at - at <= kEvidenceWindow) {
    in.screenshot_after = frame_url;
  }

  in.page_before_id = NonZero(IntParam(req, "page_before_id"));
  in.page_after_id = NonZero(IntParam(req, "page_after_id"));
  if (!in.page_before_id && !ann.url_before.empty()) {
    in.page_before_id = ResolveObservedPage(s, ctx, ann.url_before, "page_before");
  }
  if (!in.page_after_id && !ann.url_after.empty()) {
    in.page_after_id = ResolveObservedPage(s, ctx, ann.url_after, "page_after");
  }
  std::string bbox;
  if (ann.box) bbox = EncodeJSON([&](json::Writer& w) { browser::WriteJSON(w, *ann.box); });

  in.input_value = StrParam(req, "input_value");
  in.expected_result = StrParam(req, "expected_result");
  in.actual_result = StrParam(req, "actual_result");
  in.console_errors = StrParam(req, "console_errors");
  in.bug_detected = BoolParam(req, "bug_detected");

  std::string console_snapshot = BuildConsoleSnapshot(s, ctx, ann.generation);
  std::string network_snapshot = BuildNetworkSnapshot(s, ctx, ann.generation);

  // A point truncated to 0 is stored as not known, like one never measured.
  in.click_x = NonZero(json::TruncateToInt64(ann.click_x).value_or(0));
  in.click_y = NonZero(json::TruncateToInt64(ann.click_y).value_or(0));
  in.element_bbox = bbox;
  in.viewport_width = NonZero(ann.viewport_width);
  in.viewport_height = NonZero(ann.viewport_height);
  in.console_snapshot = console_snapshot;
  in.network_snapshot = network_snapshot;
  if (!ann.effects.refused_requests.empty()) {
    in.refused_requests = EncodeJSON([&](json::Writer& w) {
      w.BeginArray();
      for (const browser::RefusedRequest& rr : ann.effects.refused_requests) {
        browser::WriteJSON(w, rr);
      }
      w.EndArray();
    });
  }

  auto r = s.store->RecordAction(ctx, in);
  if (!r) return StoreError(s, r.error());
  const int64_t step = s.actions.Record(r->action_id, in.bug_detected);
  if (s.PublishesSessionEvents()) {
    ActionEvent ev;
    ev.step = step;
    // The element's label as the graph knows it; the live view shows it.
    if (in.element_id) {
      if (auto label = s.store->ElementLabel(ctx, *in.element_id)) ev.element_label = label->first;
    }
    ev.action_type = in.action_type;
    ev.screenshot_after_url = in.screenshot_after;
    ev.expected = in.expected_result;
    ev.actual = in.actual_result;
    ev.bug_detected = in.bug_detected;
    ev.ts = s.Now();
    s.sink->PublishAction(s.session_id, ev);
  }

  json::Object m;
  m["action_id"] = r->action_id;
  m["console_snapshot"] = console_snapshot;
  m["network_snapshot"] = network_snapshot;
  if (ann.box) {
    m["click_x"] = in.click_x.value_or(0);
    m["click_y"] = in.click_y.value_or(0);
    m["element_bbox"] = bbox;
    m["viewport_width"] = ann.viewport_width;
    m["viewport_height"] = ann.viewport_height;
  }
  if (!ann.url_before.empty()) m["page_before_url"] = ann.url_before;
  if (!ann.url_after.empty()) m["page_after_url"] = ann.url_after;
  AddEffectFields(m, ann.effects);
  if (r->step_limit_reached) {
    m["step_limit_reached"] = true;
    m["steps_taken"] = r->steps_taken;
    m["max_steps_per_session"] = r->max_steps;
    m["message"] = kStepLimitMessage;
  }
  if (auto outcome = SessionOutcomePayload(&s.trackers.outcome)) m["session_outcome"] = *outcome;
  return WriteResult(s, std::move(m));
}

namespace {

// A bug's screenshot upload outlives the call that stored the bug, so it
// carries a deadline of its own.
constexpr auto kBugUploadTimeout = std::chrono::seconds(60);

// Uploads `png` and attaches its address to the stored bug (and the bug it
// repeats), after the tool call has returned.
void StartBugScreenshotUpload(const std::shared_ptr<ToolServerState>& s,
                              std::shared_ptr<knowledge::Store> store, int64_t bug_id,
                              int64_t canonical_id, std::string png) {
  std::shared_ptr<ToolServerState> state = s;
  s->run_background([state, store = std::move(store), bug_id, canonical_id, png = std::move(png)] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kBugUploadTimeout);
    Result<std::string> url = UploadPNGViaTempFile(ctx, *state->uploader, state->session_id, png,
                                                   kUploadContextBug, bug_id);
    if (!url) {
      cancel();
      // A stop says itself which bugs it left without their screenshot.
      if (Is(url.error(), kErrUploadStopped)) return;
      LogWarn("report_bug: screenshot upload failed -- the bug stays without a screenshot",
              {{"bug_id", bug_id}, {"err", url.error().message()}});
      return;
    }
    if (url->empty()) {
      cancel();
      return;
    }
    Status attached = store->AttachBugScreenshot(ctx, bug_id, canonical_id, *url);
    cancel();
    if (!attached) {
      LogWarn("report_bug: could not attach the uploaded screenshot",
              {{"bug_id", bug_id}, {"err", attached.error().message()}});
    }
  });
}

}  // namespace

CallToolResult HandleReportBug(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                               const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  knowledge::ReportBugInput in;
  in.action_id = IntParam(req, "action_id");
  if (in.action_id == 0) return mcpserver::ErrorResult("report_bug: action_id is required");
  in.bug_type = StrParam(req, "bug_type");
  if (in.bug_type.empty()) return mcpserver::ErrorResult("report_bug: bug_type is required");
  in.severity = StrParam(req, "severity");
  if (in.severity.empty()) return mcpserver::ErrorResult("report_bug: severity is required");
  in.description = StrParam(req, "description");
  if (in.description.empty()) return mcpserver::ErrorResult("report_bug: description is required");
  in.reproduction_steps = StrParam(req, "reproduction_steps");
  std::string captured;  // a screenshot taken now, uploaded once the bug is stored

  // A refusal of the session's own policy, or a dialog it dismissed, reads
  // like a broken app to whoever sees only the page. The bug is filed with
  // a warning that names it, unless it describes that very refusal or
  // dialog (names its URL, path or message): then it is not filed.
  auto [last_tool, last_effects] = s.trackers.last_effects.Snapshot();
  const BugReportCheck check =
      CheckBugReport(last_effects, last_tool, in.description, in.reproduction_steps);
  if (check.about_effect) {
    return WriteResult(s, {{"bug_filed", false}, {"warning", check.warning}});
  }

  // A screenshot is attached only where it can be stored in the cloud.
  if (s.uploader && !s.session_id.empty()) {
    auto shots = s.store->GetActionScreenshots(ctx, in.action_id);
    if (!shots) {
      LogWarn("report_bug: get_action_screenshots failed -- bug will be filed with no screenshot",
              {{"err", shots.error().message()}});
    } else if (!shots->screenshot_after.empty()) {
      in.screenshot_after_url = shots->screenshot_after;
    } else if (ReportBugScreenshotCaptureEnabled() && s.browser) {
      auto png = s.browser->Screenshot(ctx, false);
      if (!png) {
        LogWarn(
            "report_bug: bounded screenshot capture failed -- bug will be filed with no "
            "screenshot",
            {{"err", png.error().message()}});
      } else if (!png->empty()) {
        // Uploaded after the bug is stored: a slow upload side must not
        // hold the agent's call (nor what else the session carries).
        captured = std::move(*png);
      }
    }
  }

  auto r = s.store->ReportBug(ctx, in);
  if (!r) return StoreError(s, r.error());
  if (!captured.empty()) {
    StartBugScreenshotUpload(sp, s.store, r->bug_id, r->is_duplicate ? r->duplicate_of : 0,
                             std::move(captured));
  }
  // A re-filed defect adds nothing to the session's bugs, nor does one whose
  // action was recorded as a bug already, nor one filed on an action whose
  // request the session's own policy refused (it may be that refusal).
  if (s.PublishesSessionEvents() && !r->is_duplicate && !r->on_refused_action &&
      !s.actions.BugFlagged(in.action_id)) {
    s.sink->PublishBugReported(s.session_id, s.Now());
  }
  json::Object m;
  m["bug_id"] = r->bug_id;
  m["screenshot_before_url"] = r->screenshot_before_url;
  m["screenshot_after_url"] = r->screenshot_after_url;
  m["fingerprint"] = r->fingerprint;
  if (!r->page_url.empty()) m["page_url"] = r->page_url;
  if (!r->console_snapshot.empty()) m["console_snapshot"] = r->console_snapshot;
  if (!r->network_snapshot.empty()) m["network_snapshot"] = r->network_snapshot;
  if (r->is_duplicate) {
    m["duplicate_of"] = r->duplicate_of;
    m["occurrence"] = r->occurrence;
    m["note"] = fmt::format(
        "You already filed this defect as bug #{} {} \xE2\x80\x94 recorded as occurrence #{}. "
        "This re-file adds nothing to your bugs-found count: it is not a new defect. Spend your "
        "remaining turns on elements and pages you have not explored yet, not on re-confirming "
        "this one.",
        r->duplicate_of,
        r->duplicate_in_this_session ? "earlier in this session" : "in an earlier session",
        r->occurrence);
  } else if (r->similar_to != 0) {
    // Alike but not certainly one defect: both stay, and the agent hears of
    // the other so it can tell the team, without being told to stop.
    m["similar_bug_id"] = r->similar_to;
    m["note"] = fmt::format(
        "Filed as a new bug. It resembles bug #{}, but they were kept apart because {}. If "
        "both describe one defect, say so in this bug's reproduction steps.",
        r->similar_to, r->kept_apart_because);
  }
  if (r->on_refused_action) {
    m["on_refused_action"] = true;
    m["refusal_note"] =
        "The session's policy refused a request of this bug's action. The bug is kept, marked, "
        "and left out of this session's bugs-found count: confirm that the app fails on its own "
        "before relying on it.";
  }
  if (!check.warning.empty()) m["warning"] = check.warning;
  return WriteResult(s, std::move(m));
}

CallToolResult HandleQueueExploration(const std::shared_ptr<ToolServerState>& sp,
                                      const Context& ctx, const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  knowledge::QueueExplorationInput in;
  in.page_id = IntParam(req, "page_id");
  if (in.page_id == 0) return mcpserver::ErrorResult("queue_exploration: page_id is required");
  in.reason = StrParam(req, "reason");
  if (in.reason.empty()) return mcpserver::ErrorResult("queue_exploration: reason is required");
  in.element_id = NonZero(IntParam(req, "element_id"));
  // A priority outside the range the queue orders by would be kept as
  // given and sort above every item the agent ranked 10. 0, like no
  // priority at all, leaves the default to the store.
  if (auto refused = OutOfRange(req.arguments, "queue_exploration", "priority", 1, 10, true)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  in.priority = NonZero(IntParam(req, "priority"));
  in.target_url = StrParam(req, "target_url");
  auto r = s.store->QueueExploration(ctx, in);
  if (!r) return StoreError(s, r.error());
  return MapResult(s, {{"queue_id", r->queue_id}});
}

CallToolResult HandleCompleteQueueItem(const std::shared_ptr<ToolServerState>& sp,
                                       const Context& ctx, const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  knowledge::CompleteQueueItemInput in;
  in.queue_id = IntParam(req, "queue_id");
  if (in.queue_id == 0) return mcpserver::ErrorResult("complete_queue_item: queue_id is required");
  in.note = StrParam(req, "note");
  auto r = s.store->CompleteQueueItem(ctx, in);
  if (!r) return StoreError(s, r.error());
  return MapResult(s, {{"completed", r->completed}, {"queue_id", r->queue_id}});
}

CallToolResult HandleGetPageInfo(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                                 const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  std::string page_url = StrParam(req, "page_url");
  int64_t page_id = IntParam(req, "page_id");
  // The page the agent is on is followed as the snapshot follows it, so the
  // route the application moved to answers with its own record.
  std::string why_not;
  std::string current = s.trackers.current_url.Get();
  bool on_it = page_id == 0 && !page_url.empty() && !current.empty() &&
               s.store->CanonicalizeURL(page_url) == s.store->CanonicalizeURL(current);
  if (on_it) FollowCurrentPage(ctx, s.store.get(), current, &why_not);
  auto info = s.store->GetPageInfo(ctx, page_url, page_id);
  if (info && !why_not.empty() && info->contains("error")) (*info)["page_not_followed"] = why_not;
  return MapOrError(s, std::move(info));
}

CallToolResult HandleGetUnexploredElements(const std::shared_ptr<ToolServerState>& sp,
                                           const Context& ctx, const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  int64_t page_id = IntParam(req, "page_id");
  if (page_id == 0) return mcpserver::ErrorResult("get_unexplored_elements: page_id is required");
  return MapOrError(s, s.store->GetUnexploredElements(ctx, page_id));
}

namespace {

// A page larger than the listing gives, or an offset before its start,
// would be read as another page than the one asked for.
std::optional<CallToolResult> RefusePaging(const CallToolRequest& req, std::string_view verb,
                                           int64_t max_limit) {
  std::optional<std::string> refused =
      OutOfRange(req.arguments, verb, "limit", 1, max_limit, /*zero_is_absent=*/true);
  if (!refused) {
    refused = OutOfRange(req.arguments, verb, "offset", 0, std::numeric_limits<int64_t>::max());
  }
  if (!refused) return std::nullopt;
  return mcpserver::ErrorResult(std::move(*refused));
}

}  // namespace

CallToolResult HandleGetExplorationQueue(const std::shared_ptr<ToolServerState>& sp,
                                         const Context& ctx, const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  if (auto refused = RefusePaging(req, "get_exploration_queue", knowledge::kMaxQueuePage)) {
    return std::move(*refused);
  }
  auto r =
      s.store->GetExplorationQueue(ctx, IntParam(req, "limit"), BoolParam(req, "include_completed"),
                                   StrParam(req, "strategy"), IntParam(req, "offset"));
  if (!r) return StoreError(s, r.error());
  return PageResult(s, std::move(*r), "items");
}

CallToolResult HandleGetKnownBugs(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                                  const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  if (auto refused = RefusePaging(req, "get_known_bugs", knowledge::kMaxBugsPage)) {
    return std::move(*refused);
  }
  auto r = s.store->GetKnownBugs(ctx, StrParam(req, "page_url"), BoolParam(req, "confirmed_only"),
                                 IntParam(req, "limit"), IntParam(req, "offset"));
  if (!r) return StoreError(s, r.error());
  return PageResult(s, std::move(*r), "bugs");
}

CallToolResult HandleGetAppContext(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                                   const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  return MapResult(s, s.store->GetAppContext(ctx));
}

CallToolResult KnowledgeUnavailableResult(const ToolServerState& s, std::string_view tool) {
  if (tool == "scoutrix.get_app_context") {
    if (s.app_context == nullptr || !s.app_context->is_object()) return MapResult(s, {});
    return MapResult(s, s.app_context->as_object());
  }
  return StoreErrorResult(s.encoder,
                          "project memory is unavailable for this session: " + s.store_unavailable);
}

CallToolResult HandleGetSessionInfo(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                                    const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  int64_t session_id = IntParam(req, "session_id");
  auto info = s.store->GetSessionInfo(ctx, session_id);
  if (!info) return StoreError(s, info.error());
  json::Object m = std::move(*info);
  m.erase("token_estimate");
  // The history counts describe this server's own session only.
  if (s.stats && session_id == 0 && !s.session_id.empty()) {
    auto record = s.stats->Get(s.session_id);
    if (record && record->has_value()) {
      const sessionhistory::Session& h = **record;
      m["steps_taken"] = h.step_count;
      m["interaction_failures"] = h.interaction_failures;
      m["interactions_observed"] = h.interactions_observed;
      if (h.ended_at) {
        m["status"] = "completed";
        m["ended_at"] = FormatRFC3339(*h.ended_at);
      } else {
        m["status"] = "active";
      }
    }
  }
  return MapResult(s, m);
}

CallToolResult HandleGetVisibilityChanges(const std::shared_ptr<ToolServerState>& sp,
                                          const Context& ctx, const CallToolRequest& req) {
  ToolServerState& s = *sp;
  if (!s.store) return ScoutrixDisabledResult();
  return MapOrError(s, s.store->GetVisibilityChanges(ctx, IntParam(req, "page_id")));
}

}  // namespace qv::mcp
