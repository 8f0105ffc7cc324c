// Secrets inside URLs: every URL the program writes to a log line, an error
// report or its own output goes through RedactURL first.
#ifndef QV_BASE_REDACT_H_
#define QV_BASE_REDACT_H_

#include <string>
#include <string_view>

namespace qv {

// `url` with its user information (a user name and password before the
// host) and the values of the query keys "t", "token", "access_token" and
// "code" replaced by "***". Works on the text, so a URL that does not parse
// is redacted all the same. Everything else is left as it was.
std::string RedactURL(std::string_view url);

// `text` with every URL inside it (a scheme and "://", up to the next blank,
// quote or angle bracket), and a request target that makes up the whole
// text ("/path?query"), stripped for a log line: the user information and
// the value of every query parameter become "***", whatever their names.
// Text without a URL comes back unchanged. The logger applies this to every
// message and attribute, so no caller has to remember it.
std::string RedactURLsInText(std::string_view text);

}  // namespace qv

#endif  // QV_BASE_REDACT_H_
