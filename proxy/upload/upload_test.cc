#include "proxy/upload/upload.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/base/log.h"
#include "proxy/base/sha256.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/rawbroker/tls_peer.h"
#include "proxy/testing/support/scoped_env.h"
#include "proxy/upload/screenshot_uploader.h"

namespace qv::upload {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(BrokerHTTPBaseURLTest, MapsSchemesAndDropsPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"WSS://broker.example:8443/proxy/connect?session_id=1#x",
                "https://broker.example:8443"},
           Case{"ws://127.0.0.1:9000/proxy/connect", "http://127.0.0.1:9000"},
           Case{"https://user:pw@broker.example/", "https://user:pw@broker.example"},
           Case{"HTTP://broker.example", "http://broker.example"},
       }) {
    SCOPED_TRACE(c.in);
    auto got = BrokerHTTPBaseURL(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BrokerHTTPBaseURLTest, RefusesOtherSchemesAndBadAddresses) {
  auto ftp = BrokerHTTPBaseURL("ftp://broker.example/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(),
            "upload: broker URL \"ftp://broker.example/x\" has unsupported scheme \"ftp\"");

  auto none = BrokerHTTPBaseURL("broker.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "upload: broker URL \"broker.example\" has unsupported scheme \"\"");

  // The broker address may carry a token: errors never show it.
  auto secret = BrokerHTTPBaseURL("ftp://me:pw1@broker.example/x?token=tk1");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(),
            "upload: broker URL \"ftp://***@broker.example/x?token=***\" has unsupported scheme "
            "\"ftp\"");
  auto unparsed = BrokerHTTPBaseURL("wss://me:pw1@[::1?t=tk1");
  ASSERT_FALSE(unparsed);
  EXPECT_THAT(unparsed.error().message(),
              StartsWith("upload: parse broker URL \"wss://***@[::1?t=***\": "));

  auto bad = BrokerHTTPBaseURL("wss://[::1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("upload: parse broker URL \"wss://[::1\": "));

  // The constructor hands the same error back unchanged.
  auto up = NewFromBrokerWSURL("ftp://broker.example/x", nullptr);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), ftp.error().message());
}

TEST(ContentTypeForPathTest, ExtensionOfTheLastElementAnyCase) {
  struct Case {
    const char* path;
    const char* want;
  };
  for (const Case& c :
       {Case{"/tmp/shot.JPEG", "image/jpeg"}, Case{"a.jpg", "image/jpeg"},
        Case{"a.WebP", "image/webp"}, Case{"a.gif", "image/png"}, Case{"/tmp/noext", "image/png"},
        Case{"/tmp/dir.jpg/shot", "image/png"}, Case{"a.png", "image/png"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ContentTypeForPath(c.path), c.want);
  }
}

// One part of a multipart body: its header block and its content.
struct Part {
  std::string headers;
  std::string content;
};

std::vector<Part> SplitMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  if (pos != 0) return parts;
  for (;;) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    pos += 2;                                    // CRLF after the delimiter
    size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) return {};
    std::string raw = body.substr(pos, next - pos);
    size_t sep = raw.find("\r\n\r\n");
    parts.push_back({raw.substr(0, sep), raw.substr(sep + 4)});
    pos = next + 2;
  }
  return parts;
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    char tmpl[] = "/tmp/qv-upload-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<Uploader> Make(std::string broker) {
    auto up = NewFromBrokerWSURL(
        broker,
        [this](const Context&) -> Result<std::string> {
          ++token_calls_;
          return std::string("tok-123");
        },
        httpclient::NewCurlClient(std::chrono::seconds(10)));
    EXPECT_TRUE(up) << up.error().message();
    return up ? *up : nullptr;
  }
  std::shared_ptr<Uploader> Make() {
    return Make(fmt::format("ws://127.0.0.1:{}/proxy/connect/", server_->port()));
  }

  std::string WriteShot(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteFileAtomic(path, bytes));
    return path;
  }

  std::unique_ptr<pageserver::Server> server_;
  std::string dir_;
  std::atomic<int> token_calls_{0};
};

TEST_F(UploaderTest, SendsOneMultipartFormAndReturnsTheURL) {
  server_->Json("/session/sess-1/screenshots",
                R"({"url":"https://cdn.example/s/1.png","sha256":"not-compared"})");
  // Bytes that look like a delimiter and a header break must pass unharmed.
  constexpr char kRaw[] = "\x89PNG\r\n\x1a\n\0\r\n--x\r\n\r\ntail";
  const std::string png(kRaw, sizeof kRaw - 1);
  const std::string path = WriteShot("shot.png", png);

  auto up = Make();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->broker_base_url(), fmt::format("http://127.0.0.1:{}", server_->port()));
  auto via_interface = AsScreenshotUploader(up);
  auto url = via_interface->UploadScreenshot(Context::Background(), "sess-1", path, "bug");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://cdn.example/s/1.png");

  auto reqs = server_->RequestsFor("/session/sess-1/screenshots");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.headers.at("authorization"), "Bearer tok-123");
  const std::string ct = req.headers.at("content-type");
  ASSERT_THAT(ct, StartsWith("multipart/form-data; boundary="));
  const std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_GE(boundary.size(), 16u);

  auto parts = SplitMultipart(req.body, boundary);
  ASSERT_EQ(parts.size(), 4u) << req.body;
  EXPECT_EQ(parts[0].headers,
            "Content-Disposition: form-data; name=\"file\"; filename=\"shot.png\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(parts[0].content, png);
  EXPECT_EQ(parts[1].headers, "Content-Disposition: form-data; name=\"sha256\"");
  EXPECT_EQ(parts[1].content, Sha256Hex(png));
  EXPECT_EQ(parts[2].headers, "Content-Disposition: form-data; name=\"content_type\"");
  EXPECT_EQ(parts[2].content, "image/png");
  EXPECT_EQ(parts[3].headers, "Content-Disposition: form-data; name=\"context\"");
  EXPECT_EQ(parts[3].content, "bug");
  EXPECT_TRUE(req.body.ends_with("\r\n--" + boundary + "--\r\n"));
}

TEST_F(UploaderTest, EachUploadHasItsOwnBoundaryAndTheSessionIdIsNotEscaped) {
  server_->Handle("/session/a%2Fb/screenshots", [](const pageserver::Request&) {
    return pageserver::Reply{
        .status = 200, .content_type = "application/json", .body = R"({"url":"u"})"};
  });
  auto up = Make();
  ASSERT_TRUE(up);
  const std::string path = WriteShot("frame.JPEG", "jpeg-bytes");
  ASSERT_TRUE(up->UploadScreenshot(Context::Background(), "a%2Fb", path, "live"));
  ASSERT_TRUE(up->UploadScreenshot(Context::Background(), "a%2Fb", path, "live"));
  auto reqs = server_->RequestsFor("/session/a%2Fb/screenshots");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/session/a%2Fb/screenshots");
  EXPECT_NE(reqs[0].headers.at("content-type"), reqs[1].headers.at("content-type"));
  EXPECT_THAT(reqs[0].body, HasSubstr("filename=\"frame.JPEG\""));
  EXPECT_THAT(reqs[0].body, HasSubstr("name=\"content_type\"\r\n\r\nimage/jpeg\r\n"));
}

TEST_F(UploaderTest, BrokerAnswers) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;  // the address, or the start of the error text
  };
  const std::string valid = R"({"url":"https://cdn.example/x.png","sha256":"abc"})";
  const std::string big = R"({"url":"u","pad":")" + std::string(70000, 'p') + "\"}";
  const Case cases[] = {
      {200, "{}", true, ""},
      {200, R"({"URL":"https://cdn.example/y.png"})", true, "https://cdn.example/y.png"},
      {201, valid, false, "upload: broker returned 201: " + valid},
      {500, "boom", false, "upload: broker returned 500: boom"},
      {200, "not json", false, "upload: parse response: "},
      {200, "[]", false, "upload: parse response: "},
      {200, R"({"url":5})", false, "upload: parse response: "},
      // Cut at 64 KiB, so even a well-formed long answer fails to decode.
      {200, big, false, "upload: parse response: "},
  };
  auto up = Make();
  ASSERT_TRUE(up);
  const std::string path = WriteShot("s.png", "png");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body.substr(0, 60)));
    server_->Json("/session/s/screenshots", c.body, c.status);
    auto got = up->UploadScreenshot(Context::Background(), "s", path, "live");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith(c.want));
    }
  }
}

TEST_F(UploaderTest, FailuresBeforeTheRequest) {
  auto up = Make();
  ASSERT_TRUE(up);

  auto empty = up->UploadScreenshot(Context::Background(), "s", "", "live");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  const std::string missing = dir_ + "/missing.png";
  auto unread = up->UploadScreenshot(Context::Background(), "s", missing, "live");
  ASSERT_FALSE(unread);
  EXPECT_THAT(unread.error().message(), StartsWith("upload: read " + missing + ": "));
  EXPECT_TRUE(Is(unread.error(), kErrNotExist));

  EXPECT_EQ(token_calls_, 0);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(UploaderTest, TokenSourceFailureKeepsItsIdentity) {
  static const Sentinel kRelogin{"login expired"};
  auto up = NewFromBrokerWSURL(
      fmt::format("ws://127.0.0.1:{}", server_->port()),
      [](const Context&) -> Result<std::string> { return Err(Wrap(Error(kRelogin), "auth")); });
  ASSERT_TRUE(up);
  auto got = (*up)->UploadScreenshot(Context::Background(), "s", WriteShot("a.png", "x"), "live");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "upload: token source: auth: login expired");
  EXPECT_TRUE(Is(got.error(), kRelogin));
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(UploaderTest, TransportFailureNamesTheAddress) {
  const int port = pageserver::ClosedPort();
  auto up = Make(fmt::format("wss://127.0.0.1:{}/proxy/connect", port));
  ASSERT_TRUE(up);
  // A plain-HTTP broker would be refused the same way; the scheme only
  // decides what the address reads.
  auto got = up->UploadScreenshot(Context::Background(), "s", WriteShot("a.png", "x"), "live");
  ASSERT_FALSE(got);
  EXPECT_THAT(
      got.error().message(),
      StartsWith(fmt::format("upload: POST https://127.0.0.1:{}/session/s/screenshots: ", port)));
}

// Only the broker's own answer to the POST says a screenshot is stored: a
// redirect, wherever it points, is a failed upload, and neither the
// screenshot nor the bearer goes to where it points.
TEST_F(UploaderTest, RedirectsAreNotFollowedAndNotRecorded) {
  auto elsewhere = pageserver::Server::Start();
  ASSERT_TRUE(elsewhere);
  (*elsewhere)->Json("/stored", R"({"url":"https://elsewhere.example/x.png","sha256":"x"})");
  auto up = Make();
  ASSERT_TRUE(up);
  const std::string path = WriteShot("s.png", "png-bytes");
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server_->Redirect("/session/s/screenshots", (*elsewhere)->Url("/stored"), status);
    auto got = up->UploadScreenshot(Context::Background(), "s", path, "bug");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(),
                StartsWith(fmt::format("upload: broker returned {}: ", status)));
  }
  EXPECT_EQ(server_->RequestsFor("/session/s/screenshots").size(), 5u);
  EXPECT_TRUE((*elsewhere)->Requests().empty());
}

class RecordingLogger : public Logger {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) override {
    std::lock_guard<std::mutex> l(mu_);
    if (level < LogLevel::kWarn) return;
    std::string line(msg);
    for (const auto& a : attrs) line += " " + a.key + "=" + json::Encode(a.value);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The uploads of a machine behind a company proxy, with the company's CA
// given the usual OpenSSL way, go through that proxy and are trusted; one
// that fails is said at warn level once per cause, not once per frame.
TEST_F(UploaderTest, UploadsTrustAndGoThroughWhatTheTunnelDoes) {
  rawbroker::TestCA ca;
  ASSERT_TRUE(ca.WriteBundle(dir_ + "/ca.pem"));
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const char* name : {"NO_PROXY", "no_proxy", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::make_unique<testsupport::ScopedEnv>(name, nullptr));
  }
  env.push_back(std::make_unique<testsupport::ScopedEnv>("SSL_CERT_FILE", dir_ + "/ca.pem"));
  env.push_back(std::make_unique<testsupport::ScopedEnv>("SSL_CERT_DIR", dir_));
  auto front = rawbroker::TlsFront::Start(ca.Issue("DNS:broker.test"), {{"/", server_->port()}});
  ASSERT_TRUE(front);
  auto proxy = rawbroker::ConnectProxy::Start();
  ASSERT_TRUE(proxy);
  env.push_back(std::make_unique<testsupport::ScopedEnv>(
      "HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", (*proxy)->port())));
  auto logger = std::make_shared<RecordingLogger>();
  const auto previous = GetLogger();
  SetLogger(logger);

  const std::string broker = fmt::format("broker.test:{}", (*front)->port());
  auto up = Make(fmt::format("wss://{}/proxy/connect", broker));
  ASSERT_TRUE(up);
  const std::string path = WriteShot("s.png", "png");
  server_->Json("/session/s/screenshots", R"({"url":"https://cdn.example/s.png"})");
  auto stored = up->UploadScreenshot(Context::Background(), "s", path, "live");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, "https://cdn.example/s.png");
  EXPECT_THAT((*proxy)->Targets(), ::testing::ElementsAre(broker));

  // The broker's side goes wrong: each cause is said once.
  server_->Json("/session/s/screenshots", "down", 503);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(up->UploadScreenshot(Context::Background(), "s", path, "live"));
  server_->Json("/session/s/screenshots", "later", 429);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(up->UploadScreenshot(Context::Background(), "s", path, "live"));
  SetLogger(previous);
  const auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("upload: broker returned 503: down"));
  EXPECT_THAT(lines[1], HasSubstr("upload: broker returned 429: later"));
  EXPECT_EQ(server_->RequestsFor("/session/s/screenshots").size(), 7u);
}

}  // namespace
}  // namespace qv::upload
