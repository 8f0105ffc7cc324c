#include "proxy/lib/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qv::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_sqlite_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SqliteTest, BindsStepsAndReadsEveryKind) {
  auto db = Db::Open(dir_ + "/a.db");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(
      db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, i INTEGER, r REAL, "
               "s TEXT, b BLOB, n TEXT)"));
  auto ins = db->Prepare("INSERT INTO t (i, r, s, b, n) VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins) << ins.error().message();
  ASSERT_TRUE(ins->BindAll(
      {int64_t{-7}, 2.5, std::string_view(""), Blob{std::string_view("\0x", 2)}, nullptr}));
  auto run = ins->Run();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->changes, 1);
  EXPECT_EQ(run->last_insert_id, 1);
  ins->Reset();
  ASSERT_TRUE(ins->BindAll({int64_t{1}, 0.0, std::string_view("x"), Blob{}, nullptr}));
  ASSERT_TRUE(ins->Run());
  EXPECT_EQ(db->LastInsertId(), 2);

  auto q = db->Prepare("SELECT t.i, r, s, b, n FROM t ORDER BY id");
  ASSERT_TRUE(q);
  auto row = q->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(q->ColumnCount(), 5);
  EXPECT_EQ(q->ColumnName(0), "i");
  EXPECT_EQ(q->Type(0), ColumnType::kInteger);
  EXPECT_EQ(q->ColumnInt64(0), -7);
  EXPECT_EQ(q->Type(1), ColumnType::kFloat);
  EXPECT_EQ(q->ColumnDouble(1), 2.5);
  // Empty text stays text, it does not turn into NULL.
  EXPECT_EQ(q->Type(2), ColumnType::kText);
  EXPECT_EQ(q->ColumnText(2), "");
  EXPECT_EQ(q->Type(3), ColumnType::kBlob);
  EXPECT_EQ(q->ColumnBlob(3), std::string("\0x", 2));
  EXPECT_TRUE(q->IsNull(4));
  row = q->Step();
  ASSERT_TRUE(row && *row);
  row = q->Step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST_F(SqliteTest, FailuresCarrySqliteMessages) {
  auto db = Db::Open(dir_ + "/a.db");
  ASSERT_TRUE(db);
  auto bad = db->Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);

  ASSERT_TRUE(db->Exec("CREATE TABLE u (v TEXT NOT NULL UNIQUE)"));
  ASSERT_TRUE(db->Exec("INSERT INTO u VALUES ('a')"));
  auto ins = db->Prepare("INSERT INTO u VALUES (?)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->BindAll({std::string_view("a")}));
  auto run = ins->Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "UNIQUE constraint failed: u.v");
  // The statement stays usable after a failed step.
  ins->Reset();
  ASSERT_TRUE(ins->BindAll({std::string_view("b")}));
  EXPECT_TRUE(ins->Run());

  auto exec = db->Exec("INSERT INTO nope VALUES (1)");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message(), "no such table: nope");
}

TEST_F(SqliteTest, NamesAreNeverReadAsURIs) {
  // A folder whose name looks like a URI with options: the file must be
  // created inside it, not somewhere the "options" point at.
  std::string uri_dir = dir_ + "/file:x.db?mode=memory";
  std::filesystem::create_directories(uri_dir);
  std::string relative = "file:rel.db?mode=ro";
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  {
    auto db = Db::Open(relative);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + relative));
  {
    auto db = Db::Open(uri_dir + "/k.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  }
  EXPECT_TRUE(std::filesystem::exists(uri_dir + "/k.db"));
}

TEST_F(SqliteTest, CloseIsIdempotentAndReadOnlyRefusesWrites) {
  auto db = Db::Open(dir_ + "/a.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  EXPECT_TRUE(db->Close());
  EXPECT_TRUE(db->Close());
  EXPECT_FALSE(db->is_open());
  EXPECT_FALSE(db->Prepare("SELECT 1"));

  OpenOptions ro;
  ro.read_only = true;
  auto r = Db::Open(dir_ + "/a.db", ro);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Exec("INSERT INTO t VALUES (1)"));
  auto missing = Db::Open(dir_ + "/missing.db", ro);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace qv::sqlite
