// Resident memory of `quorvalent-proxy service run` (static bearer, stand-in
// broker, real worker and Chromium) before and after it took 300 live
// screenshots of 1280×720 across five sessions, against the bound of the
// dashboard's screenshot store.
//
//   bench_memory [--shots N] [--sessions N]
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "proxy/base/spawn.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/servicerun/service_run.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int64_t kStoreBound = 200ll * 1024 * 1024;

// A page whose screenshots do not compress: a different coloured noise in
// every pixel for each seed. The generator stays in 32-bit integers, since a
// product of doubles past 2^53 loses its low bits and turns into stripes.
constexpr char kNoisyPage[] = R"(<!doctype html><title>Noise</title>
<style>body{margin:0}canvas{display:block}</style><canvas id=c width=1280 height=720></canvas>
<script>
const c = document.getElementById("c").getContext("2d");
let s = Number(new URLSearchParams(location.search).get("seed") || 1) >>> 0;
const img = c.createImageData(1280, 720);
for (let i = 0; i < img.data.length; i += 4) {
  s = (Math.imul(s, 1103515245) + 12345) >>> 0;
  img.data[i] = s >>> 24;
  img.data[i + 1] = (s >>> 16) & 255;
  img.data[i + 2] = (s >>> 8) & 255;
  img.data[i + 3] = 255;
}
c.putImageData(img, 0, 0);
</script>)";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_memory: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int shots = 300;
  int sessions = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--shots") shots = std::max(1, atoi(argv[i + 1]));
    if (a == "--sessions") sessions = std::max(1, atoi(argv[i + 1]));
  }
  qv::IgnoreSigpipe();
  auto broker = qv::fakebroker::Broker::Start();
  if (!broker) Die(broker.error().message());
  auto site = qv::pageserver::Server::Start();
  if (!site) Die(site.error().message());
  (*site)->Html("/noise", kNoisyPage);

  std::string root = std::filesystem::temp_directory_path() / "qv-bench-memory-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) Die("mkdtemp");
  qv::servicerun::Options o;
  o.data_dir = root;
  o.webui_port = qv::pageserver::ClosedPort();
  o.webui_token = "bench-memory-token-0123456789abcdefghijklmn";
  auto service = qv::servicerun::Service::Start(**broker, o);
  if (!service) Die(service.error().message());
  if (!(*broker)->WaitForConnections(1, std::chrono::seconds(30))) Die("no tunnel");
  qv::servicerun::Cloud cloud(**broker);

  auto call = [&](const std::string& name, const std::string& args) {
    bool is_error = false;
    auto r = cloud.Tool(name, args, &is_error);
    if (!r) Die(name + ": " + r.error().message());
    if (is_error) Die(name + ": " + *r);
    return *r;
  };

  int64_t base = 0;
  int64_t offered = 0;
  int64_t peak = 0;
  const int per_session = (shots + sessions - 1) / sessions;
  int taken = 0;
  for (int s = 0; s < sessions && taken < shots; ++s) {
    const std::string id = fmt::format("bench-{}", s + 1);
    if (auto st = cloud.StartSession(id, "bench", ""); !st) Die(st.error().message());
    for (int i = 0; i < per_session && taken < shots; ++i, ++taken) {
      if (i % 10 == 0) {
        call("chrome.navigate",
             R"({"url":")" + (*site)->Url(fmt::format("/noise?seed={}", taken + 1)) + R"("})");
        if (i == 0) call("chrome.resize", R"({"width":1280,"height":720})");
      }
      if (base == 0) base = (*service)->ResidentBytes();
      std::string text = call("chrome.take_screenshot", "{}");
      // "Screenshot (N bytes)"
      size_t open = text.find('(');
      if (open != std::string::npos) offered += std::atoll(text.c_str() + open + 1);
      peak = std::max(peak, (*service)->ResidentBytes());
    }
  }
  // Past the last flush, as a dashboard left open would find it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t after = (*service)->ResidentBytes();
  const int64_t held = std::min(offered, kStoreBound);
  std::printf("screenshots: %d of 1280x720 across %d sessions, %.1f MiB offered (%.2f MiB each)\n",
              taken, sessions, offered / kMiB, taken > 0 ? offered / kMiB / taken : 0.0);
  std::printf("store bound: %.0f MiB; the store may hold at most %.1f MiB of what was offered\n",
              kStoreBound / kMiB, held / kMiB);
  std::printf("resident memory of service run: base %.1f MiB, peak %.1f MiB, after %.1f MiB\n",
              base / kMiB, peak / kMiB, after / kMiB);
  std::printf("growth over base: %.1f MiB = %.2f x what the store may hold (target <= 1.5)\n",
              (after - base) / kMiB, held > 0 ? static_cast<double>(after - base) / held : 0.0);
  int status = (*service)->Stop(std::chrono::seconds(20));
  std::error_code ec;  // the worker's browser may still be sweeping its folder
  std::filesystem::remove_all(root, ec);
  return status == 0 ? 0 : 1;
}
