// The machine's load average, which the benchmarks print beside their
// figures: a figure taken on a busy machine means little on its own.
#ifndef QV_BENCH_LOAD_AVERAGE_H_
#define QV_BENCH_LOAD_AVERAGE_H_

#include <cstdio>
#include <string>

namespace qv::bench {

// The first line of /proc/loadavg without its line break, or "unknown".
inline std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  char buf[128] = {};
  const bool read = std::fgets(buf, sizeof(buf), f) != nullptr;
  std::fclose(f);
  if (!read) return "unknown";
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace qv::bench

#endif  // QV_BENCH_LOAD_AVERAGE_H_
