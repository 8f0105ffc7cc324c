// Pieces of the driver's wire protocol that need no connection: the frame
// encoding, the text of an error answer, and the decoding of the values the
// driver sends back from page scripts. Pure functions, safe from any thread.
#ifndef QV_LIB_PLAYWRIGHT_PROTOCOL_H_
#define QV_LIB_PLAYWRIGHT_PROTOCOL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/base/error.h"
#include "proxy/base/json.h"

namespace qv::playwright {

// The largest frame either side accepts. Full-page screenshots travel as
// base64 inside one frame, so the bound is generous; it only keeps a corrupt
// length prefix from turning into a huge allocation.
inline constexpr uint32_t kMaxFrameBytes = 512u << 20;

// `payload` preceded by its length as 4 bytes, little-endian.
std::string EncodeFrame(std::string_view payload);
// The length announced by a 4-byte little-endian prefix.
uint32_t DecodeFrameLength(const unsigned char header[4]);

// `text` without ANSI escape sequences (colour codes and the like).
std::string StripAnsi(std::string_view text);

// The text of an error answer as the driver's own client shows it: the
// message, then "Call log:" and the call log lines, colour codes removed.
// `error` is the answer's "error" member and `log` its "log" member (either
// may be missing or of the wrong kind). The error's "name" (such as
// "TimeoutError") is returned through `name` when asked for.
std::string FormatErrorAnswer(const json::Value* error, const json::Value* log,
                              std::string* name = nullptr);

// A SerializedValue of the protocol as plain JSON: undefined and null as
// null, NaN and the infinities as null, dates, URLs and big integers as their
// text, regular expressions as "/source/flags", errors as "Name: message",
// arrays and objects as JSON arrays and objects; a repeated object is copied,
// a circular reference and an element handle become null.
json::Value DecodeSerializedValue(const json::Value& v);

// The SerializedArgument for "no argument" (undefined, no handles).
json::Value UndefinedArgument();

// Standard base64 (with or without padding) to bytes; nullopt when `text`
// holds anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace qv::playwright

#endif  // QV_LIB_PLAYWRIGHT_PROTOCOL_H_
