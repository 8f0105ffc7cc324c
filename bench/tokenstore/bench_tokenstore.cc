// bench_tokenstore: what a load and a save of the encrypted token file cost
// at the production key cost (Argon2id, 3 passes over 64 MiB).
//
// The first operation of a process derives the key; every later one reuses
// it. Printed: the first save, then the median and the slowest of N loads
// and of N saves after it, in milliseconds. Any operation that fails makes
// the program fail.
//
// Usage: bench_tokenstore [--rounds N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/internal/tokenstore/tokenstore.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-22s median %8.2f ms   slowest %8.2f ms   (%zu runs)\n", what, ms[ms.size() / 2],
              ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string dir = qv::TempDir() + "/bench_tokenstore.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};

  qv::tokenstore::FileStoreOptions options;  // the production key cost
  options.machine_id = [] { return qv::Result<std::string>("bench-machine"); };
  options.home_dir = [] { return std::string("/home/bench"); };
  auto store = qv::tokenstore::NewFileStore(dir, options);
  if (!store) {
    std::fprintf(stderr, "bench_tokenstore: %s\n", store.error().message().c_str());
    return 1;
  }
  qv::tokenstore::Record record;
  record.version = 1;
  record.tokens.access_token = "access";
  record.tokens.refresh_token = "refresh";

  const auto first = Clock::now();
  if (auto s = (*store)->Save("host", record); !s) {
    std::fprintf(stderr, "bench_tokenstore: save: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("%-22s %8.2f ms (derives the key)\n", "first save", Millis(Clock::now() - first));

  std::vector<double> loads, saves;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    auto loaded = (*store)->Load("host");
    if (!loaded) {
      std::fprintf(stderr, "bench_tokenstore: load: %s\n", loaded.error().message().c_str());
      return 1;
    }
    loads.push_back(Millis(Clock::now() - t));
    record.tokens.refresh_token = "refresh-" + std::to_string(i);
    t = Clock::now();
    if (auto s = (*store)->Save("host", record); !s) {
      std::fprintf(stderr, "bench_tokenstore: save: %s\n", s.error().message().c_str());
      return 1;
    }
    saves.push_back(Millis(Clock::now() - t));
  }
  Report("load after the first", loads);
  Report("save after the first", saves);
  return 0;
}
