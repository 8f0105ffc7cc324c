/*
 * Builds, once, the list of tools the server advertises: each tool's name, its description for the
 * agent, its parameters with their schema constraints, and its behaviour annotations. Build fills
 * the list in a fixed order. Catalogue keeps the result in a function-local static, and
 * CatalogueTool finds one entry by name, aborting when none matches. Several schemas draw their
 * allowed values from the same lists that the argument checks and the knowledge store validate
 * against, so what the agent is told matches what is accepted.
 */
#include "proxy/mcp/catalogue.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "proxy/base/log.h"
#include "proxy/knowledge/store.h"
#include "proxy/lib/mcpserver/schema.h"
#include "proxy/mcp/results.h"

namespace qv::mcp {
namespace {

using mcpserver::Bool;
using mcpserver::NewTool;
using mcpserver::Num;
using mcpserver::Str;
using mcpserver::StrList;

// "One of: critical, major, minor." from the list the store validates against.
std::string SeverityDescription() {
  // Joins the store's severities with ", " between them and a full stop after. For the list
  // critical, major, minor this gives "One of: critical, major, minor."
  std::string out = "One of: ";
  const auto& severities = knowledge::AllowedSeverities();
  for (size_t i = 0; i < severities.size(); ++i) {
    if (i > 0) out += ", ";
    out += severities[i];
  }
  out += ".";
  return out;
}

// The bound of every answer, told where answers can grow long.
constexpr char kAnswerBound[] =
    " An answer holds at most 512 KB of text: a longer text in it is cut to its beginning, "
    "saying how long it was.";

// Shared by every tool that takes timeout_ms (click, type, hover, select_option, wait_for), so the
// stated default and maximum read the same everywhere.
constexpr char kTimeoutDescription[] = "Maximum wait time in ms (default 5000, max 30000).";
// Text for the wait_until parameter that navigate and go_back both take.
constexpr char kWaitUntilDescription[] = "One of: domcontentloaded (default), load, networkidle.";

// Restricts wait_until to kWaitUntilValues, the list that BrowserArgumentRefusal checks through
// UnlistedValue, so the schema and the refusal accept the same values.
mcpserver::Param WaitUntil() {
  return Str("wait_until", kWaitUntilDescription).OneOf(ValueList(kWaitUntilValues));
}

// Behaviour hints, told as they are, so that a client which approves reads
// on its own does so for the tools that only read. Unset hints keep the
// library's defaults (read-only false, destructive true, idempotent false,
// open-world true), which stay on the tools that act on the page or run the
// agent's own script.
//
// Reads the browser's page or buffers; changes nothing.
constexpr mcpserver::ToolAnnotations kPageRead{true, false, true, true};
// Loads an address the agent names, with the session's cookies, on a page of
// its own: the site sees a visit of the signed-in user, so it is no read of
// the browser's state, though it changes nothing the next call sees.
constexpr mcpserver::ToolAnnotations kPageLoad{false, false, false, true};
// Changes the browser's state in a way the next call can undo (the viewport,
// the arming of the next dialog): nothing is lost.
constexpr mcpserver::ToolAnnotations kPageSetting{false, false, true, true};
// Reads the session's knowledge graph; never leaves the machine.
constexpr mcpserver::ToolAnnotations kKnowledgeRead{true, false, true, false};
// Adds to the knowledge graph (or updates a row in place); never deletes.
constexpr mcpserver::ToolAnnotations kKnowledgeWrite{false, false, false, false};
// Reads the console buffer, which it clears only when asked to; what counts
// as new changes with each read.
constexpr mcpserver::ToolAnnotations kBufferRead{false, false, false, true};

// Tools are added in the order the agent will see them listed. Tools passed no annotations
// (navigate, click, type, hover, select_option, press_key, go_back, evaluate) keep the library
// defaults described above.
std::vector<mcpserver::Tool> Build() {
  std::vector<mcpserver::Tool> tools;
  // kPageLoad because a given url is loaded on a throw-away page with the session's cookies.
  // Without url the current page is captured, so url is left optional.
  tools.push_back(NewTool(
      "chrome.take_screenshot",
      "Take a PNG screenshot. If `url` is provided, navigates to that URL first (opens a fresh "
      "page). If `url` is omitted, screenshots the current persistent page (requires "
      "chrome.navigate first).",
      {Str("url",
           "URL to navigate to before taking the screenshot. Optional when a page is already "
           "loaded via chrome.navigate."),
       Bool("full_page",
            "When true, captures the full scrollable page. Defaults to false (viewport only).")},
      kPageLoad));
  // url carries the trailing true, matching the argument check that refuses a call whose url is
  // missing or empty.
  tools.push_back(
      NewTool("chrome.navigate",
              "Navigate the persistent browser page to `url`. Subsequent chrome.* calls "
              "(click, type, screenshot without url, etc.) operate on this page.",
              {Str("url", "Absolute URL to navigate to.", true), WaitUntil()}));
  // The button values come from kMouseButtons, the list the argument check refuses others against.
  // Neither button nor click_count is marked required.
  tools.push_back(NewTool(
      "chrome.click",
      "Click an element on the current page. `selector` accepts either a CSS selector or an "
      "\"aria-ref=<ref>\" handle taken from a chrome.snapshot result. Prefer the handle whenever "
      "chrome.snapshot showed the element: it names exactly one node and never guesses. This "
      "tool never targets an <option> element directly (that is not possible in this tool); use "
      "chrome.select_option for that. When another element lies over the target (a shade or "
      "overlay during a transition, a dialog), the click waits for it to go for at most "
      "timeout_ms (5000 ms by default, 30000 at most), then fails naming what covers the target: "
      "call chrome.snapshot and retry once it is gone.",
      {Str("selector",
           "CSS selector, or an aria-ref=<ref> handle from chrome.snapshot, of the element to "
           "click.",
           true),
       Str("button", "Mouse button: left (default), right, middle.")
           .OneOf(ValueList(kMouseButtons)),
       Num("click_count", "Number of clicks (default 1)."),
       Num("timeout_ms", kTimeoutDescription)}));
  // text is required but may be empty: the argument check refuses only a missing text. delay_ms is
  // checked against the text by TypingDelayRefusal before any browser call.
  tools.push_back(NewTool(
      "chrome.type",
      "Type text into an element. Uses Fill (instant) by default; set delay_ms for keystroke "
      "simulation. selector accepts either a CSS selector or an \"aria-ref=<ref>\" handle taken "
      "from a chrome.snapshot result.",
      {Str("selector",
           "CSS selector, or an aria-ref=<ref> handle from chrome.snapshot, of the input element.",
           true),
       Str("text", "Text to type.", true),
       Num("delay_ms", "Per-keystroke delay in ms (0 = Fill, default)."),
       Bool("clear_first", "Clear the field before typing (default false)."),
       Num("timeout_ms", kTimeoutDescription)}));
  // Takes only a selector and a timeout. The argument check requires the selector to be non-empty.
  tools.push_back(NewTool(
      "chrome.hover",
      "Hover over an element on the current page. selector accepts either a CSS selector or an "
      "\"aria-ref=<ref>\" handle taken from a chrome.snapshot result. An element that another "
      "covers is waited for as chrome.click does (at most timeout_ms).",
      {Str("selector",
           "CSS selector, or an aria-ref=<ref> handle from chrome.snapshot, of the element to "
           "hover.",
           true),
       Num("timeout_ms", kTimeoutDescription)}));
  {
    // Built apart because it is a string list. The argument check refuses both a missing list and
    // an empty one.
    mcpserver::Param values =
        StrList("values",
                "Option value(s) to select. Pass a single-element array for a normal <select>; "
                "multiple values only take effect on a <select multiple>.",
                true);
    // Required selector plus the values list, checked before the browser is asked to select
    // anything.
    tools.push_back(NewTool(
        "chrome.select_option",
        "Select one or more options in a <select> element by VALUE (never by clicking the "
        "<option> itself -- that is not possible in any browser-automation tool). selector "
        "accepts either a CSS selector or an \"aria-ref=<ref>\" handle taken from a "
        "chrome.snapshot result.",
        {Str("selector",
             "CSS selector, or an aria-ref=<ref> handle from chrome.snapshot, of the <select> "
             "element.",
             true),
         values, Num("timeout_ms", kTimeoutDescription)}));
  }
  // selector is optional. When it is absent, the browser gets an empty selector and the key goes
  // to the page.
  tools.push_back(NewTool("chrome.press_key",
                          "Press a keyboard key. If selector is given, focuses the element first.",
                          {Str("key", "Key name, e.g. Enter, Escape, ArrowDown.", true),
                           Str("selector", "CSS selector to focus before pressing the key.")}));
  // Its only parameter is wait_until, checked against the same list as navigate's.
  tools.push_back(
      NewTool("chrome.go_back", "Navigate the browser back one step in history.", {WaitUntil()}));
  {
    // The schema states the 200 to 4000 range, but the argument check only requires width and
    // height to be present. The range is left to the worker.
    mcpserver::Param width =
        Num("width", "Viewport width in pixels (200-4000).", true).Between(200, 4000);
    mcpserver::Param height =
        Num("height", "Viewport height in pixels (200-4000).", true).Between(200, 4000);
    // kPageSetting because a later resize undoes it: the viewport size is not lost, only changed.
    tools.push_back(NewTool(
        "chrome.resize",
        "Change the browser viewport's width and height. The default is 1280x720. Use it to "
        "test how the current page behaves at other sizes, e.g. 375x812 for a typical mobile "
        "width. The size persists across chrome.navigate: call chrome.resize(1280, 720) again "
        "when done testing other sizes, to return to the default before continuing normal "
        "exploration. Returns the viewport size actually observed after the resize.",
        {width, height}, kPageSetting));
  }
  // The schema lists accept and dismiss, and BrowserArgumentRefusal refuses any other action with
  // its own message, including a missing one.
  tools.push_back(NewTool(
      "chrome.dialog",
      "Arm how the NEXT browser dialog (alert/confirm/prompt) should be resolved. Call it BEFORE "
      "the action expected to trigger a dialog (e.g. right before chrome.click on a button with "
      "a confirmation prompt). It applies to exactly one dialog and is then cleared; a dialog "
      "that opens with nothing armed is auto-dismissed and recorded in chrome.console_messages, "
      "and the answer of the action that raised it lists it under dismissed_dialogs.",
      {Str("action", "\"accept\" or \"dismiss\".", true).OneOf({"accept", "dismiss"}),
       Str("prompt_text", "Optional text to submit when accepting a \"prompt\"-type dialog.")},
      kPageSetting));
  // The only browser tool marked kPageRead among those that take a selector. Its state values come
  // from kWaitStates, because an unknown state would otherwise be waited for as visible and
  // reported as matched.
  tools.push_back(NewTool("chrome.wait_for",
                          "Wait for an element to reach the given state on the current page.",
                          {Str("selector", "CSS selector of the element to wait for.", true),
                           Str("state", "One of: visible (default), hidden, attached, detached.")
                               .OneOf(ValueList(kWaitStates)),
                           Num("timeout_ms", kTimeoutDescription)},
                          kPageRead));
  // The description is concatenated with kAnswerBound through std::string, since both parts are
  // plain character arrays. The same is done for console_messages and network_requests, whose
  // answers can grow long.
  tools.push_back(NewTool("chrome.evaluate",
                          "Evaluate a JavaScript expression in the current page context and return "
                          "the result. Hard cap: 5 s." +
                              std::string(kAnswerBound),
                          {Str("expression", "JavaScript expression to evaluate.", true)}));
  // kBufferRead and not kPageRead, because each read changes which messages count as new on the
  // next one, so two reads need not answer alike.
  tools.push_back(NewTool(
      "chrome.console_messages",
      "Return buffered browser console messages (level, text, timestamp). The buffer includes "
      "explicit console.*() calls, uncaught JS exceptions (level \"error\", text prefixed "
      "\"Uncaught \"), and failed network requests on document/xhr/fetch resources only (level "
      "\"quorvalent-network\") -- never a static sub-resource 404, which is not a bug. It holds "
      "up to the 1000 most recent messages. Each message carries is_new: true only if it "
      "arrived since your last call of this tool. The buffer itself is never cleared unless "
      "clear_after_read is passed, so check is_new, not mere presence, to tell an error that "
      "just happened from an old one already seen (e.g. a page-load error that otherwise "
      "appears in every read for the rest of the session). new_since_previous_read gives the "
      "same answer as a count, for a quick check without scanning every entry. A message that "
      "comes again (a request the page retries) is held once, with repeat_count and "
      "last_timestamp, and is new again after each repeat." +
          std::string(kAnswerBound),
      {Bool("clear_after_read", "If true, clears the buffer after reading (default false).")},
      kBufferRead));
  // limit is described as at most 100, but unlike the queue and bug listings it is given no
  // Between bound in its schema.
  tools.push_back(NewTool(
      "chrome.network_requests",
      "Return the page's most recent network requests -- success AND failure, unlike "
      "chrome.console_messages' quorvalent-network notices which only ever show a >=400 "
      "response. Same document/xhr/fetch-only scope and the same favicon exclusion as those "
      "notices. Each entry's origin is \"page\" (the application itself made the request) or "
      "\"injected\" (made by your own chrome.evaluate call, not the application -- never "
      "evidence of application behaviour). caused_by names the chrome.* call that was running "
      "when the request started (click/type/hover/select_option/press_key/navigate/go_back/"
      "evaluate), so you can tell which of your actions caused it without guessing from timing. "
      "Do not call chrome.evaluate to fire fetch()/XHR probes to find out which endpoints "
      "exist: that manufactures traffic the application never sent, and it shows up here with "
      "origin \"injected\". Use this tool to observe, never chrome.evaluate to probe. Newest "
      "first, capped at limit (default 30, max 100); total_count and truncated tell whether "
      "anything was left out." +
          std::string(kAnswerBound),
      {Num("limit", "Maximum number of requests to return (default 30, max 100).")}, kPageRead));
  // The only description here that mentions untried_refs. Its timeout_ms default and maximum
  // differ from kTimeoutDescription, so it carries its own text.
  tools.push_back(NewTool(
      "chrome.snapshot",
      "Return the accessibility tree of the current page as JSON. Hard cap: 448 KB; a larger "
      "tree is cut to what fits, with \"truncated\": true and a last line that says how to read "
      "a part of the page. A tree that takes longer to read than timeout_ms allows is cut the "
      "same way, to the page's first elements, and its last line says how many were left out "
      "and which timeout_ms reads them all; its refs work as any others. When an untried_refs "
      "list is present, it "
      "holds refs from this same result that you have not yet tried on this page; "
      "untried_count and tried_count cover the whole page, while untried_refs may be cut to "
      "the first 25. It is a catalogue of what is left, not an instruction to click in that "
      "order. When untried_refs is absent, no such catalogue is available for this snapshot: "
      "rely on your own judgment.",
      {Num("timeout_ms",
           "How long the snapshot may take, in ms (default 30000, at most 120000); a large "
           "page under load can need more than the default, and what is not read in time is "
           "left out (see truncated).")},
      kPageRead));
  // The byte escape is closed and the literal split before "100", because a \x escape would
  // otherwise read on into the following digits as more hexadecimal.
  tools.push_back(NewTool("scoutrix.register_page",
                          "Record a newly discovered page. Returns {page_id, is_new}.",
                          {Str("url", "Page URL.", true), Str("title", "Page title."),
                           Str("ai_description", "AI's description of the page."),
                           Num("confidence",
                               "Confidence score 0\xE2\x80\x93"
                               "100."),
                           Str("url_type", "Type of URL: static, dynamic, etc."),
                           Str("url_pattern", "URL pattern for parameterized pages."),
                           Str("data_persistence", "Data persistence type.")},
                          kKnowledgeWrite));
  // elements arrives as one JSON text, not a schema array, so its per-element fields are described
  // in words rather than enforced by the schema.
  tools.push_back(NewTool(
      "scoutrix.register_elements",
      "Bulk-register elements found on a page. Returns {element_ids, count}.",
      {Num("page_id", "ID of the page these elements belong to.", true),
       Str("elements",
           "JSON array of element objects (each must have element_type). Optional per-element "
           "fields: label, location, ai_purpose, confidence, state (one of: enabled, disabled -- "
           "only if you can actually see which one, e.g. the control is visibly greyed out; "
           "omit it if you can't tell, never guess).",
           true)},
      kKnowledgeWrite));
  // Only element_id and action_type are required. The page ids may be left unset, and the
  // description says the proxy resolves them itself.
  tools.push_back(NewTool(
      "scoutrix.record_action", "Log an action taken on an element. Returns {action_id}.",
      {Num("element_id", "ID of the element acted upon.", true),
       Str("action_type", "Type of action: click, type, hover, etc.", true),
       Str("input_value", "Value typed or selected."),
       Str("expected_result", "AI's prediction before acting."),
       Str("actual_result", "AI's observation after acting."),
       Num("page_before_id",
           "Page ID before the action, if you already know it (e.g. you just registered it). "
           "Leave unset if unsure -- the proxy will resolve it from what it observed."),
       Num("page_after_id",
           "Page ID after the action, if you already know it. Leave unset if unsure -- the proxy "
           "will resolve it from what it observed."),
       Str("console_errors", "Console errors observed."),
       Bool("bug_detected", "Whether a bug was detected.")},
      kKnowledgeWrite));
  // bug_type and severity are limited to knowledge::AllowedBugTypes and AllowedSeverities, and the
  // severity text is built from the same list, so the schema offers exactly what the store
  // validates.
  tools.push_back(NewTool(
      "scoutrix.report_bug",
      "File a bug. Returns {bug_id}. If this defect was already filed earlier in this project, "
      "the response also carries {duplicate_of, occurrence, note} \xE2\x80\x94 the report is "
      "still recorded, never dropped, as another occurrence of the earlier bug. A report alike "
      "to a known bug but not certainly the same defect is filed as a new bug and carries "
      "{similar_bug_id, note} saying why they were kept apart. When the last "
      "action had a request refused by this session's policy or a dialog dismissed, the "
      "response carries a warning naming it; a report that names that refused request or "
      "dialog is not filed ({bug_filed: false, warning}).",
      {Num("action_id", "ID of the action that revealed the bug.", true),
       Str("bug_type",
           "One of: console_error, no_response, semantic, visual, responsive, form_validation, "
           "persistence.",
           true)
           .OneOf(knowledge::AllowedBugTypes()),
       Str("severity", SeverityDescription(), true).OneOf(knowledge::AllowedSeverities()),
       Str("description", "Bug description.", true),
       Str("reproduction_steps", "Steps to reproduce.")},
      kKnowledgeWrite));
  // priority is bounded to 1 through 10 in the schema. The literal is split after the escape for
  // the same reason as in register_page.
  tools.push_back(NewTool(
      "scoutrix.queue_exploration",
      "Add a page or element to the exploration queue. Repeating the same target (same "
      "element_id, or same target_url) while it is still pending updates that item instead of "
      "creating a duplicate: it returns {queue_id}, the same id every time for a repeated "
      "target. Always pass target_url when the item refers to a specific route, tab or modal, "
      "even when the discovery page is different -- this keeps the backlog from filling up "
      "with restated copies of the same thing.",
      {Num("page_id", "Page this item was discovered on.", true),
       Str("reason", "Why this was queued.", true),
       Num("element_id", "Specific element to explore (optional)."),
       Num("priority",
           "Priority 1\xE2\x80\x93"
           "10 (default 5).")
           .Between(1, 10),
       Str("target_url",
           "The navigable target this item refers to (path or full URL), if different from the "
           "discovery page \xE2\x80\x94 e.g. a nav link's destination, or a specific tab/sub-route "
           "on the current page.")},
      kKnowledgeWrite));
  // Marked kKnowledgeWrite like the other writers: it updates a queue row in place and deletes
  // nothing.
  tools.push_back(NewTool(
      "scoutrix.complete_queue_item",
      "Mark a queued exploration item as done. Never deletes the row -- a completed item still "
      "exists and can be seen again via get_exploration_queue(include_completed=true). Returns "
      "{completed, queue_id}.",
      {Num("queue_id", "ID of the queue item to mark done.", true),
       Str("note", "Optional note on what was found / why this is done.")},
      kKnowledgeWrite));
  // Neither page_url nor page_id is marked required, because the agent supplies one or the other.
  tools.push_back(NewTool("scoutrix.get_page_info",
                          "Get info about a page by URL or ID. Returns page row + element_count.",
                          {Str("page_url", "Page URL (provide this or page_id)."),
                           Num("page_id", "Page ID (provide this or page_url).")},
                          kKnowledgeRead));
  // Reads the knowledge graph only, so it gets kKnowledgeRead. It takes one required page_id.
  tools.push_back(NewTool(
      "scoutrix.get_unexplored_elements",
      "List unexplored elements on a page \xE2\x80\x94 including elements the proxy registered "
      "for you from chrome.snapshot, not only ones you registered yourself. Ranked enabled "
      "before disabled (a disabled control usually needs a prerequisite step first, e.g. "
      "selecting a row before a bulk-action button enables), then by how often you have been "
      "shown the element. Capped at 25; total_unexplored tells whether there are more. Returns "
      "{page_id, elements, count, total_unexplored}.",
      {Num("page_id", "Page to query.", true)}, kKnowledgeRead));
  // The limit bound comes from knowledge::kMaxQueuePage, converted to double for Between. offset
  // has only a lower bound of 0.
  tools.push_back(NewTool(
      "scoutrix.get_exploration_queue",
      "List queued exploration items ordered by priority. By default only pending (not yet "
      "completed) items are returned. Pass the strategy named in your task prompt (\"Strategy: "
      "...\") to get results ordered accordingly. Returns one page: {items, count, total, limit, "
      "offset}, and next_offset when more items follow (pass it as offset to read on).",
      {Num("limit", "Maximum items to return (default 10, max 100).")
           .Between(1, static_cast<double>(knowledge::kMaxQueuePage)),
       Num("offset",
           "How many items of the listing to skip (default 0): the next_offset of the "
           "previous page.")
           .AtLeast(0),
       Bool("include_completed",
            "Also include items already marked done via complete_queue_item (default false "
            "\xE2\x80\x94 pending items only)."),
       Str("strategy",
           "\"breadth_first\" (unvisited pages first), \"depth_first\" (element-specific items "
           "first), or omitted/anything else for plain priority order.")},
      kKnowledgeRead));
  // Paged like the queue, with its upper limit taken from knowledge::kMaxBugsPage, so the schema
  // and the store agree on the largest page.
  tools.push_back(NewTool(
      "scoutrix.get_known_bugs",
      "List known defects, oldest first, one page at a time: one row per defect, with "
      "occurrences (how often it was filed), duplicate_ids (the ids of its re-filings) and "
      "on_refused_action (filed on an action whose request this session's policy refused). "
      "Returns {bugs, count, total, limit, offset}, and next_offset when more follow (pass it "
      "as offset to read on).",
      {Str("page_url", "Filter bugs for a specific page URL."),
       Bool("confirmed_only", "Only return confirmed bugs."),
       Num("limit", "Maximum bugs to return (default 50, max 200).")
           .Between(1, static_cast<double>(knowledge::kMaxBugsPage)),
       Num("offset",
           "How many bugs of the listing to skip (default 0): the next_offset of the "
           "previous page.")
           .AtLeast(0)},
      kKnowledgeRead));
  // The empty brace list gives a tool with no parameters at all.
  tools.push_back(NewTool("scoutrix.get_app_context",
                          "Get the app context loaded from --app-context-path. Returns the context "
                          "map or empty object.",
                          {}, kKnowledgeRead));
  // session_id is optional, and its description says the active session is used without it.
  tools.push_back(NewTool(
      "scoutrix.get_session_info",
      "Get session info. Returns the active session row or a specific session by ID.",
      {Num("session_id", "Session ID to query (default: active session).")}, kKnowledgeRead));
  // The only filter, page_id, is optional, so a call with no arguments lists changes across all
  // pages.
  tools.push_back(NewTool(
      "scoutrix.get_visibility_changes",
      "Get every real state transition this proxy has observed (an element becoming "
      "enabled/disabled/hidden/etc. between sightings), newest first, capped at 100. Returns "
      "{changes, count} \xE2\x80\x94 each change has element_id, page_id, label, previous_state, "
      "new_state, changed_at.",
      {Num("page_id", "Filter by page ID.")}, kKnowledgeRead));
  // The vector is returned by value. Catalogue keeps this one result for the life of the program.
  return tools;
}

}  // namespace

// The function-local static runs Build once, on the first call, and C++ makes that initialisation
// thread-safe. Every caller gets a reference to the same list, valid until the program exits.
const std::vector<mcpserver::Tool>& Catalogue() {
  static const std::vector<mcpserver::Tool> kTools = Build();
  return kTools;
}

// Scans the list in order and returns the first tool with an equal name. A name with no entry is
// logged and ends the process through std::abort, so a caller only ever receives a reference to a
// listed tool.
const mcpserver::Tool& CatalogueTool(std::string_view name) {
  for (const mcpserver::Tool& t : Catalogue()) {
    if (t.name == name) return t;
  }
  LogError("mcp: no catalogue entry", {{"tool", std::string(name)}});
  std::abort();
}

}  // namespace qv::mcp
