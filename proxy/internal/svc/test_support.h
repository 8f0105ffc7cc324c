// Small helpers shared by the service's tests: a temporary folder and a
// logger that keeps every line for inspection.
#ifndef QV_INTERNAL_SVC_TEST_SUPPORT_H_
#define QV_INTERNAL_SVC_TEST_SUPPORT_H_

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/log.h"
#include "proxy/base/mutex.h"

namespace qv::svc::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "svc-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

struct LoggedLine {
  LogLevel level;
  std::string msg;
  LogAttrs attrs;

  // The attribute's value as text (strings unquoted), or nullopt.
  std::optional<std::string> Attr(std::string_view key) const {
    for (const auto& a : attrs) {
      if (a.key != key) continue;
      if (a.value.is_string()) return a.value.as_string();
      return json::Encode(a.value);
    }
    return std::nullopt;
  }
};

// Keeps every line at every level.
class CaptureLogger : public Logger {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) override {
    MutexLock g(mu_);
    lines_.push_back({level, std::string(msg), attrs});
  }

  void Clear() {
    MutexLock g(mu_);
    lines_.clear();
  }

  std::vector<LoggedLine> Lines() const {
    MutexLock g(mu_);
    return lines_;
  }
  // The first line with message `msg`, or nullopt.
  std::optional<LoggedLine> Find(std::string_view msg) const {
    MutexLock g(mu_);
    for (const auto& l : lines_) {
      if (l.msg == msg) return l;
    }
    return std::nullopt;
  }
  // The position of the first line with message `msg`, or -1.
  int IndexOf(std::string_view msg) const {
    MutexLock g(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].msg == msg) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  mutable Mutex mu_;
  std::vector<LoggedLine> lines_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::svc::testing

#endif  // QV_INTERNAL_SVC_TEST_SUPPORT_H_
