// What the store's tests share: a fresh data directory per test, a clock
// that moves only when told, and a few readers that look at the file with a
// second connection of their own.
#ifndef QV_TESTING_SUPPORT_KNOWLEDGE_STORE_FIXTURE_H_
#define QV_TESTING_SUPPORT_KNOWLEDGE_STORE_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/context.h"
#include "proxy/base/json.h"
#include "proxy/knowledge/store.h"
#include "proxy/lib/sqlite/sqlite.h"

namespace qv::knowledge {

// 2026-01-02T03:04:05Z
inline SystemTime TestEpoch() { return SystemTime(std::chrono::seconds(1767323045)); }

inline AppContext MakeAppContext(std::string_view json_text) {
  auto v = json::Parse(json_text);
  EXPECT_TRUE(v) << json_text;
  return std::make_shared<const json::Value>(v ? *v : json::Value());
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_knowledge_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (auto& s : stores_) IgnoreError(s->Close());  // a test that cares closes its own
    std::filesystem::remove_all(dir_);
  }

  std::string DBPath(std::string_view project = "p1") const {
    return dir_ + "/projects/" + std::string(project) + "/scoutrix.db";
  }

  std::shared_ptr<Store> OpenStore(AppContext app = nullptr, std::string_view project = "p1") {
    auto s = Open(dir_, project, "goal", "", std::move(app), clock_);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    stores_.push_back(*s);
    return *s;
  }

  // A second connection for looking at what the store wrote.
  sqlite::Db Peek(std::string_view project = "p1") const {
    auto db = sqlite::Db::Open(DBPath(project));
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
  }

  // The rows of `sql` as maps (values as text, NULL as "<null>").
  std::vector<std::map<std::string, std::string>> Rows(std::string_view sql,
                                                       std::string_view project = "p1") const {
    sqlite::Db db = Peek(project);
    auto st = db.Prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    std::vector<std::map<std::string, std::string>> out;
    if (!st) return out;
    for (;;) {
      auto row = st->Step();
      EXPECT_TRUE(row) << row.error().message();
      if (!row || !*row) break;
      std::map<std::string, std::string> m;
      for (int i = 0; i < st->ColumnCount(); ++i) {
        m[st->ColumnName(i)] = st->IsNull(i) ? "<null>" : st->ColumnText(i);
      }
      out.push_back(std::move(m));
    }
    return out;
  }

  // The single value of a one-row, one-column query, as text.
  std::string Scalar(std::string_view sql, std::string_view project = "p1") const {
    auto rows = Rows(sql, project);
    if (rows.size() != 1 || rows[0].size() != 1) {
      ADD_FAILURE() << sql << " gave " << rows.size() << " rows";
      return "";
    }
    return rows[0].begin()->second;
  }

  int64_t Count(std::string_view table) const {
    return std::stoll(Scalar("SELECT COUNT(*) FROM " + std::string(table)));
  }

  Context ctx_ = Context::Background();
  FakeClock clock_{TestEpoch()};
  std::string dir_;
  std::vector<std::shared_ptr<Store>> stores_;
};

}  // namespace qv::knowledge

#endif  // QV_TESTING_SUPPORT_KNOWLEDGE_STORE_FIXTURE_H_
