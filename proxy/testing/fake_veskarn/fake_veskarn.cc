// fake_veskarn: a scripted worker for tests of the browser supervisor.
//
// It reads request lines on standard input and answers each with one line,
// as the real worker does. What it does for a request is told by the
// request itself: the first string anywhere in "params" that begins with
// "fake:" is followed by a JSON object of directives, applied in this order:
//
//   "sleep_ms": n          wait n milliseconds first
//   "grandchild": true     fork a process that sleeps in this process group
//   "crash": true          exit with status 3 without answering
//   "hang": true           never answer
//   "raw": "text"          write this text and a line feed as the answer
//   "oversize": n          answer with a valid line of exactly n bytes,
//                          line feed included
//   "error": "text"        answer with this error
//   "data": value          answer with this data
//   "exit_after_answer": true  exit with status 0 right after answering
//   "close_ms": n          from now on, at the end of its input, spend n
//                          milliseconds "closing its browser", log
//                          "closed <pid>" and exit 0
//   "ignore_term": true    from now on ignore SIGTERM
//
// Without directives it answers "take_screenshot" with the base64 of the
// PNG signature and every other method with an echo inside {"result": ...}:
// the request's id, method and params, its own pid, whether the next request
// was already waiting (it never should be), its parent-death signal, whether
// it leads its process group, and the worker variables of its environment.
//
// Environment:
//   FAKE_VESKARN_LOG         append "start <pid>", "req <pid> <line>",
//                            "grandchild <pid>" and "closed <pid>" lines to
//                            this file
//   FAKE_VESKARN_EXIT_AFTER  exit with status 0 after answering this many
//                            requests (0: at once, before reading any)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "proxy/base/json.h"
#include "proxy/browser/protocol.h"

namespace {

using qv::json::Value;

std::string g_log_path;

void LogLine(const std::string& line) {
  if (g_log_path.empty()) return;
  int fd = ::open(g_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

[[noreturn]] void SleepForever() {
  while (true) ::pause();
}

// The directives of the request: the first "fake:" string in `v`.
std::optional<Value> FindDirective(const Value& v) {
  if (v.is_string()) {
    std::string_view s = v.as_string();
    if (!s.starts_with("fake:")) return std::nullopt;
    qv::Result<Value> d = qv::json::Parse(s.substr(5));
    if (d && d->is_object()) return *d;
    return Value(qv::json::Object{});
  }
  if (v.is_array()) {
    for (const Value& item : v.as_array()) {
      if (auto d = FindDirective(item)) return d;
    }
  }
  if (v.is_object()) {
    for (const auto& [key, item] : v.as_object()) {
      if (auto d = FindDirective(item)) return d;
    }
  }
  return std::nullopt;
}

Value EnvValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return Value();
  return Value(std::string(v));
}

class LineReader {
 public:
  // The next line without its line feed; nullopt at the end of input.
  std::optional<std::string> Next() {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Whether more input is already waiting.
  bool Pending() {
    if (!buf_.empty()) return true;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

 private:
  std::string buf_;
};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // The supervisor's cancellation of a running call; this worker has none.
  ::signal(SIGUSR1, SIG_IGN);
  if (const char* p = std::getenv("FAKE_VESKARN_LOG")) g_log_path = p;
  long exit_after = -1;
  if (const char* n = std::getenv("FAKE_VESKARN_EXIT_AFTER")) exit_after = std::atol(n);
  LogLine("start " + std::to_string(::getpid()));
  if (exit_after == 0) return 0;

  LineReader in;
  long answered = 0;
  pid_t grandchild = -1;
  long close_ms = -1;
  while (std::optional<std::string> line = in.Next()) {
    if (line->empty()) continue;
    LogLine("req " + std::to_string(::getpid()) + " " + *line);
    qv::Result<qv::browser::Request> req = qv::browser::ParseRequestLine(*line);
    if (!req) {
      WriteAll(qv::browser::EncodeResponseLine("", "", "parse request: " + req.error().message()));
      continue;
    }
    Value params = req->params.value_or(Value());
    Value directive = FindDirective(params).value_or(Value(qv::json::Object{}));
    auto get = [&](std::string_view key) { return directive.Find(key); };

    if (const Value* ms = get("close_ms"); ms != nullptr && ms->is_number()) {
      close_ms = static_cast<long>(ms->number());
    }
    if (const Value* t = get("ignore_term"); t != nullptr && t->is_bool() && t->as_bool()) {
      ::signal(SIGTERM, SIG_IGN);
    }
    if (const Value* ms = get("sleep_ms"); ms != nullptr && ms->is_number()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(ms->number())));
    }
    if (const Value* g = get("grandchild"); g != nullptr && g->is_bool() && g->as_bool()) {
      pid_t pid = ::fork();
      if (pid == 0) SleepForever();
      grandchild = pid;
      LogLine("grandchild " + std::to_string(pid));
    }
    if (const Value* c = get("crash"); c != nullptr && c->is_bool() && c->as_bool()) _exit(3);
    if (const Value* h = get("hang"); h != nullptr && h->is_bool() && h->as_bool()) SleepForever();

    std::string out;
    if (const Value* raw = get("raw"); raw != nullptr && raw->is_string()) {
      out = raw->as_string() + "\n";
    } else if (const Value* size = get("oversize"); size != nullptr && size->is_number()) {
      std::string head = "{\"id\":\"" + req->id + "\",\"data\":{\"result\":\"";
      std::string tail = "\"}}\n";
      size_t total = static_cast<size_t>(size->number());
      size_t pad = total > head.size() + tail.size() ? total - head.size() - tail.size() : 0;
      out = head + std::string(pad, 'x') + tail;
    } else if (const Value* err = get("error"); err != nullptr && err->is_string()) {
      out = qv::browser::EncodeResponseLine(req->id, "", err->as_string());
    } else if (const Value* data = get("data"); data != nullptr) {
      out = qv::browser::EncodeResponseLine(req->id, qv::json::Encode(*data), "");
    } else if (req->method == "take_screenshot") {
      out = qv::browser::EncodeResponseLine(req->id, "\"iVBORw0KGgo=\"", "");
    } else {
      int pdeathsig = 0;
      ::prctl(PR_GET_PDEATHSIG, &pdeathsig);
      qv::json::Object env;
      for (const char* name :
           {"QUORVALENT_WORKER_HEADLESS", "QUORVALENT_CHROMIUM_PATH", "QUORVALENT_DEV_BEARER"}) {
        env[name] = EnvValue(name);
      }
      qv::json::Object echo;
      echo["id"] = Value(req->id);
      echo["method"] = Value(req->method);
      echo["params"] = params;
      echo["pid"] = Value(static_cast<int64_t>(::getpid()));
      echo["overlap"] = Value(in.Pending());
      echo["pdeathsig"] = Value(pdeathsig);
      echo["leads_group"] = Value(::getpgrp() == ::getpid());
      echo["grandchild"] = Value(static_cast<int64_t>(grandchild));
      echo["env"] = Value(std::move(env));
      qv::json::Object data;
      data["result"] = Value(std::move(echo));
      out = qv::browser::EncodeResponseLine(req->id, qv::json::Encode(Value(std::move(data))), "");
    }
    if (!WriteAll(out)) return 0;
    ++answered;
    if (const Value* e = get("exit_after_answer"); e != nullptr && e->is_bool() && e->as_bool()) {
      return 0;
    }
    if (exit_after > 0 && answered >= exit_after) return 0;
  }
  if (close_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(close_ms));
    LogLine("closed " + std::to_string(::getpid()));
  }
  return 0;
}
