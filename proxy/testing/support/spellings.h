// The spellings under which a peer or a file may quote a secret, for tests
// that search what the program wrote. Written apart from the program's own
// list, so a spelling the program forgets is found here.
#ifndef QV_TESTING_SUPPORT_SPELLINGS_H_
#define QV_TESTING_SUPPORT_SPELLINGS_H_

#include <string>
#include <vector>

namespace qv::testsupport {

// `value` as it is, query-escaped (upper- and lower-case hex), path-escaped,
// JSON-escaped (with and without "\/"), and its base64 (standard and
// URL-safe) without the last four characters, which depend on what follows
// the value where it is quoted.
std::vector<std::string> Spellings(const std::string& value);

// The same spellings as a peer writes them into what it quotes: the base64
// forms whole, with their padding.
std::vector<std::string> QuotedSpellings(const std::string& value);

}  // namespace qv::testsupport

#endif  // QV_TESTING_SUPPORT_SPELLINGS_H_
