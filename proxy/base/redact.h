// Secrets inside text that leaves the program: every log line, error report,
// diagnostics bundle and dashboard text goes through RedactText, and a URL
// shown on its own through RedactURL.
//
// Safe from any thread; besides their argument they read only the
// process's register of held secrets.
#ifndef QV_BASE_REDACT_H_
#define QV_BASE_REDACT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// What a masked secret reads as.
inline constexpr std::string_view kRedacted = "***";

// `url` with its user information (a user name and password before the
// host), the value of every query parameter and the value of every
// "name=value" parameter of its fragment replaced by "***", and every
// secret the process holds (held_secrets.h) masked: the rule RedactText
// applies to each URL inside a text. A fragment that only names a place
// ("#section-2") stays. Works on the text, so a URL that does not parse is
// redacted all the same.
std::string RedactURL(std::string_view url);

// `text` with every secret it holds replaced by "***":
//  - every secret the process holds, in each of its spellings
//    (held_secrets.h), wherever it stands;
//  - in every URL the browser would read inside the text, the user
//    information and the value of every query and fragment parameter,
//    whatever their names. The URL is found the way the browser reads one:
//    any letter case of the scheme, any number of "/" or "\" after the
//    scheme of a web URL (none at all too: "http:user:pw@host"), tabs and
//    line breaks anywhere inside, and brackets, parentheses, quotes and "$"
//    inside the query as apps write them. A blank inside a query ends the
//    URL unless the text after it goes on with "&name=". A request target
//    that makes up the whole text ("/path?query") counts as a URL too;
//  - the credentials after "Authorization:" and after "Bearer";
//  - the value of every JSON member whose name IsSecretName
//    ({"refresh_token": "..."} keeps its name and loses its value), also
//    when the JSON sits escaped inside a quoted text;
//  - the value of every "name=value" in free text whose name IsSecretName
//    ("rejected refresh_token=..."), quoted or not.
// Text without a secret comes back unchanged. More is hidden rather than
// less: a word that follows a URL on a new line may be taken as its last
// query value.
std::string RedactText(std::string_view text);

// `text` with each stretch covered by any of `spans` ([begin, end) offsets,
// in any order, possibly overlapping) replaced by one "***".
std::string MaskSpans(std::string_view text, std::vector<std::pair<size_t, size_t>> spans);

// Whether a field of that name holds a secret: it mentions a password, a
// token, a secret, a credential, an API or private key, an authorization or
// a cookie, in any letter case.
bool IsSecretName(std::string_view name);

}  // namespace qv

#endif  // QV_BASE_REDACT_H_
