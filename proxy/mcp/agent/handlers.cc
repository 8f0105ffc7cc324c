#include "proxy/mcp/agent/handlers.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "proxy/base/json.h"
#include "proxy/base/query.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"
#include "proxy/mcp/agent/records.h"
#include "proxy/mcp/agent/rest_client.h"
#include "proxy/mcp/agent/uuid.h"

namespace qv::agent {
namespace {

using mcpserver::CallToolRequest;
using mcpserver::CallToolResult;

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;
constexpr size_t kMaxCommitSHABytes = 64;
constexpr size_t kShownURLBytes = 40;

// The tool's body once login and scope are settled: argument checks, the
// cloud call, the result.
using Body = std::function<CallToolResult(const Config&, const Context&, const json::Value& args)>;

// Login first, then scope, so an agent without a login is told to sign in
// whatever it sent.
mcpserver::ToolHandler Guarded(Config config, std::string_view scope, Body body) {
  return [config = std::move(config), scope = std::string(scope), body = std::move(body)](
             const Context& ctx, const CallToolRequest& req) -> CallToolResult {
    if (config.login_scopes) {
      std::optional<std::vector<std::string>> scopes = config.login_scopes(ctx);
      if (!scopes) return McpErr(std::string(kNoLoginText));
      if (!HasScope(*scopes, scope)) return McpErr(ScopeErrorMsg(scope));
      return body(config, ctx, req.arguments);
    }
    if (config.no_auth) return McpErr(std::string(kNoLoginText));
    if (!HasScope(config.scopes, scope)) return McpErr(ScopeErrorMsg(scope));
    return body(config, ctx, req.arguments);
  };
}

// A text argument; any other JSON kind counts as missing.
std::string Text(const json::Value& args, std::string_view name) {
  return json::ArgString(args, name).value_or("");
}

CallToolResult InvalidArgs(const Error& err) {
  return McpErr("invalid arguments: " + err.message());
}
CallToolResult InvalidArgs(std::string_view message) {
  return McpErr("invalid arguments: " + std::string(message));
}

ApiClient ClientFor(const Config& config) {
  return ApiClient(config.api_url, config.http_client, config.call_timeout);
}

// The answer as indented JSON, or the cloud error text.
template <typename T>
CallToolResult Answer(const Status& status, const T& record) {
  if (!status) return McpErr(FormatCloudError(status.error()));
  return McpJSON([&record](json::Writer& w) { Write(w, record); });
}

// The text shown for a refused address: its first 40 bytes and "..." when
// longer, so a pasted blob does not flood the agent's context.
std::string ShownURL(std::string_view url) {
  if (url.size() <= kShownURLBytes) return std::string(url);
  return std::string(url.substr(0, kShownURLBytes)) + "...";
}

}  // namespace

mcpserver::ToolHandler MakeTriggerTestHandler(Config config) {
  return Guarded(std::move(config), kScopeWrite,
                 [](const Config& config, const Context& ctx, const json::Value& args) {
                   auto project_id = ParseUUID("project_id", Text(args, "project_id"));
                   if (!project_id) return InvalidArgs(project_id.error());
                   json::Object body{{"project_id", *project_id}};
                   if (std::string goal = Text(args, "goal"); !goal.empty()) {
                     body["goal"] = std::move(goal);
                   }
                   if (std::string url = Text(args, "starting_url"); !url.empty()) {
                     body["starting_url"] = std::move(url);
                   }
                   SessionQueuedResponse out;
                   Status s = ClientFor(config).PostJSON(ctx, "/api/agent/sessions",
                                                         json::Value(std::move(body)), Into(&out));
                   return Answer(s, out);
                 });
}

mcpserver::ToolHandler MakeGetBugsHandler(Config config) {
  return Guarded(
      std::move(config), kScopeRead,
      [](const Config& config, const Context& ctx, const json::Value& args) {
        auto project_id = ParseUUID("project_id", Text(args, "project_id"));
        if (!project_id) return InvalidArgs(project_id.error());
        int64_t limit = kDefaultLimit;
        if (std::optional<double> n = json::ArgNumber(args, "limit")) {
          limit = json::TruncateToInt64(*n).value_or(kDefaultLimit);
        }
        if (limit < 1 || limit > kMaxLimit) {
          return InvalidArgs(fmt::format("limit: must be between 1 and 200 (got {})", limit));
        }
        std::string severity = Text(args, "severity");
        if (!severity.empty() && severity != "critical" && severity != "major" &&
            severity != "minor") {
          return InvalidArgs(
              fmt::format("severity: must be critical, major, or minor (got {})", Quote(severity)));
        }
        // No status (or an empty one) means every bug, which the cloud
        // gets as no "status" key at all.
        std::string status = Text(args, "status");
        if (status.empty()) status = "any";
        Values query{{"project_id", {*project_id}}, {"limit", {std::to_string(limit)}}};
        if (std::string since = Text(args, "since"); !since.empty()) query["since"] = {since};
        if (!severity.empty()) query["severity"] = {severity};
        if (status != "any") query["status"] = {status};
        GetBugsResponse out;
        Status s = ClientFor(config).Get(ctx, "/api/agent/bugs", query, Into(&out));
        return Answer(s, out);
      });
}

mcpserver::ToolHandler MakeGetBugDetailHandler(Config config) {
  return Guarded(std::move(config), kScopeRead,
                 [](const Config& config, const Context& ctx, const json::Value& args) {
                   auto bug_id = ParseUUID("bug_id", Text(args, "bug_id"));
                   if (!bug_id) return InvalidArgs(bug_id.error());
                   BugDetail out;
                   Status s =
                       ClientFor(config).Get(ctx, "/api/agent/bugs/" + *bug_id, {}, Into(&out));
                   return Answer(s, out);
                 });
}

mcpserver::ToolHandler MakeRetestBugHandler(Config config) {
  return Guarded(std::move(config), kScopeWrite,
                 [](const Config& config, const Context& ctx, const json::Value& args) {
                   auto bug_id = ParseUUID("bug_id", Text(args, "bug_id"));
                   if (!bug_id) return InvalidArgs(bug_id.error());
                   SessionQueuedResponse out;
                   Status s = ClientFor(config).PostJSON(
                       ctx, "/api/agent/bugs/" + *bug_id + "/retest", std::nullopt, Into(&out));
                   return Answer(s, out);
                 });
}

mcpserver::ToolHandler MakeQueryKnowledgeGraphHandler(Config config) {
  return Guarded(std::move(config), kScopeRead,
                 [](const Config& config, const Context& ctx, const json::Value& args) {
                   auto project_id = ParseUUID("project_id", Text(args, "project_id"));
                   if (!project_id) return InvalidArgs(project_id.error());
                   // Not trimmed: which questions make sense is the cloud's affair.
                   std::string query = Text(args, "query");
                   if (query.empty()) return InvalidArgs("query: missing");
                   KnowledgeAnswer out;
                   Status s = ClientFor(config).PostJSON(
                       ctx, "/api/agent/knowledge/query",
                       json::Value(json::Object{{"project_id", *project_id}, {"query", query}}),
                       Into(&out));
                   return Answer(s, out);
                 });
}

mcpserver::ToolHandler MakeSessionStatusHandler(Config config) {
  return Guarded(std::move(config), kScopeRead,
                 [](const Config& config, const Context& ctx, const json::Value& args) {
                   std::string session_id = Text(args, "session_id");
                   std::string project_id = Text(args, "project_id");
                   if (!session_id.empty()) {
                     auto parsed = ParseUUID("session_id", session_id);
                     if (!parsed) return InvalidArgs(parsed.error());
                     session_id = *parsed;
                   }
                   // Checked even when a session id makes it unused, so a malformed id
                   // is never silently ignored.
                   if (!project_id.empty()) {
                     auto parsed = ParseUUID("project_id", project_id);
                     if (!parsed) return InvalidArgs(parsed.error());
                     project_id = *parsed;
                   }
                   if (session_id.empty() && project_id.empty()) {
                     return InvalidArgs("at least one of session_id or project_id is required");
                   }
                   SessionStatus out;
                   ApiClient client = ClientFor(config);
                   Status s =
                       !session_id.empty()
                           ? client.Get(ctx, "/api/agent/sessions/" + session_id, {}, Into(&out))
                           : client.Get(ctx, "/api/agent/sessions/latest",
                                        {{"project_id", {project_id}}}, Into(&out));
                   return Answer(s, out);
                 });
}

mcpserver::ToolHandler MakeResolveBugHandler(Config config) {
  return Guarded(
      std::move(config), kScopeResolve,
      [](const Config& config, const Context& ctx, const json::Value& args) {
        auto bug_id = ParseUUID("bug_id", Text(args, "bug_id"));
        if (!bug_id) return InvalidArgs(bug_id.error());
        std::string resolution = Text(args, "resolution");
        if (resolution.empty()) return InvalidArgs("resolution: missing");
        if (resolution != "resolved" && resolution != "wont_fix" && resolution != "duplicate") {
          return InvalidArgs(fmt::format(
              "invalid resolution: must be one of resolved, wont_fix, duplicate (got {})",
              Quote(resolution)));
        }
        std::string commit_sha = Text(args, "commit_sha");
        if (commit_sha.size() > kMaxCommitSHABytes) {
          return InvalidArgs("commit_sha: too long (max 64 chars)");
        }
        std::string raw_notes = Text(args, "notes");
        std::string notes(TrimSpace(raw_notes));
        if (!raw_notes.empty() && notes.empty()) return InvalidArgs("notes: must not be blank");

        json::Object body{{"resolution", resolution}};
        if (!commit_sha.empty()) body["commit_sha"] = commit_sha;
        if (!notes.empty()) body["notes"] = notes;
        BugDetailWithAudit out;
        Status s = ClientFor(config).PostJSON(ctx, "/api/agent/bugs/" + *bug_id + "/resolve",
                                              json::Value(std::move(body)), Into(&out));
        if (!s) {
          if (auto refused = FormatTransitionError(s.error())) return std::move(*refused);
          return McpErr(FormatCloudError(s.error()));
        }
        return McpJSONWithSummary([&out](json::Writer& w) { Write(w, out); },
                                  fmt::format("Bug {} resolved ({}). status={}, audit={}", *bug_id,
                                              resolution, out.bug.bug.status, out.audit_id));
      });
}

mcpserver::ToolHandler MakeAnnotateBugHandler(Config config) {
  return Guarded(std::move(config), kScopeResolve,
                 [](const Config& config, const Context& ctx, const json::Value& args) {
                   auto bug_id = ParseUUID("bug_id", Text(args, "bug_id"));
                   if (!bug_id) return InvalidArgs(bug_id.error());
                   std::string note(TrimSpace(Text(args, "note")));
                   if (note.empty()) return InvalidArgs("note: missing or blank");
                   BugDetailWithAudit out;
                   Status s = ClientFor(config).PostJSON(
                       ctx, "/api/agent/bugs/" + *bug_id + "/notes",
                       json::Value(json::Object{{"note", note}}), Into(&out));
                   if (!s) return McpErr(FormatCloudError(s.error()));
                   return McpJSONWithSummary(
                       [&out](json::Writer& w) { Write(w, out); },
                       fmt::format("Note appended to bug {} (audit={})", *bug_id, out.audit_id));
                 });
}

mcpserver::ToolHandler MakeLinkPrHandler(Config config) {
  return Guarded(
      std::move(config), kScopeResolve,
      [](const Config& config, const Context& ctx, const json::Value& args) {
        auto bug_id = ParseUUID("bug_id", Text(args, "bug_id"));
        if (!bug_id) return InvalidArgs(bug_id.error());
        std::string pr_url = Text(args, "pr_url");
        if (pr_url.empty()) return InvalidArgs("pr_url: missing");
        if (!pr_url.starts_with("http://") && !pr_url.starts_with("https://")) {
          return InvalidArgs(fmt::format("pr_url must start with http:// or https://, got {}",
                                         Quote(ShownURL(pr_url))));
        }
        std::string commit_sha = Text(args, "commit_sha");
        if (commit_sha.size() > kMaxCommitSHABytes) {
          return InvalidArgs("commit_sha: too long (max 64 chars)");
        }
        json::Object body{{"pr_url", pr_url}};
        if (!commit_sha.empty()) body["commit_sha"] = commit_sha;
        BugDetailWithAudit out;
        Status s = ClientFor(config).PostJSON(ctx, "/api/agent/bugs/" + *bug_id + "/pr-link",
                                              json::Value(std::move(body)), Into(&out));
        if (!s) {
          if (auto he = AsHttpError(s.error()); he && he->status == 422) {
            return McpErr("PR link rejected: " + he->body);
          }
          return McpErr(FormatCloudError(s.error()));
        }
        return McpJSONWithSummary(
            [&out](json::Writer& w) { Write(w, out); },
            fmt::format("PR linked to bug {} (audit={})", *bug_id, out.audit_id));
      });
}

}  // namespace qv::agent
