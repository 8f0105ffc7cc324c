// The keyring and the encrypted file of one data directory as one store,
// and the lock file every process holds while it changes a login.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include "proxy/base/files.h"
#include "proxy/base/log.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/tokenstore/tokenstore.h"

namespace qv::tokenstore {

// Opens or creates the lock file with mode 0600, refusing a symbolic link as the last path part,
// then blocks in flock until it holds the exclusive lock. An interrupted wait (EINTR) is retried.
// On any other failure the descriptor is closed before the error is returned, so no open file is
// left behind. The lock lasts as long as the returned object owns the descriptor.
Result<LoginLock> LoginLock::Acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Err(Error(fmt::format("tokenstore: lock: open {}: {}", path, ErrnoText(errno))));
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return Err(Error(fmt::format("tokenstore: lock: flock {}: {}", path, ErrnoText(err))));
  }
  return LoginLock(fd);
}

// The source is left at -1 so that its destructor closes nothing and the lock, now owned here,
// stays held.
LoginLock::LoginLock(LoginLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The lock this object held is released before it takes the other's descriptor. A self-move is
// skipped, since closing would drop the lock still in use.
LoginLock& LoginLock::operator=(LoginLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoginLock::~LoginLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

// The keyring-only flag is kept only together with a keyring, so without one every call also goes
// to the file store.
MachineStore::MachineStore(std::shared_ptr<LinuxSecretStore> keyring,
                           std::shared_ptr<FileStore> file, bool keyring_only)
    : keyring_(std::move(keyring)),
      file_(std::move(file)),
      keyring_only_(keyring_only && keyring_ != nullptr) {}

// Names the backend that served the last successful Load or Save. Before any such call it names
// the keyring's backend when there is one, else the file's.
std::string MachineStore::Backend() const {
  MutexLock hold(mu_);
  if (!last_backend_.empty()) return last_backend_;
  return keyring_ ? keyring_->Backend() : file_->Backend();
}

Result<Record> MachineStore::Load(std::string_view label) {
  if (!ValidLabel(label)) return Err(kErrInvalidLabel);
  std::optional<Result<Record>> in_keyring;
  if (keyring_) in_keyring = keyring_->Load(label);
  // In keyring-only mode a keyring is always present, so in_keyring holds a value here and nothing
  // from the file is consulted.
  if (keyring_only_) return *in_keyring;
  Result<Record> in_file = file_->Load(label);
  const bool k_ok = in_keyring && *in_keyring;
  // A login the keyring could not take lives in the file until the keyring
  // takes a newer one; the later write is the newer login.
  bool use_file = in_file && (!k_ok || (*in_keyring)->written_at < in_file->written_at);
  // The mutex guards only last_backend_; both backend reads above run without it, so a slow
  // keyring does not block Backend().
  MutexLock hold(mu_);
  if (use_file) {
    last_backend_ = file_->Backend();
    return in_file;
  }
  if (k_ok) {
    last_backend_ = keyring_->Backend();
    return *in_keyring;
  }
  // Neither holds it: the keyring's reason when it could not be asked, so a
  // locked keyring is not taken for a removed login.
  if (in_keyring && !Is(in_keyring->error(), kErrNoEntry) && Is(in_file.error(), kErrNoEntry)) {
    return *in_keyring;
  }
  return in_file;
}

// CheckUnlocked fails on a locked keyring without prompting, where the keyring's own Save would
// unlock first. A locked keyring therefore sends the login to the file at once.
Status MachineStore::Save(std::string_view label, const Record& record) {
  if (!ValidLabel(label)) return Err(kErrInvalidLabel);
  std::optional<Error> keyring_failure;
  if (keyring_) {
    Status saved = keyring_->CheckUnlocked();
    if (saved) saved = keyring_->Save(label, record);
    if (saved) {
      // An older copy in the file would only shadow later keyring writes.
      if (!keyring_only_) {
        if (auto removed = file_->Delete(label); !removed && !Is(removed.error(), kErrNoEntry)) {
          LogWarn("tokenstore: could not remove the encrypted file's older copy of the login",
                  {{"label", std::string(label)}, {"err", removed.error().message()}});
        }
      }
      MutexLock hold(mu_);
      last_backend_ = keyring_->Backend();
      return Ok();
    }
    // Keyring-only stores have no file to fall back to, so the keyring's error is returned
    // unchanged.
    if (keyring_only_) return saved;
    keyring_failure = saved.error();
  }
  // When both writes fail, the message carries both reasons, but the cause is the file's error.
  // Is() checks on the result therefore see the file's error kind.
  Status in_file = file_->Save(label, record);
  if (!in_file) {
    if (!keyring_failure) return in_file;
    return Err(Error::WithCause(fmt::format("the keyring could not store the login ({}) and "
                                            "neither could the encrypted file ({})",
                                            keyring_failure->message(), in_file.error().message()),
                                in_file.error()));
  }
  if (keyring_failure) {
    LogError(
        "tokenstore: the keyring could not store the login; it is kept in the encrypted file "
        "instead (unlock the keyring, or create its default collection, to keep logins there)",
        {{"label", std::string(label)},
         {"err", keyring_failure->message()},
         {"file", JoinPath({file_->dir(), "tokens-v1.enc"})}});
  }
  MutexLock hold(mu_);
  last_backend_ = file_->Backend();
  return Ok();
}

// The login is removed from every backend in use. The call succeeds if any backend removed it,
// even if the other failed. Otherwise the first failure that is not NoEntry is returned, and
// NoEntry only when each backend asked said NoEntry.
Status MachineStore::Delete(std::string_view label) {
  if (!ValidLabel(label)) return Err(kErrInvalidLabel);
  bool removed = false;
  std::optional<Error> failure;
  auto take = [&](const Status& st) {
    if (st) {
      removed = true;
    } else if (!Is(st.error(), kErrNoEntry) && !failure) {
      failure = st.error();
    }
  };
  if (keyring_) take(keyring_->Delete(label));
  if (!keyring_only_) take(file_->Delete(label));
  if (removed) return Ok();
  if (failure) return Err(*failure);
  return Err(kErrNoEntry);
}

// The std::set sorts the labels and merges those held by both backends. A backend whose listing
// fails is skipped, so this never returns an error.
Result<std::vector<std::string>> MachineStore::List() {
  std::set<std::string> labels;
  if (keyring_) {
    if (auto listed = keyring_->List(); listed) labels.insert(listed->begin(), listed->end());
  }
  if (!keyring_only_) {
    if (auto listed = file_->List(); listed) labels.insert(listed->begin(), listed->end());
  }
  return std::vector<std::string>(labels.begin(), labels.end());
}

// A writable keyring is enough. If it is not writable and the store is keyring-only, the keyring's
// failure is the answer; otherwise the file decides.
Status MachineStore::CheckWritable() {
  if (keyring_) {
    Status st = keyring_->CheckWritable();
    if (st || keyring_only_) return st;
  }
  return file_->CheckWritable();
}

Status MachineStore::CheckReadable() {
  if (keyring_only_) return Ok();
  return file_->CheckReadable();
}

// The lock and the stale and login-needed notes always go to the file store, in keyring-only mode
// too.
Result<LoginLock> MachineStore::LockLogins() { return file_->LockLogins(); }

void MachineStore::NoteStale(std::string_view label, bool stale) { file_->NoteStale(label, stale); }

bool MachineStore::StaleNoted(std::string_view label) { return file_->StaleNoted(label); }

void MachineStore::NoteLoginNeeded(std::string_view label, bool needed) {
  file_->NoteLoginNeeded(label, needed);
}

bool MachineStore::LoginNeededNoted(std::string_view label) {
  return file_->LoginNeededNoted(label);
}

namespace {

// The notice and the encrypted file store, for a keyring that cannot serve.
Result<std::shared_ptr<TokenStore>> FallBackToFile(const std::string& dir, const Error& why) {
  std::string msg = fmt::format(
      "quorvalent-proxy: keychain unavailable ({}); falling back to encrypted file at {}\n",
      why.message(), JoinPath({dir, "tokens-v1.enc"}));
  // The notice goes straight to stderr rather than through the log.
  std::fputs(msg.c_str(), stderr);
  auto file = NewFileStore(dir);
  if (!file) return Err(file.error());
  return std::shared_ptr<TokenStore>(std::move(*file));
}

}  // namespace

// No writability check is made here, so a locked keyring still yields the combined store, and Save
// then keeps logins in the file.
Result<std::shared_ptr<TokenStore>> Auto(const std::string& dir) {
  auto keyring = NewLinuxSecretStore();
  if (!keyring) return FallBackToFile(dir, keyring.error());
  auto file = NewFileStore(dir);
  if (!file) return Err(file.error());
  return std::shared_ptr<TokenStore>(std::make_shared<MachineStore>(*keyring, *file));
}

Result<std::shared_ptr<TokenStore>> AutoWritable(const std::string& dir) {
  auto keyring = NewLinuxSecretStore();
  if (!keyring) return FallBackToFile(dir, keyring.error());
  // CheckWritable may show an unlock prompt; a keyring that stays locked or has no default
  // collection gives a file-only store.
  if (auto st = (*keyring)->CheckWritable(); !st) return FallBackToFile(dir, st.error());
  auto file = NewFileStore(dir);
  if (!file) return Err(file.error());
  return std::shared_ptr<TokenStore>(std::make_shared<MachineStore>(*keyring, *file));
}

// There is no fallback: any keyring failure is returned. The file store is still opened because
// the lock and the notes live there.
Result<std::shared_ptr<TokenStore>> KeyringStore(const std::string& dir) {
  auto keyring = NewLinuxSecretStore();
  if (!keyring) return Err(keyring.error());
  auto file = NewFileStore(dir);
  if (!file) return Err(file.error());
  return std::shared_ptr<TokenStore>(std::make_shared<MachineStore>(*keyring, *file, true));
}

}  // namespace qv::tokenstore
