// The encrypted file backend.
//
// File layout of "tokens-v1.enc": the magic line, then one line of standard
// base64 holding nonce (12 bytes) || AES-256-GCM ciphertext || tag (16
// bytes). The plaintext is a JSON object from label to Record. The key is
// derived once per process for each set of inputs (machine id, home, salt,
// cost) and kept in this process's memory only: the derivation is slow on
// purpose, and paying it on every read and write made each refresh cost
// most of a second. It is never written anywhere.
#include <argon2.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "proxy/base/base64.h"
#include "proxy/base/clock.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/base/sha256.h"
#include "proxy/base/space.h"
#include "proxy/internal/tokenstore/internal.h"
#include "proxy/internal/tokenstore/tokenstore.h"

namespace qv::tokenstore {
namespace {

constexpr std::string_view kTokenFile = "tokens-v1.enc";
constexpr std::string_view kSaltFile = "salt";
constexpr std::string_view kStampFile = "machine-stamp";
constexpr std::string_view kLockFile = "tokens-v1.lock";
constexpr std::string_view kHomeHintFile = "tokens-v1.home";
constexpr std::string_view kReserveFile = "tokens-v1.reserve";
// The room set aside for the next token file: several times what a few
// logins take, so a file grown by a new label still fits.
constexpr size_t kReserveBytes = size_t{16} << 10;
constexpr std::string_view kMagic = "quorvalent-tokens-v1";
constexpr size_t kSaltSize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
// Argon2's own lower bound on the salt; a shorter one makes every key
// derivation fail.
constexpr size_t kMinSaltSize = ARGON2_MIN_SALT_LENGTH;

// A salt file that exists but is too short for Argon2 (it was damaged: this
// store always writes 32 bytes).
const Sentinel kErrShortSalt{"tokenstore: salt too short"};

using LabelMap = std::map<std::string, Record, std::less<>>;

// Random bytes from the cryptographic source.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Err("crypto/rand: random source failed");
  }
  return out;
}

// Every file of the store is replaced whole through the shared atomic
// writer (a reader sees the old file or the new one, and the new one is on
// disk under its name before the call returns), readable by the user alone.
Status WriteStoreFile(const std::string& path, std::string_view data) {
  // Every write of this store runs under its lock, so a temporary file of
  // `path` is a leftover of a writer that died; one whose name a process
  // with a reused pid would pick again would fail its write.
  const std::filesystem::path target(path);
  const std::string prefix = target.filename().string() + ".tmp.";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) ::unlink(entry.path().c_str());
  }
  if (auto st = WriteFileAtomic(path, data, 0600); !st) {
    return Err(Wrap(st.error(), fmt::format("tokenstore: write {}", path)));
  }
  return Ok();
}

// The token file's own lock: held from reading the map to writing it back.
Result<LoginLock> LockFile(const std::string& path) { return LoginLock::Acquire(path); }

// AES-256-GCM with a 12-byte nonce and no additional data: the ciphertext
// followed by the 16-byte tag.
Result<std::string> Seal(const std::string& key, const std::string& nonce, std::string_view plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Err("cipher: out of memory");
  std::string out(plain.size() + kTagSize, '\0');
  auto* key_p = reinterpret_cast<const unsigned char*>(key.data());
  auto* nonce_p = reinterpret_cast<const unsigned char*>(nonce.data());
  auto* out_p = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_p, nonce_p) == 1;
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx, out_p, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(plain.size())) == 1;
    total = len;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, out_p + total, &len) == 1;
  total += ok ? len : 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out_p + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Err("cipher: AES-256-GCM seal failed");
  out.resize(total + kTagSize);
  return out;
}

// Opens what Seal made; fails when the tag does not authenticate.
Result<std::string> OpenSealed(const std::string& key, std::string_view nonce,
                               std::string_view sealed) {
  if (sealed.size() < kTagSize) return Err("cipher: message authentication failed");
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Err("cipher: out of memory");
  std::string out(body.size(), '\0');
  auto* out_p = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1;
  if (ok && !body.empty()) {
    ok = EVP_DecryptUpdate(ctx, out_p, &len, reinterpret_cast<const unsigned char*>(body.data()),
                           static_cast<int>(body.size())) == 1;
    total = len;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, out_p + total, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Err("cipher: message authentication failed");
  return out;
}

std::string EncodeMap(const LabelMap& map) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [label, record] : map) w.Key(label).Raw(EncodeRecord(record));
  w.EndObject();
  return w.Take();
}

Result<LabelMap> DecodeMap(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Err(parsed.error());
  if (!parsed->is_object()) return Err("json: the token map is not an object");
  LabelMap map;
  for (const auto& [label, value] : parsed->as_object()) {
    auto record = RecordFromValue(value);
    if (!record) return Err(record.error());
    map.emplace(label, std::move(*record));
  }
  return map;
}

}  // namespace

std::string CanonicalHome(std::string_view home) {
  if (home.empty()) return "";
  std::string text(home);
  if (char* real = ::realpath(text.c_str(), nullptr); real != nullptr) {
    std::string out(real);
    std::free(real);
    return out;
  }
  return CleanPath(text);
}

FileStore::FileStore(std::string dir, FileStoreOptions options)
    : dir_(std::move(dir)), options_(std::move(options)) {
  if (!options_.machine_id) options_.machine_id = [] { return MachineID(); };
  if (!options_.home_dir) options_.home_dir = [] { return HomeDir(); };
}

std::string FileStore::Backend() const { return fmt::format("file:{}", kTokenFile); }

namespace {

// The markers kept per label: "login-stale.<label>" for a login newer in a
// running process than in the store, "login-needed.<label>" for one the
// cloud refused. An empty file needs no data block, so it can be made on a
// full disk too.
std::string MarkerPath(const std::string& dir, std::string_view kind, std::string_view label) {
  return JoinPath({dir, fmt::format("login-{}.{}", kind, label)});
}

void SetMarker(const std::string& dir, std::string_view kind, std::string_view label, bool on) {
  if (!ValidLabel(label)) return;
  const std::string path = MarkerPath(dir, kind, label);
  if (!on) {
    ::unlink(path.c_str());
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool HasMarker(const std::string& dir, std::string_view kind, std::string_view label) {
  return ValidLabel(label) && PathExists(MarkerPath(dir, kind, label));
}

}  // namespace

void FileStore::NoteStale(std::string_view label, bool stale) {
  SetMarker(dir_, "stale", label, stale);
}

bool FileStore::StaleNoted(std::string_view label) { return HasMarker(dir_, "stale", label); }

void FileStore::NoteLoginNeeded(std::string_view label, bool needed) {
  SetMarker(dir_, "needed", label, needed);
}

bool FileStore::LoginNeededNoted(std::string_view label) {
  return HasMarker(dir_, "needed", label);
}

Result<LoginLock> FileStore::LockLogins() {
  return LoginLock::Acquire(JoinPath({dir_, kLoginLockFile}));
}

// Everything below runs with mu_ held by the caller.
namespace {

struct Paths {
  std::string token, salt, stamp, lock, home_hint, reserve;
};

Paths PathsOf(const std::string& dir) {
  return {JoinPath({dir, kTokenFile}),    JoinPath({dir, kSaltFile}),
          JoinPath({dir, kStampFile}),    JoinPath({dir, kLockFile}),
          JoinPath({dir, kHomeHintFile}), JoinPath({dir, kReserveFile})};
}

// Sets the reserve aside when it is missing or short: blocks written now,
// which a Save on a full disk gives back to write the token file.
Status KeepReserve(const Paths& paths) {
  struct stat st {};
  if (::stat(paths.reserve.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) >= kReserveBytes) {
    return Ok();
  }
  if (auto w = WriteStoreFile(paths.reserve, std::string(kReserveBytes, '\0')); !w) {
    return Err(Wrap(w.error(), "tokenstore: no room set aside for the next save"));
  }
  return Ok();
}

// Writes the token file; when that fails and a reserve is there, frees the
// reserve and writes once more, so a full disk still takes the login that
// was just refreshed. The reserve is set aside again afterwards, if it can be.
Status WriteTokenFile(const Paths& paths, std::string_view data) {
  Status first = WriteStoreFile(paths.token, data);
  if (!first) {
    if (!PathExists(paths.reserve) || ::unlink(paths.reserve.c_str()) != 0) return first;
    if (Status again = WriteStoreFile(paths.token, data); !again) return again;
  }
  // Without the reserve the next refresh holds back (CheckWritable says why).
  // The next CheckWritable tries again and reports a failure.
  IgnoreError(KeepReserve(paths));
  return Ok();
}

// What every operation needs to reach the key. `home` is the canonical home
// directory; `home_as_set` is $HOME as written, under which files of earlier
// versions were sealed ("/home/u/" and "/home/u" gave two keys).
struct KeyInputs {
  std::string machine_id;
  std::string home;
  KdfCost cost;
  std::string home_as_set;
};

KeyInputs InputsOf(const FileStoreOptions& options, const std::string& machine_id) {
  const std::string raw = options.home_dir();
  return {machine_id, CanonicalHome(raw), options.kdf_cost, raw};
}

// The home directory's fingerprint kept beside the token file: it tells a
// file sealed for another home directory from a damaged one. Salted, so it
// does not name the folder.
std::string HomeHint(std::string_view salt, std::string_view home) {
  std::string material(KdfContext());
  material += "home";
  material.push_back('\0');
  material += salt;
  material += home;
  return HexEncode(Sha256(material));
}

// The keys this process derived, by a digest of everything that went into
// them. A changed salt, machine id, home or cost is another entry, so a
// remembered key never opens a file another key sealed.
class KeyMemo {
 public:
  std::optional<std::string> Find(const std::string& inputs) {
    MutexLock lock(mu_);
    auto it = keys_.find(inputs);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void Keep(const std::string& inputs, const std::string& key) {
    MutexLock lock(mu_);
    // A process meets a handful of stores; a bound keeps a test that makes
    // thousands from growing without end.
    if (keys_.size() >= kMaxKeys) keys_.clear();
    keys_[inputs] = key;
  }

 private:
  static constexpr size_t kMaxKeys = 64;
  Mutex mu_;
  std::map<std::string, std::string, std::less<>> keys_ QV_GUARDED_BY(mu_);
};

KeyMemo& Keys() {
  static KeyMemo* memo = new KeyMemo;
  return *memo;
}

// Argon2 runs of this process, for KeyDerivationsForTest.
std::atomic<uint64_t> derivations{0};

Result<std::string> DeriveKey(const Paths& paths, const KeyInputs& in, std::string_view home) {
  auto salt = ReadFileLimited(paths.salt);
  if (!salt) return Err(Wrap(salt.error(), "tokenstore: read salt"));
  if (salt->size() < kMinSaltSize) return Err(kErrShortSalt);
  std::string material(KdfContext());
  material += in.machine_id;
  material.push_back('\0');
  material += home;
  std::string pre_key = Sha256(material);
  const std::string inputs = Sha256(fmt::format("{}/{}/{}/{}/", in.cost.passes, in.cost.memory_kib,
                                                in.cost.lanes, HexEncode(pre_key)) +
                                    *salt);
  if (auto known = Keys().Find(inputs)) return *known;
  std::string key(kKeySize, '\0');
  derivations.fetch_add(1, std::memory_order_relaxed);
  int rc = argon2id_hash_raw(in.cost.passes, in.cost.memory_kib, in.cost.lanes, pre_key.data(),
                             pre_key.size(), salt->data(), salt->size(), key.data(), key.size());
  if (rc != ARGON2_OK) return Err(fmt::format("argon2id: {}", argon2_error_message(rc)));
  Keys().Keep(inputs, key);
  return key;
}

}  // namespace

uint64_t KeyDerivationsForTest() { return derivations.load(std::memory_order_relaxed); }

namespace {

// Why a token file that is whole did not open: sealed for another home
// directory (its home fingerprint names another), else damaged.
Error UnopenedWhy(const Paths& paths, const KeyInputs& in) {
  auto hint = ReadFileLimited(paths.home_hint);
  auto salt = ReadFileLimited(paths.salt);
  if (hint && salt) {
    const std::string_view kept = TrimSpace(*hint);
    if (kept != HomeHint(*salt, in.home) && kept != HomeHint(*salt, in.home_as_set)) {
      return Error::WithCause(
          fmt::format("{} (the token file was sealed for another home directory than {}; run "
                      "with the HOME it was written under, or sign in again)",
                      kErrOtherHome.text, in.home),
          Error(kErrOtherHome));
    }
  }
  return Error(kErrCorrupt);
}

// The whole label map, or kErrNoEntry (no file), kErrCorrupt, kErrOtherHome,
// kErrFileTooLarge, or the key derivation's failure.
Result<LabelMap> LoadMap(const Paths& paths, const KeyInputs& in) {
  auto data = ReadFileLimited(paths.token);
  if (!data) {
    if (Is(data.error(), kErrNotExist)) return Err(kErrNoEntry);
    if (Is(data.error(), kErrFileTooLarge)) {
      return Err(Error::WithCause(data.error().message(), Error(kErrCorrupt)));
    }
    return Err(kErrCorrupt);
  }
  std::string_view text = *data;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return Err(kErrCorrupt);
  if (TrimSpace(text.substr(0, nl)) != kMagic) return Err(kErrCorrupt);
  auto blob = Base64Decode(TrimSpace(text.substr(nl + 1)));
  if (!blob || blob->size() < kNonceSize) return Err(kErrCorrupt);
  std::string_view sealed = *blob;
  // The canonical home first; then $HOME as written and the canonical one
  // with a trailing "/", under which earlier versions sealed their files.
  std::vector<std::string> homes{in.home};
  for (std::string alt : {in.home_as_set, in.home + "/"}) {
    if (!in.home.empty() && std::find(homes.begin(), homes.end(), alt) == homes.end()) {
      homes.push_back(std::move(alt));
    }
  }
  for (const std::string& home : homes) {
    auto key = DeriveKey(paths, in, home);
    // A file cannot have been sealed under a damaged salt, so it does not open.
    if (!key && Is(key.error(), kErrShortSalt)) return Err(kErrCorrupt);
    if (!key) return Err(Wrap(key.error(), "tokenstore: key derivation failed"));
    auto plain = OpenSealed(*key, sealed.substr(0, kNonceSize), sealed.substr(kNonceSize));
    if (!plain) continue;
    auto map = DecodeMap(*plain);
    if (!map) return Err(kErrCorrupt);
    return map;
  }
  return Err(UnopenedWhy(paths, in));
}

Status Persist(const Paths& paths, const LabelMap& map, const KeyInputs& in) {
  std::string plain = EncodeMap(map);
  // A salt too short to derive any key is replaced like a missing one;
  // keeping it would make this and every later Save fail until the file is
  // removed by hand.
  auto existing = ReadFileLimited(paths.salt);
  bool short_salt = existing && existing->size() < kMinSaltSize;
  if (!PathExists(paths.salt) || short_salt) {
    auto salt = RandomBytes(kSaltSize);
    if (!salt) return Err(Wrap(salt.error(), "tokenstore: salt gen"));
    if (auto st = WriteStoreFile(paths.salt, *salt); !st) return st;
  }
  auto key = DeriveKey(paths, in, in.home);
  if (!key) return Err(Wrap(key.error(), "tokenstore: key derivation"));
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Err(Wrap(nonce.error(), "tokenstore: nonce"));
  auto sealed = Seal(*key, *nonce, plain);
  if (!sealed) return Err(Wrap(sealed.error(), "tokenstore: GCM"));
  std::string out = fmt::format("{}\n{}\n", kMagic, Base64Encode(*nonce + *sealed));
  if (auto salt = ReadFileLimited(paths.salt); salt) {
    // Written only when it changes: a rewrite would need new blocks.
    const std::string hint = HomeHint(*salt, in.home);
    if (auto kept = ReadFileLimited(paths.home_hint); !kept || TrimSpace(*kept) != hint) {
      if (auto st = WriteStoreFile(paths.home_hint, hint); !st) return st;
    }
  }
  return WriteTokenFile(paths, out);
}

// Moves a token file that could not be read to
// "<file>.damaged-<UTC time>", so a Save that replaces it loses nothing the
// user might still recover (with the salt and home it was sealed under).
Status KeepDamaged(const Paths& paths) {
  if (!PathExists(paths.token)) return Ok();  // nothing there to keep
  const auto now = std::chrono::floor<std::chrono::seconds>(RealClock().Now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{now - day};
  std::string base = fmt::format("{}.damaged-{:04}{:02}{:02}T{:02}{:02}{:02}Z", paths.token,
                                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                 hms.minutes().count(), hms.seconds().count());
  std::string target = base;
  for (int n = 2; PathExists(target); ++n) target = fmt::format("{}-{}", base, n);
  if (::rename(paths.token.c_str(), target.c_str()) != 0) {
    return Err(Error(fmt::format("tokenstore: keep damaged token file: rename {} {}: {}",
                                 paths.token, target, ErrnoText(errno))));
  }
  return Ok();
}

}  // namespace

Status FileStore::Save(std::string_view label, const Record& record) {
  if (!ValidLabel(label)) return Err(kErrInvalidLabel);
  MutexLock hold(mu_);
  Paths paths = PathsOf(dir_);
  auto id = options_.machine_id();
  if (!id) return Err(Wrap(id.error(), "tokenstore: cannot derive machine-id"));
  // Held from reading the map to writing it back, so a concurrent save by
  // another store or process cannot drop this label or lose its own.
  auto lock = LockFile(paths.lock);
  if (!lock) return Err(lock.error());
  const KeyInputs in = InputsOf(options_, *id);
  auto loaded = LoadMap(paths, in);
  auto stamp = ReadFileLimited(paths.stamp);
  const bool other_machine = stamp && TrimSpace(*stamp) != *id;
  if (!loaded && !Is(loaded.error(), kErrNoEntry)) {
    // A whole file sealed for another home directory still opens there,
    // with every label it holds; replacing it would drop them all. (A file
    // of another machine never opens again: it is moved aside below.)
    if (Is(loaded.error(), kErrOtherHome)) return Err(loaded.error());
    // A damaged file is replaced by one holding only this label, after it
    // is moved aside.
    if (auto kept = KeepDamaged(paths); !kept) return kept;
  }
  // The stamp follows the key: the file is sealed under this machine's id, so
  // a stamp naming another machine would make this very login unloadable.
  if (!stamp || other_machine) {
    if (auto st = WriteStoreFile(paths.stamp, *id); !st) return st;
  }
  LabelMap map = loaded ? std::move(*loaded) : LabelMap{};
  map.insert_or_assign(std::string(label), record);
  return Persist(paths, map, in);
}

Result<Record> FileStore::Load(std::string_view label) {
  if (!ValidLabel(label)) return Err(kErrInvalidLabel);
  MutexLock hold(mu_);
  Paths paths = PathsOf(dir_);
  auto id = options_.machine_id();
  if (!id) return Err(Wrap(id.error(), "tokenstore: cannot derive machine-id"));
  auto stamp = ReadFileLimited(paths.stamp);
  if (!stamp) {
    if (!Is(stamp.error(), kErrNotExist)) return Err(kErrCorrupt);
  } else if (TrimSpace(*stamp) != *id) {
    return Err(kErrWrongMachine);
  }
  auto map = LoadMap(paths, InputsOf(options_, *id));
  if (!map) return Err(map.error());
  auto it = map->find(label);
  if (it == map->end()) return Err(kErrNoEntry);
  return it->second;
}

Status FileStore::Delete(std::string_view label) {
  if (!ValidLabel(label)) return Err(kErrInvalidLabel);
  MutexLock hold(mu_);
  Paths paths = PathsOf(dir_);
  auto id = options_.machine_id();
  if (!id) return Err(Wrap(id.error(), "tokenstore: cannot derive machine-id"));
  auto lock = LockFile(paths.lock);
  if (!lock) return Err(lock.error());
  const KeyInputs in = InputsOf(options_, *id);
  auto map = LoadMap(paths, in);
  if (!map) return Err(kErrNoEntry);
  auto it = map->find(label);
  if (it == map->end()) return Err(kErrNoEntry);
  map->erase(it);
  return Persist(paths, *map, in);
}

Result<std::vector<std::string>> FileStore::List() {
  MutexLock hold(mu_);
  Paths paths = PathsOf(dir_);
  std::vector<std::string> labels;
  auto id = options_.machine_id();
  if (!id) return labels;
  auto map = LoadMap(paths, InputsOf(options_, *id));
  if (!map) return labels;
  for (const auto& [label, record] : *map) labels.push_back(label);
  return labels;
}

Status FileStore::CheckWritable() {
  if (::access(dir_.c_str(), W_OK | X_OK) != 0) {
    return Err(Error(fmt::format("tokenstore: cannot write in {}: {}", dir_, ErrnoText(errno))));
  }
  MutexLock hold(mu_);
  Paths paths = PathsOf(dir_);
  auto lock = LockFile(paths.lock);
  if (!lock) return Err(lock.error());
  return KeepReserve(paths);
}

Status FileStore::CheckReadable() {
  MutexLock hold(mu_);
  Paths paths = PathsOf(dir_);
  if (!PathExists(paths.token)) return Ok();
  auto id = options_.machine_id();
  if (!id) return Err(Wrap(id.error(), "tokenstore: cannot derive machine-id"));
  auto damaged = [&paths](const Error& why) {
    return Err(Wrap(why, fmt::format("tokenstore: {}", paths.token)));
  };
  if (auto stamp = ReadFileLimited(paths.stamp); stamp && TrimSpace(*stamp) != *id) {
    return damaged(Error(kErrWrongMachine));
  }
  auto map = LoadMap(paths, InputsOf(options_, *id));
  if (!map && !Is(map.error(), kErrNoEntry)) return damaged(map.error());
  return Ok();
}

Result<std::shared_ptr<FileStore>> NewFileStore(const std::string& dir, FileStoreOptions options) {
  if (auto st = MakeDirs(dir, 0700); !st) {
    return Err(Wrap(st.error(), fmt::format("tokenstore: mkdir {}", dir)));
  }
  return std::make_shared<FileStore>(dir, std::move(options));
}

}  // namespace qv::tokenstore
