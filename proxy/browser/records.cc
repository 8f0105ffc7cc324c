/*
 * Converts the browser records to and from JSON. Each result and parameter record has a WriteJSON
 * that writes one object through json::Writer, and a FromJSON that reads it back through
 * json::RecordReader and returns the reader's status. Result writers leave out fields that are
 * zero, empty, false or unset to keep answers short; each reader asks for every key, so an omitted
 * field reads back as the value the record starts with. Helpers in the anonymous namespace handle
 * the box, viewport, address and effect fields that several interaction results share. Parameter
 * writers write every field.
 */
#include "proxy/browser/records.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::browser {
namespace {

// A nested record, set only when it reads.
template <typename T>
void ReadRecord(json::RecordReader& rd, std::string_view key, std::optional<T>* out) {
  rd.Record(key, out, [](const json::Value& v, std::optional<T>* r) -> Status {
    // T starts fresh for each read, so fields of an earlier value cannot mix into the new one.
    T record;
    // A failing status goes back to the reader through the callback, and *r is not touched.
    if (Status st = FromJSON(v, &record); !st) return st;
    *r = std::move(record);
    return Ok();
  });
}

template <typename T>
void ReadRecords(json::RecordReader& rd, std::string_view key, std::vector<T>* out) {
  // Each array element is read with the FromJSON overload for T, so adding a record type only
  // needs its own FromJSON.
  rd.Records(key, out, "array", [](const json::Value& v, T* r) { return FromJSON(v, r); });
}

// Writes a bare array value; the caller writes the key first, as for "selected", "value" and
// "patterns".
void WriteStrings(json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
}

// The element box of an interaction result, left out when absent.
template <typename R>
void WriteBox(json::Writer& w, const R& r) {
  // The box key is written only when a box is present, never as null; on reading, ReadRecord then
  // leaves the optional unset.
  if (r.box) {
    w.Key("box");
    WriteJSON(w, *r.box);
  }
}

// The viewport and URL fields of an interaction result, each left out when
// empty.
template <typename R>
void WriteViewportAndURLs(json::Writer& w, const R& r) {
  // A zero dimension is taken as unknown and written as nothing, so a reader cannot tell it from a
  // missing key.
  if (r.viewport_width != 0) w.Field("viewport_width", r.viewport_width);
  if (r.viewport_height != 0) w.Field("viewport_height", r.viewport_height);
  if (!r.url_before.empty()) w.Field("url_before", r.url_before);
  if (!r.url_after.empty()) w.Field("url_after", r.url_after);
}

// The fields an interaction result shares with the others after its first.
template <typename R>
void ReadInteractionTail(json::RecordReader& rd, R* r) {
  // generation is read here, although the writers put it after their own fields; keys are read by
  // name, so the order they were written in does not matter.
  ReadRecord(rd, "box", &r->box);
  rd.Get("viewport_width", &r->viewport_width);
  rd.Get("viewport_height", &r->viewport_height);
  rd.Get("url_before", &r->url_before);
  rd.Get("url_after", &r->url_after);
  rd.Get("generation", &r->generation);
}

// Mirror of WriteEffectFields: an answer with no effect keys reads back as empty lists with the
// counts the record starts with.
void ReadEffectFields(json::RecordReader& rd, ActionEffects* e) {
  ReadRecords(rd, "refused_requests", &e->refused_requests);
  ReadRecords(rd, "dismissed_dialogs", &e->dismissed_dialogs);
  rd.Get("refused_requests_more", &e->refused_requests_more);
  rd.Get("dismissed_dialogs_more", &e->dismissed_dialogs_more);
  rd.Get("closed_tabs", &e->closed_tabs);
}

}  // namespace

void WriteEffectFields(json::Writer& w, const ActionEffects& e) {
  // Effect keys appear only when there is something to say, so an action that caused nothing adds
  // no keys to its answer.
  if (!e.refused_requests.empty()) {
    w.Key("refused_requests").BeginArray();
    for (const RefusedRequest& r : e.refused_requests) WriteJSON(w, r);
    w.EndArray();
  }
  if (!e.dismissed_dialogs.empty()) {
    w.Key("dismissed_dialogs").BeginArray();
    for (const DismissedDialog& d : e.dismissed_dialogs) WriteJSON(w, d);
    w.EndArray();
  }
  // Counts are written only when positive; the round-trip test reads them back beside the folded
  // lists.
  if (e.refused_requests_more > 0) w.Field("refused_requests_more", e.refused_requests_more);
  if (e.dismissed_dialogs_more > 0) w.Field("dismissed_dialogs_more", e.dismissed_dialogs_more);
  // Closed tabs are plain address strings, written as given.
  if (!e.closed_tabs.empty()) {
    w.Key("closed_tabs").BeginArray();
    for (const std::string& url : e.closed_tabs) w.String(url);
    w.EndArray();
  }
}

// ---- Result records --------------------------------------------------------

void WriteJSON(json::Writer& w, const ElementBox& r) {
  // All four box fields are written, zeros included, since a zero coordinate is a real position.
  w.BeginObject()
      .Field("x", r.x)
      .Field("y", r.y)
      .Field("width", r.width)
      .Field("height", r.height)
      .EndObject();
}

Status FromJSON(const json::Value& v, ElementBox* out) {
  // A key of the wrong kind, such as a number where a string is wanted, makes the returned status
  // fail, as the protocol tests show for "id".
  json::RecordReader rd(v, "ElementBox");
  rd.Get("x", &out->x);
  rd.Get("y", &out->y);
  rd.Get("width", &out->width);
  rd.Get("height", &out->height);
  return rd.status();
}

void WriteJSON(json::Writer& w, const NewTabInfo& r) {
  // Both fields are always written, so blocked=false is explicit.
  w.BeginObject().Field("url", r.url).Field("blocked", r.blocked).EndObject();
}

Status FromJSON(const json::Value& v, NewTabInfo* out) {
  json::RecordReader rd(v, "NewTabInfo");
  rd.Get("url", &out->url);
  rd.Get("blocked", &out->blocked);
  return rd.status();
}

void WriteJSON(json::Writer& w, const DownloadInfo& r) {
  w.BeginObject().Field("name", r.name).Field("url", r.url).Field("path", r.path);
  // A negative size is left out, so the reader keeps the size the record starts with.
  if (r.size >= 0) w.Field("size", r.size);
  // complete is always written, so an unfinished download says false outright; failure appears
  // only when there is one.
  w.Field("complete", r.complete);
  if (!r.failure.empty()) w.Field("failure", r.failure);
  w.EndObject();
}

Status FromJSON(const json::Value& v, DownloadInfo* out) {
  json::RecordReader rd(v, "DownloadInfo");
  rd.Get("name", &out->name);
  rd.Get("url", &out->url);
  rd.Get("path", &out->path);
  rd.Get("size", &out->size);
  rd.Get("complete", &out->complete);
  rd.Get("failure", &out->failure);
  return rd.status();
}

void WriteJSON(json::Writer& w, const RefusedRequest& r) {
  w.BeginObject()
      .Field("method", r.method)
      .Field("url", r.url)
      .Field("policy", r.policy)
      .Field("pattern", r.pattern)
      .EndObject();
}

Status FromJSON(const json::Value& v, RefusedRequest* out) {
  json::RecordReader rd(v, "RefusedRequest");
  rd.Get("method", &out->method);
  rd.Get("url", &out->url);
  rd.Get("policy", &out->policy);
  rd.Get("pattern", &out->pattern);
  return rd.status();
}

void WriteJSON(json::Writer& w, const DismissedDialog& r) {
  w.BeginObject().Field("type", r.type).Field("message", r.message);
  // armed appears only when true, which keeps the common unarmed dismissal to two fields.
  if (r.armed) w.Field("armed", true);
  w.EndObject();
}

Status FromJSON(const json::Value& v, DismissedDialog* out) {
  json::RecordReader rd(v, "DismissedDialog");
  rd.Get("type", &out->type);
  rd.Get("message", &out->message);
  rd.Get("armed", &out->armed);
  return rd.status();
}

void WriteJSON(json::Writer& w, const ClickResult& r) {
  // clicked is always written, so a click answer is never an empty object even when nothing else
  // is set.
  w.BeginObject().Field("clicked", r.clicked);
  WriteBox(w, r);
  // Click coordinates of zero are left out, like the other zero fields.
  if (r.click_x != 0) w.Field("click_x", r.click_x);
  if (r.click_y != 0) w.Field("click_y", r.click_y);
  WriteViewportAndURLs(w, r);
  // A zero generation is left out, and reads back as whatever the record starts with.
  if (r.generation != 0) w.Field("generation", r.generation);
  // new_tab and download are nested objects, written only when the click produced one.
  if (r.new_tab) {
    w.Key("new_tab");
    WriteJSON(w, *r.new_tab);
  }
  if (r.download) {
    w.Key("download");
    WriteJSON(w, *r.download);
  }
  // Effects come last; their keys are left out when there are none.
  WriteEffectFields(w, r.effects);
  w.EndObject();
}

Status FromJSON(const json::Value& v, ClickResult* out) {
  // Reads click_x and click_y here, and the box, viewport, addresses and generation through
  // ReadInteractionTail.
  json::RecordReader rd(v, "ClickResult");
  rd.Get("clicked", &out->clicked);
  rd.Get("click_x", &out->click_x);
  rd.Get("click_y", &out->click_y);
  ReadInteractionTail(rd, out);
  ReadRecord(rd, "new_tab", &out->new_tab);
  ReadRecord(rd, "download", &out->download);
  ReadEffectFields(rd, &out->effects);
  return rd.status();
}

void WriteJSON(json::Writer& w, const TypeResult& r) {
  // typed is always written; the rest follows the same shape as the click answer without
  // coordinates or nested records.
  w.BeginObject().Field("typed", r.typed);
  WriteBox(w, r);
  WriteViewportAndURLs(w, r);
  if (r.generation != 0) w.Field("generation", r.generation);
  WriteEffectFields(w, r.effects);
  w.EndObject();
}

Status FromJSON(const json::Value& v, TypeResult* out) {
  json::RecordReader rd(v, "TypeResult");
  rd.Get("typed", &out->typed);
  ReadInteractionTail(rd, out);
  ReadEffectFields(rd, &out->effects);
  return rd.status();
}

void WriteJSON(json::Writer& w, const HoverResult& r) {
  // Same layout as the type answer, with hovered as its one always-present field.
  w.BeginObject().Field("hovered", r.hovered);
  WriteBox(w, r);
  WriteViewportAndURLs(w, r);
  if (r.generation != 0) w.Field("generation", r.generation);
  WriteEffectFields(w, r.effects);
  w.EndObject();
}

Status FromJSON(const json::Value& v, HoverResult* out) {
  json::RecordReader rd(v, "HoverResult");
  rd.Get("hovered", &out->hovered);
  ReadInteractionTail(rd, out);
  ReadEffectFields(rd, &out->effects);
  return rd.status();
}

void WriteJSON(json::Writer& w, const SelectOptionResult& r) {
  // selected is always written, as an empty array when nothing was selected.
  w.BeginObject().Key("selected");
  WriteStrings(w, r.selected);
  WriteBox(w, r);
  WriteViewportAndURLs(w, r);
  if (r.generation != 0) w.Field("generation", r.generation);
  WriteEffectFields(w, r.effects);
  w.EndObject();
}

Status FromJSON(const json::Value& v, SelectOptionResult* out) {
  json::RecordReader rd(v, "SelectOptionResult");
  rd.Get("selected", &out->selected);
  ReadInteractionTail(rd, out);
  ReadEffectFields(rd, &out->effects);
  return rd.status();
}

void WriteJSON(json::Writer& w, const PressKeyResult& r) {
  // A key press carries no box, viewport or generation, only the addresses before and after and
  // its effects.
  w.BeginObject().Field("pressed", r.pressed);
  if (!r.url_before.empty()) w.Field("url_before", r.url_before);
  if (!r.url_after.empty()) w.Field("url_after", r.url_after);
  WriteEffectFields(w, r.effects);
  w.EndObject();
}

Status FromJSON(const json::Value& v, PressKeyResult* out) {
  json::RecordReader rd(v, "PressKeyResult");
  rd.Get("pressed", &out->pressed);
  rd.Get("url_before", &out->url_before);
  rd.Get("url_after", &out->url_after);
  ReadEffectFields(rd, &out->effects);
  return rd.status();
}

void WriteJSON(json::Writer& w, const NavigateResult& r) {
  w.BeginObject().Field("url", r.url).Field("title", r.title);
  // status is written whenever it is set, whatever its value; an unset status leaves the key out.
  if (r.status) w.Field("status", *r.status);
  // same_document appears only when true, and moved_to only when not empty.
  if (r.same_document) w.Field("same_document", true);
  if (!r.moved_to.empty()) w.Field("moved_to", r.moved_to);
  // A navigation that ended in a download carries it like a click does.
  if (r.download) {
    w.Key("download");
    WriteJSON(w, *r.download);
  }
  WriteEffectFields(w, r.effects);
  w.EndObject();
}

Status FromJSON(const json::Value& v, NavigateResult* out) {
  json::RecordReader rd(v, "NavigateResult");
  rd.Get("url", &out->url);
  rd.Get("title", &out->title);
  rd.Get("status", &out->status);
  rd.Get("same_document", &out->same_document);
  rd.Get("moved_to", &out->moved_to);
  ReadRecord(rd, "download", &out->download);
  ReadEffectFields(rd, &out->effects);
  return rd.status();
}

void WriteJSON(json::Writer& w, const GoBackResult& r) {
  w.BeginObject().Field("url", r.url);
  if (!r.url_before.empty()) w.Field("url_before", r.url_before);
  // navigated is always written, so a back step that went nowhere says false.
  w.Field("navigated", r.navigated);
  WriteEffectFields(w, r.effects);
  w.EndObject();
}

Status FromJSON(const json::Value& v, GoBackResult* out) {
  json::RecordReader rd(v, "GoBackResult");
  rd.Get("url", &out->url);
  rd.Get("url_before", &out->url_before);
  rd.Get("navigated", &out->navigated);
  ReadEffectFields(rd, &out->effects);
  return rd.status();
}

void WriteJSON(json::Writer& w, const WaitForResult& r) {
  // A single field that is always written; a wait with no match says false.
  w.BeginObject().Field("matched", r.matched).EndObject();
}

Status FromJSON(const json::Value& v, WaitForResult* out) {
  json::RecordReader rd(v, "WaitForResult");
  rd.Get("matched", &out->matched);
  return rd.status();
}

void WriteJSON(json::Writer& w, const ResizeResult& r) {
  // Both sizes are always written, zeros included.
  w.BeginObject().Field("width", r.width).Field("height", r.height).EndObject();
}

Status FromJSON(const json::Value& v, ResizeResult* out) {
  json::RecordReader rd(v, "ResizeResult");
  rd.Get("width", &out->width);
  rd.Get("height", &out->height);
  return rd.status();
}

void WriteJSON(json::Writer& w, const EvaluateResult& r) {
  // result is written as whatever JSON value it holds, and it may be a string cut by
  // CutEvaluateResult.
  w.BeginObject().Field("result", r.result);
  if (!r.url_before.empty()) w.Field("url_before", r.url_before);
  if (!r.url_after.empty()) w.Field("url_after", r.url_after);
  // These two fields appear only after a cut: the full size, and whether the string is JSON text.
  if (r.result_bytes > 0) w.Field("result_bytes", r.result_bytes);
  if (r.result_json) w.Field("result_json", true);
  WriteEffectFields(w, r.effects);
  w.EndObject();
}

Status FromJSON(const json::Value& v, EvaluateResult* out) {
  json::RecordReader rd(v, "EvaluateResult");
  rd.Get("result", &out->result);
  rd.Get("url_before", &out->url_before);
  rd.Get("url_after", &out->url_after);
  rd.Get("result_bytes", &out->result_bytes);
  rd.Get("result_json", &out->result_json);
  ReadEffectFields(rd, &out->effects);
  return rd.status();
}

void WriteJSON(json::Writer& w, const ConsoleMessage& r) {
  // level, text, timestamp, seq and is_new are always written; the fields after them are written
  // only when they say something.
  w.BeginObject()
      .Field("level", r.level)
      .Field("text", r.text)
      .Field("timestamp", r.timestamp)
      .Field("seq", r.seq)
      .Field("is_new", r.is_new);
  if (r.generation != 0) w.Field("generation", r.generation);
  // repeat_count appears only above 1, so a message seen once has no count.
  if (r.repeat_count > 1) w.Field("repeat_count", r.repeat_count);
  if (!r.last_timestamp.empty()) w.Field("last_timestamp", r.last_timestamp);
  w.EndObject();
}

Status FromJSON(const json::Value& v, ConsoleMessage* out) {
  json::RecordReader rd(v, "ConsoleMessage");
  rd.Get("level", &out->level);
  rd.Get("text", &out->text);
  rd.Get("timestamp", &out->timestamp);
  rd.Get("seq", &out->seq);
  rd.Get("is_new", &out->is_new);
  rd.Get("generation", &out->generation);
  rd.Get("repeat_count", &out->repeat_count);
  rd.Get("last_timestamp", &out->last_timestamp);
  return rd.status();
}

void WriteJSON(json::Writer& w, const ConsoleMessagesResult& r) {
  w.BeginObject().Key("messages").BeginArray();
  for (const ConsoleMessage& m : r.messages) WriteJSON(w, m);
  // new_since_previous_read follows the array and is always written.
  w.EndArray().Field("new_since_previous_read", r.new_since_previous_read).EndObject();
}

Status FromJSON(const json::Value& v, ConsoleMessagesResult* out) {
  json::RecordReader rd(v, "ConsoleMessagesResult");
  ReadRecords(rd, "messages", &out->messages);
  rd.Get("new_since_previous_read", &out->new_since_previous_read);
  return rd.status();
}

void WriteJSON(json::Writer& w, const NetworkRequest& r) {
  // The first six fields are always written, zero status included.
  w.BeginObject()
      .Field("method", r.method)
      .Field("url", r.url)
      .Field("status", r.status)
      .Field("resource_type", r.resource_type)
      .Field("timestamp", r.timestamp)
      .Field("origin", r.origin);
  if (!r.caused_by.empty()) w.Field("caused_by", r.caused_by);
  // The body size is written whenever it is set, zero included, so a known empty body differs from
  // an unknown one.
  if (r.response_body_size) w.Field("response_body_size", *r.response_body_size);
  if (!r.failure_reason.empty()) w.Field("failure_reason", r.failure_reason);
  // seq is always written; generation only when not zero.
  w.Field("seq", r.seq);
  if (r.generation != 0) w.Field("generation", r.generation);
  w.EndObject();
}

Status FromJSON(const json::Value& v, NetworkRequest* out) {
  json::RecordReader rd(v, "NetworkRequest");
  rd.Get("method", &out->method);
  rd.Get("url", &out->url);
  rd.Get("status", &out->status);
  rd.Get("resource_type", &out->resource_type);
  rd.Get("timestamp", &out->timestamp);
  rd.Get("origin", &out->origin);
  rd.Get("caused_by", &out->caused_by);
  rd.Get("response_body_size", &out->response_body_size);
  rd.Get("failure_reason", &out->failure_reason);
  rd.Get("seq", &out->seq);
  rd.Get("generation", &out->generation);
  return rd.status();
}

void WriteJSON(json::Writer& w, const NetworkRequestsResult& r) {
  w.BeginObject().Key("requests").BeginArray();
  for (const NetworkRequest& q : r.requests) WriteJSON(w, q);
  // total_count and truncated are always written; session_lost only when it holds text.
  w.EndArray().Field("total_count", r.total_count).Field("truncated", r.truncated);
  if (!r.session_lost.empty()) w.Field("session_lost", r.session_lost);
  w.EndObject();
}

Status FromJSON(const json::Value& v, NetworkRequestsResult* out) {
  json::RecordReader rd(v, "NetworkRequestsResult");
  ReadRecords(rd, "requests", &out->requests);
  rd.Get("total_count", &out->total_count);
  rd.Get("truncated", &out->truncated);
  rd.Get("session_lost", &out->session_lost);
  return rd.status();
}

void WriteJSON(json::Writer& w, const AriaNode& r) {
  w.BeginObject()
      .Field("role", r.role)
      .Field("name", r.name)
      .Field("ref", r.ref)
      .Field("location", r.location);
  // disabled appears only when true.
  if (r.disabled) w.Field("disabled", true);
  w.EndObject();
}

Status FromJSON(const json::Value& v, AriaNode* out) {
  json::RecordReader rd(v, "AriaNode");
  rd.Get("role", &out->role);
  rd.Get("name", &out->name);
  rd.Get("ref", &out->ref);
  rd.Get("location", &out->location);
  rd.Get("disabled", &out->disabled);
  return rd.status();
}

void WriteJSON(json::Writer& w, const SnapshotResult& r) {
  // The snapshot text is always written; nodes only when the list is not empty.
  w.BeginObject().Field("snapshot", r.snapshot);
  if (r.generation != 0) w.Field("generation", r.generation);
  if (!r.nodes.empty()) {
    w.Key("nodes").BeginArray();
    for (const AriaNode& n : r.nodes) WriteJSON(w, n);
    w.EndArray();
  }
  // Written whenever it is set, zero included, so no password inputs differs from not counted.
  if (r.password_input_count) w.Field("password_input_count", *r.password_input_count);
  if (r.viewport_width != 0) w.Field("viewport_width", r.viewport_width);
  if (r.viewport_height != 0) w.Field("viewport_height", r.viewport_height);
  if (!r.url.empty()) w.Field("url", r.url);
  // truncated appears only when true.
  if (r.truncated) w.Field("truncated", true);
  w.EndObject();
}

Status FromJSON(const json::Value& v, SnapshotResult* out) {
  json::RecordReader rd(v, "SnapshotResult");
  rd.Get("snapshot", &out->snapshot);
  rd.Get("generation", &out->generation);
  ReadRecords(rd, "nodes", &out->nodes);
  rd.Get("password_input_count", &out->password_input_count);
  rd.Get("viewport_width", &out->viewport_width);
  rd.Get("viewport_height", &out->viewport_height);
  rd.Get("url", &out->url);
  rd.Get("truncated", &out->truncated);
  return rd.status();
}

// ---- Parameter records -----------------------------------------------------

void WriteJSON(json::Writer& w, const NavigateParams& r) {
  // Parameter records write every field, zero and empty ones too, unlike the result writers.
  w.BeginObject()
      .Field("url", r.url)
      .Field("wait_until", r.wait_until)
      .Field("timeout_ms", r.timeout_ms)
      .EndObject();
}

Status FromJSON(const json::Value& v, NavigateParams* out) {
  json::RecordReader rd(v, "navigateParams");
  rd.Get("url", &out->url);
  rd.Get("wait_until", &out->wait_until);
  rd.Get("timeout_ms", &out->timeout_ms);
  return rd.status();
}

void WriteJSON(json::Writer& w, const ScreenshotParams& r) {
  // full_page is always written, so false is explicit.
  w.BeginObject()
      .Field("url", r.url)
      .Field("full_page", r.full_page)
      .Field("timeout_ms", r.timeout_ms)
      .EndObject();
}

Status FromJSON(const json::Value& v, ScreenshotParams* out) {
  json::RecordReader rd(v, "screenshotParams");
  rd.Get("url", &out->url);
  rd.Get("full_page", &out->full_page);
  rd.Get("timeout_ms", &out->timeout_ms);
  return rd.status();
}

void WriteJSON(json::Writer& w, const ConfigureGuardrailParams& r) {
  // patterns is always an array, empty when there are none.
  w.BeginObject().Field("mode", r.mode).Key("patterns");
  WriteStrings(w, r.patterns);
  w.EndObject();
}

Status FromJSON(const json::Value& v, ConfigureGuardrailParams* out) {
  json::RecordReader rd(v, "configureGuardrailParams");
  rd.Get("mode", &out->mode);
  rd.Get("patterns", &out->patterns);
  return rd.status();
}

void WriteJSON(json::Writer& w, const ConfigureNavScopeParams& r) {
  // Both fields are always written, empty strings included.
  w.BeginObject().Field("mode", r.mode).Field("target_url", r.target_url).EndObject();
}

Status FromJSON(const json::Value& v, ConfigureNavScopeParams* out) {
  json::RecordReader rd(v, "configureNavScopeParams");
  rd.Get("mode", &out->mode);
  rd.Get("target_url", &out->target_url);
  return rd.status();
}

void WriteJSON(json::Writer& w, const DialogParams& r) {
  // prompt_text is written even when empty.
  w.BeginObject().Field("action", r.action).Field("prompt_text", r.prompt_text).EndObject();
}

Status FromJSON(const json::Value& v, DialogParams* out) {
  json::RecordReader rd(v, "dialogParams");
  rd.Get("action", &out->action);
  rd.Get("prompt_text", &out->prompt_text);
  return rd.status();
}

void WriteJSON(json::Writer& w, const ClickParams& r) {
  // All four click fields are written, including the click count and the button as given.
  w.BeginObject()
      .Field("selector", r.selector)
      .Field("button", r.button)
      .Field("click_count", r.click_count)
      .Field("timeout_ms", r.timeout_ms)
      .EndObject();
}

Status FromJSON(const json::Value& v, ClickParams* out) {
  json::RecordReader rd(v, "clickParams");
  rd.Get("selector", &out->selector);
  rd.Get("button", &out->button);
  rd.Get("click_count", &out->click_count);
  rd.Get("timeout_ms", &out->timeout_ms);
  return rd.status();
}

void WriteJSON(json::Writer& w, const TypeParams& r) {
  // All five fields are written, including delay_ms and clear_first at their current values.
  w.BeginObject()
      .Field("selector", r.selector)
      .Field("text", r.text)
      .Field("delay_ms", r.delay_ms)
      .Field("clear_first", r.clear_first)
      .Field("timeout_ms", r.timeout_ms)
      .EndObject();
}

Status FromJSON(const json::Value& v, TypeParams* out) {
  json::RecordReader rd(v, "typeParams");
  rd.Get("selector", &out->selector);
  rd.Get("text", &out->text);
  rd.Get("delay_ms", &out->delay_ms);
  rd.Get("clear_first", &out->clear_first);
  rd.Get("timeout_ms", &out->timeout_ms);
  return rd.status();
}

void WriteJSON(json::Writer& w, const HoverParams& r) {
  // Two fields, both always written.
  w.BeginObject().Field("selector", r.selector).Field("timeout_ms", r.timeout_ms).EndObject();
}

Status FromJSON(const json::Value& v, HoverParams* out) {
  json::RecordReader rd(v, "hoverParams");
  rd.Get("selector", &out->selector);
  rd.Get("timeout_ms", &out->timeout_ms);
  return rd.status();
}

void WriteJSON(json::Writer& w, const SelectOptionParams& r) {
  // value is an array of strings, so several options can be chosen in one call.
  w.BeginObject().Field("selector", r.selector).Key("value");
  WriteStrings(w, r.value);
  w.Field("timeout_ms", r.timeout_ms).EndObject();
}

Status FromJSON(const json::Value& v, SelectOptionParams* out) {
  json::RecordReader rd(v, "selectOptionParams");
  rd.Get("selector", &out->selector);
  rd.Get("value", &out->value);
  rd.Get("timeout_ms", &out->timeout_ms);
  return rd.status();
}

void WriteJSON(json::Writer& w, const PressKeyParams& r) {
  // selector is written even when empty.
  w.BeginObject()
      .Field("key", r.key)
      .Field("selector", r.selector)
      .Field("timeout_ms", r.timeout_ms)
      .EndObject();
}

Status FromJSON(const json::Value& v, PressKeyParams* out) {
  json::RecordReader rd(v, "pressKeyParams");
  rd.Get("key", &out->key);
  rd.Get("selector", &out->selector);
  rd.Get("timeout_ms", &out->timeout_ms);
  return rd.status();
}

void WriteJSON(json::Writer& w, const GoBackParams& r) {
  // Both fields are written as given.
  w.BeginObject().Field("wait_until", r.wait_until).Field("timeout_ms", r.timeout_ms).EndObject();
}

Status FromJSON(const json::Value& v, GoBackParams* out) {
  json::RecordReader rd(v, "goBackParams");
  rd.Get("wait_until", &out->wait_until);
  rd.Get("timeout_ms", &out->timeout_ms);
  return rd.status();
}

void WriteJSON(json::Writer& w, const ResizeParams& r) {
  // Both sizes are written as given, zeros included.
  w.BeginObject().Field("width", r.width).Field("height", r.height).EndObject();
}

Status FromJSON(const json::Value& v, ResizeParams* out) {
  json::RecordReader rd(v, "resizeParams");
  rd.Get("width", &out->width);
  rd.Get("height", &out->height);
  return rd.status();
}

void WriteJSON(json::Writer& w, const WaitForParams& r) {
  // selector, state and the timeout are all written.
  w.BeginObject()
      .Field("selector", r.selector)
      .Field("state", r.state)
      .Field("timeout_ms", r.timeout_ms)
      .EndObject();
}

Status FromJSON(const json::Value& v, WaitForParams* out) {
  json::RecordReader rd(v, "waitForParams");
  rd.Get("selector", &out->selector);
  rd.Get("state", &out->state);
  rd.Get("timeout_ms", &out->timeout_ms);
  return rd.status();
}

void WriteJSON(json::Writer& w, const EvaluateParams& r) {
  // The expression is written as text, escaped by the writer.
  w.BeginObject().Field("expression", r.expression).EndObject();
}

Status FromJSON(const json::Value& v, EvaluateParams* out) {
  json::RecordReader rd(v, "evaluateParams");
  rd.Get("expression", &out->expression);
  return rd.status();
}

void WriteJSON(json::Writer& w, const ConsoleMessagesParams& r) {
  // One flag, always written.
  w.BeginObject().Field("clear_after_read", r.clear_after_read).EndObject();
}

Status FromJSON(const json::Value& v, ConsoleMessagesParams* out) {
  json::RecordReader rd(v, "consoleMessagesParams");
  rd.Get("clear_after_read", &out->clear_after_read);
  return rd.status();
}

void WriteJSON(json::Writer& w, const NetworkRequestsParams& r) {
  // limit is written as given, zero included.
  w.BeginObject().Field("limit", r.limit).EndObject();
}

Status FromJSON(const json::Value& v, NetworkRequestsParams* out) {
  json::RecordReader rd(v, "networkRequestsParams");
  rd.Get("limit", &out->limit);
  return rd.status();
}

void WriteJSON(json::Writer& w, const SnapshotParams& r) {
  // Both fields are always written.
  w.BeginObject()
      .Field("interesting_only", r.interesting_only)
      .Field("timeout_ms", r.timeout_ms)
      .EndObject();
}

Status FromJSON(const json::Value& v, SnapshotParams* out) {
  json::RecordReader rd(v, "snapshotParams");
  rd.Get("interesting_only", &out->interesting_only);
  rd.Get("timeout_ms", &out->timeout_ms);
  return rd.status();
}

}  // namespace qv::browser
