// The secrets this process holds, by value: the tokens of every login, the
// device code of a sign-in, the developer bearer, the dashboard's token and
// session cookies, the credentials and query values of configured
// addresses. Masking by form (redact.h) finds a secret by what stands
// around it; a peer that quotes a token in prose, base64 or an escaped
// form gives no such hint, so every text that leaves the program is also
// searched for each held value in each of its spellings.
//
// Process-wide and safe from any thread. Holding is cheap and rare (a
// login, a refresh, a start); masking reads a snapshot without waiting for
// a writer beyond the copy of one pointer.
#ifndef QV_BASE_HELD_SECRETS_H_
#define QV_BASE_HELD_SECRETS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Values shorter than this are not held: masking a word as short as "eu"
// everywhere would hide ordinary text and protect nothing.
inline constexpr size_t kMinHeldSecret = 8;

// How many values are held at most; a long-running service refreshes its
// login every hour, and the oldest values (long spent) give way first.
inline constexpr size_t kMaxHeldSecrets = 256;

// Remembers `value` as a secret of this process. Values too short, and
// values already held, change nothing.
void HoldSecret(std::string_view value);

// Holds the secrets inside the address `url`: its user information (whole,
// the user name and the password, as written and unescaped) and the value
// of every query and fragment parameter. An address that does not parse is
// searched as text all the same.
void HoldURLSecrets(std::string_view url);

// The spellings under which `value` may stand in a text: as it is,
// percent-escaped (upper- and lower-case hex), form-escaped, JSON-escaped
// (with and without "\/"), and the stretch of its base64 (standard and
// URL-safe) that does not depend on the bytes around it, at each of the
// three alignments a base64 text can hold it in.
std::vector<std::string> SecretSpellings(std::string_view value);

// `text` with every held secret, in every spelling, replaced by "***".
// Text holding none comes back unchanged.
std::string MaskHeldSecrets(std::string_view text);

// Forgets every held value. For tests that need a process without any.
void ForgetHeldSecretsForTesting();

}  // namespace qv

#endif  // QV_BASE_HELD_SECRETS_H_
