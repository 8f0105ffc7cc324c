#include "proxy/mcp/agent/records.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "proxy/base/digits.h"
#include "proxy/base/quote.h"

namespace qv::agent {
namespace {

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The records that appear only inside others.
Status Decode(const json::Value& v, ReproductionSections* out);
Status Decode(const json::Value& v, Screenshot* out);
Status Decode(const json::Value& v, ConsoleEntry* out);
Status Decode(const json::Value& v, NetworkEntry* out);
Status Decode(const json::Value& v, CitedElement* out);

template <typename T>
auto ItemDecoder() {
  return [](const json::Value& v, T* out) { return Decode(v, out); };
}

template <typename T>
void ReadRecord(json::RecordReader& rd, std::string_view key, T* out) {
  rd.Record(key, out, ItemDecoder<T>());
}

// The cloud's pointer-like fields: an explicit null clears what was there,
// where a plain field keeps it.
void ReadTime(json::RecordReader& rd, std::string_view key, std::optional<Time>* out) {
  if (rd.IsNull(key)) return out->reset();
  rd.Parsed(key, out, Time::Parse);
}

void ReadAnyObject(json::RecordReader& rd, std::string_view key, json::Object* out) {
  if (rd.IsNull(key)) return out->clear();
  rd.Get(key, out, "map[string]any");
}

// A list that stays "none" when null or absent.
template <typename T>
void ReadList(json::RecordReader& rd, std::string_view key, std::optional<std::vector<T>>* out,
              std::string_view type) {
  if (rd.IsNull(key)) return out->reset();
  if (rd.Member(key) == nullptr) return;
  std::vector<T> items;
  rd.Records(key, &items, type, ItemDecoder<T>());
  if (rd.ok()) *out = std::move(items);
}

// For lists left out when empty: absent, null and [] are all "empty".
template <typename T>
void ReadList(json::RecordReader& rd, std::string_view key, std::vector<T>* out,
              std::string_view type) {
  if (rd.IsNull(key)) return out->clear();
  if constexpr (std::is_same_v<T, std::string>) {
    rd.Get(key, out);
  } else {
    rd.Records(key, out, type, ItemDecoder<T>());
  }
}

Status Decode(const json::Value& v, ReproductionSections* out) {
  json::RecordReader rd(v, "ReproductionSections");
  rd.Get("stable_path", &out->stable_path);
  rd.Get("dynamic_notes", &out->dynamic_notes);
  rd.Get("unparsed", &out->unparsed);
  return rd.status();
}

Status Decode(const json::Value& v, Screenshot* out) {
  json::RecordReader rd(v, "Screenshot");
  rd.Get("url", &out->url);
  rd.Get("caption", &out->caption);
  return rd.status();
}

Status Decode(const json::Value& v, ConsoleEntry* out) {
  json::RecordReader rd(v, "ConsoleEntry");
  rd.Get("level", &out->level);
  rd.Get("text", &out->text);
  rd.Get("timestamp", &out->timestamp);
  return rd.status();
}

Status Decode(const json::Value& v, NetworkEntry* out) {
  json::RecordReader rd(v, "NetworkEntry");
  rd.Get("method", &out->method);
  rd.Get("url", &out->url);
  rd.Get("status", &out->status);
  rd.Get("resource_type", &out->resource_type);
  rd.Get("timestamp", &out->timestamp);
  rd.Get("failure_reason", &out->failure_reason);
  return rd.status();
}

Status Decode(const json::Value& v, CitedElement* out) {
  json::RecordReader rd(v, "CitedElement");
  rd.Get("page_id", &out->page_id);
  rd.Get("element_id", &out->element_id);
  rd.Get("label", &out->label);
  return rd.status();
}

// ---- Writing -------------------------------------------------------------

// Writes the field unless it is empty and the key is left out when empty.
void OmitEmpty(json::Writer& w, std::string_view key, const std::string& s) {
  if (!s.empty()) w.Field(key, s);
}

void WriteTime(json::Writer& w, std::string_view key, const Time& t) { w.Field(key, t.Format()); }

template <typename T, typename WriteItem>
void WriteList(json::Writer& w, std::string_view key, const std::optional<std::vector<T>>& items,
               WriteItem write) {
  w.Key(key);
  if (!items) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *items) write(w, item);
  w.EndArray();
}

void Write(json::Writer& w, const ReproductionSections& r) {
  w.BeginObject();
  OmitEmpty(w, "stable_path", r.stable_path);
  OmitEmpty(w, "dynamic_notes", r.dynamic_notes);
  OmitEmpty(w, "unparsed", r.unparsed);
  w.EndObject();
}

void Write(json::Writer& w, const Screenshot& r) {
  w.BeginObject();
  w.Field("url", r.url);
  OmitEmpty(w, "caption", r.caption);
  w.EndObject();
}

void Write(json::Writer& w, const ConsoleEntry& r) {
  w.BeginObject();
  w.Field("level", r.level);
  w.Field("text", r.text);
  OmitEmpty(w, "timestamp", r.timestamp);
  w.EndObject();
}

void Write(json::Writer& w, const NetworkEntry& r) {
  w.BeginObject();
  w.Field("method", r.method);
  w.Field("url", r.url);
  w.Key("status").Int(r.status);
  OmitEmpty(w, "resource_type", r.resource_type);
  OmitEmpty(w, "timestamp", r.timestamp);
  OmitEmpty(w, "failure_reason", r.failure_reason);
  w.EndObject();
}

void Write(json::Writer& w, const CitedElement& r) {
  w.BeginObject();
  w.Field("page_id", r.page_id);
  w.Field("element_id", r.element_id);
  w.Field("label", r.label);
  w.EndObject();
}

template <typename T>
auto ItemWriter() {
  return [](json::Writer& w, const T& item) { Write(w, item); };
}

}  // namespace

// ---- Time ----------------------------------------------------------------

Result<Time> Time::Parse(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Err(fmt::format("parsing time {} as RFC 3339: {}", Quote(s), why));
  };
  if (s.size() < 20) return fail("too short");
  Time t;
  if (!ParseFixedDigits(s, 0, 4, t.year) || s[4] != '-' || !ParseFixedDigits(s, 5, 2, t.month) ||
      s[7] != '-' || !ParseFixedDigits(s, 8, 2, t.day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseFixedDigits(s, 11, 2, t.hour) || s[13] != ':' ||
      !ParseFixedDigits(s, 14, 2, t.minute) || s[16] != ':' ||
      !ParseFixedDigits(s, 17, 2, t.second)) {
    return fail("bad layout");
  }
  if (t.month < 1 || t.month > 12) return fail("month out of range");
  if (t.day < 1 || t.day > DaysIn(t.month, t.year)) return fail("day out of range");
  if (t.hour > 23) return fail("hour out of range");
  if (t.minute > 59) return fail("minute out of range");
  if (t.second > 59) return fail("second out of range");

  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t nanos = 0;
    if (!ParseFractionNanos(s, pos, nanos)) return fail("missing fraction digits");
    t.nanos = static_cast<int32_t>(nanos);
  }
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") return t;
  int oh = 0, om = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !ParseFixedDigits(zone, 1, 2, oh) ||
      zone[3] != ':' || !ParseFixedDigits(zone, 4, 2, om)) {
    return fail("bad time zone");
  }
  if (oh > 23) return fail("time zone hour out of range");
  if (om > 59) return fail("time zone minute out of range");
  t.offset_minutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  return t;
}

std::string Time::Format() const {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, hour,
                                minute, second);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    out += fmt::format("{}{:02d}:{:02d}", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

// ---- Decoding ------------------------------------------------------------

Status Decode(const json::Value& v, SessionQueuedResponse* out) {
  json::RecordReader rd(v, "SessionQueuedResponse");
  rd.Get("session_id", &out->session_id);
  rd.Get("status", &out->status);
  return rd.status();
}

Status Decode(const json::Value& v, GetBugsResponse* out) {
  json::RecordReader rd(v, "GetBugsResponse");
  ReadList(rd, "bugs", &out->bugs, "[]BugSummary");
  return rd.status();
}

Status Decode(const json::Value& v, BugSummary* out) {
  json::RecordReader rd(v, "BugSummary");
  rd.Get("id", &out->id);
  rd.Get("type", &out->type);
  rd.Get("severity", &out->severity);
  rd.Get("title", &out->title);
  rd.Parsed("first_seen_at", &out->first_seen_at, Time::Parse);
  rd.Get("confirmed", &out->confirmed);
  rd.Get("status", &out->status);
  rd.Get("url_path", &out->url_path);
  rd.Get("url_query", &out->url_query);
  rd.Get("url_fragment", &out->url_fragment);
  rd.Get("origin_hint", &out->origin_hint);
  return rd.status();
}

Status Decode(const json::Value& v, BugDetail* out) {
  json::RecordReader rd(v, "BugDetail");
  ReadRecord(rd, "bug", &out->bug);
  rd.Get("summary", &out->summary);
  ReadRecord(rd, "reproduction", &out->reproduction);
  ReadList(rd, "screenshots", &out->screenshots, "[]Screenshot");
  ReadList(rd, "console_errors", &out->console_errors, "[]ConsoleEntry");
  ReadList(rd, "network_requests", &out->network_requests, "[]NetworkEntry");
  rd.Get("related_session_id", &out->related_session_id);
  ReadAnyObject(rd, "external_issue_ref", &out->external_issue_ref);
  rd.Get("assignee_user_id", &out->assignee_user_id);
  return rd.status();
}

Status Decode(const json::Value& v, BugDetailWithAudit* out) {
  json::RecordReader rd(v, "BugDetailWithAudit");
  ReadRecord(rd, "bug", &out->bug);
  rd.Get("audit_id", &out->audit_id);
  return rd.status();
}

Status Decode(const json::Value& v, KnowledgeAnswer* out) {
  json::RecordReader rd(v, "KnowledgeAnswer");
  rd.Get("answer", &out->answer);
  ReadList(rd, "cited_elements", &out->cited_elements, "[]CitedElement");
  ReadList(rd, "supported_queries", &out->supported_queries, "[]string");
  return rd.status();
}

Status Decode(const json::Value& v, SessionStatus* out) {
  json::RecordReader rd(v, "SessionStatus");
  rd.Get("session_id", &out->session_id);
  rd.Get("status", &out->status);
  rd.Get("steps_taken", &out->steps_taken);
  rd.Get("cost_usd", &out->cost_usd);
  rd.Parsed("started_at", &out->started_at, Time::Parse);
  ReadTime(rd, "ended_at", &out->ended_at);
  rd.Get("bug_count", &out->bug_count);
  rd.Get("shutdown_reason", &out->shutdown_reason);
  rd.Get("target_reachability", &out->target_reachability);
  rd.Get("target_reachability_detail", &out->target_reachability_detail);
  rd.Get("auth_outcome", &out->auth_outcome);
  return rd.status();
}

// ---- Writing -------------------------------------------------------------

void Write(json::Writer& w, const SessionQueuedResponse& r) {
  w.BeginObject();
  w.Field("session_id", r.session_id);
  w.Field("status", r.status);
  w.EndObject();
}

void Write(json::Writer& w, const GetBugsResponse& r) {
  w.BeginObject();
  WriteList(w, "bugs", r.bugs, ItemWriter<BugSummary>());
  w.EndObject();
}

void Write(json::Writer& w, const BugSummary& r) {
  w.BeginObject();
  w.Field("id", r.id);
  w.Field("type", r.type);
  w.Field("severity", r.severity);
  w.Field("title", r.title);
  WriteTime(w, "first_seen_at", r.first_seen_at);
  w.Field("confirmed", r.confirmed);
  OmitEmpty(w, "status", r.status);
  OmitEmpty(w, "url_path", r.url_path);
  OmitEmpty(w, "url_query", r.url_query);
  OmitEmpty(w, "url_fragment", r.url_fragment);
  OmitEmpty(w, "origin_hint", r.origin_hint);
  w.EndObject();
}

void Write(json::Writer& w, const BugDetail& r) {
  w.BeginObject();
  w.Key("bug");
  Write(w, r.bug);
  OmitEmpty(w, "summary", r.summary);
  w.Key("reproduction");
  Write(w, r.reproduction);
  WriteList(w, "screenshots", r.screenshots, ItemWriter<Screenshot>());
  WriteList(w, "console_errors", r.console_errors, ItemWriter<ConsoleEntry>());
  WriteList(w, "network_requests", r.network_requests, ItemWriter<NetworkEntry>());
  OmitEmpty(w, "related_session_id", r.related_session_id);
  if (!r.external_issue_ref.empty()) w.Key("external_issue_ref").Write(r.external_issue_ref);
  OmitEmpty(w, "assignee_user_id", r.assignee_user_id);
  w.EndObject();
}

void Write(json::Writer& w, const BugDetailWithAudit& r) {
  w.BeginObject();
  w.Key("bug");
  Write(w, r.bug);
  w.Field("audit_id", r.audit_id);
  w.EndObject();
}

void Write(json::Writer& w, const KnowledgeAnswer& r) {
  w.BeginObject();
  w.Field("answer", r.answer);
  if (!r.cited_elements.empty()) {
    w.Key("cited_elements").BeginArray();
    for (const CitedElement& e : r.cited_elements) Write(w, e);
    w.EndArray();
  }
  if (!r.supported_queries.empty()) {
    w.Key("supported_queries").BeginArray();
    for (const std::string& q : r.supported_queries) w.String(q);
    w.EndArray();
  }
  w.EndObject();
}

void Write(json::Writer& w, const SessionStatus& r) {
  w.BeginObject();
  w.Field("session_id", r.session_id);
  w.Field("status", r.status);
  w.Key("steps_taken").Int(r.steps_taken);
  w.Field("cost_usd", r.cost_usd);
  WriteTime(w, "started_at", r.started_at);
  if (r.ended_at) WriteTime(w, "ended_at", *r.ended_at);
  w.Key("bug_count").Int(r.bug_count);
  OmitEmpty(w, "shutdown_reason", r.shutdown_reason);
  OmitEmpty(w, "target_reachability", r.target_reachability);
  OmitEmpty(w, "target_reachability_detail", r.target_reachability_detail);
  OmitEmpty(w, "auth_outcome", r.auth_outcome);
  w.EndObject();
}

}  // namespace qv::agent
