// A stand-in for the browser-automation driver, for the connection's
// process tests: it speaks the driver's framing on standard input and output
// and follows a script (the file named by its first argument), one command
// per line:
//
//   expect <method> [<json>]
//                      read the next message; exit 3 unless it calls <method>
//                      and holds every member of <json> (objects compared
//                      member by member, other values exactly)
//   send <json>        write <json> as one frame; $ID is the last call's id
//   echo               answer the last call with {"message": <that call>}
//   split <json>       like send, one byte at a time, 1 ms apart
//   big <n> <json>     like send, with $BIG replaced by <n> times "x"
//   sleep <ms>         pause
//   exit <code>        end at once with that status
//   hang               wait until killed (even when the input ends)
//
// After the last command it reads until its input ends and exits 0.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "proxy/base/json.h"
#include "proxy/lib/playwright/protocol.h"

namespace {

bool ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::read(0, buf + got, n - got);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// The next message, or nullopt at the end of the input.
std::optional<std::string> ReadMessage() {
  unsigned char header[4];
  if (!ReadFull(reinterpret_cast<char*>(header), 4)) return std::nullopt;
  std::string payload(qv::playwright::DecodeFrameLength(header), '\0');
  if (!ReadFull(payload.data(), payload.size())) return std::nullopt;
  return payload;
}

void WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t k = ::write(1, data.data(), data.size());
    if (k <= 0) std::exit(4);
    data.remove_prefix(static_cast<size_t>(k));
  }
}

// Whether `have` holds everything `want` holds.
bool Contains(const qv::json::Value& have, const qv::json::Value& want) {
  if (!want.is_object()) return have == want;
  if (!have.is_object()) return false;
  for (const auto& [k, v] : want.as_object()) {
    auto it = have.as_object().find(k);
    if (it == have.as_object().end() || !Contains(it->second, v)) return false;
  }
  return true;
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_driver <script>\n");
    return 2;
  }
  std::ifstream script(argv[1]);
  if (!script) {
    std::fprintf(stderr, "fake_driver: cannot read %s\n", argv[1]);
    return 2;
  }
  std::string last_id = "0";
  std::string last_message = "{}";
  std::string line;
  while (std::getline(script, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "expect") {
      const size_t sp2 = arg.find(' ');
      const std::string want_method = arg.substr(0, sp2);
      qv::json::Value want = qv::json::Object{};
      if (sp2 != std::string::npos) {
        qv::Result<qv::json::Value> w = qv::json::Parse(arg.substr(sp2 + 1));
        if (!w) {
          std::fprintf(stderr, "fake_driver: bad script line %s\n", line.c_str());
          return 2;
        }
        want = *w;
      }
      std::optional<std::string> msg = ReadMessage();
      if (!msg) return 0;
      qv::Result<qv::json::Value> v = qv::json::Parse(*msg);
      const qv::json::Value* method = v ? v->Find("method") : nullptr;
      if (method == nullptr || !method->is_string() || method->as_string() != want_method ||
          !Contains(*v, want)) {
        std::fprintf(stderr, "fake_driver: expected %s, got %s\n", arg.c_str(), msg->c_str());
        return 3;
      }
      if (const qv::json::Value* id = v->Find("id"); id != nullptr && id->is_number()) {
        last_id = std::to_string(static_cast<long long>(id->number()));
      }
      last_message = *msg;
    } else if (cmd == "send") {
      WriteAll(qv::playwright::EncodeFrame(Replace(arg, "$ID", last_id)));
    } else if (cmd == "echo") {
      WriteAll(qv::playwright::EncodeFrame("{\"id\":" + last_id +
                                           ",\"result\":{\"message\":" + last_message + "}}"));
    } else if (cmd == "split") {
      for (char c : qv::playwright::EncodeFrame(Replace(arg, "$ID", last_id))) {
        WriteAll(std::string_view(&c, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (cmd == "big") {
      const size_t sp2 = arg.find(' ');
      const size_t n = std::stoul(arg.substr(0, sp2));
      WriteAll(qv::playwright::EncodeFrame(
          Replace(Replace(arg.substr(sp2 + 1), "$ID", last_id), "$BIG", std::string(n, 'x'))));
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (cmd == "exit") {
      return std::stoi(arg);
    } else if (cmd == "hang") {
      for (;;) ::pause();
    } else {
      std::fprintf(stderr, "fake_driver: unknown command %s\n", cmd.c_str());
      return 2;
    }
  }
  while (ReadMessage()) {
  }
  return 0;
}
