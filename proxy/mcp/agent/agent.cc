#include "proxy/mcp/agent/agent.h"

#include <functional>
#include <utility>

#include "proxy/lib/mcpserver/schema.h"
#include "proxy/mcp/agent/handlers.h"

namespace qv::agent {
namespace {

using mcpserver::NewTool;
using mcpserver::Num;
using mcpserver::Str;

// Every agent tool states all four hints itself rather than leaning on the
// library's defaults (which would call a read destructive): read-only,
// destructive, idempotent, open-world.
constexpr mcpserver::ToolAnnotations kWrite{false, false, false, true};
constexpr mcpserver::ToolAnnotations kRead{true, false, true, true};
constexpr mcpserver::ToolAnnotations kResolve{false, true, false, true};
constexpr mcpserver::ToolAnnotations kLink{false, false, true, true};

constexpr char kProjectIDDescription[] =
    "UUID of the Quorvalent project (from the control-center URL).";
constexpr char kBugIDDescription[] = "UUID of the bug (from quorvalent.get_bugs results).";

struct Entry {
  mcpserver::Tool tool;
  std::function<mcpserver::ToolHandler(Config)> make;
};

std::vector<Entry> Entries() {
  std::vector<Entry> out;
  out.push_back(
      {NewTool("quorvalent.trigger_test",
               "Trigger a new Quorvalent exploration session for a project. Use this when the user "
               "wants to run automated UI testing. Returns a session_id to poll with "
               "quorvalent.session_status. Requires the 'agent:write' scope on the proxy token.",
               {Str("project_id", kProjectIDDescription, true).Format("uuid"),
                Str("goal", "One-line English description of what the tester should try to do."),
                Str("starting_url",
                    "Absolute URL to start exploration from (overrides the project default).")},
               kWrite),
       MakeTriggerTestHandler});
  out.push_back(
      {NewTool(
           "quorvalent.get_bugs",
           "List bugs found for a Quorvalent project, optionally filtered by time window, "
           "severity, or confirmed-status. Use this when the user asks 'what bugs are in project "
           "X' or 'have any new bugs appeared'. Requires the 'agent:read' scope on the proxy "
           "token.",
           {Str("project_id", kProjectIDDescription, true).Format("uuid"),
            Str("since", "ISO-8601 timestamp; return only bugs first seen at or after this time."),
            Str("severity", "Filter: critical, major, minor.")
                .OneOf({"critical", "major", "minor"}),
            Str("status", "Filter by confirmation: confirmed, unconfirmed, any (default).")
                .OneOf({"confirmed", "unconfirmed", "any"}),
            Num("limit",
                "Max rows to return (1\xE2\x80\x93"
                "200, default 50).")
                .Between(1, 200)},
           kRead),
       MakeGetBugsHandler});
  out.push_back(
      {NewTool(
           "quorvalent.get_bug_detail",
           "Get full detail for a specific bug including reproduction steps, screenshots, and "
           "console errors. Use this after quorvalent.get_bugs to investigate a bug. Requires the "
           "'agent:read' scope on the proxy token.",
           {Str("bug_id", kBugIDDescription, true).Format("uuid")}, kRead),
       MakeGetBugDetailHandler});
  out.push_back(
      {NewTool(
           "quorvalent.retest_bug",
           "Enqueue a retest session for a specific bug. Quorvalent will re-run the bug's "
           "reproduction steps to verify whether it still exists. Returns a session_id to poll "
           "with quorvalent.session_status. Requires the 'agent:write' scope on the proxy token.",
           {Str("bug_id", "UUID of the bug to retest (from quorvalent.get_bugs results).", true)
                .Format("uuid")},
           kWrite),
       MakeRetestBugHandler});
  out.push_back(
      {NewTool(
           "quorvalent.query_knowledge_graph",
           "Query the Quorvalent knowledge graph for UI element and page information. Supported "
           "queries: 'list unexplored elements', 'list pages with bugs', 'list disabled "
           "elements', 'find element by label', 'list pages by visit count'. Other queries return "
           "an honest 'I can't answer that yet' with the supported list. Requires the "
           "'agent:read' scope on the proxy token.",
           {Str("project_id", "UUID of the Quorvalent project.", true).Format("uuid"),
            Str("query",
                "Natural language question. Try: 'list bugs', 'list unexplored pages', 'list "
                "disabled elements', 'find element by label', 'list pages by visit count'.",
                true)},
           kRead),
       MakeQueryKnowledgeGraphHandler});
  out.push_back(
      {NewTool(
           "quorvalent.session_status",
           "Get the status of a Quorvalent session. If session_id is omitted, returns the most "
           "recent session for the given project_id. At least one of session_id or project_id is "
           "required. Requires the 'agent:read' scope on the proxy token.",
           {Str("session_id",
                "UUID of the session (from trigger_test or retest_bug). If omitted, returns the "
                "latest session for project_id.")
                .Format("uuid"),
            Str("project_id",
                "UUID of the project \xE2\x80\x94 required when session_id is omitted.")
                .Format("uuid")},
           kRead),
       MakeSessionStatusHandler});
  out.push_back(
      {NewTool(
           "quorvalent.resolve_bug",
           "Mark a bug as resolved / wont_fix / duplicate. Requires `agent:resolve` scope. On an "
           "illegal transition (e.g. trying to resolve a bug in status `new`), the tool returns "
           "the allowed next statuses so you can self-correct.",
           {Str("bug_id", "UUID of the bug to resolve.", true).Format("uuid"),
            Str("resolution",
                "Resolution outcome. Use `resolved` for a real fix, `wont_fix` to dismiss, "
                "`duplicate` when another bug supersedes this one.",
                true)
                .OneOf({"resolved", "wont_fix", "duplicate"}),
            Str("commit_sha",
                "Git commit SHA where the fix landed. Written to the bug's external_issue_ref."),
            Str("notes",
                "Free-text note appended to the bug's notes thread as the same atomic call.")},
           kResolve),
       MakeResolveBugHandler});
  out.push_back(
      {NewTool("quorvalent.annotate_bug",
               "Append a free-text note to a bug's notes thread. Visible in the dashboard audit "
               "drawer. Requires `agent:resolve` scope.",
               {Str("bug_id", kBugIDDescription, true).Format("uuid"),
                Str("note", "Note body to append. Empty strings are rejected.", true)},
               kWrite),
       MakeAnnotateBugHandler});
  out.push_back(
      {NewTool(
           "quorvalent.link_pr",
           "Attach a PR/MR URL to a bug. Rejects non-http(s) URLs. Requires `agent:resolve` "
           "scope.",
           {Str("bug_id", "UUID of the bug to link the PR to.", true).Format("uuid"),
            Str("pr_url",
                "Pull-request / merge-request URL. Must start with `http://` or `https://`.", true),
            Str("commit_sha",
                "Associated commit SHA. Written alongside the PR URL in the bug's "
                "external_issue_ref.")},
           kLink),
       MakeLinkPrHandler});
  return out;
}

}  // namespace

std::vector<mcpserver::Tool> ToolDefinitions() {
  std::vector<mcpserver::Tool> tools;
  for (Entry& e : Entries()) tools.push_back(std::move(e.tool));
  return tools;
}

void RegisterTools(mcpserver::Server& server, const Config& config) {
  for (Entry& e : Entries()) server.AddTool(std::move(e.tool), e.make(config));
}

std::shared_ptr<mcpserver::Server> NewServer(Config config) {
  mcpserver::ServerOptions options;
  options.tools_list_changed = true;
  auto server = std::make_shared<mcpserver::Server>(std::string(kServerName),
                                                    std::string(kServerVersion), options);
  RegisterTools(*server, config);
  return server;
}

}  // namespace qv::agent
