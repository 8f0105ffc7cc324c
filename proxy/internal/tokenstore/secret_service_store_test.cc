// The Secret Service backend against a real gnome-keyring. ctest starts
// every case through with_keyring.sh, so each one has a fresh, unlocked
// keyring on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "proxy/internal/tokenstore/tokenstore.h"

namespace qv::tokenstore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Attributes = std::map<std::string, std::string>;
using Secret =
    sdbus::Struct<sdbus::ObjectPath, std::vector<uint8_t>, std::vector<uint8_t>, std::string>;

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kDefault = "/org/freedesktop/secrets/aliases/default";

Record SampleRecord(std::string access) {
  Record r;
  r.tokens.access_token = std::move(access);
  r.tokens.refresh_token = "refresh";
  r.tokens.scopes = std::vector<std::string>{"tunnel"};
  r.tokens.machine_label = "host";
  r.proxy_version = "0.5.0";
  return r;
}

// Talks to the keyring directly, the way another program would, to set up
// items this package would never write and to look behind its back.
class Keyring {
 public:
  Keyring() : conn_(sdbus::createSessionBusConnection()) {
    auto service = Proxy("/org/freedesktop/secrets");
    auto call = service->createMethodCall("org.freedesktop.Secret.Service", "OpenSession");
    call << std::string("plain") << sdbus::Variant(std::string());
    auto reply = service->callMethod(call);
    sdbus::Variant out;
    reply >> out >> session_;
  }

  std::unique_ptr<sdbus::IProxy> Proxy(const std::string& path) {
    return sdbus::createProxy(*conn_, kService, path);
  }

  // Creates an item in the default collection.
  sdbus::ObjectPath CreateItem(const Attributes& attrs, std::string value, bool replace) {
    std::map<std::string, sdbus::Variant> props;
    props.emplace("org.freedesktop.Secret.Item.Label", sdbus::Variant(std::string("raw")));
    props.emplace("org.freedesktop.Secret.Item.Attributes", sdbus::Variant(attrs));
    Secret secret(session_, std::vector<uint8_t>{},
                  std::vector<uint8_t>(value.begin(), value.end()), "text/plain");
    auto coll = Proxy(kDefault);
    auto call = coll->createMethodCall("org.freedesktop.Secret.Collection", "CreateItem");
    call << props << secret << replace;
    auto reply = coll->callMethod(call);
    sdbus::ObjectPath item, prompt;
    reply >> item >> prompt;
    EXPECT_EQ(prompt, "/");
    return item;
  }

  // Every item path (unlocked and locked) with these attributes.
  std::vector<sdbus::ObjectPath> Search(const Attributes& attrs) {
    auto service = Proxy("/org/freedesktop/secrets");
    auto call = service->createMethodCall("org.freedesktop.Secret.Service", "SearchItems");
    call << attrs;
    auto reply = service->callMethod(call);
    std::vector<sdbus::ObjectPath> unlocked, locked;
    reply >> unlocked >> locked;
    unlocked.insert(unlocked.end(), locked.begin(), locked.end());
    return unlocked;
  }

  std::string ItemLabel(const sdbus::ObjectPath& item) {
    auto p = Proxy(item);
    auto call = p->createMethodCall("org.freedesktop.DBus.Properties", "Get");
    call << std::string("org.freedesktop.Secret.Item") << std::string("Label");
    auto reply = p->callMethod(call);
    sdbus::Variant v;
    reply >> v;
    return v.get<std::string>();
  }

  std::string SecretOf(const sdbus::ObjectPath& item, std::string* content_type) {
    auto p = Proxy(item);
    auto call = p->createMethodCall("org.freedesktop.Secret.Item", "GetSecret");
    call << session_;
    auto reply = p->callMethod(call);
    Secret s;
    reply >> s;
    *content_type = s.get<3>();
    return std::string(s.get<2>().begin(), s.get<2>().end());
  }

  void LockDefault() {
    auto service = Proxy("/org/freedesktop/secrets");
    auto call = service->createMethodCall("org.freedesktop.Secret.Service", "Lock");
    call << std::vector<sdbus::ObjectPath>{sdbus::ObjectPath(kDefault)};
    auto reply = service->callMethod(call);
    std::vector<sdbus::ObjectPath> locked;
    sdbus::ObjectPath prompt;
    reply >> locked >> prompt;
    ASSERT_EQ(prompt, "/");
  }

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  sdbus::ObjectPath session_;
};

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewLinuxSecretStore();
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = *store;
  }
  Attributes Ours(std::string label) {
    return {{"application", "quorvalent-proxy"}, {"label", std::move(label)}};
  }
  std::shared_ptr<LinuxSecretStore> store_;
  Keyring keyring_;
};

TEST_F(SecretStoreTest, SaveWritesOneItemThatLoadsBack) {
  EXPECT_EQ(store_->Backend(), "linux-secret-service");
  ASSERT_TRUE(store_->Save("host-01", SampleRecord("first")).has_value());
  auto saved = store_->Save("host-01", SampleRecord("second"));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();

  auto items = keyring_.Search(Ours("host-01"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(keyring_.ItemLabel(items[0]), "Quorvalent proxy: host-01");
  // (gnome-keyring keeps no content type: it answers "text/plain" for all.)
  std::string type;
  EXPECT_EQ(keyring_.SecretOf(items[0], &type), EncodeRecord(SampleRecord("second")));

  auto loaded = store_->Load("host-01");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, SampleRecord("second"));
}

TEST_F(SecretStoreTest, MissingLabel) {
  EXPECT_TRUE(Is(store_->Load("nobody").error(), kErrNoEntry));
  EXPECT_TRUE(Is(store_->Delete("nobody").error(), kErrNoEntry));
  EXPECT_THAT(*store_->List(), IsEmpty());
}

TEST_F(SecretStoreTest, InvalidLabelTouchesNothing) {
  for (std::string bad : {std::string(""), std::string(65, 'a'), std::string("a b")}) {
    EXPECT_TRUE(Is(store_->Save(bad, SampleRecord("x")).error(), kErrInvalidLabel));
    EXPECT_TRUE(Is(store_->Load(bad).error(), kErrInvalidLabel));
    EXPECT_TRUE(Is(store_->Delete(bad).error(), kErrInvalidLabel));
  }
  EXPECT_THAT(keyring_.Search({{"application", "quorvalent-proxy"}}), IsEmpty());
}

TEST_F(SecretStoreTest, SecretThatIsNotARecordIsCorrupt) {
  keyring_.CreateItem(Ours("bad"), "this is not json", false);
  auto loaded = store_->Load("bad");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(Is(loaded.error(), kErrCorrupt)) << loaded.error().message();
}

TEST_F(SecretStoreTest, ListSkipsItemsWithoutLabelAndOtherApplications) {
  ASSERT_TRUE(store_->Save("one", SampleRecord("1")).has_value());
  ASSERT_TRUE(store_->Save("two", SampleRecord("2")).has_value());
  keyring_.CreateItem({{"application", "quorvalent-proxy"}}, "{}", false);
  keyring_.CreateItem({{"application", "someone-else"}, {"label", "three"}}, "{}", false);
  EXPECT_THAT(*store_->List(), UnorderedElementsAre("one", "two"));
}

TEST_F(SecretStoreTest, DeleteRemovesOnlyTheFirstMatchingItem) {
  keyring_.CreateItem(Ours("dup"), EncodeRecord(SampleRecord("a")), false);
  keyring_.CreateItem(Ours("dup"), EncodeRecord(SampleRecord("b")), false);
  ASSERT_EQ(keyring_.Search(Ours("dup")).size(), 2u);

  auto deleted = store_->Delete("dup");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(keyring_.Search(Ours("dup")).size(), 1u);
  EXPECT_TRUE(store_->Load("dup").has_value());
  ASSERT_TRUE(store_->Delete("dup").has_value());
  EXPECT_THAT(keyring_.Search(Ours("dup")), IsEmpty());
  EXPECT_THAT(*store_->List(), IsEmpty());
}

// A locked keyring asks the user through a prompt. Here no prompter can be
// shown, so the keyring dismisses it: Save must fail as "no platform
// backend" and leave no item behind, and Load must not unlock.
TEST_F(SecretStoreTest, LockedKeyringWithoutPrompter) {
  ASSERT_TRUE(store_->Save("kept", SampleRecord("k")).has_value());
  keyring_.LockDefault();

  auto saved = store_->Save("new", SampleRecord("n"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(Is(saved.error(), kErrNoPlatformBackend)) << saved.error().message();
  EXPECT_THAT(keyring_.Search(Ours("new")), IsEmpty());

  auto loaded = store_->Load("kept");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_THAT(loaded.error().message(), ::testing::StartsWith("tokenstore: GetSecret: "));
  // The item is still found (among the locked ones) and listed.
  EXPECT_THAT(*store_->List(), ElementsAre("kept"));
}

// What a sign-in asks before it starts: an unlocked keyring can store; a
// locked one whose prompt cannot be answered cannot, and AutoWritable then
// takes the file, while Auto (used for reading) keeps the keyring.
TEST_F(SecretStoreTest, CheckWritableAndAutoWritableOnALockedKeyring) {
  EXPECT_TRUE(store_->CheckWritable().has_value());
  EXPECT_TRUE(CheckCanSave(*store_, "host-1").has_value());
  keyring_.LockDefault();
  Status st = store_->CheckWritable();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrNoPlatformBackend)) << st.error().message();
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("tokenstore: the keyring is locked ("));

  char tmpl[] = "/tmp/qv-autowritable-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::testing::internal::CaptureStderr();
  auto writable = AutoWritable(tmpl);
  auto reading = Auto(tmpl);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(writable.has_value()) << writable.error().message();
  EXPECT_EQ((*writable)->Backend(), "file:tokens-v1.enc");
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ((*reading)->Backend(), "linux-secret-service");
  EXPECT_THAT(err,
              ::testing::StartsWith(
                  "quorvalent-proxy: keychain unavailable (tokenstore: the keyring is locked ("));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  std::filesystem::remove_all(tmpl);
}

// One store shared by several tasks, as the service and its token manager
// share it: every call goes through the one bus connection.
TEST_F(SecretStoreTest, ConcurrentCallersShareOneStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      std::string label = "t" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        auto saved = store_->Save(label, SampleRecord(label + std::to_string(i)));
        EXPECT_TRUE(saved.has_value()) << saved.error().message();
        auto loaded = store_->Load(label);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(loaded->tokens.access_token, label + std::to_string(i));
        EXPECT_TRUE(store_->List().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(*store_->List(), UnorderedElementsAre("t0", "t1", "t2", "t3"));
}

TEST(SecretStoreOpenTest, ServiceThatDoesNotAnswerIsNotOpened) {
  SecretServiceOptions opts;
  opts.service_name = "org.example.NoSuchSecrets";
  auto store = NewLinuxSecretStore(opts);
  ASSERT_FALSE(store.has_value());
  EXPECT_THAT(store.error().message(), ::testing::StartsWith("tokenstore: OpenSession failed: "));
}

TEST(SecretStoreOpenTest, AutoPrefersTheKeyring) {
  ::testing::internal::CaptureStderr();
  auto store = Auto("/nonexistent/never-made");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->Backend(), "linux-secret-service");
  EXPECT_EQ(err, "");
  auto platform = NewPlatformStore();
  ASSERT_TRUE(platform.has_value());
  EXPECT_EQ((*platform)->Backend(), "linux-secret-service");
}

// A stand-in Secret Service on the same private bus, under a name of its
// own, for the answers a real keyring cannot be made to give: a refused
// session, and a prompt whose own answer comes after (or instead of)
// "Completed" signals that are not its own.
class FakeSecrets {
 public:
  static constexpr const char* kName = "org.example.FakeSecrets";
  enum class Answer { kAccept, kDismiss, kNever };

  FakeSecrets(Answer answer, bool refuse_session = false)
      : conn_(sdbus::createSessionBusConnection(kName)) {
    constexpr const char* kSvc = "org.freedesktop.Secret.Service";
    constexpr const char* kPrompt = "org.freedesktop.Secret.Prompt";
    service_ = sdbus::createObject(*conn_, "/org/freedesktop/secrets");
    service_->registerMethod("OpenSession")
        .onInterface(kSvc)
        .implementedAs([refuse_session](const std::string&, const sdbus::Variant&) {
          if (refuse_session) throw sdbus::Error("org.example.Error.Refused", "no sessions today");
          return std::tuple<sdbus::Variant, sdbus::ObjectPath>(sdbus::Variant(std::string()),
                                                               sdbus::ObjectPath("/session/1"));
        });
    service_->registerMethod("Unlock").onInterface(kSvc).implementedAs(
        [](const std::vector<sdbus::ObjectPath>&) {
          return std::tuple<std::vector<sdbus::ObjectPath>, sdbus::ObjectPath>(
              std::vector<sdbus::ObjectPath>{}, sdbus::ObjectPath("/prompt/1"));
        });
    service_->registerMethod("SearchItems").onInterface(kSvc).implementedAs([](const Attributes&) {
      using Paths = std::vector<sdbus::ObjectPath>;
      return std::tuple<Paths, Paths>(Paths{}, Paths{});
    });
    service_->finishRegistration();

    collection_ = sdbus::createObject(*conn_, kDefault);
    collection_->registerMethod("CreateItem")
        .onInterface("org.freedesktop.Secret.Collection")
        .implementedAs([this](const std::map<std::string, sdbus::Variant>&, const Secret&, bool) {
          ++create_calls_;
          return std::tuple<sdbus::ObjectPath, sdbus::ObjectPath>(sdbus::ObjectPath("/item/1"),
                                                                  sdbus::ObjectPath("/"));
        });
    collection_->finishRegistration();

    other_prompt_ = sdbus::createObject(*conn_, "/prompt/2");
    other_prompt_->registerSignal("Completed")
        .onInterface(kPrompt)
        .withParameters<bool, sdbus::Variant>();
    other_prompt_->finishRegistration();

    prompt_ = sdbus::createObject(*conn_, "/prompt/1");
    prompt_->registerSignal("Completed")
        .onInterface(kPrompt)
        .withParameters<bool, sdbus::Variant>();
    prompt_->registerSignal("Completed")
        .onInterface("org.example.Other")
        .withParameters<bool, sdbus::Variant>();
    prompt_->registerMethod("Prompt").onInterface(kPrompt).implementedAs([this, answer, kPrompt](
                                                                             const std::string&) {
      sdbus::Variant none(std::string{});
      // Noise first: an accepting answer of another prompt, and one of
      // this prompt on another interface.
      other_prompt_->emitSignal("Completed").onInterface(kPrompt).withArguments(false, none);
      prompt_->emitSignal("Completed").onInterface("org.example.Other").withArguments(false, none);
      if (answer != Answer::kNever) {
        prompt_->emitSignal("Completed")
            .onInterface(kPrompt)
            .withArguments(answer == Answer::kDismiss, none);
      }
    });
    prompt_->finishRegistration();
    conn_->enterEventLoopAsync();
  }
  ~FakeSecrets() { conn_->leaveEventLoop(); }

  int create_calls() const { return create_calls_; }

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> service_, collection_, prompt_, other_prompt_;
  std::atomic<int> create_calls_{0};
};

SecretServiceOptions FakeOptions() {
  SecretServiceOptions opts;
  opts.service_name = FakeSecrets::kName;
  opts.prompt_timeout = std::chrono::milliseconds(300);
  return opts;
}

TEST(SecretStorePromptTest, RefusedSessionIsReported) {
  FakeSecrets fake(FakeSecrets::Answer::kAccept, /*refuse_session=*/true);
  auto store = NewLinuxSecretStore(FakeOptions());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(),
            "tokenstore: OpenSession failed: org.example.Error.Refused: no sessions today");
}

TEST(SecretStorePromptTest, OnlyThisPromptsAnswerCounts) {
  struct Case {
    FakeSecrets::Answer answer;
    const char* want;  // "" for success
    int creates;
  };
  const Case cases[] = {
      {FakeSecrets::Answer::kAccept, "", 1},
      {FakeSecrets::Answer::kDismiss, "tokenstore: no platform backend available", 0},
      {FakeSecrets::Answer::kNever, "tokenstore: Prompt: no answer within 300ms", 0},
  };
  for (const Case& c : cases) {
    FakeSecrets fake(c.answer);
    auto store = NewLinuxSecretStore(FakeOptions());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto saved = (*store)->Save("host", SampleRecord("x"));
    if (*c.want == '\0') {
      EXPECT_TRUE(saved.has_value()) << saved.error().message();
    } else {
      ASSERT_FALSE(saved.has_value()) << c.want;
      EXPECT_EQ(saved.error().message(), c.want);
    }
    EXPECT_EQ(c.answer == FakeSecrets::Answer::kDismiss,
              !saved && Is(saved.error(), kErrNoPlatformBackend));
    EXPECT_EQ(fake.create_calls(), c.creates) << c.want;
    // The store is still usable after a prompt that never answered.
    // No item was made (the stand-in has no collection to say more).
    EXPECT_FALSE((*store)->Load("host").has_value());
  }
}

}  // namespace
}  // namespace qv::tokenstore
