#include "proxy/lib/errorreport/errorreport.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "proxy/base/json.h"
#include "proxy/base/log.h"
#include "proxy/base/text.h"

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

// "name(mangled+0x1f) [0x4005d6]" -> the demangled function, or the text.
Frame ParseSymbol(const char* symbol, void* addr) {
  Frame f;
  f.instruction_addr = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(addr));
  std::string_view s = symbol != nullptr ? symbol : "";
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string_view::npos ? 0 : open);
  if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
    std::string mangled(s.substr(open + 1, plus - open - 1));
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
      f.function = demangled;
    } else {
      f.function = mangled;
    }
    std::free(demangled);
  } else {
    f.function = std::string(s);
  }
  return f;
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
        w.EndObject();
      }
      w.EndArray().EndObject();
    }
    w.EndObject().EndArray().EndObject();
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
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::vector<Frame> CurrentStack() {
  void* addrs[64];
  int n = ::backtrace(addrs, 64);
  char** symbols = ::backtrace_symbols(addrs, n);
  std::vector<Frame> frames;
  // Frame 0 is this function.
  for (int i = n - 1; i >= 1; --i) {
    frames.push_back(ParseSymbol(symbols != nullptr ? symbols[i] : nullptr, addrs[i]));
  }
  std::free(symbols);
  return frames;
}

// ---- Client ----------------------------------------------------------------

Result<std::unique_ptr<Client>> Client::New(Options options) {
  Result<DSN> dsn = ParseDSN(options.dsn);
  if (!dsn) return Err(dsn.error());
  if (options.queue_size == 0) options.queue_size = 1;
  if (!options.transport) options.transport = NewCurlTransport();
  if (options.server_name.empty()) options.server_name = HostName();
  std::unique_ptr<Client> c(new Client(std::move(options), std::move(*dsn)));
  c->sender_ = std::thread([p = c.get()] { p->Run(); });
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
  std::lock_guard<std::mutex> l(mu_);
  tags_[std::move(key)] = std::move(value);
}

std::string Client::CaptureError(const Error& err) {
  Event e;
  e.exception_type = "error";
  e.exception_value = err.message();
  if (options_.attach_stacktrace) e.frames = CurrentStack();
  return CaptureEvent(std::move(e));
}

std::string Client::CaptureException(std::string_view type, std::string_view value) {
  Event e;
  e.exception_type = std::string(type);
  e.exception_value = std::string(value);
  if (options_.attach_stacktrace) e.frames = CurrentStack();
  return CaptureEvent(std::move(e));
}

std::string Client::CaptureMessage(std::string_view message, std::string_view level) {
  Event e;
  e.message = std::string(message);
  e.level = std::string(level);
  return CaptureEvent(std::move(e));
}

std::string Client::CaptureEvent(Event e) {
  if (e.event_id.empty()) e.event_id = NewEventID();
  if (e.timestamp == SystemTime{}) {
    e.timestamp = options_.clock != nullptr ? options_.clock->Now() : RealClock().Now();
  }
  if (e.release.empty()) e.release = options_.release;
  if (e.environment.empty()) e.environment = options_.environment;
  if (e.server_name.empty()) e.server_name = options_.server_name;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The event's own tags win over the client's.
    for (const auto& [k, v] : tags_) e.tags.emplace(k, v);
  }
  if (options_.before_send && !options_.before_send(e)) {
    std::lock_guard<std::mutex> l(mu_);
    ++dropped_;
    return "";
  }
  std::string id = e.event_id;
  {
    std::lock_guard<std::mutex> l(mu_);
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
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [this] { return queue_.empty() && !sending_; });
}

void Client::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard<std::mutex> l(mu_);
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
  std::lock_guard<std::mutex> l(mu_);
  return sent_;
}

size_t Client::DroppedCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return dropped_;
}

void Client::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return closed_ || !queue_.empty(); });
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
