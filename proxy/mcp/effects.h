// What a page action caused besides its own result (requests the session's
// policies refused, dialogs the worker dismissed), in the words and fields
// the agent reads. An agent decides from the answers alone: a refusal the
// answer keeps quiet about reads as a defect of the app under test.
#ifndef QV_MCP_EFFECTS_H_
#define QV_MCP_EFFECTS_H_

#include <string>
#include <string_view>

#include "proxy/base/json.h"
#include "proxy/browser/protocol.h"
#include "proxy/browser/records.h"
#include "proxy/mcp/results.h"

namespace qv::mcp {

// Adds "refused_requests" and "dismissed_dialogs" (each when not empty, as
// browser::FoldEffects lists them, with their "_more" counts) and "notice"
// (when `e` is not empty) to a result being built.
void AddEffectFields(RawFields& fields, const browser::ActionEffects& e);
void AddEffectFields(json::Object& m, const browser::ActionEffects& e);

// A result record's JSON with the notice of its effects added (the record
// writes its own effect lists).
template <typename R>
std::string WithEffectsNotice(const R& record) {
  if (record.effects.empty()) return browser::ToJSON(record);
  R shown = record;
  shown.effects = browser::FoldEffects(record.effects);
  std::string text = browser::ToJSON(shown);
  if (text.size() < 2 || text.back() != '}') return text;
  text.pop_back();
  text += ",\"notice\":";
  json::AppendQuoted(text, browser::EffectsNotice(record.effects));
  text += '}';
  return text;
}

// What a bug report must be told about the last action's effects: the
// warning text ("" when there were none), and whether the report is about
// one of them (its description or steps name a refused request's URL or
// path, or a dismissed dialog's message), in which case it is not filed.
struct BugReportCheck {
  std::string warning;
  bool about_effect = false;
};
BugReportCheck CheckBugReport(const browser::ActionEffects& last, std::string_view last_tool,
                              std::string_view description, std::string_view steps);

}  // namespace qv::mcp

#endif  // QV_MCP_EFFECTS_H_
