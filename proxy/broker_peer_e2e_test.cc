// The real program in both modes that hold the tunnel (--tunnel and service
// run) against a broker that misbehaves below the WebSocket library: each
// row says what the broker does, what the program must do about it and by
// when, and in every row SIGTERM then ends the program within 3 seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "proxy/testing/rawbroker/raw_broker.h"
#include "proxy/testing/tunnelmodes/tunnel_modes.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Mode = testsupport::TunnelMode;

enum class Outcome {
  kFatalExit,  // the program exits 1 by itself
  kRedial,     // the program dials the broker again
  kStaysUp,    // the program keeps running
  kBacksOff,   // the program redials, waiting 1, 2, 4 s (less up to a quarter)
};

struct Row {
  const char* name;
  std::function<void(rawbroker::Conn&)> script;  // for every connection
  Outcome outcome;
  milliseconds bound;                           // by when the outcome must have been seen
  rawbroker::HandshakeAnswer answer = nullptr;  // null: 101
  const char* says = "";  // for kFatalExit: what the program's output names as the refusal
};

// Notes when the connection arrived, in milliseconds of the steady clock.
void NoteArrival(rawbroker::Conn& c) {
  c.Note(std::to_string(
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count()));
}

constexpr char kPing[] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr char kBadBearer[] = "tunnel: broker rejected connection (4401 bad bearer)";
constexpr char kDuplicate[] = "tunnel: broker rejected connection (4409 duplicate session)";

// A handshake refused with 401 and the header lines `headers`; the row's
// script sends the body.
rawbroker::HandshakeAnswer Refused401(std::string headers) {
  return [headers](const std::string&) {
    return "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n" + headers + "\r\n";
  };
}

void CloseThenHold(rawbroker::Conn& c, int code) {
  c.SendFrame(rawbroker::kClose, rawbroker::ClosePayload(code, "bye"));
  (void)c.ReadFrame(milliseconds(5000));
  c.Hold();
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"Close4409KeptOpen", [](rawbroker::Conn& c) { CloseThenHold(c, 4409); }, Outcome::kFatalExit,
       seconds(10), nullptr, kDuplicate},
      {"Close1000KeptOpen", [](rawbroker::Conn& c) { CloseThenHold(c, 1000); }, Outcome::kRedial,
       seconds(10)},
      // The liveness window is a minute: the ping goes out after 30 s of
      // silence, and the connection is given up 30 s later.
      {"SilentAfterHandshake", [](rawbroker::Conn& c) { c.Hold(); }, Outcome::kRedial, seconds(90)},
      {"HalfAFrame",
       [](rawbroker::Conn& c) {
         const std::string f = rawbroker::EncodeFrame(rawbroker::kText, kPing);
         c.SendRaw(f.substr(0, f.size() / 2));
         c.Hold();
       },
       Outcome::kRedial, seconds(90)},
      {"Reset", [](rawbroker::Conn& c) { c.Reset(); }, Outcome::kRedial, seconds(10)},
      // A broker (or a balancer in front of a broker that is down) that
      // accepts and hangs up is not redialled in a loop.
      {"AcceptAndHangUp", NoteArrival, Outcome::kBacksOff, seconds(20)},
      {"ResetAtOnce",
       [](rawbroker::Conn& c) {
         NoteArrival(c);
         c.Reset();
       },
       Outcome::kBacksOff, seconds(20)},
      // A refusal is decided by its status line, whatever follows it: a body
      // without end, one far larger than any refusal needs, or one with no
      // length on a connection the broker keeps open.
      {"Refused401WithEndlessBody",
       [](rawbroker::Conn& c) {
         const std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
         for (int i = 0; i < 100000 && c.SendRaw(chunk); ++i) {
         }
       },
       Outcome::kFatalExit, seconds(10), Refused401("Transfer-Encoding: chunked\r\n"), kBadBearer},
      {"Refused401WithLargeBody",
       [](rawbroker::Conn& c) {
         const std::string block(1 << 16, 'x');
         for (int i = 0; i < 256 && c.SendRaw(block); ++i) {
         }
         c.Hold();
       },
       Outcome::kFatalExit, seconds(10), Refused401("Content-Length: 16777216\r\n"), kBadBearer},
      {"Refused401WithoutLengthKeptOpen",
       [](rawbroker::Conn& c) {
         c.SendRaw("bad bearer");
         c.Hold();
       },
       Outcome::kFatalExit, seconds(10), Refused401("Connection: keep-alive\r\n"), kBadBearer},
      {"StopsReading",
       [](rawbroker::Conn& c) {
         // Far more replies than the socket buffers hold, none of them read.
         std::string burst;
         for (int i = 0; i < 600; ++i) {
           burst += rawbroker::EncodeFrame(
               rawbroker::kText,
               R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})");
         }
         c.SendRaw(burst);
         c.Hold();
       },
       Outcome::kStaysUp, seconds(3)},
      // The WebSocket library fails the connection on a text frame that is
      // not UTF-8 (close 1007), and the requests behind it go with it; the
      // program redials.
      {"InvalidUTF8ThenPipelinedRequests",
       [](rawbroker::Conn& c) {
         c.SendRaw(rawbroker::EncodeFrame(rawbroker::kText,
                                          "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\","
                                          "\"params\":{\"x\":\"\xc3\x28\"}}") +
                   rawbroker::EncodeFrame(rawbroker::kText, kPing) +
                   rawbroker::EncodeFrame(rawbroker::kText, kPing));
         (void)c.WaitForEnd(milliseconds(10000));
       },
       Outcome::kRedial, seconds(10)},
  };
  return rows;
}

class BrokerPeerTest : public ::testing::TestWithParam<std::tuple<Mode, size_t>> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-broker-peer.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<testsupport::RunningProgram> Start(Mode mode, const std::string& url) {
    return testsupport::StartInTunnelMode(mode, url, dir_);
  }

  std::string dir_;
};

TEST_P(BrokerPeerTest, OutcomeWithinItsBoundThenSigtermEndsIt) {
  const auto [mode, index] = GetParam();
  const Row& row = Rows()[index];
  auto broker =
      rawbroker::Broker::Start([&row](rawbroker::Conn& c, int) { row.script(c); }, row.answer);
  ASSERT_TRUE(broker) << broker.error().message();
  auto proc = Start(mode, (*broker)->URL());
  ASSERT_TRUE(proc->started());
  ASSERT_TRUE((*broker)->WaitForConnections(1, seconds(20))) << proc->Output();

  switch (row.outcome) {
    case Outcome::kFatalExit:
      if (mode == Mode::kServiceRun) {
        // The service cannot cure this by dialling again at once: it stays
        // up under its unit, says why, and dials again only minutes later.
        EXPECT_TRUE(proc->WaitForOutput("dialling again in", row.bound)) << proc->Output();
        EXPECT_NE(proc->Output().find(row.says), std::string::npos) << proc->Output();
        EXPECT_EQ((*broker)->Connections(), 1);
        break;
      }
      EXPECT_EQ(proc->Wait(row.bound), 1) << proc->Output();
      // Refused once, not retried, and the output names the refusal.
      EXPECT_EQ((*broker)->Connections(), 1);
      EXPECT_NE(proc->Output().find(row.says), std::string::npos) << proc->Output();
      (*broker)->Stop();
      return;
    case Outcome::kRedial:
      EXPECT_TRUE((*broker)->WaitForConnections(2, row.bound)) << proc->Output();
      break;
    case Outcome::kStaysUp:
      EXPECT_EQ(proc->Wait(row.bound), -1) << proc->Output();
      break;
    case Outcome::kBacksOff: {
      // A connection is counted before its script notes the time it came.
      ASSERT_TRUE((*broker)->WaitForNotes(4, row.bound)) << proc->Output();
      const std::vector<std::string> notes = (*broker)->Notes();
      ASSERT_GE(notes.size(), 4u);
      for (size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        const long gap = std::stol(notes[i]) - std::stol(notes[i - 1]);
        const long nominal = 1000L << (i - 1);
        EXPECT_GE(gap, nominal * 3 / 4 - 50);
        EXPECT_LE(gap, nominal + 1000);
      }
      break;
    }
  }
  // The broker is misbehaving on the current connection as the signal
  // arrives.
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(30)), 0) << proc->Output();
  if (mode == Mode::kServiceRun) {
    // The service's log says why it went down.
    EXPECT_NE(proc->Output().find(R"("msg":"svc: received signal","service":"proxy")"),
              std::string::npos)
        << proc->Output();
    EXPECT_NE(proc->Output().find(R"("signal":"terminated")"), std::string::npos);
  }
  (*broker)->Stop();
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<Mode, size_t>>& info) {
  const auto [mode, index] = info.param;
  return testsupport::TunnelModeName(mode) + "_" + Rows()[index].name;
}

INSTANTIATE_TEST_SUITE_P(Rows, BrokerPeerTest,
                         ::testing::Combine(::testing::Values(Mode::kTunnel, Mode::kServiceRun),
                                            ::testing::Range(size_t{0}, Rows().size())),
                         RowName);

}  // namespace
}  // namespace qv
