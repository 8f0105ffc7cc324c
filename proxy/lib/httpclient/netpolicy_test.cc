// The trust and proxy policy every link to the cloud shares, checked
// through the real HTTP client against loopback TLS servers with a CA made
// for the test and a loopback CONNECT proxy.
#include "proxy/lib/httpclient/netpolicy.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/rawbroker/tls_peer.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ScopedEnv;

constexpr const char* kProxyNames[] = {"HTTPS_PROXY", "https_proxy", "http_proxy", "HTTP_PROXY",
                                       "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyNames) {
      cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    char tmpl[] = "/tmp/qv-netpolicy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    server_->Json("/api/x", R"({"ok":true})");
    ASSERT_TRUE(ca_.WriteBundle(dir_ + "/ca.pem"));
    ASSERT_TRUE(ca_.WriteHashedDir(dir_ + "/certs"));
    std::filesystem::create_directories(dir_ + "/none");
  }
  void TearDown() override {
    cleared_.clear();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<rawbroker::TlsFront> Front(const rawbroker::KeyAndCert& cert) {
    auto f = rawbroker::TlsFront::Start(cert, {{"/", server_->port()}});
    EXPECT_TRUE(f.has_value());
    return f ? std::move(*f) : nullptr;
  }

  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  std::string dir_;
  std::unique_ptr<pageserver::Server> server_;
  rawbroker::TestCA ca_;
  std::shared_ptr<Client> client_ = NewCurlClient(10s);
};

TEST(NoProxyTest, NamesHostsAndTheDomainsUnderThem) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"*", "api.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com:8443", "api.example.com", true},
      {" other.org , Example.COM ", "api.example.com", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.33", false},
      {"[::1]", "[::1]", true},
      {"", "api.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.list, c.host));
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.direct);
  }
}

TEST_F(PolicyTest, OneProxyRuleForEveryScheme) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* scheme;
    const char* host;
    std::optional<std::string> want;  // "host:port[ creds]" or direct
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "wss", "broker.cloud", "proxy.corp:3128"},
      {{{"https_proxy", "proxy.corp"}}, "https", "api.cloud", "proxy.corp:1080"},
      {{{"HTTPS_PROXY", "http://u%40x:p%3Aw@proxy.corp:8080/"}},
       "https",
       "api.cloud",
       "proxy.corp:8080 u@x:p:w"},
      {{{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "ws", "broker.cloud", std::nullopt},
      {{{"http_proxy", "http://plain.corp:80"}}, "ws", "broker.cloud", "plain.corp:80"},
      {{{"HTTP_PROXY", "http://plain.corp:80"}}, "http", "broker.cloud", std::nullopt},
      {{{"ALL_PROXY", "http://all.corp:9"}}, "wss", "broker.cloud", "all.corp:9"},
      {{{"HTTPS_PROXY", "http://proxy.corp:3128"}, {"NO_PROXY", "cloud"}},
       "wss",
       "broker.cloud",
       std::nullopt},
      {{{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "wss", "127.0.0.1", std::nullopt},
      {{{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "https", "localhost", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (auto [k, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    SCOPED_TRACE(fmt::format("{} {}", c.env[0].second, c.host));
    auto p = ProxyFor(c.scheme, c.host);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    std::optional<std::string> got;
    if (*p) {
      got = (*p)->host + ":" + (*p)->port;
      if (!(*p)->credentials.empty()) *got += " " + (*p)->credentials;
    }
    EXPECT_EQ(got, c.want);
  }
  ScopedEnv socks("HTTPS_PROXY", "socks5://user:secret@proxy.corp:1080");
  auto refused = ProxyFor("https", "api.cloud");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("only http:// proxies"));
  EXPECT_THAT(refused.error().message(), ::testing::Not(HasSubstr("secret")));
}

// The HTTP client trusts what the tunnel trusts: the CA given the way
// OpenSSL reads it, and nothing else; a refusal names its cause.
TEST_F(PolicyTest, TrustComesFromTheUsualOpenSSLSources) {
  const std::string bundle = dir_ + "/ca.pem";
  const std::string missing = dir_ + "/missing.pem";
  struct Case {
    const char* name;
    std::string cert_file;
    std::string cert_dir;
    rawbroker::KeyAndCert cert;
    std::string want_error;
  };
  const Case cases[] = {
      {"CA in SSL_CERT_FILE", bundle, dir_ + "/none", ca_.Issue("IP:127.0.0.1"), ""},
      {"CA in SSL_CERT_DIR", missing, dir_ + "/certs", ca_.Issue("IP:127.0.0.1"), ""},
      {"expired", bundle, dir_ + "/none", ca_.Issue("IP:127.0.0.1", -48h, -24h), "has expired"},
      {"other host", bundle, dir_ + "/none", ca_.Issue("DNS:elsewhere.test"), "host name mismatch"},
      {"CA not trusted", missing, dir_ + "/none", ca_.Issue("IP:127.0.0.1"), "unknown CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
    auto front = Front(c.cert);
    ASSERT_TRUE(front);
    auto r = client_->Do(Context::Background(),
                         Request{.url = fmt::format("https://127.0.0.1:{}/api/x", front->port())});
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, R"({"ok":true})");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message(), HasSubstr(c.want_error));
    }
  }
}

TEST_F(PolicyTest, RequestsGoThroughTheProxyAndNeverDownToPlainHTTP) {
  ScopedEnv file("SSL_CERT_FILE", dir_ + "/ca.pem");
  auto front = Front(ca_.Issue("DNS:api.test"));
  ASSERT_TRUE(front);
  auto proxy = rawbroker::ConnectProxy::Start();
  ASSERT_TRUE(proxy.has_value());
  ScopedEnv https_proxy("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", (*proxy)->port()));
  const std::string target = fmt::format("api.test:{}", front->port());
  auto r = client_->Do(Context::Background(), Request{.url = "https://" + target + "/api/x"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_THAT((*proxy)->Targets(), ElementsAre(target));
  ASSERT_EQ(server_->RequestsFor("/api/x").size(), 1u);
  EXPECT_EQ(server_->RequestsFor("/api/x")[0].host, target);

  // An https answer that sends the client to plain http is not followed.
  server_->Redirect("/hop", server_->Url("/plain"));
  server_->Html("/plain", "in the clear");
  auto hop = client_->Do(Context::Background(), Request{.url = "https://" + target + "/hop"});
  EXPECT_FALSE(hop.has_value() && hop->status == 200);
  EXPECT_TRUE(server_->RequestsFor("/plain").empty());
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An answer kept to a bound is cut as it is decoded: a small compressed
// answer that would inflate without end gives its first bytes and no more.
TEST_F(PolicyTest, AKeptAnswerIsCutAfterDecodingWhileItArrives) {
  const std::string bomb = Gzip(std::string(size_t{64} << 20, '{'));
  server_->Handle("/bomb", [&bomb](const pageserver::Request&) {
    return pageserver::Reply{.content_type = "application/json",
                             .body = bomb,
                             .headers = {{"Content-Encoding", "gzip"}}};
  });
  struct Case {
    size_t keep;
    size_t want;
    bool cut;
  };
  for (const Case& c :
       {Case{65536, 65536, true}, Case{size_t{128} << 20, size_t{64} << 20, false}}) {
    SCOPED_TRACE(c.keep);
    auto r = client_->Do(Context::Background(),
                         Request{.url = server_->Url("/bomb"), .keep_at_most = c.keep});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.want);
    EXPECT_EQ(r->cut, c.cut);
    EXPECT_EQ(r->body.find_first_not_of('{'), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::httpclient
