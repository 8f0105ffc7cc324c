// The browser's DevTools messages copy every request's body into the
// request they describe ("postData" as text and "postDataEntries" in
// base64), which the automation driver reads as one string per message and
// copies again into each request it reports. A 100 MB upload becomes a
// message of over half a gigabyte, more than the driver can hold as a
// string, and the driver dies with the browser it runs. Nothing of ours
// reads those bodies, so they are taken out of the messages before the
// driver sees them: the request keeps "hasPostData", and every other member
// stays as the browser wrote it.
//
// PostBodyFilter works on the browser's output stream as it arrives (JSON
// messages, each ended by a NUL byte), in pieces of any size, and never
// holds more than the key it is reading.
#ifndef QV_CMD_VESKARN_POST_BODY_FILTER_H_
#define QV_CMD_VESKARN_POST_BODY_FILTER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::veskarn {

class PostBodyFilter {
 public:
  // Appends to `out` what of `in` goes on to the driver: the stream with the
  // members "postData" and "postDataEntries" of each message's
  // "params.request" object left out.
  void Feed(std::string_view in, std::string& out);

  // The bytes of bodies left out so far.
  uint64_t dropped() const { return dropped_; }

 private:
  // Where a container sits in its message: only the request object of a
  // message's params loses members.
  enum class Place : uint8_t { kOther, kTop, kParams, kRequest };
  struct Frame {
    bool object = false;
    Place place = Place::kOther;
  };

  bool AtRequest() const { return !stack_.empty() && stack_.back().place == Place::kRequest; }
  // The place of a container opened as the value of the member `key_` (or
  // as an array element) inside the innermost open container.
  Place PlaceOfValue() const;
  void Open(bool object, std::string& out);
  void Close(char c, std::string& out);
  void Put(char c, std::string& out);
  void Reset();

  std::vector<Frame> stack_;
  bool in_string_ = false;
  bool escaped_ = false;
  // The string being read is a member name (an object's key position).
  bool in_key_ = false;
  bool expect_key_ = false;
  // The last member name read, whole.
  std::string key_;
  // Inside the request object: the member being read is left out; a comma
  // is owed before the next member kept; a member was kept already.
  bool dropping_ = false;
  bool comma_owed_ = false;
  bool kept_any_ = false;
  uint64_t dropped_ = 0;
};

// The same bodies cost the browser more than the driver: it writes each
// one into its message as text and in base64, on the page's own thread,
// before the request goes out (a 30 MB upload took 3.7 s that way, 0.2 s
// without). The browser leaves them out of a session whose
// "Network.enable" sets "maxPostDataSize", which the driver's never does:
// NetworkEnableLimit adds it to every "Network.enable" command on the way
// to the browser. The commands are read as they arrive, NUL-ended like the
// messages; one longer than kHeld goes on unchanged as it comes (a
// "Network.enable" is a few dozen bytes).
class NetworkEnableLimit {
 public:
  static constexpr size_t kHeld = 4096;
  // The longest body the browser still writes into its messages.
  static constexpr int kMaxPostDataSize = 1;

  void Feed(std::string_view in, std::string& out);

  // `command` with the limit added when it is a "Network.enable" that sets
  // none.
  static std::string Limited(std::string command);

 private:
  std::string held_;
  bool passing_ = false;
};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_POST_BODY_FILTER_H_
