/*
 * Tests the page server over raw sockets. Exchange writes a whole request stream on one TCP
 * connection and collects everything until the server closes it, so several pipelined requests can
 * be checked in one reply string. The first test registers HTML, redirect and JSON routes, then
 * checks status lines, headers, bodies and the recorded requests. The second times a chunked reply
 * whose chunks wait before they are sent.
 */
#include "proxy/testing/pageserver/page_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace qv::pageserver {
namespace {

using namespace std::chrono_literals;

// Sends `raw` on one connection and reads until the server closes it.
std::string Exchange(const Server& s, const std::string& raw) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.port()));
  ::inet_pton(AF_INET, s.address().c_str(), &addr.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  std::string out;
  char buf[4096];
  // The read loop ends only when recv returns 0 or an error, so each request stream here ends with
  // a request carrying Connection: close, after which the server closes the socket.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(PageServerTest, AnswersRoutesOnKeptAliveConnectionAndRecordsRequests) {
  auto s = Server::Start("127.0.0.2");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  (*s)->Html("/", "<p>hi</p>");
  (*s)->Redirect("/old", "/");
  (*s)->Json("/api", R"({"a":1})", 201);
  // All four requests go out in one send on a kept-alive connection. The POST carries a 3-byte
  // body, so the server must honour Content-Length to find where the next request starts, and only
  // the last request asks for the close.
  const std::string out = Exchange(**s,
                                   "GET /?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                                   "POST /api HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                                   "GET /old HTTP/1.1\r\nHost: h\r\n\r\n"
                                   "GET /nope HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<p>hi</p>"), std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 201 Created"), std::string::npos);
  EXPECT_NE(out.find("Location: /\r\n"), std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 404 Not Found"), std::string::npos);
  // Requests are recorded in arrival order; target keeps the query string while path drops it, so
  // /?x=1 gives path /.
  const auto reqs = (*s)->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/?x=1");
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "abc");
  // /nope was already recorded, so this wait succeeds within its timeout; /never never arrives, so
  // that wait returns false after 10ms.
  EXPECT_TRUE((*s)->WaitForRequest("/nope", 10ms));
  EXPECT_FALSE((*s)->WaitForRequest("/never", 10ms));
}

TEST(PageServerTest, StreamsChunksAfterTheirWaits) {
  auto s = Server::Start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  (*s)->Handle("/stream", [](const Request&) {
    Reply r;
    r.body = "first";
    // The body goes out as the first chunk, then each later chunk after its 30ms wait, so the
    // whole reply takes at least 60ms.
    r.chunks = {{30ms, "second"}, {30ms, "third"}};
    return r;
  });
  const auto t0 = std::chrono::steady_clock::now();
  const std::string out =
      Exchange(**s, "GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
  // Chunk sizes are hex: 5 for first, 6 for second, 5 for third, and a zero-size chunk ends the
  // body.
  EXPECT_NE(out.find("\r\n\r\n5\r\nfirst\r\n6\r\nsecond\r\n5\r\nthird\r\n0\r\n\r\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace qv::pageserver
