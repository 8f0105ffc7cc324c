// The Secret Service backend: one keyring item per label in the default
// collection, reached over the session bus with sdbus-c++.
//
// sdbus-c++ reports failures by throwing; every call into it is wrapped here
// and turned into an Error, so nothing is thrown past this file.
#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proxy/base/duration.h"
#include "proxy/base/files.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/tokenstore/tokenstore.h"

namespace qv::tokenstore {
namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kApplication = "quorvalent-proxy";
constexpr const char* kItemLabelPrefix = "Quorvalent proxy: ";

using Attributes = std::map<std::string, std::string>;
// (session, parameters, value, content type)
using Secret =
    sdbus::Struct<sdbus::ObjectPath, std::vector<uint8_t>, std::vector<uint8_t>, std::string>;

// The text of a bus failure: the D-Bus error name and its message.
Error BusError(const sdbus::Error& e) {
  if (e.getMessage().empty()) return Error(e.getName());
  return Error(fmt::format("{}: {}", e.getName(), e.getMessage()));
}

Error WrapBus(std::string_view prefix, const sdbus::Error& e) { return Wrap(BusError(e), prefix); }

Error WrapStd(std::string_view prefix, const std::exception& e) {
  return Wrap(Error(e.what()), prefix);
}

Result<std::unique_ptr<sdbus::IConnection>> Connect(const std::string& address) {
  try {
    if (address.empty()) return sdbus::createSessionBusConnection();
    return sdbus::createSessionBusConnectionWithAddress(address);
  } catch (const sdbus::Error& e) {
    return Err(BusError(e));
  } catch (const std::exception& e) {
    return Err(Error(e.what()));
  }
}

// One connection and the session opened on it. Replaced whole when the
// service restarts (its sessions die with it) or the bus connection is lost.
struct Link {
  SecretServiceOptions options;
  // One connection for the store's life. Its event loop runs on a thread of
  // its own (started once the session is open): the service accepts a
  // prompt only from the connection that caused it, so the "Completed"
  // signal must arrive on this same connection while the caller waits.
  // sdbus-c++ routes method calls from other threads through that loop.
  std::unique_ptr<sdbus::IConnection> conn;
  sdbus::ObjectPath session;
  bool loop_running = false;

  ~Link() {
    if (conn && loop_running) {
      try {
        conn->leaveEventLoop();
      } catch (const std::exception&) {
      }
    }
  }

  std::unique_ptr<sdbus::IProxy> ProxyFor(const std::string& path) {
    return sdbus::createProxy(*conn, options.service_name, path);
  }

  // The item paths matching `attrs`: unlocked ones first, then locked ones.
  Result<std::vector<sdbus::ObjectPath>> Search(const Attributes& attrs) {
    try {
      auto proxy = ProxyFor(kServicePath);
      auto call = proxy->createMethodCall(kServiceIface, "SearchItems");
      call << attrs;
      auto reply = proxy->callMethod(call);
      std::vector<sdbus::ObjectPath> unlocked, locked;
      reply >> unlocked >> locked;
      unlocked.insert(unlocked.end(), locked.begin(), locked.end());
      return unlocked;
    } catch (const sdbus::Error& e) {
      return Err(WrapBus("tokenstore: SearchItems", e));
    } catch (const std::exception& e) {
      return Err(WrapStd("tokenstore: SearchItems", e));
    }
  }

  Result<std::vector<sdbus::ObjectPath>> SearchItems(std::string_view label) {
    return Search({{"application", kApplication}, {"label", std::string(label)}});
  }

  // Shows the prompt at `path` and waits for its answer. "/" means the
  // service needs no prompt.
  Status HandlePrompt(const sdbus::ObjectPath& path) {
    if (path == "/") return Ok();
    // Shared with the signal handler, which the event loop thread may run
    // until the proxy (and with it the subscription) is gone.
    struct Wait {
      Mutex mu;
      std::condition_variable_any cv;
      bool done QV_GUARDED_BY(mu) = false;
      bool dismissed QV_GUARDED_BY(mu) = false;
    };
    auto wait = std::make_shared<Wait>();
    std::unique_ptr<sdbus::IProxy> proxy;
    try {
      // The match covers this prompt's path and interface only, so other
      // prompts' signals never reach the handler.
      proxy = ProxyFor(path);
      proxy->registerSignalHandler(kPromptIface, "Completed", [wait](sdbus::Signal& signal) {
        bool was_dismissed = false;
        try {
          sdbus::Variant result;
          signal >> was_dismissed >> result;
        } catch (const std::exception&) {
          return;  // not the answer we wait for
        }
        MutexLock hold(wait->mu);
        wait->done = true;
        wait->dismissed = was_dismissed;
        wait->cv.notify_all();
      });
      proxy->finishRegistration();
      auto call = proxy->createMethodCall(kPromptIface, "Prompt");
      call << std::string();
      proxy->callMethod(call);
    } catch (const sdbus::Error& e) {
      return Err(WrapBus("tokenstore: Prompt", e));
    } catch (const std::exception& e) {
      return Err(WrapStd("tokenstore: Prompt", e));
    }
    bool answered;
    bool dismissed;
    {
      UniqueMutexLock hold(wait->mu);
      answered = wait->cv.wait_for(hold, options.prompt_timeout,
                                   [&]() QV_REQUIRES(wait->mu) { return wait->done; });
      dismissed = wait->dismissed;
    }
    proxy.reset();  // drops the subscription
    if (!answered) {
      return Err(Error(fmt::format("tokenstore: Prompt: no answer within {}",
                                   FormatDuration(options.prompt_timeout))));
    }
    if (dismissed) return Err(kErrNoPlatformBackend);
    return Ok();
  }

  Status UnlockCollection() {
    sdbus::ObjectPath prompt;
    {
      try {
        auto proxy = ProxyFor(kServicePath);
        auto call = proxy->createMethodCall(kServiceIface, "Unlock");
        call << std::vector<sdbus::ObjectPath>{sdbus::ObjectPath(kDefaultCollection)};
        auto reply = proxy->callMethod(call);
        std::vector<sdbus::ObjectPath> unlocked;
        reply >> unlocked >> prompt;
      } catch (const sdbus::Error& e) {
        return Err(WrapBus("tokenstore: Unlock", e));
      } catch (const std::exception& e) {
        return Err(WrapStd("tokenstore: Unlock", e));
      }
    }
    return HandlePrompt(prompt);
  }
};

// A connected link with its session open, or why not.
Result<std::shared_ptr<Link>> OpenLink(const SecretServiceOptions& options) {
  auto conn = Connect(options.bus_address);
  if (!conn) {
    return Err(Wrap(conn.error(),
                    "no session D-Bus (set $DBUS_SESSION_BUS_ADDRESS or use --storage file)"));
  }
  auto link = std::make_shared<Link>();
  link->options = options;
  link->conn = std::move(*conn);
  try {
    auto proxy = link->ProxyFor(kServicePath);
    auto call = proxy->createMethodCall(kServiceIface, "OpenSession");
    call << std::string("plain") << sdbus::Variant(std::string());
    auto reply = proxy->callMethod(call);
    sdbus::Variant output;
    reply >> output >> link->session;
    link->conn->enterEventLoopAsync();
    link->loop_running = true;
  } catch (const std::exception& e) {
    // The connection is closed before the failure is reported.
    link->conn.reset();
    if (auto* bus = dynamic_cast<const sdbus::Error*>(&e)) {
      return Err(WrapBus("tokenstore: OpenSession failed", *bus));
    }
    return Err(WrapStd("tokenstore: OpenSession failed", e));
  }
  return link;
}

// Failures after which a new session (and connection) may succeed: the
// service forgot our session (it restarted), went away, or the bus
// connection broke.
bool SessionLost(const Error& err) {
  static constexpr std::string_view kNames[] = {
      "org.freedesktop.Secret.Error.NoSession",    "org.freedesktop.DBus.Error.ServiceUnknown",
      "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.NoReply",
      "org.freedesktop.DBus.Error.Disconnected",   "org.freedesktop.DBus.Error.UnknownMethod",
      "org.freedesktop.DBus.Error.UnknownObject",  "org.sdbuscpp.Error"};
  const std::string& text = err.message();
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view name) { return text.find(name) != std::string::npos; });
}

}  // namespace

struct LinuxSecretStore::Impl {
  SecretServiceOptions options;
  Mutex mu;
  std::shared_ptr<Link> link QV_GUARDED_BY(mu);

  // Runs `op` on the current link; when it fails because the session or
  // the connection is gone, opens a new one and runs `op` once more.
  template <typename Op>
  auto Run(Op op) -> decltype(op(std::declval<Link&>())) {
    std::shared_ptr<Link> current;
    {
      MutexLock hold(mu);
      current = link;
    }
    auto result = op(*current);
    if (result || !SessionLost(result.error())) return result;
    auto fresh = OpenLink(options);
    if (!fresh) return result;
    {
      MutexLock hold(mu);
      // Another caller may have replaced it already; either new one serves.
      if (link == current) link = *fresh;
      current = link;
    }
    return op(*current);
  }
};

LinuxSecretStore::LinuxSecretStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LinuxSecretStore::~LinuxSecretStore() = default;

std::string LinuxSecretStore::Backend() const { return "linux-secret-service"; }

Status LinuxSecretStore::Save(std::string_view label, const Record& record) {
  if (!ValidLabel(label)) return Err(kErrInvalidLabel);
  const std::string json = EncodeRecord(record);
  return impl_->Run([&](Link& link) -> Status {
    if (auto st = link.UnlockCollection(); !st) return st;
    sdbus::ObjectPath prompt;
    try {
      std::map<std::string, sdbus::Variant> props;
      props.emplace("org.freedesktop.Secret.Item.Label",
                    sdbus::Variant(std::string(kItemLabelPrefix) + std::string(label)));
      props.emplace(
          "org.freedesktop.Secret.Item.Attributes",
          sdbus::Variant(Attributes{{"application", kApplication}, {"label", std::string(label)}}));
      Secret secret(link.session, std::vector<uint8_t>{},
                    std::vector<uint8_t>(json.begin(), json.end()), "application/json");
      auto proxy = link.ProxyFor(kDefaultCollection);
      auto call = proxy->createMethodCall(kCollectionIface, "CreateItem");
      call << props << secret << true;
      auto reply = proxy->callMethod(call);
      sdbus::ObjectPath item;
      reply >> item >> prompt;
    } catch (const sdbus::Error& e) {
      return Err(WrapBus("tokenstore: CreateItem", e));
    } catch (const std::exception& e) {
      return Err(WrapStd("tokenstore: CreateItem", e));
    }
    return link.HandlePrompt(prompt);
  });
}

namespace {

// Whether the default collection is locked; an error when it is missing.
Result<bool> CollectionLocked(Link& link) {
  try {
    auto proxy = link.ProxyFor(kDefaultCollection);
    auto call = proxy->createMethodCall(kPropertiesIface, "Get");
    call << std::string(kCollectionIface) << std::string("Locked");
    auto reply = proxy->callMethod(call);
    sdbus::Variant value;
    reply >> value;
    return value.get<bool>();
  } catch (const sdbus::Error& e) {
    // A missing collection keeps its bus error's name in the text, so a
    // vanished service is still told apart (and the session reopened).
    return Err(Error::WithCause(
        fmt::format("{} ({})", kErrNoCollection.text, BusError(e).message()), kErrNoCollection));
  } catch (const std::exception& e) {
    return Err(WrapStd("tokenstore: default collection", e));
  }
}

}  // namespace

Status LinuxSecretStore::CheckWritable() {
  // A keyring without a default collection (an empty login password leaves
  // it missing) answers every CreateItem with an error; so does one whose
  // collection stays locked.
  return impl_->Run([&](Link& link) -> Status {
    auto locked = CollectionLocked(link);
    if (!locked) return Err(locked.error());
    if (!*locked) return Ok();
    if (auto st = link.UnlockCollection(); !st) {
      return Err(Error::WithCause(
          fmt::format("tokenstore: the keyring is locked ({})", st.error().message()),
          Error(kErrNoPlatformBackend)));
    }
    return Ok();
  });
}

Status LinuxSecretStore::CheckUnlocked() {
  return impl_->Run([&](Link& link) -> Status {
    auto locked = CollectionLocked(link);
    if (!locked) return Err(locked.error());
    if (*locked) {
      return Err(
          Error::WithCause("tokenstore: the keyring is locked", Error(kErrNoPlatformBackend)));
    }
    return Ok();
  });
}

Result<Record> LinuxSecretStore::Load(std::string_view label) {
  if (!ValidLabel(label)) return Err(kErrInvalidLabel);
  return impl_->Run([&](Link& link) -> Result<Record> {
    auto items = link.SearchItems(label);
    if (!items) return Err(items.error());
    if (items->empty()) {
      // Without its collection the keyring cannot say a login is gone (it
      // went with the collection): that is no logout.
      if (auto locked = CollectionLocked(link); !locked) return Err(locked.error());
      return Err(kErrNoEntry);
    }
    sdbus::MethodReply reply;
    std::unique_ptr<sdbus::IProxy> proxy;
    try {
      proxy = link.ProxyFor(items->front());
      auto call = proxy->createMethodCall(kItemIface, "GetSecret");
      call << link.session;
      reply = proxy->callMethod(call);
    } catch (const sdbus::Error& e) {
      return Err(WrapBus("tokenstore: GetSecret", e));
    } catch (const std::exception& e) {
      return Err(WrapStd("tokenstore: GetSecret", e));
    }
    // The call went through; an answer of another shape is a damaged entry.
    Secret secret;
    try {
      reply >> secret;
    } catch (const std::exception&) {
      return Err(kErrCorrupt);
    }
    const std::vector<uint8_t>& value = secret.get<2>();
    return DecodeRecord(
        std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  });
}

Status LinuxSecretStore::Delete(std::string_view label) {
  if (!ValidLabel(label)) return Err(kErrInvalidLabel);
  return impl_->Run([&](Link& link) -> Status {
    auto items = link.SearchItems(label);
    if (!items) return Err(items.error());
    if (items->empty()) return Err(kErrNoEntry);
    sdbus::ObjectPath prompt;
    try {
      auto proxy = link.ProxyFor(items->front());
      auto call = proxy->createMethodCall(kItemIface, "Delete");
      auto reply = proxy->callMethod(call);
      reply >> prompt;
    } catch (const sdbus::Error& e) {
      return Err(WrapBus("tokenstore: Delete", e));
    } catch (const std::exception& e) {
      return Err(WrapStd("tokenstore: Delete", e));
    }
    return link.HandlePrompt(prompt);
  });
}

Result<std::vector<std::string>> LinuxSecretStore::List() {
  auto listed = impl_->Run([&](Link& link) -> Result<std::vector<std::string>> {
    std::vector<std::string> labels;
    auto items = link.Search({{"application", kApplication}});
    if (!items) return Err(items.error());
    for (const auto& item : *items) {
      try {
        auto proxy = link.ProxyFor(item);
        auto call = proxy->createMethodCall(kPropertiesIface, "Get");
        call << std::string(kItemIface) << std::string("Attributes");
        auto reply = proxy->callMethod(call);
        sdbus::Variant value;
        reply >> value;
        auto attrs = value.get<Attributes>();
        auto it = attrs.find("label");
        if (it != attrs.end()) labels.push_back(it->second);
      } catch (const std::exception&) {
        continue;  // an item we cannot read is not ours to list
      }
    }
    return labels;
  });
  if (!listed) return std::vector<std::string>{};
  return listed;
}

Result<std::shared_ptr<LinuxSecretStore>> NewLinuxSecretStore(SecretServiceOptions options) {
  auto link = OpenLink(options);
  if (!link) return Err(link.error());
  auto impl = std::make_unique<LinuxSecretStore::Impl>();
  impl->options = std::move(options);
  {
    MutexLock hold(impl->mu);  // not shared yet; taken for the lock check
    impl->link = std::move(*link);
  }
  return std::make_shared<LinuxSecretStore>(std::move(impl));
}

Result<std::shared_ptr<TokenStore>> NewPlatformStore() {
  auto store = NewLinuxSecretStore();
  if (!store) return Err(store.error());
  return std::shared_ptr<TokenStore>(std::move(*store));
}

}  // namespace qv::tokenstore
