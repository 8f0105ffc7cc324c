// The driver reads each of the browser's messages as one string, parses it
// and writes what it reports as another; a string longer than its runtime
// can hold (about 512 M characters) is an error the driver does not
// survive, and the browser and every login in it go with it. A page puts
// what it likes into those messages: a console line, a socket message, a
// title, an address, a script's value. A console line of 300 M quotes is
// 600 MB once the browser escapes it.
//
// MessageStringCut keeps every message's strings within a budget before the
// driver reads them: once a message has carried its budget of string bytes,
// the rest of the string being read is left out and " … [cut: N bytes in
// all]" put in its place (N: the string's bytes as the browser wrote them).
// Past the budget each string still keeps its first kShort bytes, so the
// short members after a long one (the session a message belongs to, a type)
// reach the driver whole, until those too have taken a second budget.
// Events, which
// carry only what pages and the browser report, get kEventBudget; answers to
// the driver's commands (a screenshot's picture, a script's value) get the
// larger kAnswerBudget. Both stay far enough below the driver's limit that
// the driver's own copy of a message, escaped again, fits as well.
//
// It works on the stream as it arrives (JSON messages, each ended by a NUL
// byte), in pieces of any size, holding nothing. A cut never splits an
// escape or a UTF-8 sequence, so the message stays valid JSON; a message
// within its budget goes on byte for byte.
#ifndef QV_CMD_VESKARN_MESSAGE_STRING_CUT_H_
#define QV_CMD_VESKARN_MESSAGE_STRING_CUT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::veskarn {

class MessageStringCut {
 public:
  static constexpr uint64_t kEventBudget = uint64_t{16} << 20;
  static constexpr uint64_t kAnswerBudget = uint64_t{128} << 20;
  static constexpr uint64_t kShort = 1024;

  MessageStringCut() : MessageStringCut(kEventBudget, kAnswerBudget, kShort) {}
  MessageStringCut(uint64_t event_budget, uint64_t answer_budget, uint64_t short_string)
      : event_budget_(event_budget),
        answer_budget_(answer_budget),
        short_(short_string),
        left_(event_budget),
        extra_left_(event_budget) {}

  // Appends to `out` what of `in` goes on to the driver.
  void Feed(std::string_view in, std::string& out);

  // The strings cut so far.
  uint64_t cuts() const { return cuts_; }

 private:
  void StartMessage();
  void EndString(std::string& out);
  // Whether one more byte of the string being read goes on (and counts it).
  bool Take();

  uint64_t event_budget_;
  uint64_t answer_budget_;
  uint64_t short_;
  // String bytes the message may still carry; until its first member's
  // name is read, an event's budget.
  uint64_t left_;
  // Past it: the bytes the message's strings may still keep, and those of
  // the string being read.
  uint64_t extra_left_;
  uint64_t allowance_ = 0;
  bool in_string_ = false;
  // Inside a string: the bytes of the escape or UTF-8 sequence still to
  // come; a cut waits for them.
  int escape_ = 0;  // -1 right after a backslash
  int utf8_ = 0;
  // The string's bytes so far, and whether the rest of it is left out.
  uint64_t bytes_ = 0;
  bool dropping_ = false;
  // The message's first string is its first member's name: an answer's is
  // "id", an event's "method".
  int strings_ = 0;
  std::string first_;
  uint64_t cuts_ = 0;
};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_MESSAGE_STRING_CUT_H_
