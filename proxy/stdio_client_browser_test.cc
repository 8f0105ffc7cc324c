// The stdio mode end to end: a real MCP client (the official TypeScript SDK,
// installed by ./dev from proxy/testing/mcpclient) starts the program,
// lists its tools and drives a loopback page through the real worker and
// Chromium; the test then reads what landed in the two databases.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/lib/sqlite/sqlite.h"
#include "proxy/testing/support/browser_required.h"
#include "proxy/testing/support/programs.h"

namespace qv {
namespace {

using testsupport::BuildPath;

int64_t Count(const std::string& db_path, const std::string& sql) {
  auto db = sqlite::Db::Open(db_path);
  EXPECT_TRUE(db.has_value()) << db_path;
  if (!db) return -1;
  auto st = db->Prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return -1;
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return st->ColumnInt64(0);
}

// Runs `script` of the test client against the program with `dir` as its
// folder and returns what it printed; `exit_status` gets its exit status.
std::string RunClient(const std::string& script, const std::string& dir, int* exit_status) {
  const std::string client_dir = BuildPath("testing/mcpclient");
  SpawnOptions o;
  o.argv = {testsupport::DriverNode(), client_dir + "/" + script, BuildPath("bin/quorvalent-proxy"),
            dir + "/data"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!kv.starts_with("TMPDIR=") && !kv.starts_with("QUORVALENT_VESKARN=")) env.emplace_back(kv);
  }
  env.push_back("TMPDIR=" + dir);
  env.push_back("QUORVALENT_CHROMIUM_PATH=/usr/bin/chromium");
  o.env = env;
  o.stdout_mode = SpawnOptions::Stdio::kPipe;
  auto child = Spawn(o);
  EXPECT_TRUE(child.has_value()) << child.error().message();
  if (!child) return "";
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(child->stdout_fd, buf, sizeof(buf))) > 0) out.append(buf, n);
  CloseFd(child->stdout_fd);
  auto status = WaitPid(child->pid);
  KillGroup(child->pid, SIGKILL);
  *exit_status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return out;
}

// Each test runs one script of the test client in a folder of its own.
class StdioClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string client_dir = BuildPath("testing/mcpclient");
    QV_SKIP_OR_FAIL_WITHOUT(
        std::filesystem::exists(client_dir + "/node_modules/@modelcontextprotocol/sdk")
            ? testsupport::BrowserMissing()
            : "the test MCP client is not installed in " + client_dir +
                  " (./dev test installs it)");
    IgnoreSigpipe();
    char tmpl[] = "/tmp/qv-stdio-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // What `script` printed, once it ended well; null otherwise (the test has
  // failed then).
  json::Value Run(const std::string& script) {
    int status = -1;
    const std::string out = RunClient(script, dir_, &status);
    EXPECT_EQ(status, 0) << out;
    auto seen = json::Parse(out);
    EXPECT_TRUE(seen.has_value()) << out;
    if (!seen || !seen->is_object()) return json::Value();
    EXPECT_EQ(seen->Find("error"), nullptr) << out;
    if (seen->Find("error") != nullptr) return json::Value();
    return *seen;
  }

  std::string dir_;
};

TEST_F(StdioClientTest, OfficialClientDrivesAPage) {
  const json::Value seen_value = Run("client.mjs");
  ASSERT_TRUE(seen_value.is_object());
  const json::Value* seen = &seen_value;
  const std::string out = json::Encode(seen_value);
  EXPECT_EQ(seen->Find("tools")->as_array().size(), 28u);
  for (const char* step : {"navigate", "snapshot", "click", "register_page"}) {
    const json::Value* r = seen->Find(step);
    ASSERT_NE(r, nullptr) << step;
    EXPECT_FALSE(r->Find("isError")->as_bool()) << step << ": " << out;
  }
  EXPECT_NE(seen->Find("ref")->as_string(), "") << out;

  const std::string knowledge = dir_ + "/data/projects/demo/scoutrix.db";
  const std::string url = seen->Find("url")->as_string();
  EXPECT_EQ(Count(knowledge, "SELECT COUNT(*) FROM pages WHERE url = '" + url + "'"), 1);
  EXPECT_EQ(Count(knowledge, "SELECT COUNT(*) FROM sessions"), 1);
  // The stdio mode has no session id: its observations are kept under the
  // empty one, and no history session row is written.
  const std::string history = dir_ + "/data/sessions.db";
  EXPECT_EQ(Count(history,
                  "SELECT COUNT(*) FROM observations WHERE session_id = '' "
                  "AND tool = 'chrome.click' AND outcome = 'success'"),
            1);
  EXPECT_EQ(Count(history, "SELECT COUNT(*) FROM sessions"), 0);
}

// At the edges of what the official client takes, every answer fits it and
// the connection (with the session, the browser and its logins) goes on:
// a full-page screenshot of photo-like pixels is refused with how to get a
// smaller one while the viewport's is sent, a 12 MiB evaluate result is cut
// with a notice, an unknown wait state is refused naming the known ones,
// and a long wait is pinged during, then cancelled, without an answer and
// without holding the page.
TEST_F(StdioClientTest, AnswersFitTheOfficialClientAndCancelsFreeThePage) {
  const json::Value seen_value = Run("limits.mjs");
  ASSERT_TRUE(seen_value.is_object());
  const json::Value* seen = &seen_value;
  const std::string out = json::Encode(seen_value);
  EXPECT_FALSE(seen->Find("navigate")->Find("isError")->as_bool()) << out;

  const json::Value& full = *seen->Find("full_page");
  EXPECT_TRUE(full.Find("isError")->as_bool()) << out;
  EXPECT_TRUE(full.Find("images")->as_array().empty());
  EXPECT_NE(full.Find("text")->as_string().find("screenshot too large to send: 1280x3"),
            std::string::npos)
      << out;
  EXPECT_NE(full.Find("text")->as_string().find("full_page false"), std::string::npos);
  const json::Value& view = *seen->Find("viewport");
  EXPECT_FALSE(view.Find("isError")->as_bool()) << out;
  ASSERT_EQ(view.Find("images")->as_array().size(), 1u) << out;
  EXPECT_GT(view.Find("images")->as_array()[0].as_int(), 1 << 20) << "photo-like, not blank";

  const json::Value& eval = *seen->Find("evaluate");
  EXPECT_FALSE(eval.Find("isError")->as_bool()) << out;
  EXPECT_TRUE(eval.Find("truncated")->as_bool()) << out;
  EXPECT_EQ(eval.Find("result_bytes")->as_int(), 12 << 20);
  EXPECT_NE(eval.Find("notice")->as_string().find("were left out"), std::string::npos);

  const json::Value& wait = *seen->Find("wait_unknown");
  EXPECT_TRUE(wait.Find("isError")->as_bool());
  EXPECT_EQ(wait.Find("text")->as_string(),
            "wait_for: state must be one of visible, hidden, attached, detached, got \"enabled\"");

  EXPECT_EQ(seen->Find("ping")->as_string(), "ok");
  EXPECT_EQ(seen->Find("cancelled")->as_string(), "cancelled");
  const json::Value& after = *seen->Find("after");
  EXPECT_FALSE(after.Find("isError")->as_bool()) << out;
  EXPECT_NE(after.Find("text")->as_string().find("\"result\":42"), std::string::npos) << out;
  EXPECT_EQ(seen->Find("tools")->as_int(), 28);
}

// Pages that make answers grow, driven with the official client: every
// answer stays inside the one bound of text and every call inside its own
// (the default calls' 55 s, inside the client's minute). Effects alike are
// told once with how many more there were and listed by a few; a 1.9 MB
// address is shown cut in every answer; typing whose delays cannot fit a
// call is refused at once with what fits, and the next call is answered.
TEST_F(StdioClientTest, EveryAnswerFitsOneBoundAndEveryCallItsOwn) {
  const json::Value seen = Run("bounds.mjs");
  ASSERT_TRUE(seen.is_object());
  const std::string out = json::Encode(seen);
  std::map<std::string, json::Value> calls;
  for (const json::Value& c : seen.Find("calls")->as_array()) {
    const std::string label = c.Find("label")->as_string();
    SCOPED_TRACE(label);
    EXPECT_LE(c.Find("bytes")->as_int(), 512 * 1024) << c.Find("text")->as_string();
    EXPECT_LT(c.Find("ms")->as_int(), 55000);
    calls[label] = c;
  }
  ASSERT_EQ(calls.size(), 14u) << out;
  auto text = [&](const std::string& label) { return calls[label].Find("text")->as_string(); };
  auto field = [&](const std::string& label, const std::string& key) {
    const json::Value* j = calls[label].Find("json");
    const json::Value* f = j && j->is_object() ? j->Find(key) : nullptr;
    return f ? *f : json::Value();
  };
  for (const std::string label : {"navigate", "burst", "big_dialogs", "console", "push_state",
                                  "after_push", "click_after_push"}) {
    EXPECT_FALSE(calls[label].Find("isError")->as_bool()) << label << ": " << text(label);
  }
  // Not one of the page's requests reached the server.
  EXPECT_EQ(seen.Find("posts_received")->as_int(), 0);
  // All 300 are counted: ten listed, the rest in the count, and the
  // notice tells the first and how many more.
  EXPECT_EQ(json::Encode(field("burst", "refused_requests").Find("length") != nullptr
                             ? *field("burst", "refused_requests").Find("length")
                             : json::Value()),
            "10")
      << text("burst");
  EXPECT_EQ(json::Encode(field("burst", "refused_requests_more")), "290") << text("burst");
  const std::string notice = json::Encode(field("burst", "notice"));
  EXPECT_NE(notice.find("more POST requests were refused the same way, like the first"),
            std::string::npos)
      << notice;
  EXPECT_NE(notice.find("more refused requests of this action are not listed"), std::string::npos)
      << notice;
  EXPECT_TRUE(field("burst", "observed_interaction").is_object());
  EXPECT_EQ(field("burst", "observed_interaction").Find("refused_requests"), nullptr);
  EXPECT_EQ(json::Encode(field("big_dialogs", "dismissed_dialogs_more")), "30");
  EXPECT_NE(json::Encode(field("big_dialogs", "notice"))
                .find("39 more confirm dialogs were dismissed the same way, like the first"),
            std::string::npos)
      << text("big_dialogs");
  // The click that could not wait for its page's 2,000 dialogs fails, and
  // its text says once what happened meanwhile.
  EXPECT_TRUE(calls["many_dialogs"].Find("isError")->as_bool());
  EXPECT_NE(text("many_dialogs").find("(meanwhile: A confirm dialog"), std::string::npos);
  EXPECT_NE(text("many_dialogs").find("more confirm dialogs were dismissed the same way"),
            std::string::npos)
      << text("many_dialogs");
  // The address is kept by the page; each answer shows its beginning and
  // its length.
  EXPECT_GT(field("push_state", "result").number(), 1.9e6);
  for (const std::string label : {"push_state", "after_push", "click_after_push"}) {
    EXPECT_LT(calls[label].Find("bytes")->as_int(), 64 * 1024) << label;
    EXPECT_NE(text(label).find("bytes in all]"), std::string::npos) << text(label);
  }
  struct Typing {
    std::string label;
    std::string says;
    std::string after;
    std::string after_result;
  };
  const Typing typing[] = {
      {"type_100000", "a delay_ms of at most 2000 fits this text", "after_100000", "2"},
      {"type_1e308", "comes to more typing than any call can hold", "after_1e308", "4"},
      {"type_50", "or at most 400 characters per call at this delay", "after_50", "0"},
  };
  for (const Typing& t : typing) {
    EXPECT_TRUE(calls[t.label].Find("isError")->as_bool()) << text(t.label);
    EXPECT_NE(text(t.label).find(t.says), std::string::npos) << text(t.label);
    EXPECT_FALSE(calls[t.after].Find("isError")->as_bool()) << text(t.after);
    EXPECT_EQ(json::Encode(field(t.after, "result")), t.after_result) << text(t.after);
  }
}

}  // namespace
}  // namespace qv
