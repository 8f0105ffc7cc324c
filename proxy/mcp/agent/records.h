// The records of the cloud's answers to the agent tools.
//
// Each answer is decoded into its record and the record is written again for
// the agent, so the agent sees exactly these keys in this order: members the
// cloud adds are dropped, members it leaves out come back with their empty
// value (empty text, 0, false, the zero time, null list) unless the key is
// one that is left out when empty. Decoding matches member names exactly,
// else without regard to ASCII case, ignores unknown members, treats null as
// "leave empty", and fails on a member of the wrong JSON type (a time that is
// not RFC 3339 text, a fraction where an integer belongs).
//
// Plain values; safe to copy between threads.
#ifndef QV_MCP_AGENT_RECORDS_H_
#define QV_MCP_AGENT_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/json.h"

namespace qv::agent {

// A point in time as the cloud wrote it, kept field by field with its UTC
// offset. The system clock type cannot hold the zero time (the first second
// of year 1), which is what an absent time must read as, nor keep the
// cloud's own offset, so times here are their own small type.
struct Time {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
  // Offset east of UTC, in minutes; 0 is written as "Z".
  int offset_minutes = 0;

  // RFC 3339 with 0 to 9 fraction digits and "Z" or "+hh:mm"/"-hh:mm".
  // Dates and clock fields are range-checked (February 29 only in leap
  // years, no leap second).
  static Result<Time> Parse(std::string_view text);
  // RFC 3339 with the fraction's trailing zeros trimmed (and the dot when
  // nothing is left); the zero time is "0001-01-01T00:00:00Z".
  std::string Format() const;

  friend bool operator==(const Time&, const Time&) = default;
};

struct SessionQueuedResponse {
  std::string session_id;
  std::string status;
};

struct BugSummary {
  std::string id;
  std::string type;
  std::string severity;
  std::string title;
  Time first_seen_at;
  bool confirmed = false;
  // Each of these is left out when empty.
  std::string status;
  std::string url_path;
  std::string url_query;
  std::string url_fragment;
  std::string origin_hint;
};

struct GetBugsResponse {
  // nullopt: the cloud sent none (written as null).
  std::optional<std::vector<BugSummary>> bugs;
};

// Each left out when empty.
struct ReproductionSections {
  std::string stable_path;
  std::string dynamic_notes;
  std::string unparsed;
};

struct Screenshot {
  std::string url;
  std::string caption;  // left out when empty
};

struct ConsoleEntry {
  std::string level;
  std::string text;
  std::string timestamp;  // left out when empty
};

struct NetworkEntry {
  std::string method;
  std::string url;
  int64_t status = 0;
  // Each left out when empty.
  std::string resource_type;
  std::string timestamp;
  std::string failure_reason;
};

struct BugDetail {
  BugSummary bug;
  std::string summary;                // left out when empty
  ReproductionSections reproduction;  // always written
  std::optional<std::vector<Screenshot>> screenshots;
  std::optional<std::vector<ConsoleEntry>> console_errors;
  std::optional<std::vector<NetworkEntry>> network_requests;
  std::string related_session_id;   // left out when empty
  json::Object external_issue_ref;  // any values; left out when empty
  std::string assignee_user_id;     // left out when empty
};

struct BugDetailWithAudit {
  BugDetail bug;
  std::string audit_id;
};

struct CitedElement {
  std::string page_id;
  std::string element_id;
  std::string label;
};

struct KnowledgeAnswer {
  std::string answer;
  std::vector<CitedElement> cited_elements;    // left out when empty
  std::vector<std::string> supported_queries;  // left out when empty
};

struct SessionStatus {
  std::string session_id;
  std::string status;
  int64_t steps_taken = 0;
  double cost_usd = 0;
  Time started_at;
  std::optional<Time> ended_at;  // left out when absent
  int64_t bug_count = 0;
  // Each left out when empty.
  std::string shutdown_reason;
  std::string target_reachability;
  std::string target_reachability_detail;
  std::string auth_outcome;
};

// Fills `out` from a decoded JSON answer. A null value leaves `out` as it
// is; anything but an object or null fails, as does a member of the wrong
// type ("json: cannot unmarshal string into field BugSummary.confirmed of
// type bool").
Status Decode(const json::Value& v, SessionQueuedResponse* out);
Status Decode(const json::Value& v, GetBugsResponse* out);
Status Decode(const json::Value& v, BugSummary* out);
Status Decode(const json::Value& v, BugDetail* out);
Status Decode(const json::Value& v, BugDetailWithAudit* out);
Status Decode(const json::Value& v, KnowledgeAnswer* out);
Status Decode(const json::Value& v, SessionStatus* out);

// Writes the record with its keys in their defined order.
void Write(json::Writer& w, const SessionQueuedResponse& r);
void Write(json::Writer& w, const GetBugsResponse& r);
void Write(json::Writer& w, const BugSummary& r);
void Write(json::Writer& w, const BugDetail& r);
void Write(json::Writer& w, const BugDetailWithAudit& r);
void Write(json::Writer& w, const KnowledgeAnswer& r);
void Write(json::Writer& w, const SessionStatus& r);

}  // namespace qv::agent

#endif  // QV_MCP_AGENT_RECORDS_H_
