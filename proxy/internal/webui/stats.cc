/*
 * Gathers a snapshot of the process and the machine and renders it as one JSON object. Most
 * figures come from Linux /proc files, read fresh on each call: the stat counters for CPU use, the
 * process's status and stat lines for thread count and age, and meminfo for memory. Host name, CPU
 * affinity, local time and allocator totals come from system calls. StatsJSON calls each reader
 * once and blocks for the CPU window, because MeasureCPUPercent sleeps between two samples.
 * Nothing is cached between calls, and a reader that cannot parse its file falls back to zero, one
 * or, for CPU, -1.
 */
#include "proxy/internal/webui/stats.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "proxy/base/clock.h"
#include "proxy/base/json.h"
#include "proxy/base/platform.h"

namespace qv::webui {
namespace {

// Bytes per mebibyte; every megabyte figure in the output divides a byte count by this.
constexpr double kMiB = 1024.0 * 1024.0;

// Cumulative time counters from the aggregate cpu line; only the difference between two samples is
// meaningful.
struct CPUSample {
  uint64_t total = 0;
  uint64_t idle = 0;
};

// Reads only the first line, which must start with the label cpu. Fewer than four numbers yields
// none; with four to seven, the missing ones stay zero; any beyond eight are ignored.
std::optional<CPUSample> ReadCPU(const std::string& path) {
  std::ifstream in(path);
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  CPUSample s;
  uint64_t v[8] = {};
  for (int i = 0; i < 8; ++i) {
    if (!(in >> v[i])) {
      if (i < 4) return std::nullopt;  // older kernels list fewer fields
      break;
    }
  }
  // Example: counters 100 0 50 800 20 0 5 0 give a total of 975 and an idle of 820.
  for (uint64_t x : v) s.total += x;
  s.idle = v[3] + v[4];  // idle and waiting for I/O
  return s;
}

// Scans for the Threads: line and parses the number after its blanks. Returns 1 when the line is
// missing or does not parse, and clamps a parsed value below 1 up to 1.
int64_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      std::string_view v = line;
      // 8 is the length of the Threads: prefix.
      v.remove_prefix(8);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc()) break;
      return std::max<int64_t>(1, n);
    }
  }
  return 1;
}

double UptimeSeconds() {
  // The process's start in clock ticks since boot (field 22 of its stat
  // line, counted after the parenthesised command name, which may hold
  // blanks), against the machine's uptime.
  std::ifstream stat("/proc/self/stat");
  // Reads the whole line so that the command name can be skipped at its last closing parenthesis
  // instead of by splitting on blanks.
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  if (close == std::string::npos || !(up >> uptime)) return 0;
  std::istringstream rest(all.substr(close + 1));
  std::string field;
  uint64_t start_ticks = 0;
  // The text after the parenthesis begins at field 3, so counting starts at 3 and only the 22nd
  // token is parsed. If the line ends early, start_ticks stays 0 and the result is the full
  // machine uptime.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) {
      auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), start_ticks);
      if (ec != std::errc()) return 0;
    }
  }
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return 0;
  // Example: an uptime of 5000 s and a start at 250000 ticks at 100 Hz give 5000 - 2500 = 2500
  // seconds. A negative result is clamped to 0.
  double since = uptime - static_cast<double>(start_ticks) / static_cast<double>(hz);
  return since < 0 ? 0 : since;
}

struct MemInfo {
  double total_mb = 0, used_mb = 0, free_mb = 0, used_percent = 0;
};

// Uses MemTotal and MemAvailable, which are given in kB, hence the times 1024. Used is total minus
// available, so free here means available memory. The result is all zeros if either line is absent
// or total is 0.
MemInfo ReadMem() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  uint64_t total = 0, available = 0;
  bool have_total = false, have_available = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    if (key == "MemTotal:") total = value * 1024, have_total = true;
    if (key == "MemAvailable:") available = value * 1024, have_available = true;
  }
  MemInfo m;
  if (!have_total || !have_available || total == 0) return m;
  uint64_t used = total > available ? total - available : 0;
  m.total_mb = static_cast<double>(total) / kMiB;
  m.used_mb = static_cast<double>(used) / kMiB;
  m.free_mb = static_cast<double>(available) / kMiB;
  m.used_percent = static_cast<double>(used) / static_cast<double>(total) * 100.0;
  return m;
}

// Local time with a numeric offset, or Z at offset zero, plus the zone abbreviation (empty when
// the C library gives none). The sign is taken before the offset is made positive, so -19800
// seconds becomes -05:30.
std::string LocalTimeRFC3339(std::time_t now, std::string* zone) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  *zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

}  // namespace

// Samples twice, `window` apart, and returns the busy share of the elapsed time. Counters that go
// backwards give none, zero elapsed time gives 0, and idle is capped at total to keep the result
// within 0..100. Example: total grows by 400 and idle by 300, giving 25 percent.
std::optional<double> MeasureCPUPercent(const std::string& proc_stat_path,
                                        std::chrono::milliseconds window) {
  auto a = ReadCPU(proc_stat_path);
  if (!a) return std::nullopt;
  std::this_thread::sleep_for(window);
  auto b = ReadCPU(proc_stat_path);
  if (!b || b->total < a->total || b->idle < a->idle) return std::nullopt;
  uint64_t total = b->total - a->total;
  uint64_t idle = b->idle - a->idle;
  if (total == 0) return 0.0;
  if (idle > total) idle = total;
  return static_cast<double>(total - idle) / static_cast<double>(total) * 100.0;
}

// num_cpu counts the CPUs in this process's affinity mask rather than the machine's, and stays 1
// if the mask cannot be read. The call blocks for about cpu_window.
std::string StatsJSON(std::chrono::milliseconds cpu_window) {
  char host[256] = {};
  std::string hostname;
  // One byte is held back so that the zero-filled buffer stays terminated even if the name is
  // truncated.
  if (gethostname(host, sizeof host - 1) == 0) hostname = host;
  cpu_set_t set;
  CPU_ZERO(&set);
  int64_t num_cpu = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) num_cpu = CPU_COUNT(&set);
  std::string zone;
  std::string local =
      LocalTimeRFC3339(std::chrono::system_clock::to_time_t(RealClock().Now()), &zone);
  struct mallinfo2 mi = mallinfo2();
  // Heap in use: bytes in allocated ordinary chunks plus bytes in mmapped blocks, as the allocator
  // reports them.
  double heap_mb = static_cast<double>(mi.uordblks + mi.hblkhd) / kMiB;
  double uptime = UptimeSeconds();
  std::optional<double> cpu = MeasureCPUPercent("/proc/stat", cpu_window);
  MemInfo mem = ReadMem();

  json::Writer w;
  // cpu_percent is -1 when the CPU could not be measured, which sets that case apart from an idle
  // machine at 0.
  w.BeginObject()
      .Key("pid")
      .Int(getpid())
      .Field("hostname", hostname)
      .Field("os", "linux")
      .Field("arch", BuildArch())
      .Key("num_cpu")
      .Int(num_cpu)
      .Key("num_threads")
      .Int(ThreadCount())
      .Field("local_time", local)
      .Field("time_zone", zone)
      .Field("uptime_seconds", uptime)
      .Field("heap_alloc_mb", heap_mb)
      .Field("cpu_percent", cpu ? *cpu : -1.0)
      .Field("mem_total_mb", mem.total_mb)
      .Field("mem_used_mb", mem.used_mb)
      .Field("mem_free_mb", mem.free_mb)
      .Field("mem_used_percent", mem.used_percent)
      .EndObject();
  return w.Take();
}

}  // namespace qv::webui
