// The tools that read the persistent page without moving it: snapshot (which
// also feeds the knowledge graph and the trackers), console and network
// buffers, and the arming of the next dialog.

#include <fmt/format.h>

#include <string>

#include "proxy/base/quote.h"
#include "proxy/base/utf8.h"
#include "proxy/mcp/argument_checks.h"
#include "proxy/mcp/effects.h"
#include "proxy/mcp/handlers.h"
#include "proxy/mcp/snapshot_signals.h"

namespace qv::mcp {
namespace {

// Used when the limit is absent, zero or negative; the tests show absent, 0, -5 and a non-numeric
// string all becoming 30.
constexpr int64_t kDefaultNetworkLimit = 30;
// Applied after the default, so a request for 1000 reaches the browser as 100.
constexpr int64_t kMaxNetworkLimit = 100;

// Writes one {label, location} object per element in the given order; an empty vector still yields
// an empty array.
void WriteLabels(json::Writer& w, const std::vector<knowledge::DisabledElement>& items) {
  w.BeginArray();
  for (const auto& item : items) {
    w.BeginObject().Field("label", item.label).Field("location", item.location).EndObject();
  }
  w.EndArray();
}

// The width and height a PNG's header gives; nullopt when `png` has none.
std::optional<std::pair<int64_t, int64_t>> PNGSize(std::string_view png) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // Needs 24 bytes so the reads at offsets 16 to 23 stay in range, the PNG signature, and IHDR as
  // the chunk type at offset 12; otherwise the caller judges the image by its byte count alone.
  if (png.size() < 24 || !png.starts_with(kSignature) || png.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  // Reads four bytes big-endian into int64_t, so values of 2^31 and up stay positive; bytes 00 00
  // 05 00 give 1280.
  auto be32 = [&](size_t at) {
    int64_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return std::pair{be32(16), be32(20)};
}

std::string Megabytes(size_t bytes) {
  // Divides by 2^20 and keeps one decimal, so 3,145,728 bytes read as "3.0 MB".
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1 << 20));
}

}  // namespace

// Returns nullopt when the PNG may be sent, otherwise a refusal naming the size and a way to a
// smaller shot. A side counts only when the header was readable, and the byte bound is inclusive.
// An 8001 x 900 viewport shot of 1 MB is refused for its width and told to resize.
std::optional<std::string> ImageTooLarge(std::string_view png, bool full_page) {
  std::optional<std::pair<int64_t, int64_t>> size = PNGSize(png);
  const bool too_long = size && (size->first > kMaxImageSide || size->second > kMaxImageSide);
  if (png.size() <= kMaxImageBytes && !too_long) return std::nullopt;
  std::string what =
      size ? fmt::format("{}x{} px, {} as PNG", size->first, size->second, Megabytes(png.size()))
           : Megabytes(png.size()) + " as PNG";
  std::string how =
      full_page ? "take the viewport instead (full_page false), scrolling with chrome.evaluate "
                  "(window.scrollTo) between shots to see the rest of the page"
                : "make the viewport smaller with chrome.resize and take it again";
  return fmt::format(
      "screenshot too large to send: {}; an image may have at most {} and {} px a side. To get a "
      "smaller one, {}.",
      what, Megabytes(kMaxImageBytes), kMaxImageSide, how);
}

void WriteBoundedEvaluate(json::Writer& w, const browser::EvaluateResult& r) {
  // Cuts a copy so the uncut r still supplies the whole answer, its URLs and its effects.
  browser::EvaluateResult cut = r;
  browser::CutEvaluateResult(cut, kMaxEvaluateBytes);
  // Zero means nothing was cut, so the whole answer goes out with no cut fields.
  if (cut.result_bytes == 0) {
    w.Raw(WithEffectsNotice(r));
    return;
  }
  // Cut here or already in the worker: the kept beginning is a string,
  // shortened further here when the worker kept more than fits.
  const std::string kept(browser::CutToEncoded(cut.result.as_string(), kMaxEvaluateBytes));
  // result_bytes is the size of the whole text the cut was taken from.
  json::Object m{{"result", kept}, {"truncated", true}, {"result_bytes", cut.result_bytes}};
  if (!r.url_before.empty()) m["url_before"] = r.url_before;
  if (!r.url_after.empty()) m["url_after"] = r.url_after;
  // May set its own notice; the lookup below appends it after the cut's notice instead of losing
  // it.
  AddEffectFields(m, r.effects);
  // The cut's notice leads; what the call caused follows it.
  const auto total = static_cast<size_t>(cut.result_bytes);
  // With 12,582,912 bytes in all and 1,000,000 kept, 11,582,912 are reported left out and the hint
  // asks for slice(1000000, 1000000 + kMaxEvaluateBytes).
  std::string notice = fmt::format(
      "the result was {} bytes{}; only the first {} are shown and {} were left out. Ask for the "
      "rest in parts, e.g. (expression).slice({}, {})",
      total, cut.result_json ? " as JSON" : "", kept.size(), total - kept.size(), kept.size(),
      kept.size() + kMaxEvaluateBytes);
  if (auto it = m.find("notice"); it != m.end()) notice += ". " + it->second.as_string();
  m["notice"] = std::move(notice);
  w.Write(json::Value(std::move(m)));
}

// The URL tracker is updated first because the password probe and auto-registration read it; the
// index is replaced next, and dependencies and coverage are built from that same index. On a
// failed snapshot none of this state changes.
CallToolResult HandleSnapshot(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                              const CallToolRequest& req) {
  ToolServerState& s = *sp;
  bool interesting_only = json::ArgBool(req.arguments, "interesting_only").value_or(true);
  auto res = s.browser->Snapshot(ctx, interesting_only, TimeoutMsFromRequest(req));
  if (!res) return mcpserver::ErrorResult("snapshot failed: " + res.error().message());
  const browser::SnapshotResult& snap = *res;

  // The page the snapshot shows, which a navigation the agent gave up on
  // may have changed since the last answer that named one: its elements
  // and its password probe belong to that page.
  s.trackers.current_url.Update(snap.url);
  std::string current_url = s.trackers.current_url.Get();
  s.trackers.outcome.RecordPasswordProbe(current_url, snap.password_input_count, snap.generation);
  // Without a value no dependencies are derived, as for a repeat snapshot at the same generation.
  std::optional<int64_t> bracket = s.trackers.dependencies.CheckBracket(snap.generation);

  std::string unavailable;
  std::optional<AutoRegistration> reg =
      AutoRegisterSnapshot(ctx, s.store.get(), &s.trackers.current_url, snap.nodes, &unavailable);
  // Without a registration the index is empty and page_id is 0; the tests show such a page gets no
  // coverage fields.
  RefIndex index = reg ? reg->index : RefIndex{};
  int64_t page_id = reg ? reg->page_id : 0;
  // References of older snapshots stop resolving, whether or not this one
  // registered anything.
  s.trackers.snapshot_index.Replace(index);

  std::vector<DerivedDependency> deps;
  if (bracket) deps = DeriveElementDependencies(ctx, s.store.get(), *bracket, index);

  // The disabled and enabled lists are built only with coverage, so a page without it carries
  // neither.
  std::optional<CoverageSignal> coverage = BuildCoverageSignal(ctx, s.store.get(), page_id, index);
  std::optional<std::vector<knowledge::DisabledElement>> disabled, enabled;
  if (coverage) {
    disabled = BuildDisabledElementsSignal(ctx, s.store.get(), index);
    enabled = BuildEnabledElementsSignal(ctx, s.store.get(), index);
  }
  std::optional<json::Value> outcome = SessionOutcomePayload(&s.trackers.outcome);

  // Values are already-encoded JSON text, hence to_string for numbers, EncodeJSON for strings and
  // the literal true.
  RawFields fields;
  fields["snapshot"] = EncodeJSON([&](json::Writer& w) { w.String(snap.snapshot); });
  if (snap.truncated) fields["truncated"] = "true";
  // A reported 1280 x 0 leaves both sides out.
  if (snap.viewport_width > 0 && snap.viewport_height > 0) {
    fields["viewport_width"] = std::to_string(snap.viewport_width);
    fields["viewport_height"] = std::to_string(snap.viewport_height);
  }
  if (!coverage && !unavailable.empty()) {
    // Without the catalogue the agent is told why, so it can register the
    // page rather than take the silence for a page with nothing left.
    fields["page_not_followed"] = EncodeJSON([&](json::Writer& w) { w.String(unavailable); });
  }
  if (coverage) {
    // May hold fewer references than untried_count: 25 are listed for 40 untried buttons.
    fields["untried_refs"] = EncodeJSON([&](json::Writer& w) {
      w.BeginArray();
      for (const std::string& ref : coverage->untried_refs) w.String(ref);
      w.EndArray();
    });
    fields["untried_count"] = std::to_string(coverage->untried_count);
    fields["tried_count"] = std::to_string(coverage->tried_count);
    fields["snapshot_page_url"] = EncodeJSON([&](json::Writer& w) { w.String(reg->page_url); });
    if (disabled) {
      fields["observed_disabled_elements"] =
          EncodeJSON([&](json::Writer& w) { WriteLabels(w, *disabled); });
    }
    if (enabled) {
      fields["observed_enabled_elements"] =
          EncodeJSON([&](json::Writer& w) { WriteLabels(w, *enabled); });
    }
  }
  if (!deps.empty()) {
    fields["observed_dependencies"] = EncodeJSON([&](json::Writer& w) {
      w.BeginArray();
      for (const DerivedDependency& d : deps) {
        w.BeginObject()
            .Field("source_label", d.source_label)
            .Field("target_label", d.target_label)
            .Field("dependency_type", d.dependency_type)
            .EndObject();
      }
      w.EndArray();
    });
  }
  if (outcome) fields["session_outcome"] = json::Encode(*outcome);
  return JSONResult(s.encoder, [&](json::Writer& w) { WriteRawFields(w, fields); });
}

CallToolResult HandleConsoleMessages(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                                     const CallToolRequest& req) {
  ToolServerState& s = *sp;
  auto res = s.browser->ConsoleMessages(ctx, BoolParam(req, "clear_after_read"));
  if (!res) return mcpserver::ErrorResult("console_messages failed: " + res.error().message());
  return JSONResult(s.encoder, [&](json::Writer& w) {
    w.BeginObject().Key("messages").BeginArray();
    // The agent sees the records without their call generation.
    for (browser::ConsoleMessage m : res->messages) {
      m.generation = 0;
      browser::WriteJSON(w, m);
    }
    // The array is written even when empty, so the agent gets [] rather than null.
    w.EndArray().Field("new_since_previous_read", res->new_since_previous_read).EndObject();
  });
}

CallToolResult HandleNetworkRequests(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                                     const CallToolRequest& req) {
  ToolServerState& s = *sp;
  // IntParam turns 2.9 into 2 and the string "40" into 40, as the tests show; anything unusable
  // ends at the default.
  int64_t limit = IntParam(req, "limit");
  if (limit <= 0) limit = kDefaultNetworkLimit;
  if (limit > kMaxNetworkLimit) limit = kMaxNetworkLimit;
  auto res = s.browser->NetworkRequests(ctx, limit);
  if (!res) return mcpserver::ErrorResult("network_requests failed: " + res.error().message());
  return JSONResult(s.encoder, [&](json::Writer& w) {
    w.BeginObject();
    // First, so that it is read before the records it makes stale.
    if (!res->session_lost.empty()) w.Field("session_lost", res->session_lost);
    w.Key("requests").BeginArray();
    for (browser::NetworkRequest r : res->requests) {
      r.generation = 0;
      browser::WriteJSON(w, r);
    }
    w.EndArray()
        .Field("total_count", res->total_count)
        .Field("truncated", res->truncated)
        .EndObject();
  });
}

// Arms the browser for the next dialog rather than answering one now, and echoes the accepted
// action back.
CallToolResult HandleDialog(const std::shared_ptr<ToolServerState>& sp, const Context& ctx,
                            const CallToolRequest& req) {
  ToolServerState& s = *sp;
  // Refused arguments return before the browser is called; the tests show "Accept" and a missing
  // action refused here.
  if (auto refused = BrowserArgumentRefusal("chrome.dialog", req.arguments)) {
    return mcpserver::ErrorResult(std::move(*refused));
  }
  std::string action = StrParam(req, "action");
  Status st = s.browser->Dialog(ctx, action, StrParam(req, "prompt_text"));
  if (!st) return mcpserver::ErrorResult("dialog failed: " + st.error().message());
  return JSONResult(s.encoder, [&](json::Writer& w) {
    w.BeginObject().Field("armed_for_next_dialog", action).EndObject();
  });
}

}  // namespace qv::mcp
