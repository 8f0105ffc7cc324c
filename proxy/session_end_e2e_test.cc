// How sessions end, as the History and live pages of the real service show
// it across restarts: a session whose service was killed outright ends, at
// the next start, at its last event and marked interrupted; one whose
// service stopped on a signal ended then. Neither stays "active".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "proxy/base/context.h"
#include "proxy/base/query.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/lib/sqlite/sqlite.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/servicerun/service_run.h"
#include "proxy/testing/support/wait.h"

namespace qv {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "session-end-token-0123456789abcdefghijklmno";

class SessionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = fakebroker::Broker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    cloud_ = std::make_unique<servicerun::Cloud>(*broker_);
    dir_ = std::filesystem::temp_directory_path() / ("qv-session-end-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    opts_.data_dir = dir_.string();
    opts_.webui_port = pageserver::ClosedPort();
    opts_.webui_token = kToken;
  }
  void TearDown() override {
    service_.reset();
    broker_->Stop();
    std::filesystem::remove_all(dir_);
  }

  void StartService(int connection) {
    auto s = servicerun::Service::Start(*broker_, opts_);
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
    ASSERT_TRUE(broker_->WaitForConnections(connection, seconds(30))) << service_->Output();
  }

  // A session with one recorded action, written through to the history
  // file (the service writes its history off the tool calls).
  void RunSession(const std::string& id) {
    ASSERT_TRUE(cloud_->StartSession(id, "shop", ""));
    bool is_error = false;
    auto r = cloud_->Tool("scoutrix.record_action", R"({"action_type":"click"})", &is_error);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(is_error) << *r;
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return Column(id, "step_count") == "1"; }, seconds(20)))
        << service_->Output();
  }

  // One column of the session's row in the history file, "" without one.
  std::string Column(const std::string& id, const std::string& column) {
    auto db = sqlite::Db::Open((dir_ / "sessions.db").string(), {.read_only = true});
    if (!db) return "";
    auto st = db->Prepare("SELECT COALESCE(" + column + ", 'NULL') FROM sessions WHERE id = ?");
    if (!st || !st->BindAll({std::string_view(id)})) return "";
    auto row = st->Step();
    if (!row || !*row) return "";
    return st->ColumnText(0);
  }

  std::string Page(const std::string& path) {
    httpclient::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(opts_.webui_port) + path;
    req.headers = {{"X-Quorvalent-Token", kToken}};
    auto res = httpclient::NewCurlClient()->Do(Context::Background(), req);
    EXPECT_TRUE(res) << res.error().message();
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return res->body;
  }

  std::unique_ptr<fakebroker::Broker> broker_;
  std::unique_ptr<servicerun::Cloud> cloud_;
  std::filesystem::path dir_;
  servicerun::Options opts_;
  std::unique_ptr<servicerun::Service> service_;
};

TEST_F(SessionEndTest, AKilledServiceLeavesItsSessionInterruptedAndAStoppedOneEnded) {
  StartService(1);
  RunSession("killed-1");
  const std::string last_event = Column("killed-1", "last_event_at");
  ASSERT_NE(last_event, "NULL");
  // Nothing of the service gets to end its session.
  ASSERT_EQ(::kill(service_->pid(), SIGKILL), 0);
  EXPECT_EQ(service_->Stop(seconds(20)), 128 + SIGKILL);
  EXPECT_EQ(Column("killed-1", "ended_at"), "NULL");

  StartService(2);
  EXPECT_EQ(Column("killed-1", "ended_at"), last_event);
  EXPECT_EQ(Column("killed-1", "end_reason"), "interrupted");
  RunSession("stopped-2");
  EXPECT_EQ(service_->Stop(seconds(20)), 0);

  StartService(3);
  EXPECT_EQ(Column("stopped-2", "end_reason"), "");
  const std::string history = Page("/sessions");
  EXPECT_THAT(history, Not(HasSubstr("<td>active</td>"))) << history;
  // Each session's row of the table, from its id to the row's end.
  auto row = [&](const std::string& id) {
    const size_t at = history.find("<code>" + id + "</code>");
    return at == std::string::npos ? "" : history.substr(at, history.find("</tr>", at) - at);
  };
  EXPECT_THAT(row("killed-1"), HasSubstr(">interrupted</span> <time")) << history;
  EXPECT_THAT(row("stopped-2"), HasSubstr("<td>ended <time")) << history;
  struct Live {
    const char* id;
    const char* says;
  };
  for (const Live& l : {Live{"killed-1", "This session was interrupted: the service stopped"},
                        Live{"stopped-2", "This session ended <time"}}) {
    SCOPED_TRACE(l.id);
    const std::string live = Page("/session/" + QueryEscape(l.id));
    EXPECT_THAT(live, HasSubstr(l.says));
    EXPECT_THAT(live, HasSubstr(R"(<a href="/sessions">History</a>)"));
    EXPECT_THAT(live, Not(HasSubstr("Idle — waiting")));
  }
  EXPECT_EQ(service_->Stop(seconds(20)), 0);
}

}  // namespace
}  // namespace qv
