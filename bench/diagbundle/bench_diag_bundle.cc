// The diagnostics bundle of the real `quorvalent-proxy service run` whose
// settings file is a few hundred bytes of nested YAML aliases (each level a
// list of nine aliases of the level before) beside the shipped settings:
// the time from the request to the whole answer, and the answer's size,
// for each number of levels.
//
//   bench_diag_bundle [--levels N]   (default 6; every level from 1 to N)
//
// Exits 1 when it could not measure (the service did not start, a bundle
// request failed).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "proxy/base/context.h"
#include "proxy/base/files.h"
#include "proxy/lib/httpclient/httpclient.h"
#include "proxy/testing/fakebroker/fake_broker.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/servicerun/service_run.h"
#include "proxy/testing/support/wait.h"

namespace {

constexpr char kToken[] = "bench-diag-token-0123456789abcdefghijklmnop";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_diag_bundle: %s\n", why.c_str());
  std::exit(1);
}

// The settings file: the shipped keys, then `levels` levels of aliases.
std::string AliasFile(int levels) {
  std::string yaml = "nav_scope_mode: warn\nguardrail_mode: enforce\n";
  yaml += "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int l = 1; l < levels; ++l) {
    yaml += fmt::format("l{0}: &l{0} [", l);
    for (int i = 0; i < 9; ++i) yaml += fmt::format("{}*l{}", i ? ", " : "", l - 1);
    yaml += "]\n";
  }
  return yaml;
}

}  // namespace

int main(int argc, char** argv) {
  int max_levels = 6;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--levels") max_levels = std::atoi(argv[i + 1]);
  }
  if (max_levels < 1) Die("--levels must be at least 1");
  auto broker = qv::fakebroker::Broker::Start();
  if (!broker) Die("broker: " + broker.error().message());
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("qv-bench-diag-{}", getpid());
  std::filesystem::remove_all(dir);
  if (!qv::MakeDirs(dir.string())) Die("cannot make " + dir.string());
  auto http = qv::httpclient::NewCurlClient(std::chrono::seconds(120));
  for (int levels = 1; levels <= max_levels; ++levels) {
    const std::string yaml = AliasFile(levels);
    if (!qv::WriteFileAtomic((dir / "config.yaml").string(), yaml)) Die("cannot write settings");
    qv::servicerun::Options opts;
    opts.data_dir = dir.string();
    opts.webui_port = qv::pageserver::ClosedPort();
    opts.webui_token = kToken;
    auto service = qv::servicerun::Service::Start(**broker, opts);
    if (!service) Die("service: " + service.error().message());
    const std::string url = (*service)->DashboardURL() + "/diag?t=" + kToken;
    // The service says when its dashboard listens.
    if (!qv::testsupport::WaitUntil(
            [&] { return (*service)->Output().find("webui listening") != std::string::npos; },
            std::chrono::seconds(30))) {
      Die("the dashboard did not start:\n" + (*service)->Output());
    }
    const auto start = std::chrono::steady_clock::now();
    auto bundle = http->Do(qv::Context::Background(), {.method = "POST", .url = url});
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!bundle || bundle->status != 200) {
      Die("bundle request failed: " +
          (bundle ? fmt::format("status {}", bundle->status) : bundle.error().message()));
    }
    std::printf("levels=%d settings_bytes=%zu bundle_seconds=%.3f bundle_bytes=%zu\n", levels,
                yaml.size(), secs, bundle->body.size());
    (*service)->Stop(std::chrono::seconds(30));
  }
  (*broker)->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
