// The dashboard of the real `quorvalent-proxy service run` under the
// attacks another local program can make without the token, while the
// user loads pages: the share of the user's page loads that succeed and
// the service's peak resident memory over its resident memory before.
//
//   bench_dashboard [--seconds N] [--only bodies|slow]
//
// The attacks:
//   bodies: 120 connections, each sending a POST /settings header for a
//           body of just under 10 MiB and then the body, holding back its
//           last byte; a connection the service closes is opened again.
//   slow:   200 connections, each sending a request header one byte every
//           10 seconds; likewise opened again when closed.
// A page load is the dashboard page and its style sheet, each within 5
// seconds. Exits 1 when it could not measure (the service did not start,
// no page load was attempted, no memory figure was read).
#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/context.h"
#include "proxy/base/spawn.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/servicerun/service_run.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr char kToken[] = "bench-dashboard-token-0123456789abcdefghijk";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_dashboard: %s\n", why.c_str());
  std::exit(1);
}

// One attacking connection: what it still has to send now, and when it
// may send its next byte (slow ones only).
struct Attacker {
  int fd = -1;
  std::string out;  // bytes not sent yet
  size_t sent = 0;
  Clock::time_point next_byte;
};

int ConnectNonBlocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs `count` attackers of one kind until `stop`; counts the connections
// it opened.
void Attack(int port, const std::string& kind, int count, const std::atomic<bool>& stop,
            std::atomic<int64_t>& opened, std::atomic<int64_t>& refused) {
  const bool slow = kind == "slow";
  const size_t body = (10u << 20) - 1;
  const std::string header = fmt::format(
      "POST /settings HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n",
      port, body);
  const std::string slow_header =
      fmt::format("GET /sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: {}\r\n\r\n", port,
                  std::string(200, 'x'));
  std::vector<Attacker> conns(static_cast<size_t>(count));
  auto open = [&](Attacker& a) {
    if (a.fd >= 0) ::close(a.fd);
    a.fd = ConnectNonBlocking(port);
    a.sent = 0;
    a.out = slow ? slow_header : header + std::string(body - 1, 'a');
    a.next_byte = Clock::now();
    if (a.fd >= 0) opened.fetch_add(1);
  };
  for (auto& a : conns) open(a);
  std::vector<pollfd> fds(conns.size());
  char sink[65536];
  while (!stop.load()) {
    const auto now = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      Attacker& a = conns[i];
      if (a.fd < 0) open(a);
      short events = POLLIN;
      if (a.sent < a.out.size() && (!slow || now >= a.next_byte)) events |= POLLOUT;
      fds[i] = {a.fd, events, 0};
    }
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < conns.size(); ++i) {
      Attacker& a = conns[i];
      if (fds[i].revents & (POLLERR | POLLHUP)) {
        open(a);
        continue;
      }
      if (fds[i].revents & POLLIN) {
        ssize_t n = ::recv(a.fd, sink, sizeof sink, 0);
        if (n > 0 && std::string_view(sink, static_cast<size_t>(n)).starts_with("HTTP/1.1 4")) {
          refused.fetch_add(1);
        }
        // Whatever the answer, a closed connection is opened again.
        if (n <= 0) {
          open(a);
          continue;
        }
      }
      if (fds[i].revents & POLLOUT) {
        size_t len = slow ? 1 : a.out.size() - a.sent;
        ssize_t n = ::send(a.fd, a.out.data() + a.sent, len, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          open(a);
          continue;
        }
        if (n > 0) a.sent += static_cast<size_t>(n);
        a.next_byte = Clock::now() + std::chrono::seconds(10);
      }
    }
  }
  for (auto& a : conns) {
    if (a.fd >= 0) ::close(a.fd);
  }
}

struct Figures {
  int loads = 0;
  int ok = 0;
  int64_t base = 0;
  int64_t peak = 0;
  int64_t opened = 0;
  int64_t refused = 0;
};

// The user's page loads while `kind` runs for `seconds`, with the service's
// memory sampled throughout.
Figures Measure(qv::servicerun::Service& service, int port, const std::string& kind, int count,
                int seconds) {
  auto http = qv::httpclient::NewCurlClient();
  auto load = [&](const std::string& path) {
    qv::httpclient::Request r;
    r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    r.headers = {{"Cookie", std::string("quorvalent_token=") + kToken}};
    r.timeout = std::chrono::seconds(5);
    auto res = http->Do(qv::Context::Background(), r);
    return res && res->status == 200 && !res->body.empty();
  };
  Figures f;
  for (int i = 0; i < 5; ++i) (void)(load("/") && load("/static/style.css"));
  f.base = service.ResidentBytes();
  f.peak = f.base;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> opened{0};
  std::atomic<int64_t> refused{0};
  std::thread sampler([&] {
    while (!stop.load()) {
      f.peak = std::max(f.peak, service.ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::thread attacker([&] { Attack(port, kind, count, stop, opened, refused); });
  // Let the attack take hold before the user comes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    ++f.loads;
    if (load("/") && load("/static/style.css")) ++f.ok;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  stop = true;
  attacker.join();
  sampler.join();
  f.opened = opened.load();
  f.refused = refused.load();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--seconds") seconds = std::max(5, atoi(argv[i + 1]));
    if (a == "--only") only = argv[i + 1];
  }
  qv::IgnoreSigpipe();
  auto broker = qv::fakebroker::Broker::Start();
  if (!broker) Die(broker.error().message());
  std::string root = std::filesystem::temp_directory_path() / "qv-bench-dashboard-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) Die("mkdtemp");
  qv::servicerun::Options o;
  o.data_dir = root;
  o.webui_port = qv::pageserver::ClosedPort();
  o.webui_token = kToken;
  auto service = qv::servicerun::Service::Start(**broker, o);
  if (!service) Die(service.error().message());
  if (!(*broker)->WaitForConnections(1, std::chrono::seconds(30))) Die("no tunnel");

  struct Run {
    const char* kind;
    int count;
    const char* what;
  } runs[] = {
      {"bodies", 120,
       "120 connections without the token, each a ~10 MiB POST /settings body "
       "less its last byte"},
      {"slow", 200, "200 connections sending a header byte every 10 s"},
  };
  bool measured = true;
  for (const Run& r : runs) {
    if (!only.empty() && only != r.kind) continue;
    Figures f = Measure(**service, o.webui_port, r.kind, r.count, seconds);
    if (f.loads == 0 || f.base == 0 || f.peak == 0) {
      std::fprintf(stderr, "bench_dashboard: %s: nothing measured\n", r.kind);
      measured = false;
      continue;
    }
    const double rate = 100.0 * f.ok / f.loads;
    const double growth = (f.peak - f.base) / kMiB;
    std::printf("dashboard attack %s: %s\n", r.kind, r.what);
    std::printf("  attacking connections opened: %lld over %d s, refused with a 4xx: %lld\n",
                static_cast<long long>(f.opened), seconds + 2, static_cast<long long>(f.refused));
    std::printf("  user page loads: %d of %d succeeded (%.1f%%; target >= 90%%)\n", f.ok, f.loads,
                rate);
    std::printf(
        "  resident memory of service run: base %.1f MiB, peak %.1f MiB, +%.1f MiB "
        "(target <= +100 MiB)\n",
        f.base / kMiB, f.peak / kMiB, growth);
    std::printf("  meets target: %s\n", rate >= 90.0 && growth <= 100.0 ? "yes" : "no");
    std::fflush(stdout);
  }
  int status = (*service)->Stop(std::chrono::seconds(20));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (!measured) return 1;
  return status == 0 ? 0 : 1;
}
