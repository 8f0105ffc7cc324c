// Files the program writes for the user: settings, logins, tokens. Writes
// that replace a file go through WriteFileAtomic so that a crash never leaves
// half a file behind.
#ifndef QV_BASE_FILES_H_
#define QV_BASE_FILES_H_

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "proxy/base/error.h"

namespace qv {

// Not found; Is(err, kErrNotExist) holds for errors from a missing file.
extern const Sentinel kErrNotExist;

// Writes `data` to `<path>.tmp.<pid>.<n>` (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// `mode`), fsyncs it, renames it over `path` and fsyncs the folder, so the
// new content is on disk under its name when this returns; the temporary
// file is removed when a step before the rename fails. The temporary name is
// unique within the process too, so two writers never share one.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Refused: Is(err, kErrNotRegular) holds when a read finds a directory, a
// FIFO, a device or a socket where it expects a file.
extern const Sentinel kErrNotRegular;

// The whole file. Only a regular file is read (a link to one is followed);
// anything else is refused at once as "read <path>: a FIFO, not a regular
// file" (kErrNotRegular) without waiting on it or reading from it.
Result<std::string> ReadFile(const std::string& path);

// The small files the program keeps (settings, state, stored logins) are
// never near this size; a larger one is refused before it is read.
inline constexpr size_t kSmallFileLimit = 1 << 20;

// The whole file when it holds at most `limit` bytes; otherwise, without
// reading it, kErrFileTooLarge as "<path> is <n> bytes, more than the
// <limit> bytes allowed". Also refuses a file that grows past `limit` while
// it is read. Other failures (a missing file, one that is no regular file)
// are ReadFile's. Every small file the program keeps is read through here.
inline const Sentinel kErrFileTooLarge{"file too large"};
Result<std::string> ReadFileLimited(const std::string& path, size_t limit = kSmallFileLimit);

// Creates `path` and its missing parents with `mode` (0700 unless the caller
// says otherwise); an existing directory is fine.
Status MakeDirs(const std::string& path, mode_t mode = 0700);

// Whether `path` exists (without following a final symlink: lstat).
bool PathExists(const std::string& path);

// The folder for temporary files: TMPDIR when it is set and not empty, else
// "/tmp". Taken as it stands (a trailing "/" stays).
std::string TempDir();

// The non-empty `parts` joined with "/", then CleanPath'ed; "" when every
// part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// `path` in its shortest equivalent form, read as text only (no symlink is
// followed): repeated "/" become one, "." segments go, each ".." removes the
// segment before it; a ".." at the root stays at the root ("/.." is "/"),
// leading ".." of a relative path stay ("../a"); no trailing "/" except
// for the root itself; "." when nothing is left (also for "").
std::string CleanPath(std::string_view path);

}  // namespace qv

#endif  // QV_BASE_FILES_H_
