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
//           last byte; an attacker answered or closed connects and
//           attacks again at once.
//   slow:   200 connections, each sending a request header one byte every
//           10 seconds; likewise opened again when closed.
//   viewers: 100 live feeds of one session held open with the token (more
//           than the places page loads have), read as they come.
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

// One attacking connection: how much of the attack's bytes it has sent,
// and when it may send its next byte (slow ones only).
struct Attacker {
  int fd = -1;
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

struct AttackCounts {
  std::atomic<int64_t> opened{0};
  std::atomic<int64_t> upgraded{0};  // live feeds the service took
  std::atomic<int64_t> refused{0};   // answered with a 4xx status line
  std::atomic<int64_t> closed{0};    // closed or reset by the service
};

// Runs `count` attackers of one kind until `stop`. An attacker the service
// answers or closes attacks again at once on a new connection, so the
// service faces `count` attackers all the time, not only the first wave.
void Attack(int port, const std::string& kind, int count, const std::atomic<bool>& stop,
            AttackCounts& counts) {
  const bool slow = kind == "slow";
  const bool viewers = kind == "viewers";
  const size_t body = (10u << 20) - 1;
  // The bytes every attacker of the kind sends, shared: a body attacker
  // sends its header and the body less its last byte, then waits.
  const std::string bytes =
      viewers ? fmt::format(
                    "GET /ws/session/bench HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                    "Cookie: quorvalent_token={}\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                    port, kToken)
      : slow ? fmt::format("GET /sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: {}\r\n\r\n",
                           port, std::string(200, 'x'))
             : fmt::format(
                   "POST /settings HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                   "application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n",
                   port, body) +
                   std::string(body - 1, 'a');
  std::vector<Attacker> conns(static_cast<size_t>(count));
  std::vector<bool> feeding(conns.size(), false);
  auto open = [&](Attacker& a) {
    if (a.fd >= 0) ::close(a.fd);
    a.fd = ConnectNonBlocking(port);
    a.sent = 0;
    a.next_byte = Clock::now();
    if (a.fd >= 0) counts.opened.fetch_add(1);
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
      if (a.sent < bytes.size() && (!slow || now >= a.next_byte)) events |= POLLOUT;
      fds[i] = {a.fd, events, 0};
    }
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < conns.size(); ++i) {
      Attacker& a = conns[i];
      const short ev = fds[i].revents;
      if (a.fd < 0 || ev == 0) continue;
      // An answer or the end of the connection: read what came (a reset
      // may follow the answer at once), then attack again.
      if (viewers && (ev & POLLIN) && !(ev & (POLLERR | POLLHUP))) {
        // A viewer stays and reads its frames; only the end of its feed
        // opens it again.
        ssize_t n = ::recv(a.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
          if (!feeding[i] &&
              std::string_view(sink, static_cast<size_t>(n)).starts_with("HTTP/1.1 101")) {
            feeding[i] = true;
            counts.upgraded.fetch_add(1);
          }
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        counts.closed.fetch_add(1);
        feeding[i] = false;
        open(a);
        continue;
      }
      if (ev & (POLLIN | POLLERR | POLLHUP)) {
        feeding[i] = false;
        ssize_t n = ::recv(a.fd, sink, sizeof sink, MSG_DONTWAIT);
        const bool nothing_yet =
            n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(ev & (POLLERR | POLLHUP));
        if (!nothing_yet) {
          if (n > 0 && std::string_view(sink, static_cast<size_t>(n)).starts_with("HTTP/1.1 4")) {
            counts.refused.fetch_add(1);
          } else {
            counts.closed.fetch_add(1);
          }
          open(a);
          continue;
        }
      }
      if (ev & POLLOUT) {
        size_t len = slow ? 1 : bytes.size() - a.sent;
        ssize_t n = ::send(a.fd, bytes.data() + a.sent, len, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          counts.closed.fetch_add(1);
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
  int64_t upgraded = 0;
  int64_t refused = 0;
  int64_t closed = 0;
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
  AttackCounts counts;
  std::thread sampler([&] {
    while (!stop.load()) {
      f.peak = std::max(f.peak, service.ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::thread attacker([&] { Attack(port, kind, count, stop, counts); });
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
  f.opened = counts.opened.load();
  f.upgraded = counts.upgraded.load();
  f.refused = counts.refused.load();
  f.closed = counts.closed.load();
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
      {"viewers", 100, "100 live feeds of one session open with the token, read as they come"},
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
    if (std::string_view(r.kind) == "viewers" && f.upgraded == 0) {
      std::fprintf(stderr, "bench_dashboard: viewers: no live feed was ever opened\n");
      measured = false;
    }
    if (std::string_view(r.kind) == "bodies" && f.refused + f.closed == 0) {
      // The service never answered an attacker: the figures say nothing
      // about whether it held.
      std::fprintf(stderr, "bench_dashboard: bodies: no attacker was ever answered or closed\n");
      measured = false;
    }
    const double rate = 100.0 * f.ok / f.loads;
    const double growth = (f.peak - f.base) / kMiB;
    std::printf("dashboard attack %s: %s\n", r.kind, r.what);
    std::printf(
        "  attacking connections opened: %lld over %d s; answered with a 4xx: %lld; closed or "
        "reset without an answer: %lld\n",
        static_cast<long long>(f.opened), seconds + 2, static_cast<long long>(f.refused),
        static_cast<long long>(f.closed));
    if (std::string_view(r.kind) == "viewers") {
      std::printf("  live feeds taken by the service: %lld\n", static_cast<long long>(f.upgraded));
    }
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
