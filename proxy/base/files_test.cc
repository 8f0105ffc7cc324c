#include "proxy/base/files.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using ::testing::HasSubstr;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_files_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
  }

  mode_t Mode(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string dir_;
  mode_t old_umask_ = 022;
};

TEST_F(FilesTest, WriteFileAtomicWritesExactModeAndReplaces) {
  const std::string path = dir_ + "/settings.json";
  // The umask neither narrows nor widens the requested mode.
  umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0644));
  EXPECT_EQ(Mode(path), 0644u);
  umask(0);
  ASSERT_TRUE(WriteFileAtomic(path, std::string("sec\0ond", 7)));
  EXPECT_EQ(Mode(path), 0600u) << "the default mode";
  EXPECT_EQ(*ReadFile(path), std::string("sec\0ond", 7));
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"settings.json"}) << "no temporary left behind";

  ASSERT_TRUE(WriteFileAtomic(path, ""));
  EXPECT_EQ(*ReadFile(path), "");
}

TEST_F(FilesTest, WriteFileAtomicReplacesSymlinkInsteadOfFollowingIt) {
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "keep"));
  const std::string link = dir_ + "/token";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(link, "new"));
  EXPECT_EQ(*ReadFile(victim), "keep");
  EXPECT_EQ(*ReadFile(link), "new");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FilesTest, WriteFileAtomicFailuresNameThePathAndLeaveNothing) {
  Status missing_dir = WriteFileAtomic(dir_ + "/no/such/file", "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_THAT(missing_dir.error().message(), HasSubstr(dir_ + "/no/such/file.tmp."));
  EXPECT_THAT(missing_dir.error().message(), HasSubstr("No such file or directory"));

  // The rename over a directory fails after the temporary was written.
  const std::string target = dir_ + "/adir";
  ASSERT_TRUE(MakeDirs(target + "/inner"));
  Status over_dir = WriteFileAtomic(target, "x");
  ASSERT_FALSE(over_dir);
  EXPECT_THAT(over_dir.error().message(), HasSubstr("rename "));
  EXPECT_THAT(over_dir.error().message(), HasSubstr(target));
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"adir"}) << "the temporary must be removed";
}

TEST_F(FilesTest, ConcurrentWritersNeverShareATemporary) {
  const std::string path = dir_ + "/shared";
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string content(1000, static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i) {
        if (!WriteFileAtomic(path, content)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  Result<std::string> got = ReadFile(path);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1000u);
  EXPECT_EQ(*got, std::string(1000, (*got)[0])) << "a torn file";
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"shared"});
}

TEST_F(FilesTest, ReadFileErrors) {
  Result<std::string> missing = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_THAT(missing.error().message(), HasSubstr(dir_ + "/absent"));
  EXPECT_TRUE(Is(Wrap(missing.error(), "settings"), kErrNotExist));

  Result<std::string> a_dir = ReadFile(dir_);
  ASSERT_FALSE(a_dir);
  EXPECT_FALSE(Is(a_dir.error(), kErrNotExist));
  EXPECT_THAT(a_dir.error().message(), HasSubstr(dir_));
}

TEST_F(FilesTest, ReadFileReadsLargeFiles) {
  std::string big;
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 31));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/big", big));
  EXPECT_EQ(*ReadFile(dir_ + "/big"), big);
}

TEST_F(FilesTest, ReadFileLimitedRefusesOversizedFilesByName) {
  struct Case {
    const char* name;
    size_t size;
    bool fits;
  };
  const Case cases[] = {{"empty", 0, true}, {"at-limit", 4096, true}, {"one-over", 4097, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    ASSERT_TRUE(WriteFileAtomic(path, std::string(c.size, 'x')));
    Result<std::string> got = ReadFileLimited(path, 4096);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), kErrFileTooLarge));
      EXPECT_THAT(got.error().message(), HasSubstr(path + " is 4097 bytes"));
    }
  }
  // A sparse file the size of a disk is refused from its size alone.
  const std::string huge = dir_ + "/huge";
  ASSERT_TRUE(WriteFileAtomic(huge, "x"));
  ASSERT_EQ(::truncate(huge.c_str(), 100LL << 30), 0);
  Result<std::string> got = ReadFileLimited(huge);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("107374182400 bytes, more than the 1048576"));
  EXPECT_TRUE(Is(ReadFileLimited(dir_ + "/absent").error(), kErrNotExist));
}

// What sits where a small file is expected is looked at before it is read:
// a FIFO nobody writes to, a link to an endless device or a folder are
// refused at once with their path and kind. Were any of them
// read, the call would block for good or grow without end.
TEST_F(FilesTest, ReadsRefuseWhatIsNoRegularFile) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir_ + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string link = dir_ + "/link";
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/plain", "ok"));
  ASSERT_EQ(::symlink((dir_ + "/plain").c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    const char* kind;  // nullptr: read
  };
  const Case cases[] = {
      {fifo, "a FIFO"},
      {zero, "a character device"},
      {sub, "a directory"},
      {link, nullptr},  // a link to a regular file is read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (Result<std::string> got : {ReadFile(c.path), ReadFileLimited(c.path)}) {
      if (c.kind == nullptr) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, "ok");
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), kErrNotRegular));
      EXPECT_EQ(got.error().message(), "read " + c.path + ": " + c.kind + ", not a regular file");
    }
  }
}

TEST_F(FilesTest, MakeDirsCreatesEveryLevelWithMode) {
  umask(077);
  const std::string deep = dir_ + "/a/b//c/";
  ASSERT_TRUE(MakeDirs(deep, 0755));
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    EXPECT_EQ(Mode(dir_ + sub), 0755u) << sub;
  }
  ASSERT_TRUE(MakeDirs(deep, 0700)) << "an existing folder is fine";
  EXPECT_EQ(Mode(dir_ + "/a/b/c"), 0755u) << "existing folders keep their mode";
  umask(0);
  ASSERT_TRUE(MakeDirs(dir_ + "/a/x"));
  EXPECT_EQ(Mode(dir_ + "/a/x"), 0700u);
}

TEST_F(FilesTest, MakeDirsRejectsFileInTheWay) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x"));
  Status s = MakeDirs(dir_ + "/file");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr(dir_ + "/file"));
  Status below = MakeDirs(dir_ + "/file/sub");
  ASSERT_FALSE(below);
  EXPECT_THAT(below.error().message(), HasSubstr("Not a directory"));
}

TEST_F(FilesTest, PathExistsDoesNotFollowFinalSymlink) {
  EXPECT_TRUE(PathExists(dir_));
  EXPECT_FALSE(PathExists(dir_ + "/absent"));
  const std::string dangling = dir_ + "/dangling";
  ASSERT_EQ(symlink("/nonexistent/target", dangling.c_str()), 0);
  EXPECT_TRUE(PathExists(dangling));
}

TEST(PathTest, CleanPathMatchesGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./abc", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"..abc/.d/...", "..abc/.d/..."},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(CleanPath(in), want) << "CleanPath(\"" << in << "\")";
}

TEST(PathTest, JoinPathMatchesGo) {
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({""}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"a"}), "a");
  EXPECT_EQ(JoinPath({"a", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"a", ""}), "a");
  EXPECT_EQ(JoinPath({"", "b"}), "b");
  EXPECT_EQ(JoinPath({"/", "a"}), "/a");
  EXPECT_EQ(JoinPath({"/", ""}), "/");
  EXPECT_EQ(JoinPath({"//", "a"}), "/a");
  EXPECT_EQ(JoinPath({"a/", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"/data", "logins", "x.json"}), "/data/logins/x.json");
  EXPECT_EQ(JoinPath({"a", "../b"}), "b");
  EXPECT_EQ(JoinPath({"a", "/b"}), "a/b") << "a later absolute part does not restart";
}

}  // namespace
}  // namespace qv
