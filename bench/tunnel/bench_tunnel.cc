// Two figures of the link to the cloud:
//
//  redial  Two `quorvalent-proxy --tunnel` processes against a broker that
//          accepts every connection and hangs up at once: the gaps between
//          each client's dials, which must grow to the 60-second ceiling,
//          and how far apart the two clients' dials fall.
//  memory  Peak resident memory of this process while five agent REST calls
//          at once read a 256 KiB gzip answer that inflates to 256 MiB.
//  screenshots
//          The same viewport screenshot of a loopback page of photo-like
//          pixels, taken through `--tunnel` (a loopback broker) and through
//          `--stdio`, interleaved call by call: the median round trip of
//          each and their ratio, which must stay within 1.1 (a large answer
//          leaves the tunnel at once, not after the broker's delayed
//          acknowledgement). Needs the build's driver and Chromium
//          (QUORVALENT_CHROMIUM_PATH, default /usr/bin/chromium).
//
//   bench_tunnel [redial|memory|screenshots] [--gaps N] [--shots N]
//
// Exits 1 when a figure could not be measured or misses its bound.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/base/spawn.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/mcp/agent/rest_client.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/rawbroker/raw_broker.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_tunnel: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool Redial(int want_gaps) {
  std::mutex mu;
  std::map<std::string, std::vector<Clock::time_point>> dials;
  auto broker = qv::rawbroker::Broker::Start([&](qv::rawbroker::Conn& c, int) {
    const std::string& t = c.target();
    const size_t at = t.find("session_id=");
    const std::string id =
        at == std::string::npos ? "?" : t.substr(at + 11, t.find('&', at) - at - 11);
    std::lock_guard<std::mutex> l(mu);
    dials[id].push_back(Clock::now());
  });
  if (!broker) Die(broker.error().message());
  auto dir = qv::ExecutableDir();
  if (!dir) Die(dir.error().message());
  const std::string data =
      std::filesystem::temp_directory_path() / fmt::format("qv-bench-tunnel-{}", ::getpid());
  std::filesystem::create_directories(data);
  std::vector<qv::Child> children;
  for (const char* id : {"bench-a", "bench-b"}) {
    qv::SpawnOptions o;
    o.argv = {*dir + "/quorvalent-proxy",
              "--tunnel",
              "--test-token-from-env",
              "--broker-url",
              (*broker)->URL(),
              "--session-id",
              id,
              "--data-dir",
              data + "/" + id};
    o.env =
        std::vector<std::string>{"QUORVALENT_DEV_BEARER=bench", "SENTRY_DSN=", "HOME=" + data,
                                 "PATH=/usr/bin:/bin", "QUORVALENT_DATA_DIR=" + data + "/" + id};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = qv::SpawnOptions::Stdio::kNull;
    auto child = qv::Spawn(o);
    if (!child) Die(child.error().message());
    children.push_back(*child);
  }
  // 1 + 2 + 4 + ... up to 60 s each, plus some room.
  double budget = 10;
  for (int i = 0; i < want_gaps; ++i) budget += std::min(60.0, std::pow(2.0, i));
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(budget));
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      bool done = dials.size() == 2;
      for (auto& [id, times] : dials) done &= static_cast<int>(times.size()) > want_gaps;
      if (done) break;
    }
    if (Clock::now() > until) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& c : children) {
    ::kill(c.pid, SIGTERM);
    (void)qv::WaitPid(c.pid);
  }
  (*broker)->Stop();
  std::filesystem::remove_all(data);

  std::lock_guard<std::mutex> l(mu);
  if (dials.size() != 2) {
    std::printf("redial: FAIL only %zu of 2 clients dialled\n", dials.size());
    return false;
  }
  bool ok = true;
  std::vector<std::vector<double>> all;
  for (auto& [id, times] : dials) {
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size() && static_cast<int>(gaps.size()) < want_gaps; ++i) {
      gaps.push_back(Seconds(times[i] - times[i - 1]));
    }
    std::string line;
    for (double g : gaps) line += fmt::format(" {:.2f}", g);
    std::printf("redial: %s dials %zu gaps_s%s\n", id.c_str(), times.size(), line.c_str());
    if (static_cast<int>(gaps.size()) < want_gaps) {
      std::printf("redial: FAIL %s made %zu of %d gaps in %.0f s\n", id.c_str(), gaps.size(),
                  want_gaps, budget);
      ok = false;
    }
    // Each gap is the nominal delay (1, 2, 4, ... 60 s) less at most a quarter.
    for (size_t i = 0; i < gaps.size(); ++i) {
      const double nominal = std::min(60.0, std::pow(2.0, static_cast<double>(i)));
      if (gaps[i] < nominal * 0.75 - 0.05 || gaps[i] > nominal + 1.0) {
        std::printf("redial: FAIL %s gap %zu is %.2f s, nominal %.0f s\n", id.c_str(), i + 1,
                    gaps[i], nominal);
        ok = false;
      }
    }
    all.push_back(std::move(gaps));
  }
  // How far apart the two clients' gaps fall: clients that lost the broker
  // together must not come back together.
  double spread = 0;
  size_t apart = 0;
  const size_t n = std::min(all[0].size(), all[1].size());
  for (size_t i = 0; i < n; ++i) {
    const double d = std::abs(all[0][i] - all[1][i]);
    spread = std::max(spread, d);
    apart += d > 0.01;
  }
  std::printf("redial: clients_apart %zu of %zu gaps, largest difference %.2f s\n", apart, n,
              spread);
  if (n > 2 && apart < n - 1) {
    std::printf("redial: FAIL the clients redial in step\n");
    ok = false;
  }
  return ok;
}

// `total` blanks, gzip-compressed a mebibyte at a time, so that the
// inflated text is never in this process's memory.
std::string GzipBlanks(size_t total) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  const std::string chunk(size_t{1} << 20, ' ');
  std::string out;
  char buf[65536];
  for (size_t done = 0; done < total; done += chunk.size()) {
    const bool last = done + chunk.size() >= total;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(std::min(chunk.size(), total - done));
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

bool Memory() {
  const std::string bomb = GzipBlanks(size_t{256} << 20);
  auto server = qv::pageserver::Server::Start();
  if (!server) Die(server.error().message());
  (*server)->Handle("/api/agent/bomb", [&bomb](const qv::pageserver::Request&) {
    return qv::pageserver::Reply{.content_type = "application/json",
                                 .body = bomb,
                                 .headers = {{"Content-Encoding", "gzip"}}};
  });
  qv::agent::ApiClient api((*server)->Url(""), qv::httpclient::NewCurlClient());
  // Warm the client's libraries before the baseline.
  (void)api.Get(qv::Context::Background(), "/api/agent/none", {}, nullptr);
  const long before = PeakRssKiB();
  const auto began = Clock::now();
  std::vector<std::thread> calls;
  std::atomic<int> answered{0};
  for (int i = 0; i < 5; ++i) {
    calls.emplace_back([&] {
      qv::Status st = api.Get(qv::Context::Background(), "/api/agent/bomb", {}, nullptr);
      // The cut answer is not JSON; a decode failure is the expected end.
      if (st || st.error().message().starts_with("decode body")) ++answered;
    });
  }
  for (auto& t : calls) t.join();
  const double took = Seconds(Clock::now() - began);
  const long after = PeakRssKiB();
  std::printf(
      "memory: gzip_answer_kib %zu inflates_to_mib 256 calls 5 answered %d took_s %.2f "
      "peak_rss_before_mib %.1f peak_rss_after_mib %.1f growth_mib %.1f\n",
      bomb.size() / 1024, answered.load(), took, before / 1024.0, after / 1024.0,
      (after - before) / 1024.0);
  if (answered != 5) {
    std::printf("memory: FAIL %d of 5 calls answered\n", answered.load());
    return false;
  }
  // Five answers kept to 64 KiB each: a few MiB at most, whatever they inflate to.
  if (after - before > 32 * 1024) {
    std::printf("memory: FAIL peak grew by more than 32 MiB\n");
    return false;
  }
  return true;
}

// A page of photo-like pixels: its PNG is far above the few KiB after which
// an answer leaves in more than one segment.
constexpr char kNoisePage[] = R"html(<!doctype html><title>Noise</title>
<style>body{margin:0}</style><canvas id="c" width="1280" height="720"></canvas><script>
const c = document.getElementById('c').getContext('2d');
const img = c.createImageData(1280, 720);
for (let i = 0; i < img.data.length; i++) img.data[i] = (i % 4 === 3) ? 255 : Math.random() * 256;
c.putImageData(img, 0, 0);
</script>)html";

std::string ToolCall(int id, const std::string& tool, const std::string& args) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
      id, tool, args);
}

// Whether `reply` is a tool result that is not an error.
bool ToolOk(const std::string& reply) {
  auto v = qv::json::Parse(reply);
  const qv::json::Value* result = v ? v->Find("result") : nullptr;
  if (result == nullptr) return false;
  const qv::json::Value* err = result->Find("isError");
  return err == nullptr || !err->as_bool();
}

// The program in --stdio mode, its replies read line by line.
class StdioProgram {
 public:
  StdioProgram(const std::string& bin, const std::string& data, std::vector<std::string> env) {
    qv::SpawnOptions o;
    o.argv = {bin, "--stdio", "--data-dir", data};
    o.env = std::move(env);
    o.stdin_mode = o.stdout_mode = qv::SpawnOptions::Stdio::kPipe;
    o.stderr_mode = qv::SpawnOptions::Stdio::kNull;
    auto c = qv::Spawn(o);
    if (!c) Die(c.error().message());
    child_ = *c;
  }
  ~StdioProgram() {
    qv::CloseFd(child_.stdin_fd);
    ::kill(child_.pid, SIGTERM);
    (void)qv::WaitPid(child_.pid);
    qv::KillGroup(child_.pid, SIGKILL);
    qv::CloseFd(child_.stdout_fd);
  }
  // The reply to `request`; empty when none came within a minute.
  std::string Call(const std::string& request) {
    const std::string line = request + "\n";
    if (::write(child_.stdin_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return "";
    }
    const auto until = Clock::now() + 60s;
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[1 << 16];
      const ssize_t n = ::read(child_.stdout_fd, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  qv::Child child_{};
  std::string buf_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool Screenshots(int shots) {
  auto dir = qv::ExecutableDir();
  if (!dir) Die(dir.error().message());
  auto site = qv::pageserver::Server::Start();
  if (!site) Die(site.error().message());
  (*site)->Html("/", kNoisePage);
  auto broker = qv::fakebroker::Broker::Start();
  if (!broker) Die(broker.error().message());
  const std::string data =
      std::filesystem::temp_directory_path() / fmt::format("qv-bench-shots-{}", ::getpid());
  std::filesystem::create_directories(data);
  const char* chromium = std::getenv("QUORVALENT_CHROMIUM_PATH");
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + data,
      "SENTRY_DSN=",
      "QUORVALENT_DEV_BEARER=bench",
      "TMPDIR=" + data,
      std::string("QUORVALENT_CHROMIUM_PATH=") + (chromium ? chromium : "/usr/bin/chromium")};

  qv::SpawnOptions t;
  t.argv = {*dir + "/quorvalent-proxy",
            "--tunnel",
            "--test-token-from-env",
            "--broker-url",
            (*broker)->URL(),
            "--session-id",
            "bench",
            "--data-dir",
            data + "/tunnel"};
  t.env = env;
  t.stdin_mode = t.stdout_mode = t.stderr_mode = qv::SpawnOptions::Stdio::kNull;
  auto tunnel = qv::Spawn(t);
  if (!tunnel) Die(tunnel.error().message());
  bool ok = (*broker)->WaitForConnections(1, std::chrono::milliseconds(30000));
  StdioProgram stdio(*dir + "/quorvalent-proxy", data + "/stdio", env);

  auto through_tunnel = [&](const std::string& request) -> std::string {
    if (!(*broker)->Send(request)) return "";
    return (*broker)->Receive(std::chrono::milliseconds(60000)).value_or("");
  };
  const std::string url = (*site)->Url("/");
  const std::string nav = fmt::format(R"({{"url":"{}"}})", url);
  if (ok) {
    ok = ToolOk(stdio.Call(ToolCall(1, "chrome.navigate", nav))) &&
         ToolOk(through_tunnel(ToolCall(1, "chrome.navigate", nav)));
    if (!ok) std::printf("screenshots: FAIL the page did not load\n");
  } else {
    std::printf("screenshots: FAIL the tunnel did not connect\n");
  }
  std::vector<double> over_stdio, over_tunnel;
  size_t answer_bytes = 0;
  // One round of each first, unmeasured: the first capture warms the page.
  for (int i = 0; ok && i <= shots; ++i) {
    const std::string call = ToolCall(100 + i, "chrome.take_screenshot", "{}");
    for (int side = 0; side < 2 && ok; ++side) {
      const bool tunnel_first = i % 2 == 0;
      const bool via_tunnel = (side == 0) == tunnel_first;
      const auto began = Clock::now();
      const std::string reply = via_tunnel ? through_tunnel(call) : stdio.Call(call);
      const double ms = Seconds(Clock::now() - began) * 1000;
      if (!ToolOk(reply)) {
        std::printf("screenshots: FAIL call %d %s: %s\n", i, via_tunnel ? "tunnel" : "stdio",
                    reply.substr(0, 200).c_str());
        ok = false;
        break;
      }
      answer_bytes = reply.size();
      if (i == 0) continue;
      (via_tunnel ? over_tunnel : over_stdio).push_back(ms);
    }
  }
  ::kill(tunnel->pid, SIGTERM);
  (void)qv::WaitPid(tunnel->pid);
  qv::KillGroup(tunnel->pid, SIGKILL);
  (*broker)->Stop();
  std::filesystem::remove_all(data);
  if (!ok || over_stdio.empty() || over_tunnel.empty()) return false;
  const double s = Median(over_stdio);
  const double tn = Median(over_tunnel);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf(
      "screenshots: shots %zu answer_kib %zu stdio_median_ms %.1f tunnel_median_ms %.1f "
      "ratio %.3f load %.2f\n",
      over_stdio.size(), answer_bytes / 1024, s, tn, tn / s, load[0]);
  if (tn > s * 1.1) {
    std::printf("screenshots: FAIL the tunnel takes more than 1.1x as long as stdio\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  int gaps = 8;
  int shots = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--gaps" && i + 1 < argc) {
      gaps = std::atoi(argv[++i]);
    } else if (a == "--shots" && i + 1 < argc) {
      shots = std::atoi(argv[++i]);
    } else if (a == "redial" || a == "memory" || a == "screenshots") {
      only = a;
    } else {
      Die("usage: bench_tunnel [redial|memory|screenshots] [--gaps N] [--shots N]");
    }
  }
  if (gaps < 1) Die("--gaps must be at least 1");
  if (shots < 1) Die("--shots must be at least 1");
  bool ok = true;
  if (only.empty() || only == "memory") ok &= Memory();
  if (only.empty() || only == "screenshots") ok &= Screenshots(shots);
  if (only.empty() || only == "redial") ok &= Redial(gaps);
  return ok ? 0 : 1;
}
