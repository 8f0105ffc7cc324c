#include "proxy/mcp/agent/records.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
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

using json::KindName;

std::string NumberText(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kInt:
      return std::to_string(v.as_int());
    case json::Value::Kind::kUint:
      return std::to_string(v.as_uint());
    default:
      return json::FormatNumber(v.as_double());
  }
}

// The records that appear only inside others.
Status Decode(const json::Value& v, ReproductionSections* out);
Status Decode(const json::Value& v, Screenshot* out);
Status Decode(const json::Value& v, ConsoleEntry* out);
Status Decode(const json::Value& v, NetworkEntry* out);
Status Decode(const json::Value& v, CitedElement* out);

// Reads the members of one JSON object into a record's fields. Each call
// looks its key up (exact name first, then without regard to case); a
// missing or null member leaves the field as it is.
class Fields {
 public:
  Fields(const json::Value& obj, std::string_view record) : obj_(obj), record_(record) {}

  Status Str(std::string_view key, std::string* out) const {
    const json::Value* v = Member(key);
    if (!v) return Ok();
    if (!v->is_string()) return Mismatch(key, *v, "string");
    *out = v->as_string();
    return Ok();
  }

  Status Bool(std::string_view key, bool* out) const {
    const json::Value* v = Member(key);
    if (!v) return Ok();
    if (!v->is_bool()) return Mismatch(key, *v, "bool");
    *out = v->as_bool();
    return Ok();
  }

  // Only integral numbers that fit 64 bits: "3.0", "1e2" and fractions are
  // refused, as the cloud's integers are never written that way.
  Status Int(std::string_view key, int64_t* out) const {
    const json::Value* v = Member(key);
    if (!v) return Ok();
    if (v->kind() == json::Value::Kind::kInt) {
      *out = v->as_int();
      return Ok();
    }
    if (v->is_number()) {
      return Err(fmt::format("json: cannot unmarshal number {} into field {}.{} of type int",
                             NumberText(*v), record_, key));
    }
    return Mismatch(key, *v, "int");
  }

  Status Number(std::string_view key, double* out) const {
    const json::Value* v = Member(key);
    if (!v) return Ok();
    if (!v->is_number()) return Mismatch(key, *v, "float64");
    *out = v->number();
    return Ok();
  }

  Status TimeField(std::string_view key, Time* out) const {
    const json::Value* v = Member(key);
    if (!v) return Ok();
    if (!v->is_string()) {
      return Err(fmt::format("json: cannot unmarshal {} into field {}.{}: not a JSON string",
                             KindName(*v), record_, key));
    }
    auto t = Time::Parse(v->as_string());
    if (!t) return Err(Wrap(t.error(), fmt::format("json: field {}.{}", record_, key)));
    *out = *t;
    return Ok();
  }

  Status OptionalTime(std::string_view key, std::optional<Time>* out) const {
    const json::Value* v = Member(key);
    if (!v) {
      // An explicit null clears it, as for every pointer-like field.
      if (Present(key)) out->reset();
      return Ok();
    }
    Time t;
    if (Status s = TimeField(key, &t); !s) return s;
    *out = t;
    return Ok();
  }

  // Any object; its values are kept as they came.
  Status AnyObject(std::string_view key, json::Object* out) const {
    const json::Value* v = Member(key);
    if (!v) {
      if (Present(key)) out->clear();
      return Ok();
    }
    if (!v->is_object()) return Mismatch(key, *v, "map[string]any");
    *out = v->as_object();
    return Ok();
  }

  template <typename T>
  Status Record(std::string_view key, T* out) const {
    const json::Value* v = Member(key);
    if (!v) return Ok();
    return Decode(*v, out);
  }

  // A list whose items `decode` reads; null (or absent) stays "none".
  template <typename T, typename DecodeItem>
  Status List(std::string_view key, std::optional<std::vector<T>>* out, std::string_view type,
              DecodeItem decode) const {
    const json::Value* v = Member(key);
    if (!v) {
      if (Present(key)) out->reset();
      return Ok();
    }
    if (!v->is_array()) return Mismatch(key, *v, type);
    std::vector<T> items;
    items.reserve(v->as_array().size());
    for (const json::Value& item : v->as_array()) {
      T t{};
      if (Status s = decode(item, &t); !s) return s;
      items.push_back(std::move(t));
    }
    *out = std::move(items);
    return Ok();
  }

  // For lists left out when empty: absent, null and [] are all "empty".
  template <typename T, typename DecodeItem>
  Status List(std::string_view key, std::vector<T>* out, std::string_view type,
              DecodeItem decode) const {
    std::optional<std::vector<T>> items;
    if (Status s = List(key, &items, type, decode); !s) return s;
    if (items) {
      *out = std::move(*items);
    } else if (Present(key)) {
      out->clear();
    }
    return Ok();
  }

  Status StrItem(const json::Value& v, std::string* out, std::string_view key) const {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Mismatch(key, v, "string");
    *out = v.as_string();
    return Ok();
  }

 private:
  // The member, or null when it is missing or JSON null.
  const json::Value* Member(std::string_view key) const {
    const json::Value* v = obj_.Find(key);
    if (!v || v->is_null()) return nullptr;
    return v;
  }
  bool Present(std::string_view key) const { return obj_.Find(key) != nullptr; }

  std::unexpected<Error> Mismatch(std::string_view key, const json::Value& v,
                                  std::string_view type) const {
    return Err(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindName(v),
                           record_, key, type));
  }

  const json::Value& obj_;
  std::string_view record_;
};

// Null leaves the record as it is; anything but an object is refused.
Status CheckObject(const json::Value& v, std::string_view record) {
  if (v.is_object() || v.is_null()) return Ok();
  return Err(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), record));
}

Status Decode(const json::Value& v, ReproductionSections* out) {
  if (Status s = CheckObject(v, "ReproductionSections"); !s) return s;
  Fields f(v, "ReproductionSections");
  if (Status s = f.Str("stable_path", &out->stable_path); !s) return s;
  if (Status s = f.Str("dynamic_notes", &out->dynamic_notes); !s) return s;
  return f.Str("unparsed", &out->unparsed);
}

Status Decode(const json::Value& v, Screenshot* out) {
  if (Status s = CheckObject(v, "Screenshot"); !s) return s;
  Fields f(v, "Screenshot");
  if (Status s = f.Str("url", &out->url); !s) return s;
  return f.Str("caption", &out->caption);
}

Status Decode(const json::Value& v, ConsoleEntry* out) {
  if (Status s = CheckObject(v, "ConsoleEntry"); !s) return s;
  Fields f(v, "ConsoleEntry");
  if (Status s = f.Str("level", &out->level); !s) return s;
  if (Status s = f.Str("text", &out->text); !s) return s;
  return f.Str("timestamp", &out->timestamp);
}

Status Decode(const json::Value& v, NetworkEntry* out) {
  if (Status s = CheckObject(v, "NetworkEntry"); !s) return s;
  Fields f(v, "NetworkEntry");
  if (Status s = f.Str("method", &out->method); !s) return s;
  if (Status s = f.Str("url", &out->url); !s) return s;
  if (Status s = f.Int("status", &out->status); !s) return s;
  if (Status s = f.Str("resource_type", &out->resource_type); !s) return s;
  if (Status s = f.Str("timestamp", &out->timestamp); !s) return s;
  return f.Str("failure_reason", &out->failure_reason);
}

Status Decode(const json::Value& v, CitedElement* out) {
  if (Status s = CheckObject(v, "CitedElement"); !s) return s;
  Fields f(v, "CitedElement");
  if (Status s = f.Str("page_id", &out->page_id); !s) return s;
  if (Status s = f.Str("element_id", &out->element_id); !s) return s;
  return f.Str("label", &out->label);
}

template <typename T>
auto ItemDecoder() {
  return [](const json::Value& v, T* out) { return Decode(v, out); };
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
  if (Status s = CheckObject(v, "SessionQueuedResponse"); !s) return s;
  Fields f(v, "SessionQueuedResponse");
  if (Status s = f.Str("session_id", &out->session_id); !s) return s;
  return f.Str("status", &out->status);
}

Status Decode(const json::Value& v, GetBugsResponse* out) {
  if (Status s = CheckObject(v, "GetBugsResponse"); !s) return s;
  Fields f(v, "GetBugsResponse");
  return f.List("bugs", &out->bugs, "[]BugSummary", ItemDecoder<BugSummary>());
}

Status Decode(const json::Value& v, BugSummary* out) {
  if (Status s = CheckObject(v, "BugSummary"); !s) return s;
  Fields f(v, "BugSummary");
  if (Status s = f.Str("id", &out->id); !s) return s;
  if (Status s = f.Str("type", &out->type); !s) return s;
  if (Status s = f.Str("severity", &out->severity); !s) return s;
  if (Status s = f.Str("title", &out->title); !s) return s;
  if (Status s = f.TimeField("first_seen_at", &out->first_seen_at); !s) return s;
  if (Status s = f.Bool("confirmed", &out->confirmed); !s) return s;
  if (Status s = f.Str("status", &out->status); !s) return s;
  if (Status s = f.Str("url_path", &out->url_path); !s) return s;
  if (Status s = f.Str("url_query", &out->url_query); !s) return s;
  if (Status s = f.Str("url_fragment", &out->url_fragment); !s) return s;
  return f.Str("origin_hint", &out->origin_hint);
}

Status Decode(const json::Value& v, BugDetail* out) {
  if (Status s = CheckObject(v, "BugDetail"); !s) return s;
  Fields f(v, "BugDetail");
  if (Status s = f.Record("bug", &out->bug); !s) return s;
  if (Status s = f.Str("summary", &out->summary); !s) return s;
  if (Status s = f.Record("reproduction", &out->reproduction); !s) return s;
  if (Status s =
          f.List("screenshots", &out->screenshots, "[]Screenshot", ItemDecoder<Screenshot>());
      !s) {
    return s;
  }
  if (Status s = f.List("console_errors", &out->console_errors, "[]ConsoleEntry",
                        ItemDecoder<ConsoleEntry>());
      !s) {
    return s;
  }
  if (Status s = f.List("network_requests", &out->network_requests, "[]NetworkEntry",
                        ItemDecoder<NetworkEntry>());
      !s) {
    return s;
  }
  if (Status s = f.Str("related_session_id", &out->related_session_id); !s) return s;
  if (Status s = f.AnyObject("external_issue_ref", &out->external_issue_ref); !s) return s;
  return f.Str("assignee_user_id", &out->assignee_user_id);
}

Status Decode(const json::Value& v, BugDetailWithAudit* out) {
  if (Status s = CheckObject(v, "BugDetailWithAudit"); !s) return s;
  Fields f(v, "BugDetailWithAudit");
  if (Status s = f.Record("bug", &out->bug); !s) return s;
  return f.Str("audit_id", &out->audit_id);
}

Status Decode(const json::Value& v, KnowledgeAnswer* out) {
  if (Status s = CheckObject(v, "KnowledgeAnswer"); !s) return s;
  Fields f(v, "KnowledgeAnswer");
  if (Status s = f.Str("answer", &out->answer); !s) return s;
  if (Status s = f.List("cited_elements", &out->cited_elements, "[]CitedElement",
                        ItemDecoder<CitedElement>());
      !s) {
    return s;
  }
  return f.List("supported_queries", &out->supported_queries, "[]string",
                [&f](const json::Value& item, std::string* s) {
                  return f.StrItem(item, s, "supported_queries");
                });
}

Status Decode(const json::Value& v, SessionStatus* out) {
  if (Status s = CheckObject(v, "SessionStatus"); !s) return s;
  Fields f(v, "SessionStatus");
  if (Status s = f.Str("session_id", &out->session_id); !s) return s;
  if (Status s = f.Str("status", &out->status); !s) return s;
  if (Status s = f.Int("steps_taken", &out->steps_taken); !s) return s;
  if (Status s = f.Number("cost_usd", &out->cost_usd); !s) return s;
  if (Status s = f.TimeField("started_at", &out->started_at); !s) return s;
  if (Status s = f.OptionalTime("ended_at", &out->ended_at); !s) return s;
  if (Status s = f.Int("bug_count", &out->bug_count); !s) return s;
  if (Status s = f.Str("shutdown_reason", &out->shutdown_reason); !s) return s;
  if (Status s = f.Str("target_reachability", &out->target_reachability); !s) return s;
  if (Status s = f.Str("target_reachability_detail", &out->target_reachability_detail); !s) {
    return s;
  }
  return f.Str("auth_outcome", &out->auth_outcome);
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
