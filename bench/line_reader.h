// Reads the lines a benchmark's helper script prints on its standard
// output, one at a time, blocking until each is whole.
#ifndef QV_BENCH_LINE_READER_H_
#define QV_BENCH_LINE_READER_H_

#include <unistd.h>

#include <optional>
#include <string>

namespace qv::bench {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line break; nothing once the script's output
  // ended (or could not be read) before a whole line.
  std::optional<std::string> Next() {
    char buf[4096];
    while (pending_.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
    const size_t nl = pending_.find('\n');
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return line;
  }

 private:
  int fd_;
  std::string pending_;
};

}  // namespace qv::bench

#endif  // QV_BENCH_LINE_READER_H_
