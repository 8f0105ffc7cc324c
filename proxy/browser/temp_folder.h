// Where the worker and its browser keep temporary folders. Chromium puts
// its singleton socket in a folder of its own under the TMPDIR it is given,
// and a Unix socket path holds at most 107 bytes, so a long TMPDIR (a home
// folder's cache, a nested test folder) would keep the browser from
// starting at all.
#ifndef QV_BROWSER_TEMP_FOLDER_H_
#define QV_BROWSER_TEMP_FOLDER_H_

#include <cstddef>
#include <string>

#include "proxy/base/error.h"

namespace qv::browser {

// The longest path a Unix socket address holds.
inline constexpr size_t kMaxSocketPath = 107;
// What Chromium adds below its TMPDIR for its singleton socket
// ("/.org.chromium.Chromium.XXXXXX/SingletonSocket"), with some spare.
inline constexpr size_t kBrowserSocketRoom = 48;

// The folder under which to make a temporary folder that needs `room` more
// bytes for its own name and what lies below it: TMPDIR (else /tmp) when
// that still leaves every socket path within kMaxSocketPath, else /tmp.
// Fails only when even /tmp leaves too little room.
Result<std::string> ShortTempBase(size_t room);

}  // namespace qv::browser

#endif  // QV_BROWSER_TEMP_FOLDER_H_
