// Machine statistics for the dashboard's "/stats" route. Internal to the
// package.
#ifndef QV_INTERNAL_WEBUI_STATS_H_
#define QV_INTERNAL_WEBUI_STATS_H_

#include <chrono>
#include <optional>
#include <string>

namespace qv::webui {

// The statistics object as JSON (without a line end). Takes about
// `cpu_window` to measure the machine's CPU use.
std::string StatsJSON(std::chrono::milliseconds cpu_window = std::chrono::milliseconds(200));

// The machine's CPU use over `window` in percent from a /proc/stat style
// file; none when it cannot be read. Exposed for tests.
std::optional<double> MeasureCPUPercent(const std::string& proc_stat_path,
                                        std::chrono::milliseconds window);

}  // namespace qv::webui

#endif  // QV_INTERNAL_WEBUI_STATS_H_
