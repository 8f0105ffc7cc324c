// The real program in --tunnel mode with two of its threads writing to the
// broker at once: the connection's reader answers pings as they come, while
// the ordered lane answers a tool list of some 20 KB each round. A broker
// that reads the wire byte by byte checks that every reply arrives, whole,
// once, in frames of one message at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/testing/rawbroker/raw_broker.h"
#include "proxy/testing/tunnelmodes/tunnel_modes.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kRounds = 300;
constexpr int kPingsPerRound = 3;
constexpr int kContinuation = 0;

// The next whole message, its fragments joined; "" when the stream ended or
// stalled, and a text starting "broken:" when a frame of another message
// came between the fragments of one.
std::string ReadMessage(rawbroker::Conn& c) {
  std::string message;
  bool open = false;
  while (true) {
    std::optional<rawbroker::Frame> f = c.ReadFrame(milliseconds(10000));
    if (!f) return "";
    if (f->opcode == rawbroker::kPing || f->opcode == rawbroker::kPong) continue;
    if (f->opcode == kContinuation) {
      if (!open) return "broken: a continuation frame without a message";
      message += f->payload;
    } else if (open) {
      return "broken: a new message began inside another";
    } else if (f->opcode != rawbroker::kText) {
      return "broken: a frame of opcode " + std::to_string(f->opcode);
    } else {
      message = f->payload;
      open = true;
    }
    if (f->fin) return message;
  }
}

std::string Request(const std::string& id, const std::string& method) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"("})";
}

// What is wrong with `reply` as the answer to the request `id` (a tool list
// when `tools` is not 0, of `tools` tools and `size` bytes besides its id);
// "" when nothing.
std::string Fault(const std::string& reply, const std::string& id, size_t tools, size_t size) {
  auto v = json::Parse(reply);
  if (!v) return "not JSON";
  const json::Value* got = v->Find("id");
  if (got == nullptr || !got->is_string() || got->as_string() != id) return "another id";
  const json::Value* result = v->Find("result");
  if (tools == 0) {
    return result != nullptr && result->is_object() && result->as_object().empty()
               ? ""
               : "a ping's answer changed";
  }
  const json::Value* list = result != nullptr ? result->Find("tools") : nullptr;
  if (list == nullptr || !list->is_array() || list->as_array().size() != tools) return "tools";
  // The lists differ only in their ids.
  return reply.size() - id.size() == size ? "" : "another size";
}

TEST(TunnelRepliesTest, RepliesAndPingAnswersWrittenTogetherAllArriveWhole) {
  char tmpl[] = "/tmp/qv-replies.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;

  auto broker = rawbroker::Broker::Start([](rawbroker::Conn& c, int number) {
    if (number != 1) return c.Hold();  // a redial would mean the first connection broke
    size_t tools = 0;
    size_t size = 0;
    int whole = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string call = "list-" + std::to_string(round);
      std::set<std::string> waiting = {call};
      // The list first, then the pings one by one: they are read and
      // answered while the list's answer is being written.
      std::string burst = rawbroker::EncodeFrame(rawbroker::kText, Request(call, "tools/list"));
      std::vector<std::string> pings;
      for (int k = 0; k < kPingsPerRound; ++k) {
        pings.push_back("ping-" + std::to_string(round) + "-" + std::to_string(k));
        waiting.insert(pings.back());
      }
      if (!c.SendRaw(burst)) return c.Note("send failed");
      for (const std::string& p : pings) {
        if (!c.SendFrame(rawbroker::kText, Request(p, "ping"))) return c.Note("send failed");
      }
      while (!waiting.empty()) {
        const std::string reply = ReadMessage(c);
        if (reply.empty()) {
          return c.Note("round " + std::to_string(round) + ": " + std::to_string(waiting.size()) +
                        " replies never came");
        }
        if (reply.starts_with("broken:")) {
          return c.Note("round " + std::to_string(round) + ": " + reply);
        }
        auto v = json::Parse(reply);
        const json::Value* id = v ? v->Find("id") : nullptr;
        const std::string got = id != nullptr && id->is_string() ? id->as_string() : "";
        if (waiting.erase(got) == 0) {
          return c.Note("round " + std::to_string(round) +
                        ": a reply to nothing waiting: " + reply.substr(0, 200));
        }
        if (got == call && tools == 0) {
          // The first list says what every later one must be.
          const json::Value* list = v->Find("result") ? v->Find("result")->Find("tools") : nullptr;
          if (list == nullptr || !list->is_array()) return c.Note("the first list has no tools");
          tools = list->as_array().size();
          size = reply.size() - call.size();
        }
        if (std::string fault = Fault(reply, got, got == call ? tools : 0, size); !fault.empty()) {
          return c.Note("round " + std::to_string(round) + ": " + got + ": " + fault);
        }
        ++whole;
      }
    }
    c.Note("whole " + std::to_string(whole) + " of list size " + std::to_string(size));
    c.Note("done");
    c.Hold();
  });
  ASSERT_TRUE(broker) << broker.error().message();
  auto proc =
      testsupport::StartInTunnelMode(testsupport::TunnelMode::kTunnel, (*broker)->URL(), dir);
  ASSERT_TRUE(proc->started());

  ASSERT_TRUE((*broker)->WaitForNotes(1, seconds(120))) << proc->Output();
  const std::vector<std::string> notes = (*broker)->Notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_TRUE(notes.front().starts_with("whole " + std::to_string(kRounds * (1 + kPingsPerRound))))
      << notes.front() << "\n"
      << proc->Output();
  // The lists are of the size the test is about.
  if (notes.front().starts_with("whole ")) {
    EXPECT_GE(std::stoul(notes.front().substr(notes.front().rfind(' ') + 1)), 16u * 1024);
  }
  EXPECT_EQ((*broker)->Connections(), 1) << proc->Output();

  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(30)), 0) << proc->Output();
  (*broker)->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
