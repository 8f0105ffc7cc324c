#include "proxy/lib/errorreport/errorreport.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/env.h"
#include "proxy/base/json.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/space.h"
#include "proxy/testing/support/time_scale.h"

namespace qv::errorreport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// ---- A fake ingestion endpoint on loopback ---------------------------------

struct Recorded {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A blocking one-thread HTTP server on 127.0.0.1 that records each request
// and answers it with `status`, or never answers when `hang` is set.
class FakeIngest {
 public:
  explicit FakeIngest(int status = 200, bool hang = false) : status_(status), hang_(hang) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeIngest() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listen_fd_);
  }

  int port() const { return port_; }

  std::vector<Recorded> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  // Waits until a request arrived (its headers and body read).
  bool WaitForRequest(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [this] { return !requests_.empty(); });
  }

 private:
  void Serve() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        open_.push_back(fd);
      }
      Handle(fd);
    }
  }

  void Handle(int fd) {
    std::string buf;
    char chunk[4096];
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    Recorded r;
    std::string_view head(buf.data(), head_end);
    size_t eol = head.find("\r\n");
    std::string_view request_line = head.substr(0, eol);
    size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    r.method = std::string(request_line.substr(0, sp1));
    r.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (eol != std::string_view::npos) {
      size_t next = head.find("\r\n", eol + 2);
      std::string_view line = head.substr(
          eol + 2, next == std::string_view::npos ? std::string_view::npos : next - eol - 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        r.headers[ToLowerASCII(line.substr(0, colon))] =
            std::string(TrimSpace(line.substr(colon + 1)));
      }
      eol = next;
    }
    size_t want = std::stoul(r.headers.count("content-length") ? r.headers["content-length"] : "0");
    r.body = buf.substr(head_end + 4);
    while (r.body.size() < want) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      r.body.append(chunk, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(r);
    }
    cv_.notify_all();
    if (hang_) {
      // Holds the connection open without an answer until the test ends.
      while (!stop_ && ::read(fd, chunk, sizeof chunk) > 0) {
      }
      return;
    }
    const std::string answer = fmt::format(
        "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{{}}",
        status_);
    (void)!::write(fd, answer.data(), answer.size());
    ::shutdown(fd, SHUT_WR);
  }

  const int status_;
  const bool hang_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> requests_;
  std::vector<int> open_;
  std::thread thread_;
};

// The three lines of an envelope, parsed.
struct ParsedEnvelope {
  json::Value header, item, payload;
  size_t payload_size = 0;
};

ParsedEnvelope ParseEnvelope(const std::string& body) {
  ParsedEnvelope p;
  size_t a = body.find('\n');
  size_t b = body.find('\n', a + 1);
  EXPECT_NE(b, std::string::npos) << body;
  auto parse = [](std::string_view text) {
    Result<json::Value> v = json::Parse(text);
    return v ? *v : json::Value();
  };
  p.header = parse(body.substr(0, a));
  p.item = parse(body.substr(a + 1, b - a - 1));
  std::string payload = body.substr(b + 1);
  if (!payload.empty() && payload.back() == '\n') payload.pop_back();
  p.payload_size = payload.size();
  p.payload = parse(payload);
  return p;
}

std::string Str(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = cur->Find(k);
    if (cur == nullptr) return "<missing>";
  }
  return cur->is_string() ? cur->as_string() : json::Encode(*cur);
}

// ---- DSN -------------------------------------------------------------------

TEST(ParseDSN, EnvelopeURLs) {
  const std::vector<std::pair<const char*, const char*>> ok = {
      {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/"},
      {"http://key:secret@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/"},
      {"https://k@host/prefix/path/99/", "https://host/prefix/path/api/99/envelope/"},
      {"HTTPS://k@[::1]:8443/5?x=1", "https://[::1]:8443/api/5/envelope/"},
  };
  for (const auto& [dsn, url] : ok) {
    SCOPED_TRACE(dsn);
    Result<DSN> d = ParseDSN(dsn);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->EnvelopeURL(), url);
  }
  Result<DSN> d = ParseDSN("http://key:secret@127.0.0.1:9000/7");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->public_key, "key");
  EXPECT_EQ(d->project_id, "7");
  EXPECT_EQ(d->String(), "http://key@127.0.0.1:9000/7");

  const std::vector<const char*> bad = {
      "",
      "not a dsn",
      "ftp://k@host/1",
      "https://host/1",
      "https://@host/1",
      "https://k@/1",
      "https://k@host",
      "https://k@host/",
      "https://k@host:0/1",
      "https://k@host:99999/1",
      "https://k@host:x/1",
      "https://k@[::1/1",
  };
  for (const char* dsn : bad) {
    SCOPED_TRACE(dsn);
    Result<DSN> r = ParseDSN(dsn);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("errorreport: invalid DSN: "));
  }
  Options bad_opts;
  bad_opts.dsn = "nonsense";
  EXPECT_FALSE(Client::New(bad_opts));
}

// ---- Against the loopback endpoint ------------------------------------------

TEST(ClientHTTP, SendsOneEnvelopePerCapturedError) {
  FakeIngest ingest;
  Options opts;
  opts.dsn = fmt::format("http://pubkey@127.0.0.1:{}/42", ingest.port());
  opts.release = "quorvalent@0123456789ab";
  opts.environment = "staging";
  opts.server_name = "box";
  opts.attach_stacktrace = true;
  auto client = Client::New(opts);
  ASSERT_TRUE(client) << client.error().message();
  (*client)->SetTag("service", "proxy");

  const std::string id =
      (*client)->CaptureError(Wrap(Error("broker rejected connection"), "tunnel: fatal"));
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_TRUE((*client)->Flush(2s));
  EXPECT_EQ((*client)->SentCount(), 1u);

  std::vector<Recorded> reqs = ingest.requests();
  ASSERT_EQ(reqs.size(), 1u);
  Recorded& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/42/envelope/");
  EXPECT_EQ(r.headers["content-type"], "application/x-sentry-envelope");
  EXPECT_EQ(r.headers["x-sentry-auth"],
            "Sentry sentry_version=7, sentry_client=quorvalent.errorreport/0.1.0, "
            "sentry_key=pubkey");
  EXPECT_EQ(r.headers.count("expect"), 0u);

  ParsedEnvelope env = ParseEnvelope(r.body);
  EXPECT_EQ(Str(env.header, {"event_id"}), id);
  EXPECT_EQ(Str(env.header, {"dsn"}), opts.dsn);
  EXPECT_EQ(Str(env.item, {"type"}), "event");
  EXPECT_EQ(Str(env.item, {"length"}), std::to_string(env.payload_size));
  const json::Value& ev = env.payload;
  EXPECT_EQ(Str(ev, {"event_id"}), id);
  EXPECT_EQ(Str(ev, {"platform"}), "native");
  EXPECT_EQ(Str(ev, {"level"}), "error");
  EXPECT_EQ(Str(ev, {"release"}), "quorvalent@0123456789ab");
  EXPECT_EQ(Str(ev, {"environment"}), "staging");
  EXPECT_EQ(Str(ev, {"server_name"}), "box");
  EXPECT_EQ(Str(ev, {"tags", "service"}), "proxy");
  EXPECT_TRUE(ParseRFC3339(Str(ev, {"timestamp"})));
  const json::Value* values = ev.Find("exception") ? ev.Find("exception")->Find("values") : nullptr;
  ASSERT_TRUE(values != nullptr && values->is_array() && values->as_array().size() == 1);
  const json::Value& exc = values->as_array()[0];
  EXPECT_EQ(Str(exc, {"value"}), "tunnel: fatal: broker rejected connection");
  const json::Value* frames =
      exc.Find("stacktrace") ? exc.Find("stacktrace")->Find("frames") : nullptr;
  ASSERT_TRUE(frames != nullptr && frames->is_array());
  EXPECT_FALSE(frames->as_array().empty());
}

TEST(ClientHTTP, HookSeesAndChangesEveryEventBeforeItLeaves) {
  FakeIngest ingest;
  Options opts;
  opts.dsn = fmt::format("http://k@127.0.0.1:{}/1", ingest.port());
  opts.before_send = [](Event& e) {
    if (e.message == "drop me") return false;
    if (e.request) e.request->headers["Authorization"] = "[gone]";
    return true;
  };
  auto client = Client::New(opts);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->CaptureMessage("drop me"), "");
  Event e;
  e.message = "with request";
  e.tags["service"] = "mine";
  e.request = RequestInfo{"GET", "http://127.0.0.1/x", {{"Authorization", "Bearer secret"}}};
  EXPECT_NE((*client)->CaptureEvent(e), "");
  ASSERT_TRUE((*client)->Flush(2s));
  std::vector<Recorded> reqs = ingest.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, ::testing::Not(HasSubstr("secret")));
  ParsedEnvelope env = ParseEnvelope(reqs[0].body);
  EXPECT_EQ(Str(env.payload, {"request", "headers", "Authorization"}), "[gone]");
  EXPECT_EQ(Str(env.payload, {"message", "formatted"}), "with request");
  EXPECT_EQ(Str(env.payload, {"tags", "service"}), "mine");
  EXPECT_EQ((*client)->DroppedCount(), 1u);
}

// A report carries what callers wrote: an error with a URL, a header, a
// tag. What reaches the ingest endpoint holds none of their secrets.
TEST(ClientHTTP, ReportsLeaveWithoutSecrets) {
  FakeIngest ingest;
  Options opts;
  opts.dsn = fmt::format("http://k@127.0.0.1:{}/1", ingest.port());
  auto client = Client::New(opts);
  ASSERT_TRUE(client);
  ASSERT_NE((*client)->CaptureError(Error(
                "nav: Get \"http://alice:S3cr1@127.0.0.2:5/cb?q=red shoes&token=S3cr2\": refused")),
            "");
  Event e;
  e.message = R"(auth: answer {"refresh_token": "S3cr3"} with Authorization: Bearer S3cr4)";
  e.tags["url"] = "HTTP:\\\\127.0.0.1/x#access_token=S3cr5";
  e.request =
      RequestInfo{"GET",
                  "http://127.0.0.1/x?code=S3cr6",
                  {{"Authorization", "Bearer S3cr7"}, {"X-Forwarded", "http://u:S3cr8@h/"}}};
  ASSERT_NE((*client)->CaptureEvent(e), "");
  ASSERT_TRUE((*client)->Flush(2s));
  std::vector<Recorded> reqs = ingest.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const Recorded& r : reqs) EXPECT_THAT(r.body, ::testing::Not(HasSubstr("S3cr"))) << r.body;
  // What is no secret is still there to read.
  ParsedEnvelope env = ParseEnvelope(reqs[1].body);
  EXPECT_EQ(Str(env.payload, {"request", "url"}), "http://127.0.0.1/x?code=***");
  EXPECT_EQ(Str(env.payload, {"request", "headers", "X-Forwarded"}), "http://***@h/");
}

TEST(ClientHTTP, FlushKeepsItsBoundWhenTheEndpointHangs) {
  FakeIngest ingest(200, /*hang=*/true);
  Options opts;
  opts.dsn = fmt::format("http://k@127.0.0.1:{}/1", ingest.port());
  auto client = Client::New(opts);
  ASSERT_TRUE(client);
  ASSERT_NE((*client)->CaptureException("error", "stuck"), "");
  ASSERT_TRUE(ingest.WaitForRequest(5s));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*client)->Flush(2s));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, Scaled(3s));

  // Closing abandons the hanging send instead of waiting for curl's timeout.
  const auto close_start = std::chrono::steady_clock::now();
  (*client)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - close_start, Scaled(3s));
  EXPECT_EQ((*client)->SentCount(), 0u);
  EXPECT_EQ((*client)->CaptureMessage("after close"), "");
}

TEST(ClientHTTP, FailedDeliveriesAreCountedNotRetried) {
  struct Case {
    const char* name;
    int status;
    bool listen;
  };
  for (const Case& c : {Case{"server error", 500, true}, Case{"rate limited", 429, true},
                        Case{"closed port", 0, false}}) {
    SCOPED_TRACE(c.name);
    int port;
    std::unique_ptr<FakeIngest> ingest;
    if (c.listen) {
      ingest = std::make_unique<FakeIngest>(c.status);
      port = ingest->port();
    } else {
      // A port that was just free: nothing listens there any more.
      FakeIngest gone;
      port = gone.port();
    }
    Options opts;
    opts.dsn = fmt::format("http://k@127.0.0.1:{}/1", port);
    auto client = Client::New(opts);
    ASSERT_TRUE(client);
    (*client)->CaptureMessage("x");
    EXPECT_TRUE((*client)->Flush(5s));
    EXPECT_EQ((*client)->SentCount(), 0u);
    EXPECT_EQ((*client)->DroppedCount(), 1u);
    if (ingest) {
      EXPECT_EQ(ingest->requests().size(), 1u);
    }
  }
}

// ---- With a fake transport --------------------------------------------------

// Holds every send until released; records what it was given.
class GateTransport : public Transport {
 public:
  Result<int> Send(const Context& ctx, const HTTPRequest& request) override {
    std::unique_lock<std::mutex> l(mu_);
    requests_.push_back(request);
    cv_.notify_all();
    ctx.WaitOn(cv_, l, [this] { return open_; });
    if (ctx.Done()) return Err(*ctx.Err());
    return 200;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitForSends(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return requests_.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<HTTPRequest> requests_;
};

TEST(Client, QueueIsBoundedAndDrainsInOrder) {
  auto gate = std::make_shared<GateTransport>();
  Options opts;
  opts.dsn = "https://k@127.0.0.1/1";
  opts.queue_size = 2;
  opts.transport = gate;
  auto client = Client::New(opts);
  ASSERT_TRUE(client);
  ASSERT_NE((*client)->CaptureMessage("first"), "");
  gate->WaitForSends(1);  // in flight; the queue is empty again
  std::vector<bool> kept;
  for (const char* m : {"second", "third", "fourth", "fifth"}) {
    kept.push_back(!(*client)->CaptureMessage(m).empty());
  }
  EXPECT_THAT(kept, ElementsAre(true, true, false, false));
  EXPECT_FALSE((*client)->Flush(50ms));
  gate->Open();
  EXPECT_TRUE((*client)->Flush(2s));
  EXPECT_EQ(gate->count(), 3u);
  EXPECT_EQ((*client)->SentCount(), 3u);
  EXPECT_EQ((*client)->DroppedCount(), 2u);
}

TEST(Client, EventIDsAreUniqueHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewEventID();
    ASSERT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(StackTest, FramesAreImageRelativeAndNameNoLocalPath) {
  Stack stack = CurrentStack();
  ASSERT_FALSE(stack.frames.empty());
  ASSERT_FALSE(stack.images.empty());
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const std::string exe(buf, static_cast<size_t>(n));
  const std::string exe_name = exe.substr(exe.rfind('/') + 1);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  bool saw_program = false;
  for (const Frame& f : stack.frames) {
    ASSERT_GE(f.image, 0) << f.instruction_addr;
    ASSERT_LT(static_cast<size_t>(f.image), stack.images.size());
    if (stack.images[f.image].code_file != exe_name) continue;
    saw_program = true;
    // Inside the program file as laid out on disk, whatever the load address.
    EXPECT_LT(std::stoull(f.instruction_addr, nullptr, 16), static_cast<uint64_t>(st.st_size));
  }
  EXPECT_TRUE(saw_program);
  for (const Image& img : stack.images) {
    EXPECT_EQ(img.code_file.find('/'), std::string::npos) << img.code_file;
    if (img.code_file == exe_name) {
      EXPECT_THAT(img.code_id, MatchesRegex("[0-9a-f]{16,}"));
      EXPECT_EQ(img.debug_id, DebugIDFromBuildID(img.code_id));
    }
  }
}

TEST(StackTest, DebugIDIsTheBuildIDAsALittleEndianGUID) {
  struct Case {
    const char* build_id;
    const char* debug_id;
  };
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff01020304", "33221100-5544-7766-8899-aabbccddeeff"},
      {"0011223344", "33221100-0044-0000-0000-000000000000"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DebugIDFromBuildID(c.build_id), c.debug_id) << c.build_id;
}

}  // namespace
}  // namespace qv::errorreport
