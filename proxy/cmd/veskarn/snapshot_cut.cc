#include "proxy/cmd/veskarn/snapshot_cut.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "proxy/base/log.h"

namespace qv::veskarn {

using std::chrono::milliseconds;

namespace {

// The walk's share of the time of a whole snapshot of a large page: after
// the walk the driver writes out what it found, carries it twice and
// renders it as text, and the answer is parsed here.
constexpr double kWalkShare = 0.6;
// What writing out, carrying and parsing cost per link the walk followed,
// in ms (about 2 us here on a table page, 3 us on a busy machine).
constexpr double kTailMsPerLink = 0.003;
// The longest timeout_ms a snapshot takes (the worker's own limit).
constexpr int64_t kLongestTimeoutMs = 120000;

// Installs the limit in the driver's world of the page once (the world is
// the driver's alone: the page's own scripts never see it) and sets its
// deadline. The walk stops where what it has read, written out and carried,
// would no longer be done by the deadline: from there on the links it
// follows from a node to its first child and to its next sibling (and a
// slot's assigned nodes) read as empty, and the first node found so is kept
// as the place of the cut. Before that, and whenever no deadline is set,
// they read as ever. The clock is read once every 64 links: reading it on
// each would cost the walk a few percent, and 64 links take microseconds.
constexpr const char* kArmScript = R"js((() => {
  let limit = globalThis.__quorvalentWalkLimit;
  if (!limit) {
    limit = { start: 0, until: 0, links: 0, over: false, at: null, walked: 0 };
    const ended = (node) => {
      if (limit.until === 0) return false;
      if (!limit.over) {
        if ((++limit.links & 63) !== 0) return false;
        const now = performance.now();
        if (now + limit.links * TAIL_MS_PER_LINK < limit.until) return false;
        limit.over = true;
        limit.at = node;
        limit.walked = now - limit.start;
      }
      return true;
    };
    for (const name of ['firstChild', 'nextSibling']) {
      const link = Object.getOwnPropertyDescriptor(Node.prototype, name);
      Object.defineProperty(Node.prototype, name, {
        configurable: true,
        enumerable: link.enumerable,
        get() { return ended(this) ? null : link.get.call(this); },
      });
    }
    const assigned = HTMLSlotElement.prototype.assignedNodes;
    HTMLSlotElement.prototype.assignedNodes = function (...args) {
      return ended(this) ? [] : assigned.apply(this, args);
    };
    Object.defineProperty(globalThis, '__quorvalentWalkLimit', { value: limit });
  }
  limit.start = performance.now();
  limit.until = limit.start + WALK_MS;
  limit.links = 0;
  limit.over = false;
  limit.at = null;
  return true;
})())js";

// Lifts the deadline; where the walk was cut, counted in the body's
// elements in document order, or {cut: false}.
constexpr const char* kLiftScript = R"js((() => {
  const limit = globalThis.__quorvalentWalkLimit;
  if (!limit) return { cut: false };
  limit.until = 0;
  const at = limit.at;
  limit.at = null;
  limit.over = false;
  if (at === null) return { cut: false };
  const root = document.body || document.documentElement;
  const all = root ? root.getElementsByTagName('*') : [];
  const element = at.nodeType === Node.ELEMENT_NODE ? at : at.parentElement;
  return {
    cut: true,
    total: all.length,
    reached: Array.prototype.indexOf.call(all, element) + 1,
    walked: Math.round(limit.walked),
  };
})())js";

// A DevTools command on the session: its result, or the error.
Result<json::Value> Send(playwright::Object& session, const Context& ctx, std::string_view method,
                         json::Object params, milliseconds timeout) {
  Result<json::Value> r = session.Call(
      ctx, "send", json::Object{{"method", std::string(method)}, {"params", std::move(params)}},
      timeout);
  if (!r) return r;
  const json::Value* result = r->Find("result");
  if (result == nullptr) return Err(fmt::format("{}: no result", method));
  return *result;
}

json::Object Evaluate(int64_t world, std::string expression) {
  return json::Object{
      {"expression", std::move(expression)}, {"contextId", world}, {"returnByValue", true}};
}

// The value of a Runtime.evaluate answer, or null when the script threw.
const json::Value* EvaluatedValue(const json::Value& answer) {
  if (answer.Find("exceptionDetails") != nullptr) return nullptr;
  const json::Value* result = answer.Find("result");
  return result != nullptr ? result->Find("value") : nullptr;
}

int64_t Int(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_number() ? static_cast<int64_t>(m->number()) : 0;
}

std::string Seconds(milliseconds t) {
  return fmt::format("{:g} s", std::round(static_cast<double>(t.count()) / 100.0) / 10.0);
}

}  // namespace

SnapshotBudget BudgetFor(milliseconds total) {
  SnapshotBudget b;
  // Fitting the answer (parsing the text into its nodes and writing both)
  // takes the rest: a tenth, at least 300 ms, at most 3 s.
  const milliseconds fit = std::clamp(total / 10, milliseconds(300), milliseconds(3000));
  b.driver = std::max(total - fit, milliseconds(1));
  // A tenth of the driver's time is kept for what the estimate of the
  // writing out misses: the last links, the page's own timers.
  b.walk = b.driver * 9 / 10;
  return b;
}

std::string SlowSnapshotNote(const WalkCut& cut, milliseconds total) {
  const int64_t left = std::max<int64_t>(cut.total - cut.reached, 0);
  std::string note = fmt::format(
      "- note: \"the snapshot was cut here: the page's tree could not be read whole within the "
      "{} this call was given, so the last {} of its {} elements are left out",
      Seconds(total), left, cut.total);
  // The walk would go at about the same pace over the rest of the page.
  const double whole_walk_ms = static_cast<double>(cut.walked.count()) *
                               static_cast<double>(cut.total) /
                               static_cast<double>(std::max<int64_t>(cut.reached, 1));
  const int64_t needed_ms =
      static_cast<int64_t>(std::ceil(whole_walk_ms / kWalkShare / 1000.0)) * 1000;
  if (cut.reached == 0) {
    // Nothing to tell the pace by: the page may have been laying itself out.
    note += fmt::format("; chrome.snapshot with a larger timeout_ms (at most {}) reads more",
                        kLongestTimeoutMs);
  } else if (needed_ms <= kLongestTimeoutMs) {
    note += fmt::format("; chrome.snapshot with timeout_ms {} should read the whole page",
                        std::max<int64_t>(needed_ms, total.count() + 1000));
  } else {
    note += fmt::format(
        "; the whole page takes longer than the longest timeout_ms ({}): act on the elements "
        "shown, read other parts with chrome.evaluate, or call chrome.snapshot with timeout_ms "
        "{} for as much as can be read",
        kLongestTimeoutMs, kLongestTimeoutMs);
  }
  note += "\"";
  return note;
}

std::string NothingReadyNote(milliseconds total) {
  return fmt::format(
      "- note: \"no part of the page's tree was ready within the {} this call was given: the "
      "page was still busy (laying out a large document, or running a script); call "
      "chrome.snapshot again, with a larger timeout_ms (at most {})\"",
      Seconds(total), kLongestTimeoutMs);
}

std::string StillLoadingText(milliseconds waited) {
  return fmt::format(
      "the page is still loading: its new document was not read in full after {}, so this is "
      "only what it showed so far; call chrome.snapshot again in a moment",
      Seconds(waited));
}

std::optional<WalkLimit> WalkLimit::Arm(
    const playwright::Connection& conn, const std::string& session_guid,
    const std::string& page_guid, std::chrono::steady_clock::time_point walk_end,
    const Context& ctx, std::chrono::steady_clock::time_point arm_end, bool* page_busy) {
  *page_busy = false;
  std::shared_ptr<playwright::Object> session = conn.Find(session_guid);
  if (!session) return std::nullopt;
  auto left = [](std::chrono::steady_clock::time_point end) {
    return std::max(
        std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()),
        milliseconds(1));
  };
  auto [armed, done] = Context::WithTimeout(ctx, left(arm_end));
  auto fail = [&](const Error& err) -> std::optional<WalkLimit> {
    *page_busy = !ctx.Done() && (armed.Done() || Is(err, playwright::kErrTimeout));
    done();
    if (!*page_busy) {
      LogWarn("veskarn: a snapshot runs without its time limit", {{"err", err.message()}});
    }
    return std::nullopt;
  };
  Result<json::Value> tree = Send(*session, armed, "Page.getFrameTree", {}, left(arm_end));
  if (!tree) return fail(tree.error());
  const json::Value* frame = tree->Find("frameTree");
  frame = frame != nullptr ? frame->Find("frame") : nullptr;
  const json::Value* frame_id = frame != nullptr ? frame->Find("id") : nullptr;
  if (frame_id == nullptr || !frame_id->is_string()) return fail(Error("no main frame"));
  // The driver names its world after the page; asking for a world of that
  // name gives the one it already made.
  Result<json::Value> world =
      Send(*session, armed, "Page.createIsolatedWorld",
           json::Object{{"frameId", frame_id->as_string()},
                        {"worldName", "__playwright_utility_world_" + page_guid},
                        {"grantUniveralAccess", true}},
           left(arm_end));
  if (!world) return fail(world.error());
  const int64_t id = Int(*world, "executionContextId");
  if (id == 0) return fail(Error("no world id"));
  // The page was free a moment ago: the walk may start at once, and has
  // what is left of its time.
  std::string script = kArmScript;
  script.replace(script.find("TAIL_MS_PER_LINK"), 16, fmt::format("{}", kTailMsPerLink));
  script.replace(script.find("WALK_MS"), 7, std::to_string(left(walk_end).count()));
  Result<json::Value> set =
      Send(*session, armed, "Runtime.evaluate", Evaluate(id, script), left(arm_end));
  if (!set) return fail(set.error());
  const json::Value* ok = EvaluatedValue(*set);
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return fail(Error("not set"));
  done();
  return WalkLimit(std::move(session), id);
}

std::optional<WalkCut> WalkLimit::Lift(milliseconds wait) {
  Result<json::Value> r = Send(*session_, Context::Background(), "Runtime.evaluate",
                               Evaluate(world_, kLiftScript), wait);
  const json::Value* v = r ? EvaluatedValue(*r) : nullptr;
  if (v == nullptr) {
    LogWarn("veskarn: cannot tell whether a snapshot was cut",
            {{"err", r ? "the page's script failed" : r.error().message()}});
    return std::nullopt;
  }
  const json::Value* cut = v->Find("cut");
  if (cut == nullptr || !cut->is_bool() || !cut->as_bool()) return std::nullopt;
  return WalkCut{Int(*v, "total"), Int(*v, "reached"), milliseconds(Int(*v, "walked"))};
}

void WalkLimit::LiftLater() {
  session_->CallAsync(
      "send",
      json::Object{{"method", "Runtime.evaluate"}, {"params", Evaluate(world_, kLiftScript)}},
      // However long the page stays busy: the lift must run after the walk.
      milliseconds(2 * kLongestTimeoutMs));
}

}  // namespace qv::veskarn
