// Stored logins: one Record per machine label, kept either on the user's
// Secret Service keyring (LinuxSecretStore) or in one encrypted file in the
// data directory (FileStore).
//
// The commands open a store by backend name ("auto", "keyring", "file"); the
// token manager loads the login at start and saves every refreshed login.
// Every store is safe for use from several threads at once. No operation
// keeps data between calls: each one asks the keyring or reads the file.
#ifndef QV_INTERNAL_TOKENSTORE_TOKENSTORE_H_
#define QV_INTERNAL_TOKENSTORE_TOKENSTORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/clock.h"
#include "proxy/base/error.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/auth/auth.h"

namespace qv::tokenstore {

// ---- Sentinels (tested with qv::Is through any wrapping) ----------------

// No stored login for the label (also: no token file yet).
inline const Sentinel kErrNoEntry{"tokenstore: no entry for label"};
// The stored login cannot be read, decrypted or decoded.
inline const Sentinel kErrCorrupt{"tokenstore: stored entry corrupt or unreadable"};
// The token file's machine stamp names another machine.
inline const Sentinel kErrWrongMachine{
    "tokenstore: stored entry was written on a different machine"};
// The token file opens with another home directory's key only.
inline const Sentinel kErrOtherHome{
    "tokenstore: stored entry was sealed for another home directory"};
// The keyring cannot be used (also: the user dismissed its prompt).
inline const Sentinel kErrNoPlatformBackend{"tokenstore: no platform backend available"};
// The keyring has no default collection (the user deleted it, or an empty
// login password never made it): it holds no login and cannot store one
// until the collection is made again. Unlike kErrNoEntry it says nothing
// about a login kept elsewhere, so a running process does not take it for
// a logout.
inline const Sentinel kErrNoCollection{"tokenstore: the keyring has no default collection"};
// The label breaks the label rule (checked before any storage is touched).
inline const Sentinel kErrInvalidLabel{"tokenstore: label must match [A-Za-z0-9._-]{1,64}"};

// ---- Records -------------------------------------------------------------

// The stored unit. As JSON: {"version", "tokens", "written_at",
// "proxy_version"} in this order; unknown keys are ignored when read.
struct Record {
  // Always 1 when written; not checked when read.
  int version = 1;
  // The login itself.
  auth::Tokens tokens;
  // When it was written. SystemTime{} is the zero time, which the sign-in
  // commands and install leave; it is stored as "0001-01-01T00:00:00Z", as
  // the times inside Tokens are.
  SystemTime written_at{};
  // The program version that wrote it ("" from the token manager).
  std::string proxy_version;

  friend bool operator==(const Record&, const Record&) = default;
};

// The Record as its JSON text (keys in the order above).
std::string EncodeRecord(const Record& record);
// A Record from JSON text; kErrCorrupt when it is not a Record.
Result<Record> DecodeRecord(std::string_view json);

// ---- The cross-process lock ----------------------------------------------

// The lock file in the data directory that every process holds while it
// reads, refreshes and writes back a login, whichever store keeps it.
inline constexpr std::string_view kLoginLockFile = "login.lock";

// An exclusive flock on a lock file, held for the object's lifetime. flock
// locks belong to the open file description, so two holders in one process
// exclude each other as two processes do. An empty LoginLock holds nothing.
class LoginLock {
 public:
  LoginLock() = default;
  // Opens (creating, mode 0600) and locks `path`, waiting for any holder.
  static Result<LoginLock> Acquire(const std::string& path);
  LoginLock(LoginLock&& other) noexcept;
  LoginLock& operator=(LoginLock&& other) noexcept;
  LoginLock(const LoginLock&) = delete;
  LoginLock& operator=(const LoginLock&) = delete;
  ~LoginLock();
  // Whether a lock is held.
  bool held() const { return fd_ >= 0; }

 private:
  explicit LoginLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- The interface -------------------------------------------------------

class TokenStore {
 public:
  virtual ~TokenStore() = default;

  // The backend's name as the commands print it ("file:tokens-v1.enc",
  // "linux-secret-service").
  virtual std::string Backend() const = 0;
  // Removes the label's login; kErrNoEntry when there is none.
  virtual Status Delete(std::string_view label) = 0;
  // The labels stored, in no particular order.
  virtual Result<std::vector<std::string>> List() = 0;
  // The label's login; kErrNoEntry when there is none.
  virtual Result<Record> Load(std::string_view label) = 0;
  // Stores the login under the label, replacing an older one.
  virtual Status Save(std::string_view label, const Record& record) = 0;

  // Whether a Save could succeed now, asked before a sign-in so that a
  // login the user approved is not lost to a store that cannot keep it.
  // The keyring may show its unlock prompt here. Default: nothing to check.
  virtual Status CheckWritable() { return Ok(); }
  // Whether stored logins are readable as a whole: a damaged token file is
  // an error naming the file (kErrCorrupt or kErrWrongMachine), where List
  // would only show no labels. Default: nothing to check.
  virtual Status CheckReadable() { return Ok(); }
  // The lock that serialises reading, refreshing and writing back a login
  // between processes (kLoginLockFile in the data directory). Default: an
  // empty lock, for a store without a folder.
  virtual Result<LoginLock> LockLogins() { return LoginLock(); }
  // Notes (or clears) that a running process holds a newer login for
  // `label` than the store, which it could not save; `status` shows it.
  // Best effort: an empty marker file in the data directory. Default: none.
  virtual void NoteStale(std::string_view label, bool stale) {}
  // Whether NoteStale(label, true) is in force.
  virtual bool StaleNoted(std::string_view label) { return false; }
  // Notes (or clears) that the cloud refused `label`'s login, so a new
  // sign-in is needed; `status` shows it. Best effort, like NoteStale.
  virtual void NoteLoginNeeded(std::string_view label, bool needed) {}
  // Whether NoteLoginNeeded(label, true) is in force.
  virtual bool LoginNeededNoted(std::string_view label) { return false; }
};

// The label rule, then the store's CheckWritable: what a sign-in asks
// before it starts. kErrInvalidLabel for a label that breaks the rule.
Status CheckCanSave(TokenStore& store, std::string_view label);

// Whether `label` is 1 to 64 characters, each an ASCII letter or digit, ".",
// "_" or "-".
bool ValidLabel(std::string_view label);

// The machine's id: /etc/machine-id, else /var/lib/dbus/machine-id, else a
// SHA-256 over the host name and home directory (64 hex digits). Never fails.
Result<std::string> MachineID();

// ---- Encrypted file backend ----------------------------------------------

// The Argon2id cost of the token file's key. Files are sealed under the
// cost that wrote them; only tests choose another than the default.
struct KdfCost {
  uint32_t passes = 3;
  uint32_t memory_kib = 64 * 1024;
  uint32_t lanes = 2;
};

// What a FileStore asks of its machine; tests replace these.
struct FileStoreOptions {
  // The key derivation's cost (default: 3 passes over 64 MiB in 2 lanes).
  KdfCost kdf_cost;
  // The machine id (default MachineID).
  std::function<Result<std::string>()> machine_id;
  // The home directory text, "" when unknown (default $HOME).
  std::function<std::string()> home_dir;
};

// Logins in "<dir>/tokens-v1.enc", sealed with AES-256-GCM under a key that
// Argon2id derives from the machine id, the home directory and "<dir>/salt"
// (once per process for each such set; the key stays in memory only).
// "<dir>/machine-stamp" records the machine that wrote the file.
// "<dir>/tokens-v1.lock" serialises changes between stores and processes.
// A token file that cannot be read is moved aside as
// "tokens-v1.enc.damaged-<UTC time>" before a Save replaces it.
class FileStore : public TokenStore {
 public:
  FileStore(std::string dir, FileStoreOptions options);

  std::string Backend() const override;
  Status Delete(std::string_view label) override;
  Result<std::vector<std::string>> List() override;
  Result<Record> Load(std::string_view label) override;
  Status Save(std::string_view label, const Record& record) override;
  // The folder can be written and the room for the next Save is set aside:
  // "<dir>/tokens-v1.reserve" holds blocks that a Save on a full disk
  // frees to write the token file, and is made again afterwards.
  Status CheckWritable() override;
  // A token file that exists opens with this machine's key.
  Status CheckReadable() override;
  Result<LoginLock> LockLogins() override;
  void NoteStale(std::string_view label, bool stale) override;
  bool StaleNoted(std::string_view label) override;
  void NoteLoginNeeded(std::string_view label, bool needed) override;
  bool LoginNeededNoted(std::string_view label) override;

  // The folder the files are kept in.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  FileStoreOptions options_;
  // Serialises this store's operations; the lock file does the same between
  // stores and processes for the operations that change the file.
  Mutex mu_;
};

// Creates `dir` (and missing parents, mode 0700) and returns a FileStore on
// it; none of its files is touched.
Result<std::shared_ptr<FileStore>> NewFileStore(const std::string& dir,
                                                FileStoreOptions options = {});

// ---- Secret Service backend ----------------------------------------------

// Where a LinuxSecretStore finds the Secret Service; tests replace these.
struct SecretServiceOptions {
  // The session bus address; "" is the process's session bus
  // ($DBUS_SESSION_BUS_ADDRESS).
  std::string bus_address;
  // The bus name of the service.
  std::string service_name = "org.freedesktop.secrets";
  // How long an unlock or delete prompt may stay unanswered.
  std::chrono::milliseconds prompt_timeout = std::chrono::minutes(2);
};

// Logins as items of the default keyring collection, through the Secret
// Service on the session bus: item label "Quorvalent proxy: <label>",
// attributes "application" = "quorvalent-proxy" and "label" = <label>, the
// Record's JSON as the secret. The store's bus connection runs its own
// event loop thread, through which sdbus-c++ passes every call, so several
// threads may use one store at once.
class LinuxSecretStore : public TokenStore {
 public:
  struct Impl;  // the bus connection and the session path (sdbus-c++ stays in the .cc)
  explicit LinuxSecretStore(std::unique_ptr<Impl> impl);
  ~LinuxSecretStore() override;

  std::string Backend() const override;
  Status Delete(std::string_view label) override;
  Result<std::vector<std::string>> List() override;
  Result<Record> Load(std::string_view label) override;
  Status Save(std::string_view label, const Record& record) override;
  // The default collection exists and is unlocked, or is unlocked now
  // (which may prompt).
  Status CheckWritable() override;
  // The default collection exists and is unlocked; never prompts.
  Status CheckUnlocked();

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the session bus and opens a "plain" Secret Service session;
// nothing is read or written.
Result<std::shared_ptr<LinuxSecretStore>> NewLinuxSecretStore(SecretServiceOptions options = {});

// ---- One place for a machine's logins -------------------------------------

// The keyring and the encrypted file of one data directory seen as one
// store, so that a login is found wherever it was put.
//   Load: the keyring's record, or the file's; when both hold one, the later
//     written (the keyring's on a tie).
//   Save: into the keyring when it is unlocked (no prompt: a running service
//     must not wait for one), removing the file's copy; otherwise into the
//     file, with an error-level line saying why and what to do.
//   Delete: from both. List: the labels of both.
// Without a keyring (null) it is the file alone; `keyring_only` keeps the
// file out except for the lock. LockLogins locks kLoginLockFile in `dir`.
class MachineStore : public TokenStore {
 public:
  MachineStore(std::shared_ptr<LinuxSecretStore> keyring, std::shared_ptr<FileStore> file,
               bool keyring_only = false);

  // Where the login was last found or put; before that, the keyring's name
  // when there is one.
  std::string Backend() const override;
  Status Delete(std::string_view label) override;
  Result<std::vector<std::string>> List() override;
  Result<Record> Load(std::string_view label) override;
  Status Save(std::string_view label, const Record& record) override;
  Status CheckWritable() override;
  Status CheckReadable() override;
  Result<LoginLock> LockLogins() override;
  void NoteStale(std::string_view label, bool stale) override;
  bool StaleNoted(std::string_view label) override;
  void NoteLoginNeeded(std::string_view label, bool needed) override;
  bool LoginNeededNoted(std::string_view label) override;

 private:
  const std::shared_ptr<LinuxSecretStore> keyring_;
  const std::shared_ptr<FileStore> file_;
  const bool keyring_only_;
  mutable Mutex mu_;
  std::string last_backend_ QV_GUARDED_BY(mu_);
};

// ---- Choosing a backend --------------------------------------------------

// The Secret Service backend, or its error unchanged.
Result<std::shared_ptr<TokenStore>> NewPlatformStore();

// A MachineStore over the Secret Service backend and the encrypted file of
// `dir`; when the keyring cannot be opened, prints "quorvalent-proxy: keychain
// unavailable (<why>); falling back to encrypted file at <dir>/tokens-v1.enc"
// on standard error and returns NewFileStore(dir).
Result<std::shared_ptr<TokenStore>> Auto(const std::string& dir);

// Auto for a store that is about to be written: a keyring that opens but
// cannot store (no default collection, locked and not unlocked) also falls
// back to the encrypted file, with the same notice.
Result<std::shared_ptr<TokenStore>> AutoWritable(const std::string& dir);

// The keyring alone (a MachineStore with keyring_only), locked through
// `dir`'s lock file; the keyring's error unchanged when it cannot be opened.
Result<std::shared_ptr<TokenStore>> KeyringStore(const std::string& dir);

}  // namespace qv::tokenstore

#endif  // QV_INTERNAL_TOKENSTORE_TOKENSTORE_H_
