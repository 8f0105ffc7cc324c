#include "proxy/mcp/agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/env.h"
#include "proxy/base/json.h"
#include "proxy/internal/auth/auth.h"
#include "proxy/mcp/agent/rest_client.h"
#include "proxy/mcp/agent/test_cloud.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::agent {
namespace {

// `t` as an HTTP date ("Wed, 21 Oct 2026 07:28:00 GMT").
std::string FormatHTTPDate(SystemTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kProject[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kBug[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kSession[] = "16fd2706-8baf-433b-82eb-8c7fada847da";

json::Value ParseOrDie(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

const std::vector<std::string> kAllTools = {
    "quorvalent.annotate_bug", "quorvalent.get_bug_detail",        "quorvalent.get_bugs",
    "quorvalent.link_pr",      "quorvalent.query_knowledge_graph", "quorvalent.resolve_bug",
    "quorvalent.retest_bug",   "quorvalent.session_status",        "quorvalent.trigger_test"};

// ---- The catalogue as clients see it --------------------------------------

TEST(CatalogueTest, ToolsListIsSortedWithEachToolsHintsAndSchema) {
  auto server = NewServer(Config{});
  auto raw = server->HandleMessage(Context::Background(),
                                   R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(raw);
  json::Value msg = ParseOrDie(*raw);
  const json::Array& tools = msg.Find("result")->Find("tools")->as_array();

  struct Want {
    std::string hints;       // readOnly, destructive, idempotent, openWorld
    std::string required;    // JSON, in parameter order
    std::string properties;  // the parameter names, sorted
  };
  const std::map<std::string, Want> want = {
      {"quorvalent.trigger_test",
       {"ro=0 d=0 i=0 ow=1", R"(["project_id"])", "goal project_id starting_url"}},
      {"quorvalent.get_bugs",
       {"ro=1 d=0 i=1 ow=1", R"(["project_id"])", "limit project_id severity since status"}},
      {"quorvalent.get_bug_detail", {"ro=1 d=0 i=1 ow=1", R"(["bug_id"])", "bug_id"}},
      {"quorvalent.retest_bug", {"ro=0 d=0 i=0 ow=1", R"(["bug_id"])", "bug_id"}},
      {"quorvalent.query_knowledge_graph",
       {"ro=1 d=0 i=1 ow=1", R"(["project_id","query"])", "project_id query"}},
      {"quorvalent.session_status", {"ro=1 d=0 i=1 ow=1", "", "project_id session_id"}},
      {"quorvalent.resolve_bug",
       {"ro=0 d=1 i=0 ow=1", R"(["bug_id","resolution"])", "bug_id commit_sha notes resolution"}},
      {"quorvalent.annotate_bug", {"ro=0 d=0 i=0 ow=1", R"(["bug_id","note"])", "bug_id note"}},
      {"quorvalent.link_pr",
       {"ro=0 d=0 i=1 ow=1", R"(["bug_id","pr_url"])", "bug_id commit_sha pr_url"}},
  };

  std::vector<std::string> names;
  for (const json::Value& t : tools) {
    const std::string name = t.Find("name")->as_string();
    names.push_back(name);
    ASSERT_TRUE(want.contains(name)) << name;
    const Want& w = want.at(name);
    const json::Value& a = *t.Find("annotations");
    std::string hints = "ro=" + std::to_string(a.Find("readOnlyHint")->as_bool()) +
                        " d=" + std::to_string(a.Find("destructiveHint")->as_bool()) +
                        " i=" + std::to_string(a.Find("idempotentHint")->as_bool()) +
                        " ow=" + std::to_string(a.Find("openWorldHint")->as_bool());
    EXPECT_EQ(hints, w.hints) << name;
    const json::Value& schema = *t.Find("inputSchema");
    EXPECT_EQ(schema.Find("type")->as_string(), "object");
    const json::Value* required = schema.Find("required");
    EXPECT_EQ(required ? json::Encode(*required) : "", w.required) << name;
    std::string props;
    for (const auto& [pname, p] : schema.Find("properties")->as_object()) {
      if (!props.empty()) props += " ";
      props += pname;
      // Only the row count is a number; every other parameter is text.
      EXPECT_EQ(p.Find("type")->as_string(), pname == "limit" ? "number" : "string") << pname;
      EXPECT_FALSE(p.Find("description")->as_string().empty()) << name << " " << pname;
    }
    EXPECT_EQ(props, w.properties) << name;
    // Every id the handlers parse as a UUID says so, so that a client which
    // checks its arguments against the schema sends only what is taken.
    for (const auto& [pname, p] : schema.Find("properties")->as_object()) {
      const json::Value* format = p.Find("format");
      if (pname.ends_with("_id")) {
        ASSERT_NE(format, nullptr) << name << " " << pname;
        EXPECT_EQ(format->as_string(), "uuid") << name << " " << pname;
      } else {
        EXPECT_EQ(format, nullptr) << name << " " << pname;
      }
    }
  }
  EXPECT_EQ(names, kAllTools);

  // Allowed values and the descriptions with non-ASCII punctuation.
  auto prop = [&](const std::string& tool, const std::string& p) {
    for (const json::Value& t : tools) {
      if (t.Find("name")->as_string() == tool)
        return *t.Find("inputSchema")->Find("properties")->Find(p);
    }
    return json::Value();
  };
  EXPECT_EQ(json::Encode(*prop("quorvalent.get_bugs", "severity").Find("enum")),
            R"(["critical","major","minor"])");
  EXPECT_EQ(json::Encode(*prop("quorvalent.get_bugs", "status").Find("enum")),
            R"(["confirmed","unconfirmed","any"])");
  EXPECT_EQ(json::Encode(*prop("quorvalent.resolve_bug", "resolution").Find("enum")),
            R"(["resolved","wont_fix","duplicate"])");
  EXPECT_EQ(prop("quorvalent.get_bugs", "limit").Find("description")->as_string(),
            "Max rows to return (1\xE2\x80\x93"
            "200, default 50).");
  // The bounds the handler enforces (its refusals of 0 and 201 are in the
  // argument table below), so a strict client never sends what is refused.
  EXPECT_EQ(prop("quorvalent.get_bugs", "limit").Find("minimum")->number(), 1);
  EXPECT_EQ(prop("quorvalent.get_bugs", "limit").Find("maximum")->number(), 200);
  EXPECT_EQ(prop("quorvalent.session_status", "project_id").Find("description")->as_string(),
            "UUID of the project \xE2\x80\x94 required when session_id is omitted.");
  EXPECT_EQ(prop("quorvalent.trigger_test", "project_id").Find("description")->as_string(),
            "UUID of the Quorvalent project (from the control-center URL).");
}

TEST(CatalogueTest, InitializeNamesTheServerAndAnnouncesListChanges) {
  auto server = NewServer(Config{});
  auto raw = server->HandleMessage(
      Context::Background(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(raw);
  json::Value msg = ParseOrDie(*raw);
  const json::Value& result = *msg.Find("result");
  EXPECT_EQ(json::Encode(*result.Find("serverInfo")->Find("name")), R"("quorvalent-proxy")");
  EXPECT_EQ(result.Find("serverInfo")->Find("version")->as_string(), "0.5.0");
  EXPECT_TRUE(result.Find("capabilities")->Find("tools")->Find("listChanged")->as_bool());
}

// ---- Login and scope come before the arguments ------------------------

using AgentToolsTest = CloudTest;

TEST_F(AgentToolsTest, WithoutLoginEveryToolAnswersTheLoginMessage) {
  Config config;
  config.api_url = cloud_->Url("");
  config.no_auth = true;
  for (const std::string& tool : kAllTools) {
    ToolReply r = Call(config, tool, "{}");
    EXPECT_TRUE(r.is_error) << tool;
    EXPECT_EQ(r.text, kNoLoginText) << tool;
  }
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(AgentToolsTest, MissingScopeRefusesWithoutACall) {
  struct Case {
    std::vector<std::string> scopes;
    std::string tool;
    std::string scope;
  };
  const std::vector<std::string> read_write = {"agent:read", "agent:write", "tunnel"};
  const std::vector<Case> cases = {
      {read_write, "quorvalent.resolve_bug", "agent:resolve"},
      {read_write, "quorvalent.annotate_bug", "agent:resolve"},
      {read_write, "quorvalent.link_pr", "agent:resolve"},
      {{}, "quorvalent.get_bugs", "agent:read"},
      {{"agent:read"}, "quorvalent.trigger_test", "agent:write"},
      {{"agent:read"}, "quorvalent.retest_bug", "agent:write"},
      // Exact members only: no prefix or case matching.
      {{"agent:READ", "agent:read:extra"}, "quorvalent.session_status", "agent:read"},
  };
  for (const Case& c : cases) {
    Config config = LoggedIn();
    config.scopes = c.scopes;
    ToolReply r = Call(config, c.tool,
                       std::string(R"({"bug_id":")") + kBug + R"(","resolution":"resolved"})");
    EXPECT_TRUE(r.is_error) << c.tool;
    EXPECT_EQ(r.text, "this token lacks required scope \"" + c.scope +
                          "\"; run 'quorvalent-proxy login' to re-consent")
        << c.tool;
  }
  EXPECT_TRUE(cloud_->Requests().empty());
}

// ---- Argument checks ---------------------------------------------------

TEST_F(AgentToolsTest, ArgumentChecksAnswerBeforeAnyCall) {
  const std::string p = kProject;
  const std::string b = kBug;
  const std::string long_sha(65, 'a');
  struct Case {
    std::string tool;
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"quorvalent.trigger_test", "{}", "project_id: missing"},
      {"quorvalent.trigger_test", R"({"project_id":5})", "project_id: missing"},
      {"quorvalent.trigger_test", "[1]", "project_id: missing"},
      {"quorvalent.trigger_test", R"({"project_id":"abc"})",
       "project_id: not a valid UUID: invalid UUID length: 3"},
      {"quorvalent.get_bugs", R"({"project_id":"x","limit":0.5})",
       "project_id: not a valid UUID: invalid UUID length: 1"},
      {"quorvalent.get_bugs", R"({"project_id":")" + p + R"(","limit":0.5})",
       "limit: must be between 1 and 200 (got 0)"},
      {"quorvalent.get_bugs", R"({"project_id":")" + p + R"(","limit":201})",
       "limit: must be between 1 and 200 (got 201)"},
      {"quorvalent.get_bugs", R"({"project_id":")" + p + R"(","limit":"-3.7"})",
       "limit: must be between 1 and 200 (got -3)"},
      {"quorvalent.get_bugs", R"({"project_id":")" + p + R"(","severity":"Critical"})",
       R"(severity: must be critical, major, or minor (got "Critical"))"},
      {"quorvalent.get_bug_detail", R"({"bug_id":"urn:uuix:)" + b + R"("})",
       R"(bug_id: not a valid UUID: invalid urn prefix: "urn:uuix:")"},
      {"quorvalent.get_bug_detail", R"({"bug_id":"7c9e6679-7425-40de-944b-e07fc1f90aeZ"})",
       "bug_id: not a valid UUID: invalid UUID format"},
      {"quorvalent.retest_bug", R"({"bug_id":""})", "bug_id: missing"},
      {"quorvalent.query_knowledge_graph", R"({"project_id":")" + p + R"("})", "query: missing"},
      {"quorvalent.session_status", "{}", "at least one of session_id or project_id is required"},
      {"quorvalent.session_status",
       R"({"session_id":")" + std::string(kSession) + R"(","project_id":"nope"})",
       "project_id: not a valid UUID: invalid UUID length: 4"},
      {"quorvalent.session_status", R"({"session_id":"s-1"})",
       "session_id: not a valid UUID: invalid UUID length: 3"},
      {"quorvalent.resolve_bug", R"({"bug_id":")" + b + R"("})", "resolution: missing"},
      {"quorvalent.resolve_bug", R"({"bug_id":")" + b + R"(","resolution":"Resolved"})",
       R"(invalid resolution: must be one of resolved, wont_fix, duplicate (got "Resolved"))"},
      {"quorvalent.resolve_bug",
       R"({"bug_id":")" + b + R"(","resolution":"resolved","commit_sha":")" + long_sha + R"("})",
       "commit_sha: too long (max 64 chars)"},
      {"quorvalent.resolve_bug",
       R"({"bug_id":")" + b + R"(","resolution":"resolved","notes":" \t\n "})",
       "notes: must not be blank"},
      {"quorvalent.annotate_bug", R"({"bug_id":")" + b + R"("})", "note: missing or blank"},
      {"quorvalent.annotate_bug", R"({"bug_id":")" + b + R"(","note":"   "})",
       "note: missing or blank"},
      {"quorvalent.link_pr", R"({"bug_id":")" + b + R"("})", "pr_url: missing"},
      {"quorvalent.link_pr",
       R"({"bug_id":")" + b + R"(","pr_url":"ftp://git.example.test/group/project/pull/12345678"})",
       R"(pr_url must start with http:// or https://, got "ftp://git.example.test/group/project/pul...")"},
      {"quorvalent.link_pr", R"({"bug_id":")" + b + R"(","pr_url":"HTTPS://git.test/pr/1"})",
       R"(pr_url must start with http:// or https://, got "HTTPS://git.test/pr/1")"},
      {"quorvalent.link_pr", R"({"bug_id":")" + b + R"(","pr_url":" https://git.test/pr/1"})",
       R"(pr_url must start with http:// or https://, got " https://git.test/pr/1")"},
      {"quorvalent.link_pr",
       R"({"bug_id":")" + b + R"(","pr_url":"https://g.test/1","commit_sha":")" + long_sha +
           R"("})",
       "commit_sha: too long (max 64 chars)"},
  };
  for (const Case& c : cases) {
    ToolReply r = Call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.args;
    EXPECT_EQ(r.text, "invalid arguments: " + c.message) << c.tool << " " << c.args;
  }
  EXPECT_TRUE(cloud_->Requests().empty());
}

// ---- Requests as sent ----------------------------------------------------

TEST_F(AgentToolsTest, EachToolSendsItsOneRequest) {
  const std::string p = kProject;
  const std::string b = kBug;
  const std::string s = kSession;
  struct Case {
    std::string tool;
    std::string args;
    std::string method;
    std::string target;
    std::string body;  // "" for none
  };
  const std::vector<Case> cases = {
      {"quorvalent.trigger_test",
       R"({"project_id":")" + p + R"(","goal":"sign up","starting_url":"https://a.test/?x=<1>"})",
       "POST", "/api/agent/sessions",
       R"({"goal":"sign up","project_id":")" + p +
           R"(","starting_url":"https://a.test/?x=\u003c1\u003e"})"},
      {"quorvalent.trigger_test", R"({"project_id":")" + p + R"(","goal":"","starting_url":7})",
       "POST", "/api/agent/sessions", R"({"project_id":")" + p + R"("})"},
      {"quorvalent.get_bugs", R"({"project_id":")" + p + R"("})", "GET",
       "/api/agent/bugs?limit=50&project_id=" + p, ""},
      {"quorvalent.get_bugs",
       R"({"project_id":")" + p +
           R"(","since":"2026-01-01T00:00:00Z","severity":"major","status":"confirmed","limit":"20"})",
       "GET",
       "/api/agent/bugs?limit=20&project_id=" + p +
           "&severity=major&since=2026-01-01T00%3A00%3A00Z&status=confirmed",
       ""},
      {"quorvalent.get_bugs", R"({"project_id":")" + p + R"(","status":"any","limit":200.9})",
       "GET", "/api/agent/bugs?limit=200&project_id=" + p, ""},
      {"quorvalent.get_bugs", R"({"project_id":")" + p + R"(","status":"","severity":""})", "GET",
       "/api/agent/bugs?limit=50&project_id=" + p, ""},
      {"quorvalent.get_bugs", R"({"project_id":")" + p + R"(","status":"Any thing","limit":true})",
       "GET", "/api/agent/bugs?limit=50&project_id=" + p + "&status=Any+thing", ""},
      // Ids reach the cloud in their canonical lowercase form.
      {"quorvalent.get_bug_detail", R"({"bug_id":"{7C9E6679-7425-40DE-944B-E07FC1F90AE7}"})", "GET",
       "/api/agent/bugs/" + b, ""},
      {"quorvalent.get_bug_detail", R"({"bug_id":"7C9E6679742540DE944BE07FC1F90AE7"})", "GET",
       "/api/agent/bugs/" + b, ""},
      {"quorvalent.retest_bug", R"({"bug_id":"URN:UUID:)" + b + R"("})", "POST",
       "/api/agent/bugs/" + b + "/retest", ""},
      {"quorvalent.query_knowledge_graph", R"({"project_id":")" + p + R"(","query":"  "})", "POST",
       "/api/agent/knowledge/query", R"({"project_id":")" + p + R"(","query":"  "})"},
      {"quorvalent.session_status", R"({"session_id":")" + s + R"(","project_id":")" + p + R"("})",
       "GET", "/api/agent/sessions/" + s, ""},
      {"quorvalent.session_status", R"({"project_id":")" + p + R"("})", "GET",
       "/api/agent/sessions/latest?project_id=" + p, ""},
      {"quorvalent.resolve_bug",
       R"({"bug_id":")" + b +
           R"(","resolution":"resolved","commit_sha":"abc123","notes":"  fixed in main\n"})",
       "POST", "/api/agent/bugs/" + b + "/resolve",
       R"({"commit_sha":"abc123","notes":"fixed in main","resolution":"resolved"})"},
      {"quorvalent.resolve_bug", R"({"bug_id":")" + b + R"(","resolution":"wont_fix","notes":""})",
       "POST", "/api/agent/bugs/" + b + "/resolve", R"({"resolution":"wont_fix"})"},
      {"quorvalent.annotate_bug", R"({"bug_id":")" + b + R"(","note":"\tlooked at it "})", "POST",
       "/api/agent/bugs/" + b + "/notes", R"({"note":"looked at it"})"},
      {"quorvalent.link_pr",
       R"({"bug_id":")" + b + R"(","pr_url":"http://git.test/pr/1","commit_sha":"deadbeef"})",
       "POST", "/api/agent/bugs/" + b + "/pr-link",
       R"({"commit_sha":"deadbeef","pr_url":"http://git.test/pr/1"})"},
      {"quorvalent.link_pr", R"({"bug_id":")" + b + R"(","pr_url":"https://git.test/pr/2"})",
       "POST", "/api/agent/bugs/" + b + "/pr-link", R"({"pr_url":"https://git.test/pr/2"})"},
  };
  for (const Case& c : cases) {
    const std::string path = c.target.substr(0, c.target.find('?'));
    cloud_->Json(path, "{}");
    const size_t before = cloud_->Requests().size();
    ToolReply r = Call(c.tool, c.args);
    EXPECT_FALSE(r.is_error) << c.tool << " " << c.args << ": " << r.text;
    std::vector<pageserver::Request> reqs = cloud_->Requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.tool << " " << c.args;
    pageserver::Request got = reqs.back();
    EXPECT_EQ(got.method, c.method) << c.args;
    EXPECT_EQ(got.target, c.target) << c.args;
    EXPECT_EQ(got.body, c.body) << c.args;
    EXPECT_EQ(got.headers["accept"], "application/json") << c.args;
    EXPECT_EQ(got.headers["authorization"], std::string("Bearer ") + kTestBearer) << c.args;
    // A content type only goes with a body.
    EXPECT_EQ(got.headers.contains("content-type"), !c.body.empty()) << c.args;
    if (!c.body.empty()) {
      EXPECT_EQ(got.headers["content-type"], "application/json");
    }
  }
}

TEST_F(AgentToolsTest, TrailingSlashesOfTheBaseAddressAreDropped) {
  cloud_->Json(std::string("/api/agent/bugs/") + kBug, "{}");
  Config config = LoggedIn();
  config.api_url = cloud_->Url("///");
  ToolReply r =
      Call(config, "quorvalent.get_bug_detail", std::string(R"({"bug_id":")") + kBug + "\"}");
  EXPECT_FALSE(r.is_error) << r.text;
  ASSERT_EQ(cloud_->Requests().size(), 1u);
  EXPECT_EQ(cloud_->Requests()[0].target, std::string("/api/agent/bugs/") + kBug);
}

// ---- What the agent sees of an answer -------------------------------------

TEST_F(AgentToolsTest, BugDetailIsShownInItsOwnKeysAndOrder) {
  // Members in another order and case, unknown members, no console errors,
  // an empty network list, and a time in its own offset.
  cloud_->Json(std::string("/api/agent/bugs/") + kBug, R"({
    "extra": {"ignored": true},
    "NETWORK_REQUESTS": [],
    "external_issue_ref": {"z": 1, "a": "<b>"},
    "reproduction": {"unparsed": "click it", "stable_path": ""},
    "bug": {"title": "Broken", "ID": "b-1", "first_seen_at": "2026-03-04T05:06:07.250+02:00",
            "confirmed": true, "severity": "major", "type": "semantic", "status": null,
            "url_path": "/cart", "more": 1},
    "screenshots": [{"url": "https://s.test/1.png"}, {"url": "https://s.test/2.png", "caption": "after"}],
    "assignee_user_id": ""
  })");
  ToolReply r = Call("quorvalent.get_bug_detail", std::string(R"({"bug_id":")") + kBug + "\"}");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.text, R"({
  "bug": {
    "id": "b-1",
    "type": "semantic",
    "severity": "major",
    "title": "Broken",
    "first_seen_at": "2026-03-04T05:06:07.25+02:00",
    "confirmed": true,
    "url_path": "/cart"
  },
  "reproduction": {
    "unparsed": "click it"
  },
  "screenshots": [
    {
      "url": "https://s.test/1.png"
    },
    {
      "url": "https://s.test/2.png",
      "caption": "after"
    }
  ],
  "console_errors": null,
  "network_requests": [],
  "external_issue_ref": {
    "a": "\u003cb\u003e",
    "z": 1
  }
})");
}

TEST_F(AgentToolsTest, EmptyAnswerShowsTheEmptyRecord) {
  cloud_->Json(std::string("/api/agent/sessions/") + kSession, "");
  ToolReply r =
      Call("quorvalent.session_status", std::string(R"({"session_id":")") + kSession + "\"}");
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, R"({
  "session_id": "",
  "status": "",
  "steps_taken": 0,
  "cost_usd": 0,
  "started_at": "0001-01-01T00:00:00Z",
  "bug_count": 0
})");
}

TEST_F(AgentToolsTest, SessionStatusKeepsEndTimeAndCost) {
  cloud_->Json("/api/agent/sessions/latest", R"({"session_id":"s","status":"done",
    "steps_taken":12,"cost_usd":0.125,"started_at":"2026-01-02T03:04:05Z",
    "ended_at":"2026-01-02T03:14:05.000000001Z","bug_count":2,"auth_outcome":"ok"})");
  ToolReply r =
      Call("quorvalent.session_status", std::string(R"({"project_id":")") + kProject + "\"}");
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, R"({
  "session_id": "s",
  "status": "done",
  "steps_taken": 12,
  "cost_usd": 0.125,
  "started_at": "2026-01-02T03:04:05Z",
  "ended_at": "2026-01-02T03:14:05.000000001Z",
  "bug_count": 2,
  "auth_outcome": "ok"
})");
}

TEST_F(AgentToolsTest, WriteToolsPutTheirSummaryAboveTheAnswer) {
  const std::string b = kBug;
  const std::string answer =
      R"({"bug":{"bug":{"id":"b","status":"resolved","first_seen_at":"2026-01-02T03:04:05Z"}},"audit_id":"au-9"})";
  cloud_->Json("/api/agent/bugs/" + b + "/resolve", answer);
  cloud_->Json("/api/agent/bugs/" + b + "/notes", answer);
  cloud_->Json("/api/agent/bugs/" + b + "/pr-link", answer);
  const std::string shown = R"({
  "bug": {
    "bug": {
      "id": "b",
      "type": "",
      "severity": "",
      "title": "",
      "first_seen_at": "2026-01-02T03:04:05Z",
      "confirmed": false,
      "status": "resolved"
    },
    "reproduction": {},
    "screenshots": null,
    "console_errors": null,
    "network_requests": null
  },
  "audit_id": "au-9"
})";
  struct Case {
    std::string tool;
    std::string args;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"quorvalent.resolve_bug", R"({"bug_id":")" + b + R"(","resolution":"duplicate"})",
       "Bug " + b + " resolved (duplicate). status=resolved, audit=au-9"},
      {"quorvalent.annotate_bug", R"({"bug_id":")" + b + R"(","note":"n"})",
       "Note appended to bug " + b + " (audit=au-9)"},
      {"quorvalent.link_pr", R"({"bug_id":")" + b + R"(","pr_url":"https://g.test/1"})",
       "PR linked to bug " + b + " (audit=au-9)"},
  };
  for (const Case& c : cases) {
    ToolReply r = Call(c.tool, c.args);
    EXPECT_FALSE(r.is_error) << c.tool;
    EXPECT_EQ(r.text, c.summary + "\n\n---\n" + shown) << c.tool;
  }
}

// ---- Failures ------------------------------------------------------------

TEST_F(AgentToolsTest, RefusedStatusesGiveTheirTexts) {
  const std::string long_body(600, 'x');
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {401, R"({"error":"bad token"})", std::string(kText401)},
      {402, "", std::string(kText402)},
      {403, "nope", std::string(kText403)},
      {404, R"({"detail":"no such bug"})",
       "cloud returned 404 (not found). Check the resource ID."},
      {500, "boom", "cloud error: cloud returned HTTP 500: boom"},
      {422, R"({"detail":"bad"})", R"(cloud error: cloud returned HTTP 422: {"detail":"bad"})"},
      {503, long_body,
       "cloud error: cloud returned HTTP 503: " + std::string(512, 'x') + "\xE2\x80\xA6"},
      {400, std::string(512, 'y'),
       "cloud error: cloud returned HTTP 400: " + std::string(512, 'y')},
  };
  const std::string path = std::string("/api/agent/bugs/") + kBug;
  for (const Case& c : cases) {
    cloud_->Json(path, c.body, c.status);
    ToolReply r = Call("quorvalent.get_bug_detail", std::string(R"({"bug_id":")") + kBug + "\"}");
    EXPECT_TRUE(r.is_error) << c.status;
    EXPECT_EQ(r.text, c.text) << c.status;
  }
}

// A cloud that asks the agent to come back later says when, in seconds or
// as a date, and the agent hears it (bounded); a value that is neither adds
// nothing.
TEST_F(AgentToolsTest, ARefusalsRetryAfterIsNamedInTheText) {
  struct Case {
    int status;
    std::string retry_after;
    std::string text;
  };
  const std::string soon = FormatHTTPDate(std::chrono::system_clock::now() + std::chrono::hours(2));
  const std::vector<Case> cases = {
      {429, "30",
       "cloud error: cloud returned HTTP 429: slow down (the cloud asks to wait 30s before trying "
       "again)"},
      {503, "86400",
       "cloud error: cloud returned HTTP 503: slow down (the cloud asks to wait 10m0s before "
       "trying again)"},
      {429, soon,
       "cloud error: cloud returned HTTP 429: slow down (the cloud asks to wait 10m0s before "
       "trying again)"},
      {429, "whenever", "cloud error: cloud returned HTTP 429: slow down"},
      {500, "30", "cloud error: cloud returned HTTP 500: slow down"},
  };
  const std::string path = std::string("/api/agent/bugs/") + kBug;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    cloud_->Handle(path, [&c](const pageserver::Request&) {
      pageserver::Reply reply;
      reply.status = c.status;
      reply.content_type = "text/plain";
      reply.headers = {{"Retry-After", c.retry_after}};
      reply.body = "slow down";
      return reply;
    });
    ToolReply r = Call("quorvalent.get_bug_detail", std::string(R"({"bug_id":")") + kBug + "\"}");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(AgentToolsTest, AnswersThatDoNotDecodeAreCallFailures) {
  struct Case {
    std::string body;
    std::string text;  // a prefix when it ends with "*"
  };
  const std::vector<Case> cases = {
      {"not json", "cloud call failed: decode body: *"},
      {R"({"session_id": 5})",
       "cloud call failed: decode body: json: cannot unmarshal number into field "
       "SessionStatus.session_id of type string"},
      {R"({"steps_taken": 1.5})",
       "cloud call failed: decode body: json: cannot unmarshal number 1.5 into field "
       "SessionStatus.steps_taken of type int"},
      {R"({"bug_count": 3.0})",
       "cloud call failed: decode body: json: cannot unmarshal number 3 into field "
       "SessionStatus.bug_count of type int"},
      {R"({"cost_usd": "0.5"})",
       "cloud call failed: decode body: json: cannot unmarshal string into field "
       "SessionStatus.cost_usd of type float64"},
      {R"({"started_at": "yesterday"})",
       "cloud call failed: decode body: json: field "
       "SessionStatus.started_at: parsing time *"},
      {R"({"started_at": 1700000000})",
       "cloud call failed: decode body: json: cannot unmarshal "
       "number into field SessionStatus.started_at: not a JSON "
       "string"},
      {"[1, 2]",
       "cloud call failed: decode body: json: cannot unmarshal array into value of type "
       "SessionStatus"},
  };
  const std::string path = std::string("/api/agent/sessions/") + kSession;
  for (const Case& c : cases) {
    cloud_->Json(path, c.body);
    ToolReply r =
        Call("quorvalent.session_status", std::string(R"({"session_id":")") + kSession + "\"}");
    EXPECT_TRUE(r.is_error) << c.body;
    if (c.text.ends_with("*")) {
      EXPECT_THAT(r.text, StartsWith(c.text.substr(0, c.text.size() - 1))) << c.body;
    } else {
      EXPECT_EQ(r.text, c.text) << c.body;
    }
  }
  // A wrong type deep inside a list fails the whole answer too.
  cloud_->Json(std::string("/api/agent/bugs/") + kBug,
               R"({"network_requests":[{"method":"GET","status":"200"}]})");
  ToolReply r = Call("quorvalent.get_bug_detail", std::string(R"({"bug_id":")") + kBug + "\"}");
  EXPECT_EQ(r.text,
            "cloud call failed: decode body: json: cannot unmarshal string into field "
            "NetworkEntry.status of type int");
}

TEST_F(AgentToolsTest, RefusedTransitionShowsTheAllowedStatuses) {
  const std::string b = kBug;
  const std::string path = "/api/agent/bugs/" + b + "/resolve";
  const std::string args = R"({"bug_id":")" + b + R"(","resolution":"resolved"})";
  const std::string pad(600, ' ');
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"detail":{"reason":"illegal_transition","current":"n\"ew","allowed":["triaged","confirmed"]}})",
       R"(Bug is in status "n\"ew"; allowed next: [triaged confirmed]. Confirm or triage before retrying.)"},
      {R"({"detail":{"reason":"illegal_transition","current":"new"}})",
       R"(Bug is in status "new"; allowed next: []. Confirm or triage before retrying.)"},
      {R"({"detail":{"reason":"stale","current":"new","allowed":[]}})",
       R"(cloud error: cloud returned HTTP 422: {"detail":{"reason":"stale","current":"new","allowed":[]}})"},
      {R"({"detail":{"reason":"illegal_transition","current":1}})",
       R"(cloud error: cloud returned HTTP 422: {"detail":{"reason":"illegal_transition","current":1}})"},
      {R"({"detail":"illegal_transition"})",
       R"(cloud error: cloud returned HTTP 422: {"detail":"illegal_transition"})"},
  };
  for (const Case& c : cases) {
    cloud_->Json(path, c.body, 422);
    ToolReply r = Call("quorvalent.resolve_bug", args);
    EXPECT_TRUE(r.is_error) << c.body;
    EXPECT_EQ(r.text, c.text) << c.body;
  }
  // Cut to 512 bytes before it is read, a long refusal is never a transition.
  const std::string long_body =
      R"({"detail":{"reason":"illegal_transition","current":"new","allowed":["a"]}})" + pad;
  cloud_->Json(path, long_body, 422);
  ToolReply r = Call("quorvalent.resolve_bug", args);
  EXPECT_THAT(r.text, StartsWith("cloud error: cloud returned HTTP 422: {\"detail\""));
  EXPECT_THAT(r.text, ::testing::EndsWith("\xE2\x80\xA6"));
  // The other write tools know nothing of transitions.
  cloud_->Json("/api/agent/bugs/" + b + "/notes", cases[0].body, 422);
  r = Call("quorvalent.annotate_bug", R"({"bug_id":")" + b + R"(","note":"x"})");
  EXPECT_THAT(r.text, StartsWith("cloud error: cloud returned HTTP 422: "));
}

TEST_F(AgentToolsTest, RefusedPRLinkShowsTheCloudsReason) {
  const std::string b = kBug;
  const std::string path = "/api/agent/bugs/" + b + "/pr-link";
  const std::string args = R"({"bug_id":")" + b + R"(","pr_url":"https://g.test/1"})";
  cloud_->Json(path, R"({"detail":"not a pull request"})", 422);
  ToolReply r = Call("quorvalent.link_pr", args);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, R"(PR link rejected: {"detail":"not a pull request"})");

  cloud_->Json(path, std::string(513, 'z'), 422);
  r = Call("quorvalent.link_pr", args);
  EXPECT_EQ(r.text, "PR link rejected: " + std::string(512, 'z') + "\xE2\x80\xA6");

  cloud_->Json(path, "gone", 404);
  r = Call("quorvalent.link_pr", args);
  EXPECT_EQ(r.text, kText404);
}

TEST_F(AgentToolsTest, OnlyTheFirst64KiBOfAnAnswerAreRead) {
  const std::string path = std::string("/api/agent/bugs/") + kBug;
  const std::string args = std::string(R"({"bug_id":")") + kBug + "\"}";
  cloud_->Json(path, R"({"summary":")" + std::string(65536 - 20, 's') + R"("})");
  ToolReply r = Call("quorvalent.get_bug_detail", args);
  EXPECT_FALSE(r.is_error) << r.text.substr(0, 200);

  cloud_->Json(path, R"({"summary":")" + std::string(70000, 's') + R"("})");
  r = Call("quorvalent.get_bug_detail", args);
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, StartsWith("cloud call failed: decode body: "));
}

TEST_F(AgentToolsTest, CallEndsWithTheToolCallsContext) {
  const std::string path = std::string("/api/agent/bugs/") + kBug;
  cloud_->Slow(path, "{}", std::chrono::seconds(10));
  auto server = NewServer(LoggedIn());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto raw = server->HandleMessage(
      ctx, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
           R"("quorvalent.get_bug_detail","arguments":{"bug_id":")" +
               std::string(kBug) + R"("}}})");
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(std::chrono::seconds(5)));
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, HasSubstr("cloud call failed: http: "));
  EXPECT_THAT(*raw, HasSubstr("context deadline exceeded"));
}

// One tools/call request with `id`.
std::string ToolCallMessage(int id, const std::string& tool, const std::string& args_json) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args_json +
         "}}";
}

// A cloud that accepts connections and never answers: the listening socket
// takes them into its backlog, and nothing ever reads a request.
class SilentCloud {
 public:
  SilentCloud() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentCloud() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(AgentToolsTest, CallsToACloudThatNeverAnswersEndAtTheirDeadline) {
  SilentCloud silent;
  Config config = LoggedIn();
  config.api_url = silent.Url();
  config.call_timeout = std::chrono::milliseconds(300);
  auto server = NewServer(config);
  // More calls than the stdio transport has workers, all at once: none may
  // wait on another.
  std::vector<std::thread> threads;
  std::vector<std::string> replies(6);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto raw = server->HandleMessage(
          Context::Background(),
          ToolCallMessage(i, "quorvalent.get_bugs",
                          std::string(R"({"project_id":")") + kProject + "\"}"));
      if (raw) replies[i] = *raw;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(std::chrono::seconds(20)));
  for (const std::string& raw : replies) {
    EXPECT_THAT(raw, HasSubstr("\"isError\":true")) << raw;
    EXPECT_THAT(raw, HasSubstr("cloud call failed: http: no answer from the cloud within 300ms; "
                               "try again later (QUORVALENT_AGENT_TIMEOUT sets this limit)"))
        << raw;
  }

  // The caller's own cancellation still reads as such, not as the deadline.
  config.call_timeout = std::chrono::seconds(30);
  server = NewServer(config);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto raw = server->HandleMessage(
      ctx, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
           R"("quorvalent.get_bug_detail","arguments":{"bug_id":")" +
               std::string(kBug) + R"("}}})");
  cancel();
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, HasSubstr("context deadline exceeded"));
  EXPECT_THAT(*raw, Not(HasSubstr("no answer from the cloud")));
}

TEST_F(AgentToolsTest, ResultsBeyondOneMiBAreRefused) {
  const std::string path = std::string("/api/agent/bugs/") + kBug;
  const std::string args = std::string(R"({"bug_id":")") + kBug + "\"}";
  // Nesting costs little in the answer and a lot once indented: 3,000
  // levels are about 21 KB on the wire and many megabytes as indented text.
  auto nested = [](int depth) {
    std::string v;
    for (int i = 0; i < depth; ++i) v += R"({"a":)";
    v += "1";
    for (int i = 0; i < depth; ++i) v += "}";
    return R"({"bug":{"id":"b"},"external_issue_ref":)" + v + "}";
  };
  cloud_->Json(path, nested(3000));
  ToolReply r = Call("quorvalent.get_bug_detail", args);
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, StartsWith("cloud answer too large to show: "));
  EXPECT_THAT(r.text, HasSubstr("the limit is 1048576 bytes"));

  cloud_->Json(path, nested(100));
  r = Call("quorvalent.get_bug_detail", args);
  EXPECT_FALSE(r.is_error) << r.text.substr(0, 200);
}

// A client whose every request fails with the given error.
class FailingClient : public httpclient::Client {
 public:
  explicit FailingClient(Error err) : err_(std::move(err)) {}
  Result<httpclient::Response> Do(const Context&, const httpclient::Request&) override {
    return Err(err_);
  }

 private:
  Error err_;
};

TEST_F(AgentToolsTest, TransportFailures) {
  const std::string args = std::string(R"({"bug_id":")") + kBug + "\"}";
  Config config = LoggedIn();

  // A rejected refresh token, however the transport wrapped it, asks for a
  // new login instead of reading as a failed call.
  config.http_client = std::make_shared<FailingClient>(
      Wrap(Wrap(Error(auth::kErrReLoginRequired), "refresh"), "Get \"x\""));
  ToolReply r = Call(config, "quorvalent.get_bug_detail", args);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            "stored login is no longer valid; run 'quorvalent-proxy login' to authenticate");

  config.http_client = std::make_shared<FailingClient>(Error("Get \"x\": connection reset"));
  r = Call(config, "quorvalent.get_bug_detail", args);
  EXPECT_EQ(r.text, "cloud call failed: http: Get \"x\": connection reset");

  // A real refused connection.
  config = LoggedIn();
  config.api_url = "http://127.0.0.1:" + std::to_string(pageserver::ClosedPort());
  r = Call(config, "quorvalent.get_bug_detail", args);
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, StartsWith("cloud call failed: http: Get \"" + config.api_url +
                                 "/api/agent/bugs/" + kBug + "\": "));

  // An address without a scheme is never guessed to be plain http.
  config.api_url = "api.test";
  r = Call(config, "quorvalent.get_bug_detail", args);
  EXPECT_EQ(r.text, std::string("cloud call failed: http: Get \"api.test/api/agent/bugs/") + kBug +
                        "\": unsupported protocol scheme \"\"");
  config.api_url = "ftp://" + cloud_->Url("").substr(7);
  r = Call(config, "quorvalent.get_bug_detail", args);
  EXPECT_THAT(r.text, ::testing::EndsWith(": unsupported protocol scheme \"ftp\""));
  config.api_url = "HTTP://" + cloud_->Url("").substr(7);
  cloud_->Json(std::string("/api/agent/bugs/") + kBug, "{}");
  r = Call(config, "quorvalent.get_bug_detail", args);
  EXPECT_FALSE(r.is_error) << r.text;

  // An address no request can be built from.
  config.api_url = "http://127.0.0.1\n";
  r = Call(config, "quorvalent.get_bug_detail", args);
  EXPECT_THAT(r.text, StartsWith("cloud call failed: build request: "));
  EXPECT_THAT(r.text, HasSubstr("invalid control character in URL"));
}

TEST_F(AgentToolsTest, ConcurrentCallsShareOneClient) {
  cloud_->Json(std::string("/api/agent/bugs/") + kBug, R"({"bug":{"id":"b"}})");
  auto server = NewServer(LoggedIn());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      auto raw = server->HandleMessage(
          Context::Background(), ToolCallMessage(i, "quorvalent.get_bug_detail",
                                                 std::string(R"({"bug_id":")") + kBug + "\"}"));
      if (raw && raw->find("\\\"id\\\": \\\"b\\\"") != std::string::npos) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(cloud_->Requests().size(), 5u);
}

}  // namespace
}  // namespace qv::agent
