// The encrypted file backend on temporary folders. The stores here derive
// their keys at a token cost; one case seals at the real cost and opens the
// file from its documented format alone.
#include <argon2.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/base64.h"
#include "proxy/base/files.h"
#include "proxy/base/quote.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/sha256.h"
#include "proxy/base/space.h"
#include "proxy/internal/tokenstore/internal.h"
#include "proxy/internal/tokenstore/tokenstore.h"
#include "proxy/testing/fulldisk/full_disk.h"
#include "proxy/testing/support/browser_required.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::tokenstore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

Record SampleRecord(std::string access) {
  Record r;
  r.tokens.access_token = std::move(access);
  r.tokens.refresh_token = "refresh-1";
  r.tokens.expires_at = *ParseRFC3339("2026-03-04T05:06:07.123456789Z");
  r.tokens.scopes = std::vector<std::string>{"agent:read", "tunnel"};
  r.tokens.machine_label = "host-01";
  r.written_at = *ParseRFC3339("2026-03-04T05:00:00Z");
  r.proxy_version = "0.5.0";
  return r;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-tokenstore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data/nested";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A store whose machine id is `machine_id_` at each call, in `home`.
  std::shared_ptr<FileStore> Open(std::string home = "/home/tester") {
    FileStoreOptions opts;
    opts.machine_id = [this]() -> Result<std::string> { return machine_id_; };
    opts.home_dir = [home] { return home; };
    // Argon2's least cost: the derivation's inputs matter here, not its price.
    opts.kdf_cost = {.passes = 1, .memory_kib = 8, .lanes = 1};
    auto store = NewFileStore(dir_, opts);
    EXPECT_TRUE(store.has_value());
    return *store;
  }

  std::string Path(std::string_view name) const { return JoinPath({dir_, name}); }
  std::string TokenFile() const { return *ReadFile(Path("tokens-v1.enc")); }
  void WriteTokenFile(std::string_view text) {
    ASSERT_TRUE(WriteFileAtomic(Path("tokens-v1.enc"), text).has_value());
  }

  std::string root_;
  std::string dir_;
  std::string machine_id_ = "0123456789abcdef0123456789abcdef";
};

TEST(LabelRule, AcceptsAndRefuses) {
  for (std::string ok : {std::string("a"), std::string(64, 'x'), std::string("host-01.local_X")}) {
    EXPECT_TRUE(ValidLabel(ok)) << ok;
  }
  for (std::string bad : {std::string(""), std::string(65, 'x'), std::string("a b"),
                          std::string("a/b"), std::string("h\xc3\xa9te"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidLabel(bad)) << Quote(bad);
  }
}

TEST_F(FileStoreTest, InvalidLabelFailsBeforeAnyFileIsTouched) {
  auto store = Open();
  for (std::string bad : {std::string(""), std::string(65, 'x'), std::string("../x")}) {
    EXPECT_TRUE(Is(store->Save(bad, SampleRecord("a")).error(), kErrInvalidLabel));
    EXPECT_TRUE(Is(store->Load(bad).error(), kErrInvalidLabel));
    EXPECT_TRUE(Is(store->Delete(bad).error(), kErrInvalidLabel));
  }
  EXPECT_THAT(FilesIn(dir_), IsEmpty());
}

TEST_F(FileStoreTest, NewFileStoreMakesPrivateFolderOnly) {
  auto store = Open();
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_THAT(FilesIn(dir_), IsEmpty());
  EXPECT_EQ(store->Backend(), "file:tokens-v1.enc");
}

TEST_F(FileStoreTest, NewFileStoreReportsAFolderItCannotMake) {
  ASSERT_TRUE(WriteFileAtomic(root_ + "/data", "not a folder").has_value());
  auto store = NewFileStore(dir_);
  ASSERT_FALSE(store.has_value());
  EXPECT_THAT(store.error().message(),
              ::testing::StartsWith(fmt::format("tokenstore: mkdir {}: ", dir_)));
}

TEST_F(FileStoreTest, EmptyFolderHasNoEntries) {
  auto store = Open();
  EXPECT_TRUE(Is(store->Load("host").error(), kErrNoEntry));
  EXPECT_THAT(*store->List(), IsEmpty());
  EXPECT_TRUE(Is(store->Delete("host").error(), kErrNoEntry));
}

TEST_F(FileStoreTest, FirstSaveWritesPrivateFilesAndRoundTrips) {
  auto store = Open();
  Record rec = SampleRecord("access-1");
  ASSERT_TRUE(store->Save("host-01", rec).has_value());

  EXPECT_THAT(FilesIn(dir_), ElementsAre("machine-stamp", "salt", "tokens-v1.enc", "tokens-v1.home",
                                         "tokens-v1.lock", "tokens-v1.reserve"));
  for (auto name : {"machine-stamp", "salt", "tokens-v1.enc", "tokens-v1.home", "tokens-v1.lock",
                    "tokens-v1.reserve"}) {
    EXPECT_EQ(ModeOf(Path(name)), 0600u) << name;
  }
  EXPECT_EQ(ReadFile(Path("salt"))->size(), 32u);
  EXPECT_EQ(*ReadFile(Path("machine-stamp")), machine_id_);
  // Nothing readable about the login is left in the file.
  EXPECT_EQ(TokenFile().find("access-1"), std::string::npos);
  EXPECT_TRUE(TokenFile().starts_with("quorvalent-tokens-v1\n"));

  auto loaded = store->Load("host-01");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, rec);
  EXPECT_TRUE(Is(store->Load("other").error(), kErrNoEntry));
  EXPECT_THAT(*store->List(), ElementsAre("host-01"));
}

// The derivation is slow by design (64 MiB, three passes): it runs once per
// process for a store's inputs, whatever the store does after, and again
// only for other inputs.
TEST_F(FileStoreTest, TheKeyIsDerivedOnceForEachSetOfInputs) {
  const uint64_t before = KeyDerivationsForTest();
  auto store = Open();
  ASSERT_TRUE(store->Save("a", SampleRecord("access-a")).has_value());
  ASSERT_TRUE(store->Load("a").has_value());
  ASSERT_TRUE(store->Save("b", SampleRecord("access-b")).has_value());
  ASSERT_TRUE(store->List().has_value());
  ASSERT_TRUE(store->Delete("a").has_value());
  ASSERT_TRUE(store->CheckReadable().has_value());
  // Another store over the same folder, as a second command would open.
  ASSERT_TRUE(Open()->Load("b").has_value());
  EXPECT_EQ(KeyDerivationsForTest() - before, 1u);

  // Another home's inputs are never answered with the key remembered.
  auto elsewhere = Open("/home/someone-else");
  EXPECT_TRUE(Is(elsewhere->Load("b").error(), kErrOtherHome));
  const uint64_t other = KeyDerivationsForTest();
  EXPECT_GT(other - before, 1u);
  EXPECT_TRUE(Is(elsewhere->Load("b").error(), kErrOtherHome));
  EXPECT_EQ(KeyDerivationsForTest(), other);
}

TEST_F(FileStoreTest, DamagedLayoutIsCorrupt) {
  auto store = Open();
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"wrong magic", "quorvalent-tokens-v2\n" + Base64Encode(std::string(40, 'x')) + "\n"},
      {"no line end", "quorvalent-tokens-v1"},
      {"not base64", "quorvalent-tokens-v1\n!!!not base64!!!\n"},
      {"blob shorter than a nonce", "quorvalent-tokens-v1\n" + Base64Encode("elevenbytes") + "\n"},
  };
  for (const Case& c : cases) {
    WriteTokenFile(c.text);
    auto loaded = store->Load("host");
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_TRUE(Is(loaded.error(), kErrCorrupt)) << c.name << ": " << loaded.error().message();
    EXPECT_THAT(*store->List(), IsEmpty()) << c.name;
    EXPECT_TRUE(Is(store->Delete("host").error(), kErrNoEntry)) << c.name;
  }
  // Surrounding white space of both parts is tolerated by the reader, so
  // only the layout itself counts as damage.
  ASSERT_TRUE(store->Save("fresh", SampleRecord("a")).has_value());
  WriteTokenFile("  quorvalent-tokens-v1 \r\n\t" + std::string(TrimSpace(TokenFile().substr(21))) +
                 "  \n\n");
  EXPECT_TRUE(store->Load("fresh").has_value());
}

TEST_F(FileStoreTest, SaveOverADamagedFileKeepsACopyAndOnlyTheNewLabel) {
  auto store = Open();
  ASSERT_TRUE(store->Save("old", SampleRecord("a")).has_value());
  WriteTokenFile("garbage\n");
  ASSERT_TRUE(store->Save("new", SampleRecord("b")).has_value());
  EXPECT_THAT(*store->List(), ElementsAre("new"));
  std::vector<std::string> kept;
  for (const std::string& name : FilesIn(dir_)) {
    if (name.starts_with("tokens-v1.enc.damaged-")) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].size(), std::string("tokens-v1.enc.damaged-20261216T132500Z").size());
  EXPECT_EQ(*ReadFile(Path(kept[0])), "garbage\n");
  EXPECT_EQ(ModeOf(Path(kept[0])), 0600u);
  // A file that is only missing is nothing to keep.
  ASSERT_EQ(::unlink(Path("tokens-v1.enc").c_str()), 0);
  ASSERT_TRUE(store->Save("again", SampleRecord("c")).has_value());
  EXPECT_EQ(FilesIn(dir_).size(), 7u);
}

// One home directory, however $HOME spells it, seals and opens one file.
TEST_F(FileStoreTest, HomeSpelledAnotherWayOpensTheSameFile) {
  struct Case {
    const char* written;
    const char* read;
  };
  const Case cases[] = {
      {"/home/u/", "/home/u"}, {"/home/u", "/home/u/"}, {"/home//u", "/home/u/."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.written) + " then " + c.read);
    fs::remove_all(dir_);
    ASSERT_TRUE(Open(c.written)->Save("a", SampleRecord("first")));
    ASSERT_TRUE(Open(c.written)->Save("b", SampleRecord("second")));
    auto other = Open(c.read);
    auto loaded = other->Load("a");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->tokens.access_token, "first");
    // A save under the other spelling keeps every label.
    ASSERT_TRUE(other->Save("c", SampleRecord("third")));
    EXPECT_THAT(*Open(c.written)->List(), UnorderedElementsAre("a", "b", "c"));
  }
}

// A file sealed by an earlier version, whose key took $HOME as written
// ("/home/u/" with its slash), still opens, and keeps its labels on save.
TEST_F(FileStoreTest, FileSealedUnderTheHomeTextOfAnEarlierVersionOpens) {
  for (const char* now_home : {"/home/u/", "/home/u"}) {
    SCOPED_TRACE(now_home);
    fs::remove_all(dir_);
    // Salt and stamp as any save leaves them; then the file sealed the old
    // way, with the cheap cost Open uses.
    ASSERT_TRUE(Open()->Save("x", SampleRecord("unused")));
    const std::string salt = *ReadFile(Path("salt"));
    const std::string pre =
        Sha256(std::string(KdfContext()) + machine_id_ + std::string(1, '\0') + "/home/u/");
    std::string key(32, '\0');
    ASSERT_EQ(argon2id_hash_raw(1, 8, 1, pre.data(), pre.size(), salt.data(), salt.size(),
                                key.data(), key.size()),
              ARGON2_OK);
    const std::string plain = "{\"old\":" + EncodeRecord(SampleRecord("kept")) + "}";
    const std::string nonce(12, '\7');
    std::string sealed(plain.size() + 16, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())),
              1);
    ASSERT_EQ(EVP_EncryptUpdate(c, out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    ASSERT_EQ(EVP_EncryptFinal_ex(c, out + len, &fin), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out + plain.size()), 1);
    EVP_CIPHER_CTX_free(c);
    WriteTokenFile("quorvalent-tokens-v1\n" + Base64Encode(nonce + sealed) + "\n");
    ASSERT_EQ(::unlink(Path("tokens-v1.home").c_str()), 0);  // earlier versions wrote none

    auto store = Open(now_home);
    auto loaded = store->Load("old");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->tokens.access_token, "kept");
    ASSERT_TRUE(store->Save("new", SampleRecord("added")));
    EXPECT_THAT(*Open("/home/u")->List(), UnorderedElementsAre("old", "new"));
  }
}

// Another home directory's file is not "corrupt", and a save there does
// not replace it (it would drop every label it holds).
TEST_F(FileStoreTest, FileOfAnotherHomeIsSaidSoAndKept) {
  ASSERT_TRUE(Open("/home/alice")->Save("a", SampleRecord("alice-a")));
  ASSERT_TRUE(Open("/home/alice")->Save("b", SampleRecord("alice-b")));
  const std::string before = TokenFile();
  auto bob = Open("/home/bob");
  auto loaded = bob->Load("a");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), kErrOtherHome));
  EXPECT_FALSE(Is(loaded.error(), kErrCorrupt));
  EXPECT_THAT(loaded.error().message(),
              ::testing::HasSubstr("sealed for another home directory than /home/bob"));
  auto saved = bob->Save("c", SampleRecord("bob-c"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(Is(saved.error(), kErrOtherHome));
  EXPECT_EQ(TokenFile(), before);
  EXPECT_THAT(*Open("/home/alice")->List(), UnorderedElementsAre("a", "b"));
  for (const std::string& name : FilesIn(dir_)) {
    EXPECT_FALSE(name.starts_with("tokens-v1.enc.damaged-")) << name;
  }
}

// Huge stored files are refused from their size, naming the file.
TEST_F(FileStoreTest, OversizedTokenFileIsRefusedUnread) {
  auto store = Open();
  ASSERT_TRUE(store->Save("a", SampleRecord("x")));
  ASSERT_EQ(::truncate(Path("tokens-v1.enc").c_str(), 100LL << 20), 0);
  auto loaded = store->Load("a");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), kErrCorrupt));
  EXPECT_THAT(loaded.error().message(),
              ::testing::HasSubstr(Path("tokens-v1.enc") + " is 104857600 bytes, more than the "
                                                           "1048576 bytes allowed"));
}

// List shows no labels for a file it cannot open; CheckReadable tells that
// apart from an empty store, naming the file.
TEST_F(FileStoreTest, CheckReadableReportsDamageListHides) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const Sentinel* sentinel;  // nullptr: readable
  };
  const Case cases[] = {
      {"sound file", [] {}, nullptr},
      {"no file", [this] { ASSERT_EQ(::unlink(Path("tokens-v1.enc").c_str()), 0); }, nullptr},
      {"flipped byte",
       [this] {
         std::string text = TokenFile();
         text[30] = text[30] == 'A' ? 'B' : 'A';
         WriteTokenFile(text);
       },
       &kErrCorrupt},
      {"missing salt", [this] { ASSERT_EQ(::unlink(Path("salt").c_str()), 0); }, nullptr},
      {"another machine", [this] { machine_id_ = "fedcba9876543210fedcba9876543210"; },
       &kErrWrongMachine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    machine_id_ = "0123456789abcdef0123456789abcdef";
    auto store = Open();
    ASSERT_TRUE(store->Save("host", SampleRecord("a")).has_value());
    c.damage();
    Status st = store->CheckReadable();
    const bool sound =
        std::string_view(c.name) == "sound file" || std::string_view(c.name) == "no file";
    if (sound) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(),
                ::testing::StartsWith(fmt::format("tokenstore: {}: ", Path("tokens-v1.enc"))));
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(Is(st.error(), *c.sentinel)) << st.error().message();
    }
    EXPECT_THAT(*store->List(), IsEmpty());
  }
}

TEST_F(FileStoreTest, CheckWritableNeedsTheFolder) {
  auto store = Open();
  EXPECT_TRUE(store->CheckWritable().has_value());
  EXPECT_TRUE(CheckCanSave(*store, "host-1").has_value());
  EXPECT_TRUE(Is(CheckCanSave(*store, "bad label").error(), kErrInvalidLabel));
  fs::remove_all(dir_);
  Status st = store->CheckWritable();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            fmt::format("tokenstore: cannot write in {}: No such file or directory", dir_));
}

// The one case at the production cost: a file written with the default
// options opens with nothing but its documented format: the magic line,
// base64 of nonce || AES-256-GCM ciphertext || tag, under the Argon2id key
// (3 passes, 64 MiB, 2 lanes) of SHA-256(context, machine id, 0, home) and
// the salt file.
TEST_F(FileStoreTest, ProductionCostFileOpensFromItsFormatAlone) {
  FileStoreOptions opts;
  opts.machine_id = [this]() -> Result<std::string> { return machine_id_; };
  opts.home_dir = [] { return std::string("/home/tester"); };
  auto store = *NewFileStore(dir_, opts);
  ASSERT_TRUE(store->Save("host-01", SampleRecord("access-1")).has_value());

  std::string text = TokenFile();
  ASSERT_TRUE(text.starts_with("quorvalent-tokens-v1\n"));
  std::string blob = *Base64Decode(TrimSpace(text.substr(21)));
  std::string salt = *ReadFile(Path("salt"));
  std::string pre =
      Sha256(std::string(KdfContext()) + machine_id_ + std::string(1, '\0') + "/home/tester");
  std::string key(32, '\0');
  ASSERT_EQ(argon2id_hash_raw(3, 65536, 2, pre.data(), pre.size(), salt.data(), salt.size(),
                              key.data(), key.size()),
            ARGON2_OK);
  const std::string nonce = blob.substr(0, 12);
  const std::string tag = blob.substr(blob.size() - 16);
  const std::string sealed = blob.substr(12, blob.size() - 28);
  std::string plain(sealed.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())),
            1);
  ASSERT_EQ(EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              reinterpret_cast<const unsigned char*>(sealed.data()),
                              static_cast<int>(sealed.size())),
            1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data())), 1);
  const int ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin);
  EVP_CIPHER_CTX_free(c);
  ASSERT_EQ(ok, 1) << "the file does not open under the documented key";
  EXPECT_EQ(plain, "{\"host-01\":" + EncodeRecord(SampleRecord("access-1")) + "}");
  EXPECT_EQ(*store->Load("host-01"), SampleRecord("access-1"));
}

TEST_F(FileStoreTest, TamperedBlobFailsAuthentication) {
  auto store = Open();
  ASSERT_TRUE(store->Save("host", SampleRecord("a")).has_value());
  std::string text = TokenFile();
  size_t nl = text.find('\n');
  std::string blob = *Base64Decode(TrimSpace(text.substr(nl + 1)));
  blob[blob.size() / 2] ^= 0x01;
  WriteTokenFile(text.substr(0, nl + 1) + Base64Encode(blob) + "\n");
  EXPECT_TRUE(Is(store->Load("host").error(), kErrCorrupt));
}

TEST_F(FileStoreTest, MachineChange) {
  auto store = Open();
  ASSERT_TRUE(store->Save("host", SampleRecord("a")).has_value());

  machine_id_ = "fedcba9876543210fedcba9876543210";
  EXPECT_TRUE(Is(store->Load("host").error(), kErrWrongMachine));
  // List and Delete read the file without the stamp; the key no longer fits.
  EXPECT_THAT(*store->List(), IsEmpty());
  EXPECT_TRUE(Is(store->Delete("host").error(), kErrNoEntry));

  // Without the stamp the other key shows as a file that does not open.
  ASSERT_EQ(::unlink(Path("machine-stamp").c_str()), 0);
  EXPECT_TRUE(Is(store->Load("host").error(), kErrCorrupt));

  // Signing in again on the new machine must give a login that loads,
  // whatever stamp was there before.
  ASSERT_TRUE(
      WriteFileAtomic(Path("machine-stamp"), "0123456789abcdef0123456789abcdef").has_value());
  ASSERT_TRUE(store->Save("host2", SampleRecord("b")).has_value());
  EXPECT_EQ(*ReadFile(Path("machine-stamp")), machine_id_);
  auto loaded = store->Load("host2");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->tokens.access_token, "b");
  EXPECT_THAT(*store->List(), ElementsAre("host2"));
}

TEST_F(FileStoreTest, StampWithLineEndPasses) {
  auto store = Open();
  ASSERT_TRUE(store->Save("host", SampleRecord("a")).has_value());
  ASSERT_TRUE(WriteFileAtomic(Path("machine-stamp"), machine_id_ + "\n").has_value());
  EXPECT_TRUE(store->Load("host").has_value());
}

TEST_F(FileStoreTest, ResaveReplacesWithFreshNonceAndDeleteLeavesEmptyMap) {
  auto store = Open();
  ASSERT_TRUE(store->Save("host", SampleRecord("first")).has_value());
  std::string before = TokenFile();
  ASSERT_TRUE(store->Save("host", SampleRecord("second")).has_value());
  std::string after = TokenFile();
  // The nonce is the first 12 bytes of the blob: 16 base64 characters.
  EXPECT_NE(before.substr(21, 16), after.substr(21, 16));
  EXPECT_EQ(store->Load("host")->tokens.access_token, "second");
  EXPECT_THAT(*store->List(), ElementsAre("host"));

  ASSERT_TRUE(store->Delete("host").has_value());
  EXPECT_TRUE(TokenFile().starts_with("quorvalent-tokens-v1\n"));
  EXPECT_THAT(*store->List(), IsEmpty());
  EXPECT_TRUE(Is(store->Load("host").error(), kErrNoEntry));
}

TEST_F(FileStoreTest, MissingSaltFailsKeyDerivationUntilNextSave) {
  auto store = Open();
  ASSERT_TRUE(store->Save("old", SampleRecord("a")).has_value());
  std::string salt = *ReadFile(Path("salt"));
  ASSERT_EQ(::unlink(Path("salt").c_str()), 0);

  auto loaded = store->Load("old");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_THAT(loaded.error().message(),
              ::testing::StartsWith("tokenstore: key derivation failed: tokenstore: read salt: "));
  EXPECT_FALSE(Is(loaded.error(), kErrCorrupt));

  ASSERT_TRUE(store->Save("new", SampleRecord("b")).has_value());
  EXPECT_NE(*ReadFile(Path("salt")), salt);
  EXPECT_THAT(*store->List(), ElementsAre("new"));
}

// A damaged salt too short for Argon2 must not lock the user out: the file
// reads as corrupt, and the next Save starts over with a fresh salt.
TEST_F(FileStoreTest, ShortSaltIsReplacedAtTheNextSave) {
  for (std::string damaged : {std::string(), std::string("four")}) {
    SCOPED_TRACE(damaged.size());
    auto store = Open();
    ASSERT_TRUE(store->Save("old", SampleRecord("a")).has_value());
    ASSERT_TRUE(WriteFileAtomic(Path("salt"), damaged).has_value());

    auto loaded = store->Load("old");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(Is(loaded.error(), kErrCorrupt)) << loaded.error().message();

    auto saved = store->Save("new", SampleRecord("b"));
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(ReadFile(Path("salt"))->size(), 32u);
    EXPECT_THAT(*store->List(), ElementsAre("new"));
    EXPECT_EQ(store->Load("new")->tokens.access_token, "b");
  }
}

// Two stores on one folder stand for two processes: each save reads the map
// and writes it back whole, so without serialising them one would drop the
// other's label.
TEST_F(FileStoreTest, ConcurrentWritersKeepEveryLabel) {
  auto a = Open();
  auto b = Open();
  auto save_all = [](std::shared_ptr<FileStore> store, std::string prefix) {
    for (int i = 0; i < 3; ++i) {
      auto st = store->Save(fmt::format("{}{}", prefix, i), SampleRecord(prefix));
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
  };
  std::thread ta(save_all, a, "a");
  std::thread tb(save_all, b, "b");
  ta.join();
  tb.join();
  EXPECT_THAT(*a->List(), UnorderedElementsAre("a0", "a1", "a2", "b0", "b1", "b2"));
  // No temporary file is left behind.
  EXPECT_THAT(FilesIn(dir_), ElementsAre("machine-stamp", "salt", "tokens-v1.enc", "tokens-v1.home",
                                         "tokens-v1.lock", "tokens-v1.reserve"));
}

// A full disk (a small tmpfs) fails the write: the previous file stays and
// no temporary file is left, neither of this write nor of a writer that died.
TEST_F(FileStoreTest, FailedWriteKeepsThePreviousFile) {
  fulldisk::FullDisk disk(dir_);
  if (!disk.mounted()) QV_SKIP_OR_FAIL_WITHOUT(disk.why_not());
  auto store = Open();
  ASSERT_TRUE(store->Save("host", SampleRecord("a")).has_value());
  std::string before = TokenFile();
  // Empty, so removing it gives no room back.
  ASSERT_TRUE(WriteFileAtomic(Path("tokens-v1.enc.tmp.99999.0"), ""));

  // Without the room set aside for it.
  ASSERT_EQ(::unlink(Path("tokens-v1.reserve").c_str()), 0);
  ASSERT_TRUE(disk.Fill());
  auto st = store->Save("host", SampleRecord("b"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith(fmt::format("tokenstore: write {}", Path("tokens-v1."))));
  EXPECT_EQ(TokenFile(), before);
  EXPECT_EQ(store->Load("host")->tokens.access_token, "a");

  // With room again the next save goes through and leaves no temporary file.
  ASSERT_TRUE(disk.Free());
  ASSERT_TRUE(store->Save("host", SampleRecord("c")).has_value());
  EXPECT_EQ(store->Load("host")->tokens.access_token, "c");
  EXPECT_THAT(FilesIn(dir_), ElementsAre("machine-stamp", "salt", "tokens-v1.enc", "tokens-v1.home",
                                         "tokens-v1.lock", "tokens-v1.reserve"));
}

// The room set aside at each save takes the next one on a full disk; until
// it is set aside again, the store says it cannot take another.
TEST_F(FileStoreTest, AFullDiskTakesOneSaveFromTheRoomSetAside) {
  fulldisk::FullDisk disk(dir_);
  if (!disk.mounted()) QV_SKIP_OR_FAIL_WITHOUT(disk.why_not());
  auto store = Open();
  ASSERT_TRUE(store->Save("host", SampleRecord("a")).has_value());
  ASSERT_TRUE(store->CheckWritable().has_value());

  ASSERT_TRUE(disk.Fill());
  // Set aside beforehand, so the full disk does not stop these saves; the
  // replaced file's blocks set the room aside again each time.
  for (const char* access : {"b", "c", "d"}) {
    ASSERT_TRUE(store->CheckWritable().has_value()) << access;
    auto st = store->Save("host", SampleRecord(access));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(store->Load("host")->tokens.access_token, access);
  }
  // Once the room is gone too, the store says so before any save.
  ASSERT_EQ(::unlink(Path("tokens-v1.reserve").c_str()), 0);
  ASSERT_TRUE(disk.Fill());
  Status full = store->CheckWritable();
  ASSERT_FALSE(full.has_value());
  EXPECT_THAT(full.error().message(),
              ::testing::StartsWith("tokenstore: no room set aside for the next save: "));

  ASSERT_TRUE(disk.Free());
  EXPECT_TRUE(store->CheckWritable().has_value());
  EXPECT_THAT(FilesIn(dir_), ElementsAre("machine-stamp", "salt", "tokens-v1.enc", "tokens-v1.home",
                                         "tokens-v1.lock", "tokens-v1.reserve"));
}

TEST(MachineIDTest, FilesThenStableFallback) {
  char tmpl[] = "/tmp/qv-machineid-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string blank = dir + "/blank", real = dir + "/real", missing = dir + "/missing";
  ASSERT_TRUE(WriteFileAtomic(blank, " \n").has_value());
  ASSERT_TRUE(WriteFileAtomic(real, "  abc123\n").has_value());

  EXPECT_EQ(MachineIDFrom({missing, blank, real}, "h", "/home/u"), "abc123");

  std::string fallback = MachineIDFrom({missing, blank}, "h", "/home/u");
  EXPECT_EQ(fallback.size(), 64u);
  EXPECT_EQ(fallback.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(MachineIDFrom({}, "h", "/home/u"), fallback);
  EXPECT_NE(MachineIDFrom({}, "h", "/home/v"), fallback);
  EXPECT_NE(MachineIDFrom({}, "g", "/home/u"), fallback);
  // The zero byte keeps host and home apart: ("ab", "c") is not ("a", "bc").
  EXPECT_NE(MachineIDFrom({}, "ab", "c"), MachineIDFrom({}, "a", "bc"));

  auto id = MachineID();
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(id->empty());
  fs::remove_all(dir);
}

TEST(AutoTest, FallsBackToFileWithoutSessionBus) {
  char tmpl[] = "/tmp/qv-auto-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/data";
  testsupport::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  testsupport::ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);

  ::testing::internal::CaptureStderr();
  auto store = Auto(dir);
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->Backend(), "file:tokens-v1.enc");
  EXPECT_THAT(err,
              ::testing::StartsWith("quorvalent-proxy: keychain unavailable (no session D-Bus (set "
                                    "$DBUS_SESSION_BUS_ADDRESS or use --storage file): "));
  EXPECT_THAT(err, ::testing::EndsWith(fmt::format(
                       "); falling back to encrypted file at {}/tokens-v1.enc\n", dir)));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(ModeOf(dir), 0700u);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace qv::tokenstore
