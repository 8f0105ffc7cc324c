// One dial: name lookup, TCP connect (to the proxy when the environment
// names one for the broker, then its CONNECT), TLS for wss, and the
// upgrade, under one deadline. The deadline and the caller's context both
// end the dial by cancelling whatever step is under way; their handlers run
// on the dialling thread, as the steps' do.
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <cctype>
#include <chrono>

#include "proxy/base/base64.h"
#include "proxy/base/quote.h"
#include "proxy/base/space.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/lib/httpclient/netpolicy.h"
#include "proxy/tunnel/ws_ops.h"
#include "proxy/tunnel/ws_stream.h"

namespace qv::tunnel::link {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeTimeout = 10s;
// The most a proxy's answer to CONNECT may take.
constexpr size_t kMaxProxyAnswer = 16 << 10;

bool IsIPAddress(const std::string& host) {
  beast::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

// A connection not yet connected: a plain stream for ws, a TLS one that
// checks the broker's certificate, against the certificates every link to
// the cloud trusts, for the broker's name.
Result<std::unique_ptr<Conn::Impl>> NewStream(const Target& target) {
  auto impl = std::make_unique<Conn::Impl>();
  if (!target.tls) {
    impl->ws = std::make_unique<PlainWs>(impl->ioc);
    return impl;
  }
  impl->tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  if (Status st = httpclient::LoadCloudTrust(impl->tls->native_handle()); !st)
    return Err(st.error());
  impl->tls->set_verify_mode(net::ssl::verify_peer);
  auto s = std::make_unique<TlsWs>(impl->ioc, *impl->tls);
  SSL* ssl = s->next_layer().next_layer().native_handle();
  // The check of the name is OpenSSL's own, so a mismatch is reported as
  // one rather than as a certificate that failed for no named reason.
  const bool named = IsIPAddress(target.host)
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str())
                         : SSL_set1_host(ssl, target.host.c_str());
  if (named != 1) return Err("tls: cannot set the name to check");
  if (!IsIPAddress(target.host) && !SSL_set_tlsext_host_name(ssl, target.host.c_str())) {
    return Err("tls: cannot set server name");
  }
  impl->ws = std::move(s);
  return impl;
}

class Dialer {
 public:
  Dialer(const Context& ctx, Conn::Impl& impl, const Target& target)
      : ctx_(ctx), impl_(impl), target_(target), resolver_(impl.ioc), deadline_(impl.ioc) {
    deadline_.expires_after(kHandshakeTimeout);
    deadline_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      timed_out_ = true;
      AbortIO();
    });
    watch_ = ctx.AfterFunc([this] {
      net::post(impl_.ioc, [this] {
        cancelled_ = true;
        AbortIO();
      });
    });
  }
  ~Dialer() { Finish(); }
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Lookup, TCP connect (through the proxy), and for wss the TLS handshake.
  Status Connect() {
    auto proxy = httpclient::ProxyFor(target_.tls ? "wss" : "ws", target_.host);
    if (!proxy) return Err(proxy.error());
    const std::string& host = *proxy ? (*proxy)->host : target_.host;
    const std::string& port = *proxy ? (*proxy)->port : target_.port;
    tcp::resolver::results_type endpoints;
    Status st = RunStep("lookup", host, port, [&](auto handler) {
      resolver_.async_resolve(
          host, port,
          [&endpoints, handler](beast::error_code ec, tcp::resolver::results_type found) {
            endpoints = std::move(found);
            handler(ec);
          });
    });
    if (!st) return st;
    st = RunStep("dial tcp", host, port, [&](auto handler) {
      impl_.Lowest().async_connect(endpoints, std::move(handler));
    });
    if (!st) return st;
    // An answer leaves in one go: without this the last part of a large
    // frame waits for the broker's delayed acknowledgement of the first.
    beast::error_code nodelay_ec;
    impl_.Lowest().socket().set_option(tcp::no_delay(true), nodelay_ec);
    if (*proxy) {
      if (st = ProxyConnect(**proxy); !st) return st;
    }
    auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&impl_.ws);
    if (tls == nullptr) return Ok();
    auto& ssl_stream = (*tls)->next_layer().next_layer();
    const beast::error_code ec =
        Await([&](auto handler) { AsyncTlsHandshake(**tls, std::move(handler)); });
    if (!ec) return Ok();
    const long verify = SSL_get_verify_result(ssl_stream.native_handle());
    if (!cancelled_ && !timed_out_ && !ctx_.Done() &&
        (verify != X509_V_OK || ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED)) {
      return Err(fmt::format("tls handshake {}:{}: {}", target_.host, target_.port,
                             httpclient::DescribeVerifyFailure(verify, target_.host)));
    }
    return Err(StepError("tls handshake", target_.host, target_.port, ec));
  }

  // The upgrade. No compression, no subprotocol, no origin; the bearer is
  // the only header of ours. `http_status` gets the status of an answer
  // that declined it, and stays 0 when the broker gave none.
  Status Upgrade(const std::string& token, int& http_status, std::string* retry_after) {
    websocket::response_type answer;
    const std::string bearer = "Bearer " + token;
    int declined = 0;
    std::string head;
    const beast::error_code ec = Await([&](auto handler) {
      std::visit(
          [&](auto& s) {
            WsOps<std::decay_t<decltype(*s)>>::AsyncUpgrade(
                *s, answer, target_.host_header, target_.resource, bearer,
                [&declined, &head, &s, handler](beast::error_code e) {
                  declined = s->next_layer().declined_status();
                  if (declined != 0) head = s->next_layer().declined_head();
                  s->next_layer().Stop();
                  handler(e);
                });
          },
          impl_.ws);
    });
    if (!ec) {
      // Nothing was offered, so anything agreed to is a broker that does
      // not speak this protocol.
      for (auto field :
           {http::field::sec_websocket_extensions, http::field::sec_websocket_protocol}) {
        if (auto it = answer.find(field); it != answer.end() && !it->value().empty()) {
          http_status = 101;
          return Err(
              fmt::format("websocket: bad handshake: the broker accepted with {} {} that "
                          "was not offered",
                          std::string(http::to_string(field)), Quote(std::string(it->value()))));
        }
      }
      return Ok();
    }
    http_status = declined;
    if (declined == 0 &&
        ec.category() ==
            websocket::make_error_code(websocket::error::upgrade_declined).category()) {
      // A 101 that failed its checks.
      http_status = static_cast<int>(answer.result_int());
    }
    if (declined != 0) {
      if (retry_after != nullptr) *retry_after = HeaderOf(head, "retry-after");
      return Err(fmt::format("websocket: bad handshake (HTTP {})", declined));
    }
    return Err(StepError("websocket handshake", target_.host, target_.port, ec));
  }

  // Stops the watch and the timer and lets their handlers finish before
  // what they refer to goes away.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    watch_.Stop();
    deadline_.cancel();
    resolver_.cancel();
    impl_.ioc.restart();
    impl_.ioc.poll();
    impl_.ioc.restart();
  }

 private:
  // CONNECT through the proxy to the broker; only a 2xx answer opens the
  // tunnel, and a proxy that sends more than its answer is refused.
  Status ProxyConnect(const httpclient::Proxy& proxy) {
    const std::string authority = target_.host.find(':') != std::string::npos
                                      ? fmt::format("[{}]:{}", target_.host, target_.port)
                                      : fmt::format("{}:{}", target_.host, target_.port);
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!proxy.credentials.empty()) {
      request += fmt::format("Proxy-Authorization: Basic {}\r\n", Base64Encode(proxy.credentials));
    }
    request += "\r\n";
    const std::string step = fmt::format("proxy {}:{} CONNECT", proxy.host, proxy.port);
    Status st = RunStep(step, target_.host, target_.port, [&](auto handler) {
      net::async_write(impl_.Lowest(), net::buffer(request), std::move(handler));
    });
    if (!st) return st;
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      if (answer.size() >= kMaxProxyAnswer) {
        return Err(
            fmt::format("{} {}: answer larger than {} bytes", step, authority, kMaxProxyAnswer));
      }
      char chunk[1024];
      size_t n = 0;
      st = RunStep(step, target_.host, target_.port, [&](auto handler) {
        impl_.Lowest().async_read_some(net::buffer(chunk),
                                       [&n, handler](beast::error_code ec, std::size_t got) {
                                         n = got;
                                         handler(ec);
                                       });
      });
      if (!st) return st;
      answer.append(chunk, n);
    }
    const size_t end = answer.find("\r\n\r\n") + 4;
    const std::string status_line = answer.substr(0, answer.find("\r\n"));
    const size_t sp = status_line.find(' ');
    const std::string code = sp == std::string::npos ? "" : status_line.substr(sp + 1, 3);
    if (!status_line.starts_with("HTTP/1.") || code.size() != 3 || code[0] != '2') {
      return Err(fmt::format("{} {}: proxy refused: {}", step, authority,
                             httpclient::QuoteBody(status_line)));
    }
    if (answer.size() != end) {
      return Err(fmt::format("{} {}: proxy sent data before the tunnel opened", step, authority));
    }
    return Ok();
  }

  void AbortIO() {
    resolver_.cancel();
    impl_.Lowest().cancel();
  }

  // One step; a step the deadline or the context cut short counts as
  // aborted even when its operation completed in the same moment.
  template <typename Start>
  beast::error_code Await(Start&& start) {
    beast::error_code ec = impl_.RunStep(std::forward<Start>(start));
    if (!ec && (cancelled_ || timed_out_)) ec = net::error::operation_aborted;
    return ec;
  }

  // One step whose failure reads "<name> <host>:<port>: <why>".
  template <typename Start>
  Status RunStep(std::string_view name, const std::string& host, const std::string& port,
                 Start&& start) {
    if (beast::error_code ec = Await(std::forward<Start>(start))) {
      return Err(StepError(name, host, port, ec));
    }
    return Ok();
  }

  Error StepError(std::string_view step, const std::string& host, const std::string& port,
                  beast::error_code ec) const {
    if (cancelled_ || ctx_.Done()) return ctx_.Err().value_or(Error(kCanceled));
    if (timed_out_) return Error(fmt::format("{} {}:{}: i/o timeout", step, host, port));
    return Error(fmt::format("{} {}:{}: {}", step, host, port, ec.message()));
  }

  const Context& ctx_;
  Conn::Impl& impl_;
  const Target& target_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  bool timed_out_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  AfterFuncHandle watch_;
};

}  // namespace

std::string HeaderOf(std::string_view head, std::string_view name) {
  // The status line, then "Name: value" lines up to the first empty one.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) return "";
    const std::string_view line = head.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
      }
      if (same) return std::string(TrimSpace(line.substr(colon + 1)));
    }
    at = end;
  }
  return "";
}

Result<std::unique_ptr<Conn>> Open(const Context& ctx, const Target& target,
                                   const std::string& token, int& http_status,
                                   std::string* retry_after) {
  auto impl = NewStream(target);
  if (!impl) return Err(impl.error());
  {
    Dialer dialer(ctx, **impl, target);
    Status st = dialer.Connect();
    if (st) st = dialer.Upgrade(token, http_status, retry_after);
    dialer.Finish();
    if (!st) {
      (*impl)->Close();
      return Err(st.error());
    }
  }
  return std::make_unique<Conn>(std::move(*impl));
}

}  // namespace qv::tunnel::link
