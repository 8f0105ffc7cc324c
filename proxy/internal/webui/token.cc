/*
 * Creates and checks the dashboard's secrets: the access token, one-time codes, sign-in cookie
 * values, page keys and proofs. Random codes are 32 bytes from OpenSSL's generator, written as
 * unpadded URL-safe base64. Cookie MACs, page keys and proofs are hex HMAC-SHA256 keyed by the
 * token over a distinct label, the port and an identifier or nonce, which ties each one to a
 * single token and a single port. In this file, presented secrets are compared only through
 * TokenMatches. SignInCodes keeps a mutex-guarded queue of codes that Issue appends and Redeem
 * consumes.
 */
#include "proxy/internal/webui/token.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/held_secrets.h"
#include "proxy/base/mutex.h"
#include "proxy/internal/webui/server.h"

namespace qv::webui {

// A non-empty environment value takes precedence over a fresh random code, so the token stays
// fixed across restarts. Both paths pass the value to HoldSecret before returning it.
Result<std::string> GenerateToken() {
  if (std::string env = EnvValue("QUORVALENT_WEBUI_TOKEN"); !env.empty()) {
    HoldSecret(env);
    return env;
  }
  auto code = RandomCode();
  if (!code) return Err("webui: generate token: " + code.error().message());
  HoldSecret(*code);
  return code;
}

// acc gathers each byte, and every full group of six bits is emitted from its top. The 256 bits
// give 42 whole characters plus 4 leftover bits, which are padded with two zero bits into a 43rd.
// At most 13 low bits of acc are ever read, so the bits shifted out of its top do not matter.
Result<std::string> RandomCode() {
  unsigned char raw[32];
  // On failure, OpenSSL's error text is returned and no code is made.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Err(std::string(buf));
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

bool TokenMatches(std::string_view presented, std::string_view token) {
  // A length mismatch returns early, so only the length shows in timing. An empty token never
  // matches, not even an empty presentation.
  if (presented.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

namespace {

// Lowercase hex of the 32-byte MAC (64 characters), or empty on failure. SessionValueValid treats
// empty as no match.
std::string HexHMAC(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &len) == nullptr) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

// Distinct labels keep a proof from ever serving as a cookie, or the
// reverse.
std::string SessionMAC(std::string_view token, int64_t port, std::string_view id) {
  return HexHMAC(token, fmt::format("quorvalent-webui-session\n{}\n{}", port, id));
}

}  // namespace

// The value has the form id.mac. RandomCode's alphabet has no dot, so the first dot always splits
// the identifier from the MAC.
Result<std::string> NewSessionValue(std::string_view token, int64_t port) {
  auto id = RandomCode();
  if (!id) return id;
  std::string value = *id + "." + SessionMAC(token, port, *id);
  HoldSecret(value);
  HoldSecret(*id);
  return value;
}

bool SessionValueValid(std::string_view value, std::string_view token, int64_t port) {
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos || dot == 0 || token.empty()) return false;
  // Recomputes the MAC over the part before the first dot and compares it with the rest. A value
  // made under another token or for another port's dashboard fails.
  const std::string want = SessionMAC(token, port, value.substr(0, dot));
  return !want.empty() && TokenMatches(value.substr(dot + 1), want);
}

// Uses a different label from the cookie MAC, so the key never equals it. Only the identifier part
// is read, so the value's MAC is not checked here.
std::string PageKey(std::string_view token, int64_t port, std::string_view session_value) {
  const size_t dot = session_value.find('.');
  if (dot == std::string_view::npos || dot == 0 || token.empty()) return "";
  return HexHMAC(token,
                 fmt::format("quorvalent-webui-page\n{}\n{}", port, session_value.substr(0, dot)));
}

std::string SessionCookieName(int64_t port) { return fmt::format("quorvalent_session_{}", port); }

std::string DashboardProof(std::string_view token, int64_t port, std::string_view nonce) {
  return HexHMAC(token, fmt::format("quorvalent-webui-proof\n{}\n{}", port, nonce));
}

// Before appending, pops from the front while the oldest code has expired or the queue holds
// kMaxOutstanding or more. All codes share one lifetime, so the front expires first. Example: with
// 16 live codes, one is dropped and the new one brings the count back to 16.
Result<std::string> SignInCodes::Issue(std::chrono::steady_clock::time_point now) {
  auto code = RandomCode();
  if (!code) return code;
  HoldSecret(*code);
  MutexLock lock(mu_);
  while (!codes_.empty() && (codes_.front().expires <= now || codes_.size() >= kMaxOutstanding)) {
    codes_.pop_front();
  }
  codes_.push_back({*code, now + kLifetime});
  return code;
}

// A matching code is erased whether or not it has expired, so it can be tried only once; its
// freshness decides the result.
bool SignInCodes::Redeem(std::string_view code, std::chrono::steady_clock::time_point now) {
  MutexLock lock(mu_);
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (!TokenMatches(code, it->value)) continue;
    const bool fresh = it->expires > now;
    codes_.erase(it);
    return fresh;
  }
  return false;
}

// Nine characters or fewer reveal nothing. Longer tokens keep their first and last four, so at
// least two characters stay hidden; a 43-character token shows 8 of them.
std::string MaskToken(std::string_view token) {
  if (token.size() <= 9) return "***";
  return std::string(token.substr(0, 4)) + "***" + std::string(token.substr(token.size() - 4));
}

// Creates the parent directory with mode 0700 unless the path has no directory part or sits in the
// root, then writes the token and a newline with mode 0600 through WriteFileAtomic.
Status WriteTokenFile(const std::string& path, std::string_view token) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MakeDirs(path.substr(0, slash), 0700); !st) return st;
  }
  return WriteFileAtomic(path, std::string(token) + "\n", 0600);
}

}  // namespace qv::webui
