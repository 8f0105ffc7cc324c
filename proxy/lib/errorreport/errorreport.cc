#include "proxy/lib/errorreport/errorreport.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fmt/core.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "proxy/base/ascii.h"
#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/base/quote.h"
#include "proxy/base/redact.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/sha256.h"
#include "proxy/base/space.h"
#include "proxy/base/thread.h"

namespace qv::errorreport {

namespace {

Error InvalidDSN(std::string_view why) {
  return Error(fmt::format("errorreport: invalid DSN: {}", why));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string HostPort(const DSN& d) {
  std::string out = d.host.find(':') != std::string::npos ? "[" + d.host + "]" : d.host;
  if (d.port != 0) out += fmt::format(":{}", d.port);
  return out;
}

std::string HostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return "";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

// The loaded image holding an address: where it was loaded, its name and
// its build id, read from the program headers of the running process.
struct LoadedImage {
  uintptr_t bias = 0;  // load address minus the ELF file's own addresses
  std::string name;    // base name
  std::string build_id;
};

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The GNU build id in the image's notes, as hex; "" when there is none.
std::string BuildIDOf(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    auto align4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof(ElfW(Nhdr));
      const char* desc = name + align4(note->n_namesz);
      if (desc + note->n_descsz > end) break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        return HexEncode(std::string_view(desc, note->n_descsz));
      }
      p = desc + align4(note->n_descsz);
    }
  }
  return "";
}

std::optional<LoadedImage> ImageHolding(uintptr_t addr) {
  struct Search {
    uintptr_t addr;
    std::optional<LoadedImage> found;
  } search{addr, std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (s->addr < start || s->addr >= start + ph.p_memsz) continue;
          LoadedImage img;
          img.bias = info->dlpi_addr;
          // The program itself has no name in the list; only its base
          // name is ever sent, never where it lies.
          std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
          if (path.empty()) {
            char buf[4096];
            const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
            if (n > 0) path.assign(buf, static_cast<size_t>(n));
          }
          img.name = BaseName(path);
          img.build_id = BuildIDOf(info);
          s->found = std::move(img);
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

// The demangled name of the function holding `addr` when its image exports
// one; "" otherwise.
std::string FunctionAt(void* addr) {
  Dl_info info{};
  if (::dladdr(addr, &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return out;
}

void WriteEventJSON(json::Writer& w, const Event& e) {
  w.BeginObject();
  w.Field("event_id", e.event_id);
  w.Field("timestamp", FormatRFC3339Nano(e.timestamp));
  w.Field("platform", "native");
  w.Field("level", e.level);
  if (!e.server_name.empty()) w.Field("server_name", e.server_name);
  if (!e.release.empty()) w.Field("release", e.release);
  if (!e.environment.empty()) w.Field("environment", e.environment);
  if (!e.message.empty()) {
    w.Key("message").BeginObject().Field("formatted", e.message).EndObject();
  }
  if (!e.exception_type.empty() || !e.exception_value.empty()) {
    w.Key("exception").BeginObject().Key("values").BeginArray().BeginObject();
    w.Field("type", e.exception_type);
    w.Field("value", e.exception_value);
    if (!e.frames.empty()) {
      w.Key("stacktrace").BeginObject().Key("frames").BeginArray();
      for (const Frame& f : e.frames) {
        w.BeginObject();
        if (!f.function.empty()) w.Field("function", f.function);
        if (!f.instruction_addr.empty()) w.Field("instruction_addr", f.instruction_addr);
        if (f.image >= 0) w.Field("addr_mode", fmt::format("rel:{}", f.image));
        w.EndObject();
      }
      w.EndArray().EndObject();
    }
    w.EndObject().EndArray().EndObject();
  }
  if (!e.images.empty()) {
    w.Key("debug_meta").BeginObject().Key("images").BeginArray();
    for (const Image& img : e.images) {
      w.BeginObject().Field("type", "elf").Field("code_file", img.code_file);
      if (!img.code_id.empty()) w.Field("code_id", img.code_id);
      if (!img.debug_id.empty()) w.Field("debug_id", img.debug_id);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  if (!e.tags.empty()) {
    w.Key("tags").BeginObject();
    for (const auto& [k, v] : e.tags) w.Field(k, v);
    w.EndObject();
  }
  if (e.request) {
    w.Key("request").BeginObject();
    if (!e.request->method.empty()) w.Field("method", e.request->method);
    if (!e.request->url.empty()) w.Field("url", e.request->url);
    w.Key("headers").BeginObject();
    for (const auto& [k, v] : e.request->headers) w.Field(k, v);
    w.EndObject();
    w.EndObject();
  }
  w.Key("sdk")
      .BeginObject()
      .Field("name", kClientName)
      .Field("version", kClientVersion)
      .EndObject();
  w.EndObject();
}

}  // namespace

// ---- DSN -------------------------------------------------------------------

Result<DSN> ParseDSN(std::string_view text) {
  DSN d;
  text = TrimSpace(text);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Err(InvalidDSN("missing scheme"));
  d.scheme = ToLowerASCII(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") {
    return Err(InvalidDSN(fmt::format("unsupported scheme {}", Quote(d.scheme))));
  }
  std::string_view rest = text.substr(sep + 3);
  // Query and fragment carry nothing this client uses.
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Err(InvalidDSN("missing public key"));
  std::string_view userinfo = authority.substr(0, at);
  d.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
  if (d.public_key.empty()) return Err(InvalidDSN("empty public key"));

  std::string_view hostport = authority.substr(at + 1);
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Err(InvalidDSN("unclosed IPv6 address"));
    d.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err(InvalidDSN("bad host"));
      port = after.substr(1);
      if (port.empty()) return Err(InvalidDSN("empty port"));
    }
  } else {
    size_t colon = hostport.rfind(':');
    d.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
      if (port.empty()) return Err(InvalidDSN("empty port"));
    }
  }
  if (d.host.empty()) return Err(InvalidDSN("empty host"));
  if (!port.empty()) {
    if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
        std::stoi(std::string(port)) > 65535) {
      return Err(InvalidDSN(fmt::format("bad port {}", Quote(port))));
    }
    d.port = std::stoi(std::string(port));
  }

  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 >= path.size()) {
    return Err(InvalidDSN("missing project id"));
  }
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  return d;
}

std::string DSN::EnvelopeURL() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, HostPort(*this), path, project_id);
}

std::string DSN::String() const {
  return fmt::format("{}://{}@{}{}/{}", scheme, public_key, HostPort(*this), path, project_id);
}

// ---- Helpers ---------------------------------------------------------------

std::string NewEventID() {
  // random_device reads the kernel's random source on Linux.
  static thread_local std::random_device rd;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    uint32_t v = rd();
    std::memcpy(b + i, &v, 4);
  }
  // Shaped as a version-4 UUID, which the service also accepts as an id.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string DebugIDFromBuildID(std::string_view build_id_hex) {
  if (build_id_hex.empty()) return "";
  std::string b(build_id_hex.substr(0, 32));
  b.resize(32, '0');
  // The first three fields of the GUID are little-endian.
  auto swapped = [&b](size_t at, size_t bytes) {
    std::string out;
    for (size_t i = bytes; i-- > 0;) out += b.substr(at + 2 * i, 2);
    return out;
  };
  return fmt::format("{}-{}-{}-{}-{}", swapped(0, 4), swapped(8, 2), swapped(12, 2),
                     b.substr(16, 4), b.substr(20, 12));
}

Stack CurrentStack() {
  void* addrs[64];
  int n = ::backtrace(addrs, 64);
  Stack stack;
  std::map<std::string, int> index;  // image name and build id -> position in images
  // Frame 0 is this function.
  for (int i = n - 1; i >= 1; --i) {
    const auto addr = reinterpret_cast<uintptr_t>(addrs[i]);
    Frame f;
    f.function = FunctionAt(addrs[i]);
    if (std::optional<LoadedImage> img = ImageHolding(addr)) {
      const std::string key = img->name + "\n" + img->build_id;
      auto [it, added] = index.emplace(key, static_cast<int>(stack.images.size()));
      if (added) {
        stack.images.push_back({.code_file = img->name,
                                .code_id = img->build_id,
                                .debug_id = DebugIDFromBuildID(img->build_id)});
      }
      f.image = it->second;
      f.instruction_addr = fmt::format("{:#x}", addr - img->bias);
    } else {
      f.instruction_addr = fmt::format("{:#x}", addr);
    }
    stack.frames.push_back(std::move(f));
  }
  return stack;
}

// ---- Client ----------------------------------------------------------------

Result<std::unique_ptr<Client>> Client::New(Options options) {
  Result<DSN> dsn = ParseDSN(options.dsn);
  if (!dsn) return Err(dsn.error());
  if (options.queue_size == 0) options.queue_size = 1;
  if (!options.transport) options.transport = NewHTTPTransport();
  if (options.server_name.empty()) options.server_name = HostName();
  std::unique_ptr<Client> c(new Client(std::move(options), std::move(*dsn)));
  Result<std::thread> sender = StartThread("the error report sender", [p = c.get()] { p->Run(); });
  if (!sender) return Err(Wrap(sender.error(), "errorreport"));
  c->sender_ = std::move(*sender);
  return c;
}

Client::Client(Options options, DSN dsn)
    : options_(std::move(options)), dsn_(std::move(dsn)), ctx_(Context::Background()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Client::~Client() { Close(); }

void Client::SetTag(std::string key, std::string value) {
  MutexLock l(mu_);
  tags_[std::move(key)] = std::move(value);
}

namespace {
void AttachStack(Event& e) {
  Stack stack = CurrentStack();
  e.frames = std::move(stack.frames);
  e.images = std::move(stack.images);
}
}  // namespace

std::string Client::CaptureError(const Error& err) {
  Event e;
  e.exception_type = "error";
  e.exception_value = err.message();
  if (options_.attach_stacktrace) AttachStack(e);
  return CaptureEvent(std::move(e));
}

std::string Client::CaptureException(std::string_view type, std::string_view value) {
  Event e;
  e.exception_type = std::string(type);
  e.exception_value = std::string(value);
  if (options_.attach_stacktrace) AttachStack(e);
  return CaptureEvent(std::move(e));
}

std::string Client::CaptureMessage(std::string_view message, std::string_view level) {
  Event e;
  e.message = std::string(message);
  e.level = std::string(level);
  return CaptureEvent(std::move(e));
}

namespace {

// The texts of a report leave the machine: whatever a caller put in them,
// their secrets are masked first (the hook then sees the masked event).
void RedactEvent(Event& e) {
  e.message = RedactText(e.message);
  e.exception_value = RedactText(e.exception_value);
  for (auto& [key, value] : e.tags) value = RedactText(value);
  if (e.request) {
    e.request->url = RedactText(e.request->url);
    // Which headers go whole is the hook's choice; their values lose
    // what any text would.
    for (auto& [name, value] : e.request->headers) value = RedactText(value);
  }
}

}  // namespace

std::string Client::CaptureEvent(Event e) {
  if (e.event_id.empty()) e.event_id = NewEventID();
  if (e.timestamp == SystemTime{}) {
    e.timestamp = options_.clock != nullptr ? options_.clock->Now() : RealClock().Now();
  }
  if (e.release.empty()) e.release = options_.release;
  if (e.environment.empty()) e.environment = options_.environment;
  if (e.server_name.empty()) e.server_name = options_.server_name;
  {
    MutexLock l(mu_);
    // The event's own tags win over the client's.
    for (const auto& [k, v] : tags_) e.tags.emplace(k, v);
  }
  RedactEvent(e);
  if (options_.before_send && !options_.before_send(e)) {
    MutexLock l(mu_);
    ++dropped_;
    return "";
  }
  std::string id = e.event_id;
  {
    MutexLock l(mu_);
    if (closed_ || queue_.size() >= options_.queue_size) {
      ++dropped_;
      return "";
    }
    queue_.push_back(std::move(e));
  }
  cv_.notify_all();
  return id;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  UniqueMutexLock l(mu_);
  return cv_.wait_for(l, timeout,
                      [this]() QV_REQUIRES(mu_) { return queue_.empty() && !sending_; });
}

void Client::Close() {
  std::call_once(close_once_, [this] {
    {
      MutexLock l(mu_);
      closed_ = true;
      dropped_ += queue_.size();
      queue_.clear();
    }
    cv_.notify_all();
    // Ends a send in progress; the transport returns promptly on it.
    cancel_();
    if (sender_.joinable()) sender_.join();
  });
}

size_t Client::SentCount() const {
  MutexLock l(mu_);
  return sent_;
}

size_t Client::DroppedCount() const {
  MutexLock l(mu_);
  return dropped_;
}

void Client::Run() {
  UniqueMutexLock l(mu_);
  for (;;) {
    cv_.wait(l, [this]() QV_REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    if (closed_) break;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    l.unlock();
    const HTTPRequest request = BuildRequest(e);
    Result<int> status = options_.transport->Send(ctx_, request);
    const bool ok = status && *status >= 200 && *status < 300;
    if (!ok) {
      LogDebug(
          "errorreport: event not delivered",
          {{"event_id", e.event_id},
           {"err", status ? fmt::format("HTTP status {}", *status) : status.error().message()}});
    }
    l.lock();
    sending_ = false;
    if (ok) {
      ++sent_;
    } else {
      ++dropped_;
    }
    cv_.notify_all();
  }
  sending_ = false;
  cv_.notify_all();
}

std::string Client::Envelope(const Event& event) const {
  json::Writer payload;
  WriteEventJSON(payload, event);
  const std::string body = payload.Take();

  json::Writer head;
  head.BeginObject();
  head.Field("event_id", event.event_id);
  head.Field("sent_at", FormatRFC3339Nano(options_.clock != nullptr ? options_.clock->Now()
                                                                    : RealClock().Now()));
  head.Field("dsn", dsn_.String());
  head.Key("sdk").BeginObject().Field("name", kClientName).Field("version", kClientVersion);
  head.EndObject();
  head.EndObject();

  json::Writer item;
  item.BeginObject();
  item.Field("type", "event");
  item.Field("length", static_cast<unsigned long long>(body.size()));
  item.Field("content_type", "application/json");
  item.EndObject();

  std::string out = head.Take();
  out.push_back('\n');
  out.append(item.Take());
  out.push_back('\n');
  out.append(body);
  out.push_back('\n');
  return out;
}

HTTPRequest Client::BuildRequest(const Event& event) const {
  HTTPRequest r;
  r.url = dsn_.EnvelopeURL();
  const std::string client = fmt::format("{}/{}", kClientName, kClientVersion);
  r.headers = {
      {"Content-Type", "application/x-sentry-envelope"},
      {"User-Agent", client},
      {"X-Sentry-Auth", fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}",
                                    client, dsn_.public_key)},
  };
  r.body = Envelope(event);
  return r;
}

}  // namespace qv::errorreport
