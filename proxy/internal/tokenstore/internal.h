// Pieces shared by the backends of this package; not for other packages.
#ifndef QV_INTERNAL_TOKENSTORE_INTERNAL_H_
#define QV_INTERNAL_TOKENSTORE_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/error.h"
#include "proxy/base/json.h"
#include "proxy/internal/tokenstore/tokenstore.h"

namespace qv::tokenstore {

// The fixed 20-byte context mixed into the key derivation and the fallback
// machine id: 19 printable characters and a zero byte. Changing it makes
// every existing token file unreadable.
std::string_view KdfContext();

// $HOME, or "" when it is not set.
std::string HomeDir();

// `home` with symbolic links, "." and ".." resolved and no trailing "/"
// (only cleaned when it does not exist), so that "/home/u/" and "/home/u"
// give one key; "" stays "".
std::string CanonicalHome(std::string_view home);

// MachineID over the given id files, host name and home directory: the
// first file whose trimmed content is not empty, else the 64-digit SHA-256
// fallback.
std::string MachineIDFrom(const std::vector<std::string>& files, std::string_view host,
                          std::string_view home);

// Test seam: how many times this process ran the token file's key
// derivation (the memo answers every later ask for the same inputs).
uint64_t KeyDerivationsForTest();

// A Record from a parsed JSON value; kErrCorrupt when it is not one.
Result<Record> RecordFromValue(const json::Value& value);

}  // namespace qv::tokenstore

#endif  // QV_INTERNAL_TOKENSTORE_INTERNAL_H_
